// Links in a shown message: bare addresses become links, every web and mail
// link goes through the openlink scheme (the back end opens it and records
// the visit; the frame itself never navigates anywhere), and find marks.

export const OPENLINK_PREFIX = 'openlink://localhost/';
export const LINK_TITLE_LIMIT = 120;
export const LINK_TITLE_TAIL = 12;
export const FIND_HIT_CLASS = 'lkw-find-hit';
export const FIND_CURRENT_CLASS = 'lkw-find-current';
export const FIND_CURRENT_ID = '__lkw_find_current';

function parseDocument(html: string): Document | null {
  if (typeof DOMParser === 'undefined') return null;
  return new DOMParser().parseFromString(html, 'text/html');
}

const encoder = new TextEncoder();
const ASCII = /^[\x00-\x7f]*$/;

function base64UrlOfText(text: string): string {
  if (ASCII.test(text)) return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  const bytes = encoder.encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// "openlink://localhost/" and the base64url of {"u", "m", "s"} in that order,
// with "d", the text the link shows, after them when it has one: the back end
// checks the two against each other before it opens a click.
export function openlinkUrl(address: string, messageId: string | null, subject: string | null, displayed = ''): string {
  const payload: Record<string, string | null> = { u: address.trim(), m: messageId ?? null, s: subject ?? null };
  if (displayed.trim()) payload.d = displayed.trim();
  return OPENLINK_PREFIX + base64UrlOfText(JSON.stringify(payload));
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

const LINK_START = /https?:\/\/|www\.|mailto:/i;
const LINK_RUN = /(?:https?:\/\/|www\.|mailto:)[^\s<]*/gi;
const TRAILING = /[)\].,;:!?'"]+$/;

// Bare addresses in text become links ("www." ones with https:// in front).
export function linkifyText(html: string): string {
  const doc = parseDocument(html);
  if (!doc) return html;
  linkifyIn(doc.body);
  return doc.body.innerHTML;
}

// Where a bare address stays text: links and sheets, and the controls
// whose text the parser takes as text alone (a link put there would come
// back as its markup in a text field, or be dropped from a list).
const NO_LINKS_INSIDE = 'a, style, script, textarea, select, option, optgroup, datalist';

function linkifyIn(root: Element): void {
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes: Text[] = [];
  // The text is looked at first: most of a body's text has no address, and
  // only text that has one needs its place in the tree looked up.
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!LINK_START.test(node.nodeValue ?? '')) continue;
    if ((node as Text).parentElement?.closest(NO_LINKS_INSIDE)) continue;
    nodes.push(node as Text);
  }
  for (const node of nodes) {
    const text = node.nodeValue ?? '';
    const fragment = doc.createDocumentFragment();
    let last = 0;
    for (const match of text.matchAll(LINK_RUN)) {
      const run = match[0];
      const trailing = TRAILING.exec(run)?.[0] ?? '';
      const shown = run.slice(0, run.length - trailing.length);
      if (shown === '' || /^(?:https?:\/\/|www\.|mailto:)$/i.test(shown)) continue;
      const start = match.index ?? 0;
      fragment.append(text.slice(last, start));
      const link = doc.createElement('a');
      link.setAttribute('href', /^www\./i.test(shown) ? 'https://' + shown : shown);
      link.textContent = shown;
      fragment.append(link);
      last = start + shown.length;
    }
    if (last === 0) continue;
    fragment.append(text.slice(last));
    node.replaceWith(fragment);
  }
}

// What a link's tooltip shows: the address without credentials, shortened
// to 120 characters; a mailto: link shows its address alone.
export function readableLinkTitle(address: string): string {
  if (/^mailto:/i.test(address)) {
    const part = address.slice('mailto:'.length).split('?')[0];
    try {
      const decoded = decodeURIComponent(part);
      return decoded || address;
    } catch {
      return part || address;
    }
  }
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return address;
  }
  url.username = '';
  url.password = '';
  const text = url.href;
  if (text.length <= LINK_TITLE_LIMIT) return text;
  const origin = url.origin;
  if (origin.length + 2 >= LINK_TITLE_LIMIT) return origin + '/…';
  const head = Math.max(LINK_TITLE_LIMIT - LINK_TITLE_TAIL - 1, origin.length);
  return text.slice(0, head) + '…' + text.slice(text.length - LINK_TITLE_TAIL);
}

