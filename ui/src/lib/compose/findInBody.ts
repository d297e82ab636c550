// Finding in the composer's body while the focus stays in the find field,
// so that Enter finds the next match and typing changes the term, never the
// message. A blurred text area paints no selection: its match is drawn by
// a mirror laid over it. The rich editor's match is a highlight range,
// which leaves its selection alone.

export interface TextMatch {
  start: number;
  end: number;
}

// Lower case, one code unit for one: offsets in the folded text are offsets
// in the text (a letter whose lower case is longer stays as it is).
export function foldCase(text: string): string {
  let out = '';
  for (const c of text) {
    const lower = c.toLowerCase();
    out += lower.length === c.length ? lower : c;
  }
  return out;
}

const BLOCKS = new Set([
  'ADDRESS', 'BLOCKQUOTE', 'DD', 'DIV', 'DL', 'DT', 'FIGCAPTION', 'FIGURE', 'FOOTER', 'H1', 'H2', 'H3', 'H4', 'H5',
  'H6', 'HEADER', 'HR', 'LI', 'OL', 'P', 'PRE', 'SECTION', 'TABLE', 'TD', 'TH', 'TR', 'UL',
]);

// The nearest block element around `node` inside `root` (root itself when none).
function blockOf(node: Node, root: Node): Node {
  for (let at = node.parentNode; at && at !== root; at = at.parentNode)
    if (at.nodeType === 1 && BLOCKS.has((at as Element).tagName)) return at;
  return root;
}

interface EditorText {
  text: string;
  // Each text node with the offset of its first character in `text`.
  pieces: { node: Text; from: number }[];
}

// The words of the editor in reading order; a line end stands between two
// blocks, so that no match runs from one paragraph into the next.
function editorText(root: HTMLElement): EditorText {
  const walker = root.ownerDocument.createTreeWalker(root, 1 | 4 /* NodeFilter.SHOW_ELEMENT | SHOW_TEXT */);
  const pieces: EditorText['pieces'] = [];
  let text = '';
  let block: Node | null = null;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === 1) {
      if ((node as Element).tagName === 'BR') text += '\n';
      continue;
    }
    const here = blockOf(node, root);
    if (block !== null && here !== block) text += '\n';
    block = here;
    pieces.push({ node: node as Text, from: text.length });
    text += node.nodeValue ?? '';
  }
  return { text, pieces };
}

function pointAt(pieces: EditorText['pieces'], offset: number, end: boolean): { node: Text; offset: number } | null {
  // The last piece that starts at or before the offset (for an end, before it).
  let found: EditorText['pieces'][number] | null = null;
  for (const piece of pieces) {
    if (end ? piece.from < offset : piece.from <= offset) found = piece;
    else break;
  }
  return found ? { node: found.node, offset: offset - found.from } : null;
}

// The next (or previous) occurrence of `term` in the text after (before)
// `from`, wrapping around; case is ignored. Without `from` the search
// starts at the top (backward: at the end).
export function nextMatch(text: string, term: string, from: TextMatch | null, backward: boolean): TextMatch | null {
  if (!term) return null;
  const hay = foldCase(text);
  const needle = foldCase(term);
  let at: number;
  if (!backward) {
    at = hay.indexOf(needle, from ? from.start + 1 : 0);
    if (at < 0) at = hay.indexOf(needle);
  } else {
    at = from ? (from.start - 1 < 0 ? -1 : hay.lastIndexOf(needle, from.start - 1)) : hay.lastIndexOf(needle);
    if (at < 0) at = hay.lastIndexOf(needle);
  }
  return at < 0 ? null : { start: at, end: at + needle.length };
}

// The match in the rich editor as a range over its text nodes.
export function findInEditor(
  root: HTMLElement,
  term: string,
  from: TextMatch | null,
  backward: boolean,
): { match: TextMatch; range: Range } | null {
  const { text, pieces } = editorText(root);
  const match = nextMatch(text, term, from, backward);
  if (!match) return null;
  const start = pointAt(pieces, match.start, false);
  const end = pointAt(pieces, match.end, true);
  if (!start || !end) return null;
  const range = root.ownerDocument.createRange();
  range.setStart(start.node, start.offset);
  range.setEnd(end.node, end.offset);
  return { match, range };
}

export const FIND_HIGHLIGHT = 'compose-find';

interface HighlightRegistry {
  set(name: string, highlight: unknown): void;
  delete(name: string): void;
}

function highlights(): { registry: HighlightRegistry; make: (range: Range) => unknown } | null {
  const registry = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS?.highlights;
  const Make = (globalThis as { Highlight?: new (...ranges: Range[]) => unknown }).Highlight;
  if (!registry || !Make) return null;
  return { registry, make: (range) => new Make(range) };
}

// Shows the editor's match; false when the web view draws no highlights
// (the caller then selects it).
export function highlightRange(range: Range | null): boolean {
  const h = highlights();
  if (!h) return false;
  if (range) h.registry.set(FIND_HIGHLIGHT, h.make(range));
  else h.registry.delete(FIND_HIGHLIGHT);
  return true;
}

// Scrolls `scroller` so that `rect` (in the window's coordinates) is in
// view, about a third of the way down when it has to move.
export function bringIntoView(scroller: HTMLElement, rect: { top: number; bottom: number }): void {
  const view = scroller.getBoundingClientRect();
  if (rect.top >= view.top && rect.bottom <= view.bottom) return;
  scroller.scrollTop += rect.top - view.top - scroller.clientHeight / 3;
}

const MIRRORED = [
  'fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'letterSpacing', 'wordSpacing', 'lineHeight', 'tabSize',
  'textIndent', 'textTransform', 'paddingTop', 'paddingRight', 'paddingBottom', 'paddingLeft', 'whiteSpace',
  'overflowWrap', 'wordBreak',
] as const;

// Draws `match` of the text area on `mirror`, an element laid over it,
// and scrolls the text area to it; null clears the mirror.
export function paintTextareaMatch(textarea: HTMLTextAreaElement, mirror: HTMLElement, match: TextMatch | null): void {
  mirror.replaceChildren();
  if (!match) return;
  const style = getComputedStyle(textarea);
  for (const key of MIRRORED) mirror.style[key] = style[key];
  mirror.style.left = `${textarea.offsetLeft + textarea.clientLeft}px`;
  mirror.style.top = `${textarea.offsetTop + textarea.clientTop}px`;
  mirror.style.width = `${textarea.clientWidth}px`;
  mirror.style.height = `${textarea.clientHeight}px`;
  const value = textarea.value;
  const mark = document.createElement('mark');
  mark.textContent = value.slice(match.start, match.end);
  // A last empty line counts in the text area's height.
  mirror.append(value.slice(0, match.start), mark, `${value.slice(match.end)}\u200b`);
  mirror.scrollTop = textarea.scrollTop;
  const markBox = mark.getBoundingClientRect();
  bringIntoView(textarea, markBox);
  mirror.scrollTop = textarea.scrollTop;
}
