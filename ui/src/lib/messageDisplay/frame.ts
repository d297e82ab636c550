// The document of the sandboxed frame a message body is shown in, and the
// work done on it from outside once it has loaded (the frame runs no script):
// unreadable text recoloured, proxied images that did not load fetched as
// data: URLs.
import { contrastRatio, readableOn, relativeLuminance } from '../color';

export { contrastRatio, relativeLuminance };
import { base64UrlDecode } from './sanitize';

export interface FrameColours {
  background: string;
  text: string;
  link: string;
}

// The frame's own policy, inside its document: no script, no frames, no
// forms, no fonts, media or objects from anywhere but data:, images only
// from data: (inline images are data: URLs by then) and, when remote content
// is shown, from the imgproxy scheme.
export function framePolicy(allowProxiedImages: boolean): string {
  const images = allowProxiedImages ? 'data: imgproxy:' : 'data:';
  return [
    "default-src 'none'",
    `img-src ${images}`,
    "style-src 'unsafe-inline'",
    'font-src data:',
    "media-src 'none'",
    "object-src 'none'",
    "script-src 'none'",
    "frame-src 'none'",
    "child-src 'none'",
    "connect-src 'none'",
    "form-action 'none'",
    "base-uri 'none'",
  ].join('; ');
}

export function frameColours(
  lightCanvas: boolean,
  dark: boolean,
  system: { backgroundColor?: string | null; textColor?: string | null; accentColor?: string | null } | null,
): FrameColours {
  if (lightCanvas) return { background: '#ffffff', text: '#111827', link: '#2563eb' };
  // Links in the desktop's accent, moved where needed until they read.
  if (dark) {
    const background = system?.backgroundColor || '#2d2d2d';
    return { background, text: system?.textColor || '#e8e8e8', link: readableOn(system?.accentColor || '#7cb0ff', [background]) };
  }
  return { background: '#ffffff', text: '#111827', link: readableOn(system?.accentColor || '#2563eb', ['#ffffff']) };
}

// Colours come from the desktop; only plain colour forms may reach the CSS.
function safeColour(value: string, fallback: string): string {
  return /^(#[0-9a-fA-F]{3,8}|rgba?\([0-9.,%\s]+\)|[a-zA-Z]+)$/.test(value.trim()) ? value.trim() : fallback;
}

// What stands in for a blocked image: a picture drawn in grey. The web view
// draws no ::before on an image, so the icon is the image's background, with
// its alt text beside it where the image's box has room.
const BLOCKED_IMAGE_ICON =
  "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16' fill='none' stroke='%23808080' " +
  "stroke-width='1.3' stroke-linejoin='round'%3E%3Crect x='1.5' y='2.5' width='13' height='11' rx='1.5'/%3E" +
  "%3Ccircle cx='5.5' cy='6' r='1.3'/%3E%3Cpath d='M2 12l4-4 3 3 2-2 3.5 3.5'/%3E%3C/svg%3E";

// Every document carries a tag of its text in its head, where the message
// cannot reach: a load then tells which document the frame shows. The
// engine may drop a document given while the one before it was still
// loading, and the frame stays on that older one.
const DOCUMENT_TAG_NAME = 'larkwhistle-document';
const DOCUMENT_START = '<!DOCTYPE html><html><head><meta charset="utf-8">';
const TAGGED_START = new RegExp(`^${DOCUMENT_START}<meta name="${DOCUMENT_TAG_NAME}" content="([0-9a-f]{8})">`);

// FNV-1a over the UTF-16 code units: cheap beside building the document.
function textTag(text: string): string {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193);
  return (hash >>> 0).toString(16).padStart(8, '0');
}

// The tag of a document made by frameDocument, from its text or once loaded;
// null for any other document.
export function frameDocumentTag(source: string | Document): string | null {
  if (typeof source === 'string') return TAGGED_START.exec(source)?.[1] ?? null;
  return source.head?.querySelector(`meta[name="${DOCUMENT_TAG_NAME}"]`)?.getAttribute('content') ?? null;
}

export function frameDocument(html: string, colours: FrameColours, fontPx: number, allowProxiedImages: boolean): string {
  const background = safeColour(colours.background, '#ffffff');
  const text = safeColour(colours.text, '#111827');
  const link = safeColour(colours.link, '#2563eb');
  const size = Number.isFinite(fontPx) ? fontPx : 14;
  const rest = `
<meta http-equiv="Content-Security-Policy" content="${framePolicy(allowProxiedImages)}">
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
*, *::before, *::after { box-sizing: border-box; }
html { margin: 0; padding: 0; }
body { margin: 0; padding: 12px 14px; background: ${background}; color: ${text};
  font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; font-size: ${size}px; line-height: 1.5; }
mark.lkw-find-hit { background: #fde047; color: #111827; }
mark.lkw-find-current { background: #f97316; color: #ffffff; }
img { max-width: 100%; height: auto; }
img[data-blocked-src], img[data-blocked-srcset] { min-width: 26px !important; min-height: 26px !important;
  padding: 4px 6px 4px 26px !important; border: 1px dashed rgba(128, 128, 128, 0.6) !important; border-radius: 4px;
  background: url("${BLOCKED_IMAGE_ICON}") 4px 4px / 16px 16px no-repeat, rgba(128, 128, 128, 0.08) !important;
  font-size: 12px; line-height: 16px; vertical-align: middle; }
a { color: ${link}; }
</style></head><body>${html}</body></html>`;
  return `${DOCUMENT_START}<meta name="${DOCUMENT_TAG_NAME}" content="${textTag(rest)}">${rest}`;
}

