// Received HTML on its way to the screen. A message's HTML body arrives as
// the sender wrote it; before any of it is shown it goes through one
// pipeline: the allow-list cleaner (allowList.ts: scripts, event handlers
// and script URLs go), then our own passes that remove dangerous CSS, blank
// out tracking pixels, block remote content and put inline (cid:) images in
// place. Remote content that the user allows is never fetched by the web
// view itself: its addresses are rewritten to the imgproxy scheme, under a
// token drawn for the message, and the back end fetches through its vetting
// proxy only the addresses issued under that token (allow_proxied_images).
//
// Every pass sees the whole tree, the contents of <template> elements
// included, and decides what is remote as the URL parser does. Text a pass
// changes is written so that the output parses back into the same tree.
import { cleanBody } from './allowList';
import { invoke } from '../bridge';

export interface SanitizeOptions {
  allowRemote?: boolean;
  attachments?: readonly InlineAttachment[];
  // Work of the caller's on the finished tree before it is written out (the
  // reader's links): the output checked below is then the one shown.
  finish?: (body: HTMLElement) => void;
}

export interface SanitizedHtml {
  html: string;
  blockedRemote: number;
  usedInline: Set<string>;
  neutralizedTrackers: number;
  // The remote variant's token and the addresses rewritten under it, for
  // the back end to issue; none in the blocked variant.
  proxyToken?: string;
  proxied?: string[];
}

// The attachment fields the passes read (a get_message attachment).
export interface InlineAttachment {
  contentId?: string | null;
  mimeType?: string | null;
  inlineData?: string | null;
}

export const IMGPROXY_PREFIX = 'imgproxy://localhost/';
export const PROXY_BUDGET = 300;

const SVG_LINK_ELEMENTS = 'image, use, feImage, feimage';
const SVG_LINK_ATTRIBUTES = ['href', 'xlink:href'] as const;
const PROXY_URL = /imgproxy:\/\/localhost\/(?:[A-Za-z0-9_-]{16,64}\/)?([A-Za-z0-9_-]+)/g;
const PROXY_ANYWHERE = /imgproxy:/i;

// ---- small helpers -------------------------------------------------------

// The schemes the web view would go to the network for.
const NETWORK_SCHEMES = new Set(['http:', 'https:', 'ftp:', 'ws:', 'wss:']);
// How an address with one of them starts: the parser takes the letters
// before the first colon for the scheme, in any case. Any other address is
// another scheme's or resolves against the local base, and no URL need be
// parsed to tell (a message's CSS has many quoted font names).
const NETWORK_SCHEME_START = /^(?:https?|ftp|wss?):/i;
// What relative references resolve against here: no network address.
const LOCAL_BASE = 'lw-message:/body/';

// Whether the web view would fetch the address from the network, decided by
// the URL parser as the web view parses it: C0 controls and spaces around it
// and tabs and newlines inside it dropped, "http:host/x" and "http:/\host/x"
// taken for "http://host/x", a protocol-relative address (either slash) as
// remote.
export function isRemoteAddress(value: string | null | undefined): boolean {
  if (!value) return false;
  const text = value.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
  if (/^[\\/]{2}/.test(text)) return true;
  if (!NETWORK_SCHEME_START.test(text)) return false;
  try {
    return NETWORK_SCHEMES.has(new URL(text, LOCAL_BASE).protocol);
  } catch {
    return false;
  }
}

// Every element under `root` in document order, the contents of <template>
// elements included (querySelectorAll does not enter them).
export function elementsOf(root: ParentNode): Element[] {
  const out: Element[] = [];
  const visit = (node: ParentNode) => {
    for (const element of node.querySelectorAll('*')) {
      out.push(element);
      const content = (element as HTMLTemplateElement).content;
      if (element.localName === 'template' && content && content.nodeType === 11) visit(content);
    }
  };
  visit(root);
  return out;
}

const named = (root: ParentNode, name: string) => elementsOf(root).filter((e) => e.localName === name);

