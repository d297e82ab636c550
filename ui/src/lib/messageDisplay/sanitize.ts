// Received HTML on its way to the screen. A message's HTML body arrives as
// the sender wrote it; before any of it is shown it goes through one
// pipeline: the allow-list cleaner (allowList.ts: scripts, event handlers
// and script URLs go), then our own passes that remove dangerous CSS, blank
// out tracking pixels, block remote content and put inline (cid:) images in
// place. Remote content that the user allows is never fetched by the web
// view itself: its addresses are rewritten to the imgproxy scheme, which the
// back end answers through its vetting proxy.
import { cleanBody } from './allowList';
import { invoke } from '../bridge';

export interface SanitizeOptions {
  allowRemote?: boolean;
  attachments?: readonly InlineAttachment[];
}

export interface SanitizedHtml {
  html: string;
  blockedRemote: number;
  usedInline: Set<string>;
  neutralizedTrackers: number;
}

// The attachment fields the passes read (a get_message attachment).
export interface InlineAttachment {
  contentId?: string | null;
  mimeType?: string | null;
  inlineData?: string | null;
}

export const BLANK_PIXEL = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
export const IMGPROXY_PREFIX = 'imgproxy://localhost/';
export const PROXY_BUDGET = 300;

const SVG_LINK_ELEMENTS = 'image, use, feImage, feimage';
const SVG_LINK_ATTRIBUTES = ['href', 'xlink:href'] as const;
const PROXY_TOKEN = /imgproxy:\/\/localhost\/([A-Za-z0-9_-]+)/g;
const PROXY_ANYWHERE = /imgproxy:/i;

// ---- small helpers -------------------------------------------------------