// Web and mail links go through the openlink scheme, with their real
// address as the title.
export function rewriteMessageLinks(html: string, context: LinkContext): string {
  const doc = parseDocument(html);
  if (!doc) return html;
  rewriteLinksIn(doc.body, context);
  return doc.body.innerHTML;
}

export interface LinkContext {
  messageId: string | null;
  subject: string | null;
}

// The frame's document has no address of its own: a link without a scheme
// ("/", "page.html", "#top", "//host/") would resolve against the program's
// page and load the program into the frame. Such links stay as text.
const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:/i;

// A newsletter repeats its links (the same address under a picture, a
// heading and a button): each distinct address gets its title, and each
// distinct address and text its openlink address, once per body.
function rewriteLinksIn(root: Element, context: LinkContext): void {
  const titles = new Map<string, string>();
  const targets = new Map<string, string>();
  for (const link of root.querySelectorAll('a[href], area[href]')) {
    const address = (link.getAttribute('href') ?? '').trim();
    if (!HAS_SCHEME.test(address)) {
      link.removeAttribute('href');
      link.removeAttribute('target');
      continue;
    }
    if (!/^(?:https?:\/\/|mailto:)/i.test(address)) continue;
    let title = titles.get(address);
    if (title === undefined) {
      title = readableLinkTitle(address);
      titles.set(address, title);
    }
    const displayed = link.textContent ?? '';
    const key = address + '\u0000' + displayed.trim();
    let target = targets.get(key);
    if (target === undefined) {
      target = openlinkUrl(address, context.messageId, context.subject, displayed);
      targets.set(key, target);
    }
    link.setAttribute('title', title);
    link.setAttribute('href', target);
    link.removeAttribute('target');
  }
}

// Both on one parse: bare addresses become links, then every link goes
// through openlink.
export function decorateBody(html: string, context: LinkContext): string {
  const doc = parseDocument(html);
  if (!doc) return html;
  decorateTree(doc.body, context);
  return doc.body.innerHTML;
}

// The same on a body already parsed: the sanitiser's own tree, before it
// is written out, so that a message's HTML is parsed and written once.
export function decorateTree(root: Element, context: LinkContext): void {
  linkifyIn(root);
  rewriteLinksIn(root, context);
}

// The web links of the message's own HTML as [displayed text, address].
export function extractMessageLinks(html: string | null | undefined): [string, string][] {
  if (!html) return [];
  const doc = parseDocument(html);
  if (!doc) return [];
  const links: [string, string][] = [];
  for (const link of doc.querySelectorAll('a[href]')) {
    const href = link.getAttribute('href') ?? '';
    if (/^\s*(?:https?:\/\/|\/\/)/i.test(href)) links.push([(link.textContent ?? '').trim(), href]);
  }
  return links;
}

// Marks every occurrence of the term in the body's text.
export function highlightFindMatches(html: string, term: string, current: number): { html: string; count: number } {
  const needle = term.trim().toLowerCase();
  if (needle === '') return { html, count: 0 };
  const doc = parseDocument(html);
  if (!doc) return { html, count: 0 };
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  const nodes: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = (node as Text).parentElement;
    if (parent && ['STYLE', 'SCRIPT', 'MARK'].includes(parent.tagName)) continue;
    if ((node.nodeValue ?? '').toLowerCase().includes(needle)) nodes.push(node as Text);
  }
  let count = 0;
  for (const node of nodes) {
    const text = node.nodeValue ?? '';
    const lower = text.toLowerCase();
    const fragment = doc.createDocumentFragment();
    let last = 0;
    for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + needle.length)) {
      fragment.append(text.slice(last, at));
      const mark = doc.createElement('mark');
      mark.className = FIND_HIT_CLASS;
      if (count === current) {
        mark.classList.add(FIND_CURRENT_CLASS);
        mark.id = FIND_CURRENT_ID;
      }
      mark.textContent = text.slice(at, at + needle.length);
      fragment.append(mark);
      last = at + needle.length;
      count++;
    }
    fragment.append(text.slice(last));
    node.replaceWith(fragment);
  }
  return { html: doc.body.innerHTML, count };
}

// The next index of find-in-message: both directions wrap.
export function nextFindIndex(index: number, count: number, forward: boolean): number {
  if (count <= 0) return -1;
  if (index < 0) return 0;
  return (index + (forward ? 1 : -1) + count) % count;
}
