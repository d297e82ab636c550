// The body's text in another form: when the person changes the body kind,
// and the words the tone check reads (only the person's own, never the
// message quoted below them).
import { escapeHtml } from '../messageDisplay/links';

export type Mode = 'plaintext' | 'markdown' | 'html';

function parse(html: string): Document | null {
  if (typeof DOMParser === 'undefined') return null;
  return new DOMParser().parseFromString(html, 'text/html');
}

// Plain text as HTML: markup characters shown as typed, each line break a
// <br>.
export function textToHtml(text: string): string {
  return escapeHtml(text).replace(/\r?\n/g, '<br>');
}

const BLOCKS = new Set([
  'ADDRESS', 'ARTICLE', 'ASIDE', 'BLOCKQUOTE', 'DIV', 'DL', 'DT', 'DD', 'FIELDSET', 'FIGURE', 'FOOTER', 'FORM',
  'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HEADER', 'HR', 'MAIN', 'NAV', 'OL', 'P', 'PRE', 'SECTION', 'TABLE',
  'TR', 'UL',
]);

// HTML as the text a reader sees: blocks and <br> become line breaks,
// quotations get "> " in front of their lines, list items "- ", links keep
// their address when it differs from their text, scripts and styles go.
export function htmlToText(html: string): string {
  const doc = parse(html);
  if (!doc) return html;
  const walk = (node: Node): string => {
    if (node.nodeType === Node.TEXT_NODE) return (node.textContent ?? '').replace(/[ \t\r\n]+/g, ' ');
    if (node.nodeType !== Node.ELEMENT_NODE) return '';
    const el = node as Element;
    const tag = el.tagName;
    if (tag === 'SCRIPT' || tag === 'STYLE' || tag === 'HEAD' || tag === 'TITLE') return '';
    if (tag === 'BR') return '\n';
    if (tag === 'HR') return '\n----\n';
    if (tag === 'PRE') return `\n${el.textContent ?? ''}\n`;
    let inner = [...el.childNodes].map(walk).join('');
    if (tag === 'A') {
      const href = (el.getAttribute('href') ?? '').trim();
      const text = inner.trim();
      if (href && !href.startsWith('#') && href !== text && `mailto:${text}` !== href) inner = `${inner} <${href}>`;
    }
    if (tag === 'LI') return `\n- ${tidy(inner)}`;
    if (tag === 'TD' || tag === 'TH') return `${inner.trim()}\t`;
    if (tag === 'BLOCKQUOTE') {
      const lines = tidy(inner).split('\n');
      return `\n${lines.map((l) => (l ? `> ${l}` : '>')).join('\n')}\n`;
    }
    return BLOCKS.has(tag) ? `\n${inner}\n` : inner;
  };
  return tidy(walk(doc.body));
}

// Spaces at line ends and ends of the text gone, runs of blank lines
// shortened to one.
function tidy(text: string): string {
  return text
    .split('\n')
    .map((l) => l.replace(/^ +| +$/g, ''))
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .replace(/^\n+|\n+$/g, '');
}

// The body when the kind changes from `from` to `to`. Plain text and
// Markdown are both text and stay as they are.
export function convertBody(body: string, from: Mode, to: Mode): string {
  if (from === to) return body;
  if (to === 'html' && from !== 'html') return body === '' ? '' : textToHtml(body);
  if (from === 'html' && to !== 'html') return htmlToText(body);
  return body;
}

// "On <anything> <someone> wrote:" alone on its line.
const ATTRIBUTION = /^\s*On\b.*\S*wrote:\s*$/;

export function isAttribution(line: string): boolean {
  return ATTRIBUTION.test(line);
}

// The words the tone check reads.
export function ownWords(body: string, mode: Mode): string {
  if (mode === 'html') {
    const doc = parse(body);
    if (doc) {
      doc.querySelectorAll('blockquote, .gmail_quote, .moz-cite-prefix, [type="cite"]').forEach((e) => e.remove());
      doc.querySelectorAll('div, p').forEach((e) => {
        if (isAttribution(e.textContent ?? '')) e.remove();
      });
      return (doc.body.textContent ?? '').trim();
    }
  }
  return body
    .split('\n')
    .filter((line) => !line.trimStart().startsWith('>') && !isAttribution(line))
    .join('\n')
    .trim();
}