// ---- fitting the width ----------------------------------------------------

// A message laid out for a wider window than the frame is scaled down to
// the frame's width, as mail readers do, but not below half its size: a
// wider one keeps the rest to scroll to sideways.
export const SMALLEST_FIT = 0.5;
export function fitScale(room: number, needed: number): number {
  if (!(room > 0) || !(needed > room + 1)) return 1;
  return Math.max(SMALLEST_FIT, Math.floor((room / needed) * 1000) / 1000);
}

// Scales the document's body to the frame's width (or back to its own size
// when it fits), measured at its own size.
export function fitToWidth(doc: Document): number {
  const body = doc.body;
  const root = doc.documentElement;
  if (!body || !root) return 1;
  body.style.removeProperty('zoom');
  let scale = fitScale(root.clientWidth, root.scrollWidth);
  if (scale === 1) return 1;
  body.style.setProperty('zoom', String(scale));
  // Text that wraps takes the width it is given: once more, at the new scale.
  const again = fitScale(root.clientWidth, root.scrollWidth);
  if (again < 1) {
    scale = Math.max(SMALLEST_FIT, Math.floor(scale * again * 1000) / 1000);
    body.style.setProperty('zoom', String(scale));
  }
  return scale;
}

// ---- colours and contrast -------------------------------------------------

type Rgba = [number, number, number, number];

export function parseColour(value: string): Rgba | null {
  const text = value.trim().toLowerCase();
  if (text === 'transparent') return [0, 0, 0, 0];
  const match = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)\s*(?:[,/]\s*([\d.]+)(%)?\s*)?\)$/.exec(text);
  if (!match) return null;
  let alpha = match[4] === undefined ? 1 : parseFloat(match[4]);
  if (match[5]) alpha /= 100;
  return [parseFloat(match[1]), parseFloat(match[2]), parseFloat(match[3]), Math.min(Math.max(alpha, 0), 1)];
}

function blend(top: Rgba, bottom: Rgba): Rgba {
  const a = top[3];
  return [top[0] * a + bottom[0] * (1 - a), top[1] * a + bottom[1] * (1 - a), top[2] * a + bottom[2] * (1 - a), 1];
}

// The colour to give text of colour `text` over `background`: moved towards
// black or white until the contrast reaches 4.5 (the target itself when no
// step does); null when the contrast is already 2 or more.
export function readableColour(text: Rgba, background: Rgba): [number, number, number] | null {
  const shown = text[3] < 1 ? blend(text, background) : text;
  if (contrastRatio(shown, background) >= 2) return null;
  const target: [number, number, number] = relativeLuminance(background) > 0.18 ? [0, 0, 0] : [255, 255, 255];
  for (let k = 1; k <= 20; k++) {
    const step: [number, number, number] = [0, 1, 2].map((i) =>
      Math.round(shown[i] + ((target[i] - shown[i]) * k) / 20),
    ) as [number, number, number];
    if (contrastRatio(step, background) >= 4.5) return step;
  }
  return target;
}

