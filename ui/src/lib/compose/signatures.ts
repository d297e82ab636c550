// Signatures in the composer's body: a signature is written as plain text,
// Markdown or HTML and shown in whatever form the message is composed in;
// the one placed last is found again and taken out when another takes its
// place, when the composition mode changes or when the account does.
import DOMPurify from 'dompurify';
import type { Mode } from './bodyText';
import type { SignatureFormat, SignatureView } from '../../generated/ipc';

export type { SignatureFormat };

// A signature as the composer gets it (with a Markdown one's HTML).
export type Signature = SignatureView;

// The attribute that marks a placed signature in an HTML body.
export const SIGNATURE_MARKER = 'data-lkw-signature';

export function signatureSeparator(mode: Mode): string {
  if (mode === 'html') return '<br><br>-- <br>';
  if (mode === 'markdown') return '\n\n--  \n';
  return '\n\n-- \n';
}

function parse(html: string): Document | null {
  if (typeof DOMParser === 'undefined') return null;
  return new DOMParser().parseFromString(html, 'text/html');
}

function escapeForHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/\r?\n/g, '<br>');
}

// Markdown that keeps every line break: two spaces at the end of each line
// but the last, blank lines and lines that already have them.
function hardBreaks(text: string): string {
  const lines = text.split('\n');
  return lines
    .map((line, i) => (i === lines.length - 1 || line.trim() === '' || line.endsWith('  ') ? line : `${line}  `))
    .join('\n');
}

const BLOCK_ENDS = 'p, div, tr, li, h1, h2, h3, h4, h5, h6';

// HTML as text: line breaks where the markup breaks lines, nothing else.
export function htmlToPlainText(html: string): string {
  const doc = parse(html);
  if (!doc) {
    return html
      .replace(/<br\s*\/?>/gi, '\n')
      .replace(/<\/(?:p|div|tr|li|h[1-6])\s*>/gi, '\n')
      .replace(/<[^>]*>/g, '')
      .trim();
  }
  for (const br of [...doc.body.querySelectorAll('br')]) br.replaceWith('\n');
  for (const block of doc.body.querySelectorAll(BLOCK_ENDS)) block.append('\n');
  return (doc.body.textContent ?? '').replace(/\n{3,}/g, '\n\n').trim();
}

export function convertSignature(content: string, format: SignatureFormat | undefined, mode: Mode, renderedHtml?: string): string {
  const from = format ?? 'plaintext';
  if (mode === 'html') {
    if (from === 'html') return content;
    if (from === 'markdown' && typeof renderedHtml === 'string') return DOMPurify.sanitize(renderedHtml) as unknown as string;
    return escapeForHtml(content);
  }
  if (mode === 'markdown') {
    if (from === 'markdown') return content;
    if (from === 'html') return hardBreaks(htmlToPlainText(content));
    return hardBreaks(content);
  }
  return from === 'html' ? htmlToPlainText(content) : content;
}

export function signatureBlock(signature: Signature, mode: Mode): string {
  return signatureSeparator(mode) + convertSignature(signature.content, signature.format, mode, signature.renderedHtml);
}

// ---- where the quoted part of a reply or forward begins ------------------