export function isRemoteAddress(value: string | null | undefined): boolean {
  if (!value) return false;
  return /^\s*(?:https?:\/\/|\/\/)/i.test(value);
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
  return value.split(',').some((c) => isRemoteAddress(c));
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

// Rewrites a style element's text when `change` alters it; returns whether it did.
function changeSheet(style: Element, change: (css: string) => string): boolean {
  const before = style.textContent ?? '';
  const after = change(before);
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
  for (const element of root.querySelectorAll('[style]')) changeStyleAttribute(element, withoutDangerousCss);
  for (const style of root.querySelectorAll('style')) changeSheet(style, withoutDangerousCss);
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
// was opened gets the blank pixel and can never load. Whether it was one.
function neutralizeTracker(image: Element): boolean {
  if (!isRemoteAddress(image.getAttribute('src')) && !isRemoteAddress(image.getAttribute('data-blocked-src'))) return false;
  if (!isHiddenOrTiny(image)) return false;
  image.setAttribute('src', BLANK_PIXEL);
  for (const name of ['srcset', 'data-blocked-src', 'data-blocked-srcset']) image.removeAttribute(name);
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
  for (const image of root.querySelectorAll('img')) if (neutralizeTracker(image)) count++;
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

const blockCss = (css: string) => emptyCssUrls(css, isEmbeddedCssAddress);
const blockSheetCss = (css: string) => emptyCssUrls(dropRemoteImports(css), isEmbeddedCssAddress);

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
  for (const element of root.querySelectorAll('*')) blockedCount += blockRemoteAttributes(element);
  for (const style of root.querySelectorAll('style')) if (changeSheet(style, blockSheetCss)) blockedCount++;
  for (const link of root.querySelectorAll('link')) {
    if (isRemoteSheetLink(link)) {
      link.remove();
      blockedCount++;
    }
  }
  return blockedCount;
}

const foreignCss = (css: string) => emptyCssUrls(css, (raw) => !PROXY_ANYWHERE.test(unescapeCss(raw)));

// One element's imgproxy addresses that the message wrote itself, removed.
function dropForeignProxyAttributes(element: Element): void {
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

// CSS may spell the scheme with escapes: anything with a backslash is looked at.
function mayHoldForeignProxyUrls(html: string): boolean {
  return PROXY_ANYWHERE.test(html) || html.includes('\\');
}

// imgproxy addresses may only be the ones this pipeline writes: any the
// message brought along itself (attributes, srcset candidates, CSS) go
// before the other passes run, so a blocked message never reaches the proxy.
export function dropForeignProxyUrls(html: string): string {
  if (!mayHoldForeignProxyUrls(html)) return html;
  const doc = parseDocument(html);
  if (!doc) return html;
  dropForeignProxyUrlsIn(doc.body);
  return doc.body.innerHTML;
}

export function dropForeignProxyUrlsIn(root: ParentNode): void {
  for (const element of root.querySelectorAll('*')) dropForeignProxyAttributes(element);
  for (const style of root.querySelectorAll('style')) changeSheet(style, foreignCss);
}

const IMAGE_TYPE = /^image\/[a-z0-9][a-z0-9.+-]*$/;

// Puts inline images in place: every quoted cid: reference whose part is an
// image with data becomes a data: URL.
export function inlineCidImages(
  html: string,
  attachments: readonly InlineAttachment[] | null | undefined,
): { html: string; used: Set<string> } {
  const used = new Set<string>();
  if (!html || !attachments || attachments.length === 0) return { html, used };
  const byId = new Map<string, InlineAttachment>();
  for (const attachment of attachments) {
    if (attachment.contentId && attachment.inlineData) byId.set(normalizeContentId(attachment.contentId), attachment);
  }
  if (byId.size === 0) return { html, used };
  const out = html.replace(/(["'])cid:([^"']*)\1/gi, (whole, quote: string, reference: string) => {
    const id = normalizeContentId(reference);
    const attachment = byId.get(id);
    if (!attachment) return whole;
    const type = (attachment.mimeType ?? '').trim().toLowerCase();
    if (!IMAGE_TYPE.test(type)) return whole;
    used.add(id);
    return `${quote}data:${type};base64,${attachment.inlineData}${quote}`;
  });
  return { html: out, used };
}

// The attachments not already shown inside the body.
export function withoutInlinedAttachments<T extends InlineAttachment>(
  attachments: readonly T[],
  used: ReadonlySet<string>,
): T[] {
  if (used.size === 0) return [...attachments];
  return attachments.filter((a) => !a.contentId || !used.has(normalizeContentId(a.contentId)));
}

// "imgproxy://localhost/" and the base64url (no padding) of the address; a
// protocol-relative address is taken as https.
export function toImgproxyUrl(address: string): string {
  let url = address.trim();
  if (url.startsWith('//')) url = 'https:' + url;
  return IMGPROXY_PREFIX + base64UrlEncode(url);
}

// Hands out imgproxy URLs for remote addresses, at most PROXY_BUDGET of them
// for one document; null when the address is not remote or the budget is spent.
function proxyBudget(): (address: string) => string | null {
  let budget = PROXY_BUDGET;
  return (address) => {
    if (!isRemoteAddress(address) || budget <= 0) return null;
    budget--;
    return toImgproxyUrl(address);
  };
}

function proxiedCss(css: string, proxied: (address: string) => string | null): string {
  return replaceCssUrls(css, (raw, whole) => {
    const url = proxied(unescapeCss(raw).trim());
    return url ? `url(${url})` : whole;
  });
}

function proxyAttributes(element: Element, proxied: (address: string) => string | null): void {
  const rewrite = (name: string) => {
    const value = element.getAttribute(name);
    const url = value !== null ? proxied(value) : null;
    if (url) element.setAttribute(name, url);
  };
  for (const name of ['src', 'background', 'poster']) rewrite(name);
  if (isSvgLinkElement(element)) for (const name of SVG_LINK_ATTRIBUTES) rewrite(name);
  const srcset = element.getAttribute('srcset');
  if (srcset !== null) {
    const candidates = srcsetCandidates(srcset).map((c) => ({ ...c, address: proxied(c.address) ?? c.address }));
    element.setAttribute('srcset', joinSrcset(candidates));
  }
  const style = element.getAttribute('style');
  if (style !== null && /url\(/i.test(style)) {
    const after = proxiedCss(style, proxied);
    if (after !== style) element.setAttribute('style', after);
  }
}

// Rewrites remote addresses to imgproxy URLs, at most PROXY_BUDGET of them
// per document; the rest stay as they are and the frame's policy refuses them.
export function proxyRemoteImages(html: string): string {
  const doc = parseDocument(html);
  if (!doc) return html;
  proxyRemoteImagesIn(doc.body);
  return doc.body.innerHTML;
}

function proxyRemoteImagesIn(root: ParentNode): void {
  const proxied = proxyBudget();
  for (const element of root.querySelectorAll('*')) proxyAttributes(element, proxied);
  for (const style of root.querySelectorAll('style')) changeSheet(style, (css) => proxiedCss(css, proxied));
}

// Every imgproxy URL back to the address it stands for.
export function unproxyImageUrls(html: string): string {
  if (!html.includes(IMGPROXY_PREFIX)) return html;
  const doc = parseDocument(html);
  if (!doc) return html;
  const decode = (text: string) => text.replace(PROXY_TOKEN, (whole, token: string) => base64UrlDecode(token) ?? whole);
  for (const element of doc.body.querySelectorAll('*')) {
    for (const attribute of [...element.attributes]) {
      if (!attribute.value.includes(IMGPROXY_PREFIX)) continue;
      element.setAttribute(attribute.name, decode(attribute.value));
    }
  }
  for (const style of doc.body.querySelectorAll('style')) {
    const before = style.textContent ?? '';
    const after = decode(before);
    if (after !== before) style.textContent = after;
  }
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
  const elements = [...doc.body.querySelectorAll('*')];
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
  for (const style of doc.body.querySelectorAll('style')) cssAddresses(style.textContent ?? '');
  if (addresses.size === 0) return html;
  const list = [...addresses];
  const results = await invoke<(string | null)[]>('fetch_remote_images', { urls: list });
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
  for (const style of doc.body.querySelectorAll('style')) {
    const before = style.textContent ?? '';
    const after = rewriteCss(before);
    if (after !== before) style.textContent = after;
  }
  return doc.body.innerHTML;
}

// CSS references that may stay in the variant that shows remote content:
// inline and embedded images, and remote addresses about to be proxied.
function keepForProxy(raw: string): boolean {
  return isEmbeddedCssAddress(raw) || isRemoteAddress(unescapeCss(raw));
}

const remoteVariantCss = (css: string) => emptyCssUrls(css, keepForProxy);

// The variant that shows remote content: CSS references other than cid:,
// data: and remote addresses are emptied, then every remote address is
// rewritten to the proxy. What is left in CSS is cid:, data: and our own
// imgproxy URLs.
export function remoteVariantHtml(sanitized: string): string {
  const doc = parseDocument(sanitized);
  if (!doc) return sanitized;
  remoteVariantIn(doc.body);
  return doc.body.innerHTML;
}

export function remoteVariantIn(root: ParentNode): void {
  for (const element of root.querySelectorAll('[style]')) changeStyleAttribute(element, remoteVariantCss);
  for (const style of root.querySelectorAll('style')) changeSheet(style, remoteVariantCss);
  proxyRemoteImagesIn(root);
}

interface Walk {
  foreign: boolean;
  block: boolean;
  proxy: boolean;
}

// Every pass of the pipeline in one walk over the cleaned tree: each
// element gets the passes in their order. Style elements and remote style
// sheet links are seen in the walk and done after it, in document order, as
// the passes one after another do them (the proxy budget goes to elements'
// attributes first, then to style elements).
function walkOnce(root: ParentNode, walk: Walk): { blocked: number; trackers: number } {
  let blocked = 0;
  let trackers = 0;
  const sheets: Element[] = [];
  const links: Element[] = [];
  const proxied = walk.proxy ? proxyBudget() : null;
  for (const element of root.querySelectorAll('*')) {
    const name = element.localName;
    if (element.hasAttributes()) {
      if (walk.foreign) dropForeignProxyAttributes(element);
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
    if (walk.foreign) changeSheet(sheet, foreignCss);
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
  return { blocked, trackers };
}

// The whole pipeline: the cleaned body of the message as a tree, every pass
// in one walk over it, serialised once.
function sanitized(html: string, options: SanitizeOptions, proxy: boolean): SanitizedHtml {
  let out = '';
  let blocked = 0;
  let trackers = 0;
  const root = cleanBody(html);
  if (root) {
    const walked = walkOnce(root, { foreign: mayHoldForeignProxyUrls(html), block: !options.allowRemote, proxy });
    blocked = walked.blocked;
    trackers = walked.trackers;
    out = root.innerHTML;
  }
  const inline = inlineCidImages(out, options.attachments);
  return { html: inline.html, blockedRemote: blocked, usedInline: inline.used, neutralizedTrackers: trackers };
}

export function sanitizeMessageHtml(html: string, options: SanitizeOptions = {}): SanitizedHtml {
  return sanitized(html, options, false);
}

// The whole pipeline with remote content allowed, then the remote variant,
// in the same walk.
export function sanitizeWithRemoteImages(html: string, attachments?: readonly InlineAttachment[]): SanitizedHtml {
  return sanitized(html, { allowRemote: true, attachments }, true);
}