// A fresh token for one message's remote variant: 16 random bytes, base64url.
export function newProxyToken(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function normalizeContentId(value: string | null | undefined): string {
  let id = (value ?? '').trim();
  if (id.startsWith('<')) id = id.slice(1);
  if (id.endsWith('>')) id = id.slice(0, -1);
  return id.toLowerCase();
}

function parseDocument(html: string): Document | null {
  if (typeof DOMParser === 'undefined') return null;
  return new DOMParser().parseFromString(html, 'text/html');
}

function blockedName(attribute: string): string {
  return 'data-blocked-' + attribute.replace(':', '-');
}

// A CSS address with its escapes resolved: a backslash and one to six hex
// digits (and one optional space after them) is that code point, a backslash
// before anything else is that character.
export function unescapeCss(text: string): string {
  return text.replace(/\\([0-9a-fA-F]{1,6})\s?|\\([\s\S])/g, (_m, hex: string | undefined, other: string | undefined) => {
    if (hex !== undefined) {
      const code = parseInt(hex, 16);
      if (code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return '\ufffd';
      return String.fromCodePoint(code);
    }
    return other ?? '';
  });
}

// Every `url(...)` reference, quoted or not: the callback gets the address as
// written and returns the replacement of the whole reference.
const CSS_URL = /url\(\s*(?:"((?:[^"\\]|\\[\s\S])*)"|'((?:[^'\\]|\\[\s\S])*)'|((?:[^)\\]|\\[\s\S])*?))\s*\)/gi;

function replaceCssUrls(css: string, replace: (address: string, whole: string) => string): string {
  return css.replace(CSS_URL, (whole, dq?: string, sq?: string, bare?: string) =>
    replace(dq ?? sq ?? bare ?? '', whole),
  );
}

// Every quoted string (image-set() and image() take them as addresses, as
// @import does): the callback gets the content as written.
const CSS_STRING = /"((?:[^"\\\n]|\\[\s\S])*)"|'((?:[^'\\\n]|\\[\s\S])*)'/g;

function replaceCssStrings(css: string, replace: (content: string, whole: string) => string): string {
  return css.replace(CSS_STRING, (whole, dq?: string, sq?: string) => replace(dq ?? sq ?? '', whole));
}

// A string can name a network address only with a colon, a slash or a
// backslash in it (an escape may stand for either of the first two): the
// font names a message's CSS quotes have none, and are not read further.
const MAY_BE_ADDRESS = /[:/\\]/;
const remoteString = (content: string) => MAY_BE_ADDRESS.test(content) && isRemoteAddress(unescapeCss(content));
const withoutRemoteStrings = (css: string) => replaceCssStrings(css, (content, whole) => (remoteString(content) ? '""' : whole));

// CSS with its escaped names written plainly, as the tokenizer reads them:
// "u\72l(" is "url(", "im\61ge-set(" is "image-set(". Names whose escapes
// stand for anything but letters, digits, "-" and "_" stay as written, and
// strings and comments are left alone.
const CSS_NAME = /(?:[A-Za-z0-9_\-\u0080-\uffff]|\\[0-9a-fA-F]{1,6}[ \t\n\r\f]?|\\[^\n\r\f0-9a-fA-F])+/y;

export function plainCssNames(css: string): string {
  if (!css.includes('\\')) return css;
  let out = '';
  let i = 0;
  while (i < css.length) {
    const c = css[i];
    if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < css.length && css[j] !== c && css[j] !== '\n') j += css[j] === '\\' ? 2 : 1;
      out += css.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    if (c === '/' && css[i + 1] === '*') {
      const end = css.indexOf('*/', i + 2);
      const j = end < 0 ? css.length : end + 2;
      out += css.slice(i, j);
      i = j;
      continue;
    }
    CSS_NAME.lastIndex = i;
    const name = CSS_NAME.exec(css);
    if (!name) {
      out += c;
      i++;
      continue;
    }
    const plain = name[0].includes('\\') ? unescapeCss(name[0]) : name[0];
    out += /^[A-Za-z0-9_-]+$/.test(plain) ? plain : name[0];
    i += name[0].length;
  }
  return out;
}

function cssAddress(raw: string): string {
  return unescapeCss(raw).trim().toLowerCase();
}

function isEmbeddedCssAddress(raw: string): boolean {
  const address = cssAddress(raw);
  return address.startsWith('cid:') || address.startsWith('data:');
}

// CSS references that may stay: inline and embedded images, and (in the
// variant that shows remote content) remote addresses about to be proxied.
function emptyCssUrls(css: string, keep: (raw: string) => boolean): string {
  return replaceCssUrls(css, (raw, whole) => (keep(raw) ? whole : 'url()'));
}

function srcsetCandidates(value: string): { address: string; rest: string }[] {
  return value
    .split(',')
    .map((c) => c.trim())
    .filter((c) => c !== '')
    .map((c) => {
      const space = c.search(/\s/);
      return space < 0 ? { address: c, rest: '' } : { address: c.slice(0, space), rest: c.slice(space).trim() };
    });
}

function joinSrcset(candidates: { address: string; rest: string }[]): string {
  return candidates.map((c) => (c.rest ? `${c.address} ${c.rest}` : c.address)).join(', ');
}

function srcsetHasRemote(value: string): boolean {
  return srcsetCandidates(value).some((c) => isRemoteAddress(c.address));
}