export function fixLowContrastText(doc: Document): number {
  const view = doc.defaultView;
  if (!view || !doc.body) return 0;
  const styles = new Map<Element, CSSStyleDeclaration>();
  const style = (e: Element) => {
    let s = styles.get(e);
    if (!s) {
      s = view.getComputedStyle(e);
      styles.set(e, s);
    }
    return s;
  };
  const hiddenMemo = new Map<Element, boolean>();
  const hidden = (e: Element | null): boolean => {
    if (!e) return false;
    const known = hiddenMemo.get(e);
    if (known !== undefined) return known;
    const s = style(e);
    const own =
      s.display === 'none' ||
      s.visibility === 'hidden' ||
      s.opacity === '0' ||
      parseFloat(s.fontSize) < 6 ||
      (s.maxHeight === '0px' && s.overflow === 'hidden');
    const result = own || hidden(e.parentElement);
    hiddenMemo.set(e, result);
    return result;
  };
  const backgrounds = new Map<Element, Rgba | null>();
  const backgroundOf = (e: Element | null): Rgba | null => {
    if (!e) return [255, 255, 255, 1];
    if (backgrounds.has(e)) return backgrounds.get(e)!;
    const s = style(e);
    let result: Rgba | null;
    if (s.backgroundImage && s.backgroundImage !== 'none') {
      result = null;
    } else {
      const colour = parseColour(s.backgroundColor) ?? [0, 0, 0, 0];
      if (colour[3] >= 0.99) result = colour;
      else {
        const below = backgroundOf(e.parentElement);
        result = below === null ? null : colour[3] === 0 ? below : blend(colour, below);
      }
    }
    backgrounds.set(e, result);
    return result;
  };
  const hasOwnText = (element: Element): boolean => {
    for (let node = element.firstChild; node; node = node.nextSibling)
      if (node.nodeType === 3 && (node.nodeValue ?? '').trim() !== '') return true;
    return false;
  };
  // This runs on load, before the first paint: most text is readable, so
  // its colours are looked at first and the six properties of being hidden
  // (on the element and each of its ancestors) only for text that is not.
  let changed = 0;
  for (const element of doc.body.querySelectorAll('*')) {
    if (!hasOwnText(element)) continue;
    const background = backgroundOf(element);
    if (!background) continue;
    const text = parseColour(style(element).color);
    if (!text) continue;
    const colour = readableColour(text, background);
    if (!colour || hidden(element)) continue;
    (element as HTMLElement).style.setProperty('color', `rgb(${colour[0]}, ${colour[1]}, ${colour[2]})`, 'important');
    styles.delete(element);
    changed++;
  }
  return changed;
}

// ---- proxied images that did not load -----------------------------------

// Only the pipeline's own addresses, with the token it drew.
const PROXY_URL = /imgproxy:\/\/localhost\/[A-Za-z0-9_-]{16,64}\/[A-Za-z0-9_-]+/g;
const ATTRIBUTES = ['src', 'srcset', 'background', 'poster', 'href', 'xlink:href', 'style'];

interface Place {
  element: Element;
  attribute: string | null; // null: the text of a style element
}

// An image whose address could not be fetched keeps the size its markup
// gave it (the frame's style sheet would let it shrink to a broken-image
// mark), so the message's layout stays as it was written.
function keepMarkupSize(image: HTMLElement): void {
  for (const side of ['width', 'height'] as const) {
    const value = image.getAttribute(side)?.trim() ?? '';
    if (/^\d+(?:\.\d+)?$/.test(value) && !image.style.getPropertyValue(side)) image.style.setProperty(side, `${value}px`);
  }
  image.setAttribute('data-load-failed', '');
}

// Fetches what the proxied addresses point at and puts the data in place;
// returns how many images could not be fetched.
export async function resolveProxiedImages(
  doc: Document,
  fetch: (address: string) => Promise<string | null>,
  current: () => boolean,
): Promise<number> {
  let failed = 0;
  const places = new Map<string, Place[]>();
  const record = (text: string | null, place: Place) => {
    if (!text) return;
    for (const match of text.matchAll(PROXY_URL)) {
      const list = places.get(match[0]) ?? [];
      if (!list.some((p) => p.element === place.element && p.attribute === place.attribute)) list.push(place);
      places.set(match[0], list);
    }
  };
  for (const element of doc.querySelectorAll('*')) {
    const loadedImage =
      element.tagName === 'IMG' && (element as HTMLImageElement).complete && (element as HTMLImageElement).naturalWidth > 0;
    for (const attribute of ATTRIBUTES) {
      if (loadedImage && (attribute === 'src' || attribute === 'srcset')) continue;
      record(element.getAttribute(attribute), { element, attribute });
    }
    if (element.tagName === 'STYLE') record(element.textContent, { element, attribute: null });
  }
  await Promise.all(
    [...places].map(async ([url, list]) => {
      const address = base64UrlDecode(url.slice(url.lastIndexOf('/') + 1));
      if (address === null) return;
      let data: string | null = null;
      try {
        data = await fetch(address);
      } catch {
        data = null;
      }
      if (!current()) return;
      if (data === null) {
        for (const place of list)
          if (place.element.tagName === 'IMG' && (place.attribute === 'src' || place.attribute === 'srcset')) {
            keepMarkupSize(place.element as HTMLElement);
            failed++;
          }
        return;
      }
      // Exactly this URL, not one whose token merely starts the same.
      const exact = new RegExp(url.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&') + '(?![A-Za-z0-9_-])', 'g');
      for (const place of list) {
        const before = place.attribute === null ? place.element.textContent ?? '' : place.element.getAttribute(place.attribute) ?? '';
        const after = before.replace(exact, () => data!);
        if (after === before) continue;
        if (place.attribute === null) place.element.textContent = after;
        else place.element.setAttribute(place.attribute, after);
      }
    }),
  );
  return failed;
}