const HTML_QUOTE_STARTS = [
  /<(?:div|p)\b[^>]*>\s*(?:<[^>]*>\s*)*On\b[^<]*wrote:/i,
  /<(?:div|p)\b[^>]*>\s*(?:<[^>]*>\s*)*-{3,}\s*Forwarded message/i,
  /<blockquote\b/i,
  /<[a-z][^>]*\bclass\s*=\s*(["'])(?:[^"']*\s)?(?:gmail_quote|moz-cite-prefix)(?:\s[^"']*)?\1/i,
  /<[a-z][^>]*\btype\s*=\s*(["']?)cite\1(?=[\s/>])/i,
];
const TRAILING_BREAKS = /(?:\s|<br\s*\/?>)+$/i;
const TEXT_QUOTE_START = /\n+(?=[ \t]*(?:On\b[^\n]*wrote:|-{3,}\s*Forwarded message))/;

// The position where the quoted part begins, -1 when there is none. In HTML
// the position comes before the line breaks that lead up to the quote.
export function quoteStartIndex(body: string, mode: Mode): number {
  if (mode !== 'html') {
    const match = TEXT_QUOTE_START.exec(body);
    return match ? match.index : -1;
  }
  let first = -1;
  for (const pattern of HTML_QUOTE_STARTS) {
    const match = pattern.exec(body);
    if (match && (first < 0 || match.index < first)) first = match.index;
  }
  if (first <= 0) return first;
  const before = body.slice(0, first);
  const trailing = TRAILING_BREAKS.exec(before);
  return trailing ? trailing.index : first;
}

// ---- taking a placed signature out of an HTML body --------------------------

const SEPARATOR_START = /^(?:\s|<br\s*\/?>)*--(?:\s|&nbsp;|<br\s*\/?>)/i;
const BLANK_HTML = /^(?:\s|&nbsp;|<br\s*\/?>)*$/i;

// Every block marked as a signature loses the signature text it holds: the
// one placed last when it is still there, else the longest of the account's
// signatures found in it, else the whole block while it still begins with
// the separator. A block in which nothing is recognised any more is the
// person's own text now and stays, unmarked.
export function removeMarkedSignatures(body: string, lastInserted: string, candidates: readonly string[]): string {
  const doc = parse(body);
  if (!doc) return body;
  const normalize = (html: string) => {
    const holder = doc.createElement('div');
    holder.innerHTML = html;
    return holder.innerHTML;
  };
  const last = lastInserted ? normalize(lastInserted) : '';
  const normalized = candidates.map(normalize).filter((c) => c !== '');
  for (const block of [...doc.body.querySelectorAll(`[${SIGNATURE_MARKER}]`)]) {
    const inner = block.innerHTML;
    const choices = last !== '' && inner.includes(last) ? [last] : normalized;
    const found = choices.filter((c) => inner.includes(c)).sort((a, b) => b.length - a.length)[0];
    let rest: string | null = null;
    if (found !== undefined) {
      const at = inner.indexOf(found);
      rest = inner.slice(0, at) + inner.slice(at + found.length);
    } else if (SEPARATOR_START.test(inner)) {
      rest = '';
    }
    if (rest === null) {
      block.removeAttribute(SIGNATURE_MARKER);
    } else if (BLANK_HTML.test(rest)) {
      block.remove();
    } else {
      block.removeAttribute(SIGNATURE_MARKER);
      block.innerHTML = rest;
    }
  }
  return doc.body.innerHTML;
}

// ---- placing one ---------------------------------------------------------

export interface Placement {
  body: string;
  // The exact text placed last (separator and converted content).
  insertedSignature: string;
  insertedAboveQuote: boolean;
}

export interface PlaceOptions {
  // The signatures of the account, to recognise a placed one in HTML.
  signatures: readonly Signature[];
  // Above the quoted text of a reply or forward rather than at the end.
  aboveQuote: boolean;
}

// The body without the signature placed now.
export function withoutSignature(placed: Placement, mode: Mode, signatures: readonly Signature[]): string {
  const { body, insertedSignature } = placed;
  if (body.includes(SIGNATURE_MARKER)) {
    return removeMarkedSignatures(
      body,
      insertedSignature,
      signatures.map((s) => signatureBlock(s, mode)),
    );
  }
  if (insertedSignature === '') return body;
  const at = placed.insertedAboveQuote ? body.indexOf(insertedSignature) : body.lastIndexOf(insertedSignature);
  return at < 0 ? body : body.slice(0, at) + body.slice(at + insertedSignature.length);
}

const WRITING_LINE = '<div><br></div>';

// The body with the placed signature taken out and `next` (when given) put
// in: at the end, or above the quote when asked and there is one. An HTML
// body gets an empty line to write on above a signature that would
// otherwise come first.
export function placeSignature(placed: Placement, next: Signature | null, mode: Mode, options: PlaceOptions): Placement {
  let body = withoutSignature(placed, mode, options.signatures);
  if (!next) return { body, insertedSignature: '', insertedAboveQuote: false };
  const text = signatureBlock(next, mode);
  const piece = mode === 'html' ? `<div ${SIGNATURE_MARKER}="1">${text}</div>` : text;
  let position = options.aboveQuote ? quoteStartIndex(body, mode) : -1;
  if (mode === 'html' && (body.trim() === '' || position === 0)) {
    body = WRITING_LINE + body;
    if (position !== -1) position += WRITING_LINE.length;
  }
  body = position === -1 ? body + piece : body.slice(0, position) + piece + body.slice(position);
  return { body, insertedSignature: text, insertedAboveQuote: position !== -1 };
}

// Two signatures marked default: only the first stays so.
export function withOneDefault<T extends { isDefault: boolean }>(list: readonly T[]): T[] {
  let seen = false;
  return list.map((s) => {
    const keep = s.isDefault && !seen;
    if (keep) seen = true;
    return { ...s, isDefault: keep };
  });
}

// ---- the signature a composer opens with ----------------------------------

export function defaultSignatureOf(list: readonly Signature[]): Signature | null {
  return list.find((s) => s.isDefault) ?? null;
}

// A new message gets its account's default signature before it is shown;
// anything reopened from Drafts or the outbox, or redirected, keeps its body.
export function openingSignature(
  draft: { id?: string | null; redirectMessageId?: string | null },
  queued: boolean,
  list: readonly Signature[],
): Signature | null {
  if (draft.redirectMessageId || queued || draft.id) return null;
  return defaultSignatureOf(list);
}

// An HTML body as the composer opens it: with `byDefault` placed.
export function openingBody(html: string, byDefault: Signature | null, list: readonly Signature[], aboveQuote: boolean): string {
  if (!byDefault) return html;
  const placement = { body: html, insertedSignature: '', insertedAboveQuote: false };
  return placeSignature(placement, byDefault, 'html', { signatures: list, aboveQuote }).body;
}
