// Undo and redo for every text field of a window, answered from a history of
// our own rather than the web view's: a burst of typing is one step, a
// pause, a paste or a replaced selection starts the next.

export const MERGE_WINDOW_MS = 500;
export const MERGE_SIZE_LIMIT = 2;
export const HISTORY_LIMIT = 200;

export interface Snapshot {
  value: string;
  start: number;
  end: number;
}

export interface History {
  snapshots: Snapshot[];
  index: number;
  lastChange: number;
}

export type TextField = HTMLInputElement | HTMLTextAreaElement;

const TEXT_TYPES = new Set(['text', 'search', 'url', 'email', 'tel', 'password', 'number', '']);

export function isTextField(element: EventTarget | null | undefined): element is TextField {
  if (!element || typeof element !== 'object') return false;
  const tag = (element as Element).tagName;
  if (tag === 'TEXTAREA') return true;
  if (tag !== 'INPUT') return false;
  return TEXT_TYPES.has(((element as HTMLInputElement).getAttribute('type') ?? '').toLowerCase());
}

export function newHistory(first: Snapshot): History {
  return { snapshots: [first], index: 0, lastChange: 0 };
}

// One run of characters inserted or deleted at one place, at most two
// characters long, within half a second of the last step.
export function canMerge(before: string, after: string, sinceLast: number): boolean {
  if (sinceLast > MERGE_WINDOW_MS) return false;
  if (Math.abs(before.length - after.length) > MERGE_SIZE_LIMIT) return false;
  const n = Math.min(before.length, after.length);
  let p = 0;
  while (p < n && before[p] === after[p]) p++;
  let q = 0;
  while (q < n - p && before[before.length - 1 - q] === after[after.length - 1 - q]) q++;
  return p + q >= n;
}

export function record(history: History, now: Snapshot, time: number): void {
  const current = history.snapshots[history.index];
  if (now.value === current.value) {
    history.snapshots[history.index] = now;
    return;
  }
  // Only the newest step grows: the first state and a step that undo went
  // back to stay as they were.
  const newest = history.index > 0 && history.index === history.snapshots.length - 1;
  if (newest && canMerge(current.value, now.value, time - history.lastChange)) {
    history.snapshots[history.index] = now;
    history.lastChange = time;
    return;
  }
  history.snapshots.splice(history.index + 1);
  history.snapshots.push(now);
  if (history.snapshots.length > HISTORY_LIMIT) history.snapshots.shift();
  history.index = history.snapshots.length - 1;
  history.lastChange = time;
}

export function stepBack(history: History): Snapshot | null {
  if (history.index === 0) return null;
  history.index -= 1;
  return history.snapshots[history.index];
}

export function stepForward(history: History): Snapshot | null {
  if (history.index >= history.snapshots.length - 1) return null;
  history.index += 1;
  return history.snapshots[history.index];
}

// ---- the window's histories -------------------------------------------

const histories = new WeakMap<TextField, History>();

function snapshotOf(field: TextField): Snapshot {
  const value = field.value;
  let start: number | null = null;
  let end: number | null = null;
  try {
    start = field.selectionStart;
    end = field.selectionEnd;
  } catch {
    // a field without selection ranges
  }
  return { value, start: start ?? value.length, end: end ?? value.length };
}

function historyOf(field: TextField): History {
  let history = histories.get(field);
  if (!history) {
    history = newHistory(snapshotOf(field));
    histories.set(field, history);
  }
  return history;
}

export function recordField(field: TextField, time = Date.now()): void {
  record(historyOf(field), snapshotOf(field), time);
}

function apply(field: TextField, snapshot: Snapshot): void {
  field.value = snapshot.value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  try {
    field.setSelectionRange(snapshot.start, snapshot.end);
  } catch {
    // a number field keeps its selection
  }
}

export function undoField(field: TextField, time = Date.now()): boolean {
  recordField(field, time);
  const snapshot = stepBack(historyOf(field));
  if (!snapshot) return false;
  apply(field, snapshot);
  return true;
}

export function redoField(field: TextField): boolean {
  const snapshot = stepForward(historyOf(field));
  if (!snapshot) return false;
  apply(field, snapshot);
  return true;
}

function focusedField(): TextField | null {
  const active = typeof document === 'undefined' ? null : document.activeElement;
  return isTextField(active) ? active : null;
}

// The Edit menu's undo and redo: the focused field's history, or the web
// view's own command when no text field has the focus.
export function undoFocused(): boolean {
  const field = focusedField();
  if (field) return undoField(field);
  document.execCommand('undo');
  return false;
}

export function redoFocused(): boolean {
  const field = focusedField();
  if (field) return redoField(field);
  document.execCommand('redo');
  return false;
}

// Ctrl or Cmd (without Alt) with Z undoes, with Y or Shift+Z redoes.
export function historyKey(event: Pick<KeyboardEvent, 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey' | 'key'>): 'undo' | 'redo' | null {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return null;
  const key = event.key.toLowerCase();
  if (key === 'z') return event.shiftKey ? 'redo' : 'undo';
  if (key === 'y') return 'redo';
  return null;
}

export function installTextFieldHistory(root: Document = document): () => void {
  const onFocus = (event: Event) => {
    if (isTextField(event.target)) historyOf(event.target);
  };
  const onChange = (event: Event) => {
    if (isTextField(event.target)) recordField(event.target);
  };
  const onKey = (event: KeyboardEvent) => {
    const action = historyKey(event);
    if (!action) return;
    const field = focusedField();
    if (!field) return;
    event.preventDefault();
    if (action === 'undo') undoField(field);
    else redoField(field);
  };
  root.addEventListener('focusin', onFocus, true);
  root.addEventListener('beforeinput', onChange, true);
  root.addEventListener('input', onChange, true);
  root.addEventListener('keydown', onKey, true);
  return () => {
    root.removeEventListener('focusin', onFocus, true);
    root.removeEventListener('beforeinput', onChange, true);
    root.removeEventListener('input', onChange, true);
    root.removeEventListener('keydown', onKey, true);
  };
}
