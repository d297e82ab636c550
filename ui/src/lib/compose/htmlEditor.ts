// The rich editor's content: what the body holds is the HTML as written;
// what the editor shows is a cleaned copy whose style elements are disarmed,
// so that a quoted message's style sheet cannot restyle the composer.
import DOMPurify from 'dompurify';
import { blockRemoteContentIn, stripDangerousCss, stripDangerousCssIn, unproxyImageUrls } from '../messageDisplay/sanitize';
import { foldCase } from './findInBody';

export const DISARMED_ATTRIBUTE = 'data-lkw-disarmed';
export const INERT_TYPE = 'text/lkw-inert';

const CLEAN = { ALLOW_UNKNOWN_PROTOCOLS: true, ADD_TAGS: ['style'], FORCE_BODY: true };

// Scripts and handlers go; unknown link schemes and style elements stay.
export function cleanComposedHtml(html: string): string {
  const clean = DOMPurify.sanitize(html, CLEAN) as unknown as string;
  return stripDangerousCss(clean);
}

function withTemplate(html: string, change: (root: DocumentFragment) => void): string {
  if (typeof document === 'undefined') return html;
  const template = document.createElement('template');
  template.innerHTML = html;
  change(template.content);
  return template.innerHTML;
}

export function disarmStyles(html: string): string {
  return withTemplate(html, disarmStylesIn);
}

export function rearmStyles(html: string): string {
  // read back on every key: a body without a disarmed sheet is not parsed
  if (!html.includes(DISARMED_ATTRIBUTE)) return html;
  return withTemplate(html, (root) => {
    for (const style of root.querySelectorAll(`style[${DISARMED_ATTRIBUTE}]`)) {
      const kept = style.getAttribute(DISARMED_ATTRIBUTE) ?? '';
      if (kept) style.setAttribute('type', kept);
      else style.removeAttribute('type');
      style.removeAttribute(DISARMED_ATTRIBUTE);
    }
  });
}

// The editor's content for a body.
export function editorHtml(body: string, proxy?: (html: string) => string): string {
  return editorContent(body, proxy).html;
}

function disarmStylesIn(root: ParentNode): void {
  for (const style of root.querySelectorAll('style')) {
    style.setAttribute(DISARMED_ATTRIBUTE, style.getAttribute('type') ?? '');
    style.setAttribute('type', INERT_TYPE);
  }
}

// The editor's content for a body as nodes to put in, with the number of
// remote resources (images, style sheets, backgrounds) the body would fetch
// if shown as written. A long quote is parsed once: cleaned into nodes of
// an inert document, which are never written out and read in again.
export function editorFragment(body: string): { fragment: DocumentFragment; remoteCount: number } {
  const fragment = DOMPurify.sanitize(body, { ...CLEAN, RETURN_DOM_FRAGMENT: true }) as unknown as DocumentFragment;
  stripDangerousCssIn(fragment);
  const remoteCount = blockRemoteContentIn(fragment.cloneNode(true) as DocumentFragment);
  disarmStylesIn(fragment);
  return { fragment, remoteCount };
}

// The same as HTML, passed through `proxy` when given.
export function editorContent(body: string, proxy?: (html: string) => string): { html: string; remoteCount: number } {
  const { fragment, remoteCount } = editorFragment(body);
  const holder = document.createElement('template');
  holder.content.append(fragment);
  const shown = holder.innerHTML;
  return { html: proxy ? proxy(shown) : shown, remoteCount };
}

// A composer that has its body before it can show it cleans the body
// meanwhile; the editor then takes these nodes when it is filled with
// that very body. Kept for one body, used once.
let prepared: { body: string; content: ReturnType<typeof editorFragment> } | null = null;

export function prepareEditorContent(body: string): void {
  if (prepared?.body === body) return;
  prepared = typeof document === 'undefined' ? null : { body, content: editorFragment(body) };
}

// A waiting composer's page is new and its script cold: cleaning a long
// quote takes about twice as long the first time as once the engine has
// compiled the cleaner's hot paths. Cleaning a small made-up newsletter while
// the page waits has them compiled by the time a real quote comes; what is
// cleaned ahead for a real body is left as it is.
export function warmUpEditorCleaning(): void {
  if (typeof document === 'undefined') return;
  const story = (i: number) =>
    `<tr><td style="padding:8px;border-bottom:1px solid #eee"><table width="100%"><tr>` +
    `<td width="60"><img src="https://warm-up.invalid/${i}.png" width="50" height="40" alt="${i}"></td>` +
    `<td><h3 style="margin:0;font-family:serif">Heading ${i}</h3><p style="color:#333">Some text, <b>bold</b> and <i>not</i>.</p>` +
    `<a href="https://warm-up.invalid/${i}">More</a></td></tr></table></td></tr>`;
  const sample = `<style>p{margin:0}</style><table>${Array.from({ length: 80 }, (_, i) => story(i)).join('')}</table>`;
  for (let round = 0; round < 3; round++) editorFragment(sample);
}

export function takeEditorFragment(body: string): ReturnType<typeof editorFragment> {
  const ready = prepared;
  prepared = null;
  return ready && ready.body === body ? ready.content : editorFragment(body);
}

// The body for the editor's content.
export function bodyOfEditor(html: string): string {
  return rearmStyles(unproxyImageUrls(html));
}

// The word under a point of a text: letters, marks and digits joined by
// apostrophes and hyphens, without joiners at its ends. Null when the point
// is on no word.
const WORD_CHAR = /[\p{L}\p{M}\p{N}]/u;
const JOINER = /['\u2018\u2019\u02bc-]/u;

export function wordAt(text: string, offset: number): { start: number; end: number } | null {
  const inWord = (c: string | undefined) => c !== undefined && (WORD_CHAR.test(c) || JOINER.test(c));
  let start = offset;
  let end = offset;
  while (start > 0 && inWord(text[start - 1])) start--;
  while (end < text.length && inWord(text[end])) end++;
  while (start < end && JOINER.test(text[start])) start++;
  while (end > start && JOINER.test(text[end - 1])) end--;
  if (start >= end) return null;
  if (!WORD_CHAR.test(text.slice(start, end))) return null;
  return { start, end };
}

// Case-insensitive search in a text area's text: forward from the end of
// the selection, backward from two before its start, each wrapping round.
export function findInText(
  text: string,
  term: string,
  selection: { start: number; end: number },
  backward: boolean,
): { start: number; end: number } | null {
  if (!term) return null;
  const hay = foldCase(text);
  const needle = foldCase(term);
  let at: number;
  if (!backward) {
    at = hay.indexOf(needle, selection.end);
    if (at < 0) at = hay.indexOf(needle);
  } else {
    // From the first match, the previous one is the last of the text.
    at = selection.start - 2 < 0 ? -1 : hay.lastIndexOf(needle, selection.start - 2);
    if (at < 0) at = hay.lastIndexOf(needle);
  }
  return at < 0 ? null : { start: at, end: at + needle.length };
}