function base64UrlEncode(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function base64UrlDecode(token: string): string | null {
  if (!/^[A-Za-z0-9_-]*$/.test(token) || token.length % 4 === 1) return null;
  const padded = token.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (token.length % 4)) % 4);
  try {
    const binary = atob(padded);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

// ---- the passes ------------------------------------------------------------
//
// Each pass is written as what it does to one element (and, for the CSS
// passes, to one style element's text), so that the passes can run one
// after another over a tree ("...In"), over HTML text (which they parse),
// or all together in the single walk of the pipeline below.

const DANGEROUS_CSS = /expression\s*\(|-moz-binding\s*:|javascript\s*:|vbscript\s*:/gi;
// A message positions nothing against the window: fixed and sticky boxes
// could lie over the rest of the message or pose as the program's own bars.
const PINNED_POSITION = /(^|[;{\s])position\s*:\s*(?:fixed|sticky|-webkit-sticky)\b/gi;

function withoutDangerousCss(css: string): string {
  return css.replace(DANGEROUS_CSS, '').replace(PINNED_POSITION, '$1position: static');
}

// Rewrites a style element's text when `change` alters it; returns whether it
// did. A removal may join "<" and "/style" (or a sheet may have spelled it
// with escapes): "</" is written with a CSS escape, which means the same to
// CSS and never ends the element when the output is parsed again.
function changeSheet(style: Element, change: (css: string) => string): boolean {
  const before = style.textContent ?? '';
  const after = change(before).replace(/<\//g, '<\\/');
  if (after === before) return false;
  style.textContent = after;
  return true;
}

function changeStyleAttribute(element: Element, change: (css: string) => string): boolean {
  const before = element.getAttribute('style');
  if (before === null) return false;
  const after = change(before);
  if (after === before) return false;
  element.setAttribute('style', after);
  return true;
}

function isSvgLinkElement(element: Element): boolean {
  const name = element.localName;
  return name === 'image' || name === 'use' || name === 'feImage' || name === 'feimage';
}

// Removes CSS that runs code or binds behaviour: IE's expression(), Mozilla's
// -moz-binding and script URLs, in style attributes and style elements; fixed
// and sticky positions become static.
export function stripDangerousCss(html: string): string {
  if (typeof document === 'undefined') return html;
  const template = document.createElement('template');
  template.innerHTML = html;
  stripDangerousCssIn(template.content);
  return template.innerHTML;
}

export function stripDangerousCssIn(root: ParentNode): void {
  const elements = elementsOf(root);
  for (const element of elements) changeStyleAttribute(element, withoutDangerousCss);
  for (const style of elements.filter((e) => e.localName === 'style')) changeSheet(style, withoutDangerousCss);
}

function declarationValue(style: string, property: string): string | null {
  const match = new RegExp(`(?:^|[;{\\s])${property}\\s*:\\s*([^;]*)`).exec(style);
  if (!match) return null;
  return match[1].replace(/!\s*important\s*$/, '').trim();
}

function pixels(value: string | null): number | null | 'other' {
  if (value === null) return null;
  const match = /^(\d+(?:\.\d+)?|\.\d+)px$/.exec(value);
  if (match) return parseFloat(match[1]);
  if (/^0+(?:\.0*)?$/.test(value)) return 0;
  return 'other';
}

// Whether an image is hidden, or sized at most 3 by 3 pixels.
export function isHiddenOrTiny(image: Element): boolean {
  const style = (image.getAttribute('style') ?? '').toLowerCase();
  const display = declarationValue(style, 'display');
  const visibility = declarationValue(style, 'visibility');
  const opacity = declarationValue(style, 'opacity');
  if (display === 'none' || visibility === 'hidden') return true;
  if (opacity !== null && /^(?:0+(?:\.0*)?|\.0+)$/.test(opacity)) return true;
  const styleWidth = pixels(declarationValue(style, 'width'));
  const styleHeight = pixels(declarationValue(style, 'height'));
  if (styleWidth === 'other' || styleHeight === 'other') return false;
  const attribute = (name: string): number | null => {
    const value = (image.getAttribute(name) ?? '').trim();
    return /^\d+(?:\.\d+)?$/.test(value) ? parseFloat(value) : null;
  };
  const width = styleWidth ?? attribute('width');
  const height = styleHeight ?? attribute('height');
  return width !== null && height !== null && width <= 3 && height <= 3;
}

// One image: a remote one that exists only to tell the sender the message
// was opened loses its address and can never load. It had stood for a blank
// 1 by 1 pixel once; no address at all spares the frame a load for each,
// and the box stays the pixel's: square, as wide as written or (nothing
// written) 1 pixel, with no alt text drawn in it. Whether it was one.
function neutralizeTracker(image: Element): boolean {
  if (!isRemoteAddress(image.getAttribute('src')) && !isRemoteAddress(image.getAttribute('data-blocked-src'))) return false;
  if (!isHiddenOrTiny(image)) return false;
  for (const name of ['src', 'srcset', 'data-blocked-src', 'data-blocked-srcset']) image.removeAttribute(name);
  image.setAttribute('alt', '');
  const style = (image.getAttribute('style') ?? '').trim();
  const lower = style.toLowerCase();
  const written = image.hasAttribute('width') || declarationValue(lower, 'width') !== null || declarationValue(lower, 'height') !== null;
  if (!written) image.setAttribute('width', '1');
  // The square the pixel's own shape gave, over any the sizes written
  // would give an image without one; a width that is a share of the line
  // still asks the pixel's own 1 of a line that fits to its content.
  const share = (image.getAttribute('width') ?? '').includes('%') || (declarationValue(lower, 'width') ?? '').includes('%');
  const added = share ? 'aspect-ratio: 1 / 1; min-width: 1px' : 'aspect-ratio: 1 / 1';
  image.setAttribute('style', `${style}${style && !style.endsWith(';') ? ';' : ''}${added}`);
  return true;
}

// Remote images that exist only to tell the sender the message was opened
// get the blank pixel and can never load.
export function neutralizeTrackers(html: string): { html: string; count: number } {
  const doc = parseDocument(html);
  if (!doc) return { html, count: 0 };
  const count = neutralizeTrackersIn(doc.body);
  return { html: doc.body.innerHTML, count };
}

export function neutralizeTrackersIn(root: ParentNode): number {
  let count = 0;
  for (const image of named(root, 'img')) if (neutralizeTracker(image)) count++;
  return count;
}

// Removes every remote @import of a style sheet (bare, quoted or url()).
function dropRemoteImports(css: string): string {
  return css.replace(
    /@import\s+(?:url\(\s*(["']?)([^"')]*)\1\s*\)|(["'])([^"']*)\3|([^\s;"']+))[^;]*;?/gi,
    (whole, _q1, inUrl?: string, _q2?: string, quoted?: string, bare?: string) =>
      isRemoteAddress(inUrl ?? quoted ?? bare ?? '') ? '' : whole,
  );
}

function moveAttributeIf(element: Element, name: string, test: (value: string) => boolean): boolean {
  const value = element.getAttribute(name);
  if (value === null || !test(value)) return false;
  element.setAttribute(blockedName(name), value);
  element.removeAttribute(name);
  return true;
}

const blockCss = (css: string) => withoutRemoteStrings(emptyCssUrls(css, isEmbeddedCssAddress));
const blockSheetCss = (css: string) => withoutRemoteStrings(emptyCssUrls(dropRemoteImports(css), isEmbeddedCssAddress));

// One element's remote attributes and CSS moved out of reach; the count is
// one for the attributes, one per SVG link attribute and one for the style.
function blockRemoteAttributes(element: Element): number {
  let count = 0;
  let changed = false;
  for (const name of ['src', 'background', 'poster']) changed = moveAttributeIf(element, name, isRemoteAddress) || changed;
  changed = moveAttributeIf(element, 'srcset', srcsetHasRemote) || changed;
  if (changed) count++;
  if (isSvgLinkElement(element)) {
    for (const name of SVG_LINK_ATTRIBUTES) if (moveAttributeIf(element, name, isRemoteAddress)) count++;
  }
  if (changeStyleAttribute(element, blockCss)) count++;
  return count;
}

function isRemoteSheetLink(element: Element): boolean {
  return element.localName === 'link' && isRemoteAddress(element.getAttribute('href'));
}

// Moves remote addresses out of reach: attributes are kept under
// "data-blocked-" names, CSS references other than cid: and data: become
// url(), remote style sheets go. Counts one per element changed (one per
// attribute for the SVG links).
export function blockRemoteContent(html: string): { html: string; blockedCount: number } {
  const doc = parseDocument(html);
  if (!doc) return { html, blockedCount: 0 };
  const blockedCount = blockRemoteContentIn(doc.body);
  return { html: doc.body.innerHTML, blockedCount };
}

export function blockRemoteContentIn(root: ParentNode): number {
  let blockedCount = 0;
  const elements = elementsOf(root);
  for (const element of elements) blockedCount += blockRemoteAttributes(element);
  for (const style of elements.filter((e) => e.localName === 'style')) if (changeSheet(style, blockSheetCss)) blockedCount++;
  for (const link of elements.filter((e) => e.localName === 'link')) {
    if (isRemoteSheetLink(link)) {
      link.remove();
      blockedCount++;
    }
  }
  return blockedCount;
}

// The message's own imgproxy addresses out of CSS: url() references and
// strings naming one are emptied (escapes resolved), and CSS that names the
// scheme anywhere else as well goes whole.
function foreignCss(css: string): string {
  // Without an escape, only CSS that spells the scheme out can name it.
  if (!css.includes('\\') && !PROXY_ANYWHERE.test(css)) return css;
  const names = (text: string) => PROXY_ANYWHERE.test(unescapeCss(text));
  const out = replaceCssStrings(
    emptyCssUrls(css, (raw) => !names(raw)),
    (content, whole) => (names(content) ? '""' : whole),
  );
  return names(out) ? '' : out;
}

// The scheme's name with white space anywhere in it: what the test below
// finds once the white space is gone, read from the value as it stands.
const PROXY_SPACED = /i\s*m\s*g\s*p\s*r\s*o\s*x\s*y\s*:/i;

// Whether a value of an attribute could hold an imgproxy address the message
// wrote: it names the scheme, or it is CSS with an escape that may spell it.
function mayNameProxy(name: string, value: string): boolean {
  return PROXY_SPACED.test(value) || (name === 'style' && value.includes('\\'));
}

// One element's imgproxy addresses that the message wrote itself, removed.
function dropForeignProxyAttributes(element: Element): void {
  // Most elements name none: their values are read by name (no attribute
  // node is made for each) and the element is left at that.
  if (!element.getAttributeNames().some((name) => mayNameProxy(name, element.getAttribute(name) ?? ''))) return;
  const foreign = (value: string | null) => value !== null && PROXY_ANYWHERE.test(value);
  for (const attribute of [...element.attributes]) {
    const name = attribute.name;
    if (name === 'style') {
      const after = foreignCss(attribute.value);
      if (after !== attribute.value) element.setAttribute(name, after);
    } else if (name === 'srcset') {
      const candidates = srcsetCandidates(attribute.value);
      const kept = candidates.filter((c) => !foreign(c.address));
      if (kept.length === candidates.length) continue;
      if (kept.length === 0) element.removeAttribute(name);
      else element.setAttribute(name, joinSrcset(kept));
    } else if (name !== 'alt' && name !== 'title' && foreign(attribute.value.replace(/\s+/g, ''))) {
      element.removeAttribute(name);
    }
  }
}

// imgproxy addresses may only be the ones this pipeline writes: any the
// message brought along itself (attributes, srcset candidates, CSS; written
// with character references or CSS escapes too) go before the other passes
// run, and CSS names lose their escapes first, so that the passes after this
// one see "url(" however the message spelled it.
export function dropForeignProxyUrls(html: string): string {
  const doc = parseDocument(html);
  if (!doc) return html;
  dropForeignProxyUrlsIn(doc.body);
  return doc.body.innerHTML;
}

function foreignPass(element: Element): void {
  changeStyleAttribute(element, plainCssNames);
  dropForeignProxyAttributes(element);
}

function foreignSheetPass(style: Element): void {
  changeSheet(style, plainCssNames);
  changeSheet(style, foreignCss);
}

export function dropForeignProxyUrlsIn(root: ParentNode): void {
  const elements = elementsOf(root);
  for (const element of elements) foreignPass(element);
  for (const style of elements.filter((e) => e.localName === 'style')) foreignSheetPass(style);
}

const IMAGE_TYPE = /^image\/[a-z0-9][a-z0-9.+-]*$/;

// The data: URL of an inline image by its reference ("cid:..."), noting its
// Content-ID in `used`; null when no image part has that Content-ID.
function cidResolver(
  attachments: readonly InlineAttachment[] | null | undefined,
  used: Set<string>,
): ((reference: string) => string | null) | null {
  if (!attachments || attachments.length === 0) return null;
  const byId = new Map<string, InlineAttachment>();
  for (const attachment of attachments) {
    if (attachment.contentId && attachment.inlineData) byId.set(normalizeContentId(attachment.contentId), attachment);
  }
  if (byId.size === 0) return null;
  return (reference) => {
    const text = reference.trim();
    if (!/^cid:/i.test(text)) return null;
    const id = normalizeContentId(text.slice(4));
    const attachment = byId.get(id);
    if (!attachment) return null;
    const type = (attachment.mimeType ?? '').trim().toLowerCase();
    if (!IMAGE_TYPE.test(type)) return null;
    used.add(id);
    return `data:${type};base64,${attachment.inlineData}`;
  };
}

// Quoted references in CSS (in url() and wherever a string is an image).
const cidCss = (resolve: (reference: string) => string | null) => (css: string) =>
  replaceCssStrings(css, (content, whole) => {
    const url = resolve(unescapeCss(content));
    return url ? whole[0] + url + whole[0] : whole;
  });

// Puts inline images in place on the tree: every attribute that is a cid:
// reference, srcset candidates and quoted CSS references whose part is an
// image with data get its data: URL. Text is never touched, so no
// Content-ID can change the markup around it. The Content-IDs used.
export function inlineCidImagesIn(root: ParentNode, attachments: readonly InlineAttachment[] | null | undefined): Set<string> {
  const used = new Set<string>();
  const resolve = cidResolver(attachments, used);
  if (!resolve) return used;
  const css = cidCss(resolve);
  for (const element of elementsOf(root)) {
    for (const attribute of [...element.attributes]) {
      const name = attribute.name;
      if (name === 'style') changeStyleAttribute(element, css);
      else if (name === 'srcset') {
        const candidates = srcsetCandidates(attribute.value);
        const replaced = candidates.map((c) => ({ ...c, address: resolve(c.address) ?? c.address }));
        if (replaced.some((c, i) => c.address !== candidates[i].address)) element.setAttribute(name, joinSrcset(replaced));
      } else {
        const url = resolve(attribute.value);
        if (url) element.setAttribute(name, url);
      }
    }
    if (element.localName === 'style') changeSheet(element, css);
  }
  return used;
}

// The same over HTML text.
export function inlineCidImages(
  html: string,
  attachments: readonly InlineAttachment[] | null | undefined,
): { html: string; used: Set<string> } {
  if (!html || !attachments || attachments.length === 0) return { html, used: new Set() };
  const doc = parseDocument(html);
  if (!doc) return { html, used: new Set() };
  const used = inlineCidImagesIn(doc.body, attachments);
  return { html: used.size > 0 ? doc.body.innerHTML : html, used };
}

// The attachments not already shown inside the body.
export function withoutInlinedAttachments<T extends InlineAttachment>(
  attachments: readonly T[],
  used: ReadonlySet<string>,
): T[] {
  if (used.size === 0) return [...attachments];
  return attachments.filter((a) => !a.contentId || !used.has(normalizeContentId(a.contentId)));
}

// The address the proxy is asked for: as the URL parser reads it (a
// protocol-relative one taken as https).
export function proxiedAddress(address: string): string {
  let url = address.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
  if (/^[\\/]{2}/.test(url)) url = 'https:' + url.replace(/^[\\/]{2}/, '//');
  if (/^https?:\/\//i.test(url)) return url;
  try {
    return new URL(url, LOCAL_BASE).href;
  } catch {
    return url;
  }
}

// "imgproxy://localhost/<token>/" and the base64url (no padding) of the
// address (without a token: the form a message might write itself, which
// the back end never fetches).
export function toImgproxyUrl(address: string, token?: string): string {
  return IMGPROXY_PREFIX + (token ? token + '/' : '') + base64UrlEncode(proxiedAddress(address));
}

// Hands out imgproxy URLs under `token` for remote addresses, at most
// PROXY_BUDGET of them for one document, noting each address in `issued`:
// undefined for an address that is not remote, null for a remote one past
// the budget (which then goes, as a blocked one would).
type Proxied = (address: string) => string | null | undefined;

function proxyBudget(token: string | undefined, issued: string[]): Proxied {
  let budget = PROXY_BUDGET;
  return (address) => {
    if (!isRemoteAddress(address)) return undefined;
    if (budget <= 0) return null;
    budget--;
    const target = proxiedAddress(address);
    if (!issued.includes(target)) issued.push(target);
    return toImgproxyUrl(target, token);
  };
}

function proxiedCss(css: string, proxied: Proxied): string {
  const urls = replaceCssUrls(css, (raw, whole) => {
    const url = proxied(unescapeCss(raw).trim());
    return url === undefined ? whole : `url(${url ?? ''})`;
  });
  return replaceCssStrings(urls, (content, whole) => {
    if (!remoteString(content)) return whole;
    const url = proxied(unescapeCss(content).trim());
    return url ? `"${url}"` : '""';
  });
}

function proxyAttributes(element: Element, proxied: Proxied): void {
  const rewrite = (name: string) => {
    const value = element.getAttribute(name);
    const url = value !== null ? proxied(value) : undefined;
    if (url) element.setAttribute(name, url);
    else if (url === null) moveAttributeIf(element, name, () => true);
  };
  for (const name of ['src', 'background', 'poster']) rewrite(name);
  if (isSvgLinkElement(element)) for (const name of SVG_LINK_ATTRIBUTES) rewrite(name);
  const srcset = element.getAttribute('srcset');
  if (srcset !== null) {
    const candidates = srcsetCandidates(srcset).flatMap((c) => {
      const url = proxied(c.address);
      return url === null ? [] : [{ ...c, address: url ?? c.address }];
    });
    if (candidates.length === 0) moveAttributeIf(element, 'srcset', () => true);
    else element.setAttribute('srcset', joinSrcset(candidates));
  }
  changeStyleAttribute(element, (css) => proxiedCss(css, proxied));
}

// Rewrites remote addresses to imgproxy URLs under `token`, at most
// PROXY_BUDGET of them per document; the rest are blocked. The addresses
// rewritten.
export function proxyRemoteImages(html: string, token?: string): string {
  const doc = parseDocument(html);
  if (!doc) return html;
  proxyRemoteImagesIn(doc.body, token);
  return doc.body.innerHTML;
}

// The same, with the addresses issued under the token (for
// allow_proxied_images).
export function proxyRemoteImagesIssued(html: string, token: string): { html: string; proxied: string[] } {
  const doc = parseDocument(html);
  if (!doc) return { html, proxied: [] };
  const proxied = proxyRemoteImagesIn(doc.body, token);
  return { html: doc.body.innerHTML, proxied };
}

function proxyRemoteImagesIn(root: ParentNode, token?: string): string[] {
  const issued: string[] = [];
  const proxied = proxyBudget(token, issued);
  const elements = elementsOf(root);
  for (const element of elements) proxyAttributes(element, proxied);
  for (const style of elements.filter((e) => e.localName === 'style')) changeSheet(style, (css) => proxiedCss(css, proxied));
  return issued;
}

// Every imgproxy URL back to the address it stands for.
export function unproxyImageUrls(html: string): string {
  if (!html.includes(IMGPROXY_PREFIX)) return html;
  const doc = parseDocument(html);
  if (!doc) return html;
  const decode = (text: string) => text.replace(PROXY_URL, (whole, address: string) => base64UrlDecode(address) ?? whole);
  for (const element of elementsOf(doc.body)) {
    for (const attribute of [...element.attributes]) {
      if (!attribute.value.includes(IMGPROXY_PREFIX)) continue;
      element.setAttribute(attribute.name, decode(attribute.value));
    }
  }
  for (const style of named(doc.body, 'style')) changeSheet(style, decode);
  return doc.body.innerHTML;
}

// Remote addresses replaced by data: URLs the back end fetched (for printing).
export async function inlineRemoteImagesForPrint(html: string): Promise<string> {
  const doc = parseDocument(html);
  if (!doc) return html;
  const addresses = new Set<string>();
  const attributeNames = (element: Element) => {
    const names = ['src', 'background', 'poster'];
    if (element.matches(SVG_LINK_ELEMENTS)) names.push(...SVG_LINK_ATTRIBUTES);
    return names;
  };
  const cssAddresses = (css: string) =>
    replaceCssUrls(css, (raw, whole) => {
      const address = unescapeCss(raw).trim();
      if (isRemoteAddress(address)) addresses.add(address);
      return whole;
    });
  const elements = elementsOf(doc.body);
  for (const element of elements) {
    for (const name of attributeNames(element)) {
      const value = element.getAttribute(name);
      if (isRemoteAddress(value)) addresses.add(value!);
    }
    for (const candidate of srcsetCandidates(element.getAttribute('srcset') ?? '')) {
      if (isRemoteAddress(candidate.address)) addresses.add(candidate.address);
    }
    cssAddresses(element.getAttribute('style') ?? '');
  }
  for (const style of named(doc.body, 'style')) cssAddresses(style.textContent ?? '');
  if (addresses.size === 0) return html;
  const list = [...addresses];
  const results = await invoke('fetch_remote_images', { urls: list });
  const data = new Map(list.map((address, i) => [address, results[i] ?? null]));
  const rewriteCss = (css: string) =>
    replaceCssUrls(css, (raw, whole) => {
      const address = unescapeCss(raw).trim();
      if (!isRemoteAddress(address)) return whole;
      const url = data.get(address);
      return url ? `url(${url})` : 'url()';
    });
  for (const element of elements) {
    for (const name of attributeNames(element)) {
      const value = element.getAttribute(name);
      if (!isRemoteAddress(value)) continue;
      const url = data.get(value!);
      if (url) element.setAttribute(name, url);
      else element.removeAttribute(name);
    }
    const srcset = element.getAttribute('srcset');
    if (srcset !== null && srcsetHasRemote(srcset)) {
      const kept = srcsetCandidates(srcset).flatMap((c) => {
        if (!isRemoteAddress(c.address)) return [c];
        const url = data.get(c.address);
        return url ? [{ ...c, address: url }] : [];
      });
      if (kept.length === 0) element.removeAttribute('srcset');
      else element.setAttribute('srcset', joinSrcset(kept));
    }
    const style = element.getAttribute('style');
    if (style !== null) {
      const after = rewriteCss(style);
      if (after !== style) element.setAttribute('style', after);
    }
  }
  for (const style of named(doc.body, 'style')) changeSheet(style, rewriteCss);
  return doc.body.innerHTML;
}

// CSS references that may stay in the variant that shows remote content:
// inline and embedded images, and remote addresses about to be proxied.
function keepForProxy(raw: string): boolean {
  return isEmbeddedCssAddress(raw) || isRemoteAddress(unescapeCss(raw));
}

// Remote style sheets are no images: they go in this variant too.
const remoteVariantCss = (css: string) => emptyCssUrls(dropRemoteImports(css), keepForProxy);

// The variant that shows remote content: CSS references other than cid:,
// data: and remote addresses are emptied, then every remote address is
// rewritten to the proxy. What is left in CSS is cid:, data: and our own
// imgproxy URLs.
export function remoteVariantHtml(sanitized: string, token?: string): string {
  const doc = parseDocument(sanitized);
  if (!doc) return sanitized;
  remoteVariantIn(doc.body, token);
  return doc.body.innerHTML;
}

export function remoteVariantIn(root: ParentNode, token?: string): string[] {
  const elements = elementsOf(root);
  for (const element of elements) changeStyleAttribute(element, remoteVariantCss);
  for (const style of elements.filter((e) => e.localName === 'style')) changeSheet(style, remoteVariantCss);
  return proxyRemoteImagesIn(root, token);
}

interface Walk {
  block: boolean;
  // The remote variant's token, when this is that variant.
  token: string | null;
}

// Every pass of the pipeline in one walk over the cleaned tree: each
// element gets the passes in their order. Style elements and remote style
// sheet links are seen in the walk and done after it, in document order, as
// the passes one after another do them (the proxy budget goes to elements'
// attributes first, then to style elements).
function walkOnce(root: ParentNode, walk: Walk): { blocked: number; trackers: number; issued: string[] } {
  let blocked = 0;
  let trackers = 0;
  const sheets: Element[] = [];
  const links: Element[] = [];
  const issued: string[] = [];
  const proxied = walk.token !== null ? proxyBudget(walk.token, issued) : null;
  for (const element of elementsOf(root)) {
    const name = element.localName;
    if (element.hasAttributes()) {
      foreignPass(element);
      changeStyleAttribute(element, withoutDangerousCss);
      if (name === 'img' && neutralizeTracker(element)) trackers++;
      if (walk.block) blocked += blockRemoteAttributes(element);
      if (proxied) {
        changeStyleAttribute(element, remoteVariantCss);
        proxyAttributes(element, proxied);
      }
    }
    if (name === 'style') sheets.push(element);
    else if (name === 'link') links.push(element);
  }
  for (const sheet of sheets) {
    foreignSheetPass(sheet);
    changeSheet(sheet, withoutDangerousCss);
    if (walk.block && changeSheet(sheet, blockSheetCss)) blocked++;
    if (proxied) {
      changeSheet(sheet, remoteVariantCss);
      changeSheet(sheet, (css) => proxiedCss(css, proxied));
    }
  }
  if (walk.block) {
    for (const link of links) {
      if (isRemoteSheetLink(link)) {
        link.remove();
        blocked++;
      }
    }
  }
  return { blocked, trackers, issued };
}

// The whole pipeline: the cleaned body of the message as a tree, every pass
// in one walk over it, inline images put in place on the tree, serialised
// once.
// Whether the frame, parsing the output inside its body, builds the very
// tree it was serialised from.
function reparsesSame(html: string): boolean {
  const doc = parseDocument(`<body>${html}`);
  return !doc || doc.body.innerHTML === html;
}

const MAX_ROUNDS = 3;

function sanitized(html: string, options: SanitizeOptions, token: string | null): SanitizedHtml {
  let out = '';
  let blocked = 0;
  let trackers = 0;
  let used = new Set<string>();
  let issued: string[] = [];
  // A cleaned tree may be one the parser never builds (a form inside a
  // form): its text would mean something else to the frame. The output as
  // the frame reads it then goes through the cleaner and the passes again
  // (without the proxy, whose addresses the cleaner would not keep) until
  // it stands, and only then is proxied; one that never stands is not shown.
  const first = cleanBody(html);
  if (first) {
    const walked = walkOnce(first, { block: !options.allowRemote, token });
    blocked = walked.blocked;
    trackers = walked.trackers;
    issued = walked.issued;
    used = inlineCidImagesIn(first, options.attachments);
    options.finish?.(first);
    out = first.innerHTML;
    if (!reparsesSame(out)) {
      let text = html;
      out = '';
      for (let round = 0; round < MAX_ROUNDS; round++) {
        const root = cleanBody(text);
        if (!root) break;
        walkOnce(root, { block: !options.allowRemote, token: null });
        const plain = root.innerHTML;
        if (reparsesSame(plain)) {
          issued = token !== null ? remoteVariantIn(root, token) : [];
          used = inlineCidImagesIn(root, options.attachments);
          options.finish?.(root);
          out = reparsesSame(root.innerHTML) ? root.innerHTML : '';
          break;
        }
        text = `<body>${plain}`;
      }
    }
  }
  const result: SanitizedHtml = { html: out, blockedRemote: blocked, usedInline: used, neutralizedTrackers: trackers };
  if (token !== null) {
    result.proxyToken = token;
    result.proxied = issued;
  }
  return result;
}

export function sanitizeMessageHtml(html: string, options: SanitizeOptions = {}): SanitizedHtml {
  return sanitized(html, options, null);
}

// The whole pipeline with remote content allowed, then the remote variant,
// in the same walk, its addresses proxied under `token` (one per message).
export function sanitizeWithRemoteImages(
  html: string,
  attachments?: readonly InlineAttachment[],
  token: string = newProxyToken(),
  finish?: (body: HTMLElement) => void,
): SanitizedHtml {
  return sanitized(html, { allowRemote: true, attachments, finish }, token);
}
