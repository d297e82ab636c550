// What every modal dialog does with the keyboard focus: it takes it when it
// is shown (the control marked `data-autofocus`, else its first field, else
// its first control, else the dialog itself), keeps Tab and Shift+Tab
// going round inside it, answers Escape with its cancel (and Enter in one of
// its fields with its confirm, where it has one), and gives the focus back to
// what had it before it opened. Dialogs opened over a dialog stack: only the
// topmost one answers keys.
import type { Action } from 'svelte/action';

const CANDIDATES = [
  'a[href]',
  'area[href]',
  'button',
  'input',
  'select',
  'textarea',
  'iframe',
  'summary',
  '[tabindex]',
  '[contenteditable]:not([contenteditable="false"])',
  'audio[controls]',
  'video[controls]',
].join(',');

const FIELDS = 'input, select, textarea, [contenteditable]:not([contenteditable="false"])';
const NOT_FIELDS = new Set(['button', 'submit', 'reset', 'image', 'file', 'checkbox', 'radio', 'range', 'color', 'hidden']);

function shown(element: HTMLElement, root: HTMLElement): boolean {
  if (typeof element.checkVisibility === 'function') return element.checkVisibility({ visibilityProperty: true });
  // Without layout (tests): hidden, inert or styled away on the way up.
  for (let at: HTMLElement | null = element; at && at !== root.parentElement; at = at.parentElement) {
    if (at.hidden || at.inert) return false;
    const style = getComputedStyle(at);
    if (style.display === 'none' || (at === element && style.visibility === 'hidden')) return false;
  }
  return true;
}

function disabled(element: HTMLElement): boolean {
  if ((element as HTMLButtonElement).disabled) return true;
  // The controls of a disabled fieldset, except those in its first legend.
  const fieldset = element.closest('fieldset:disabled');
  return !!fieldset && !fieldset.querySelector(':scope > legend')?.contains(element);
}

// A group of radio buttons is one stop: its checked button, else its first.
function radioStop(element: HTMLElement, all: HTMLElement[]): boolean {
  if (!(element instanceof HTMLInputElement) || element.type !== 'radio' || !element.name) return true;
  const group = all.filter((e) => e instanceof HTMLInputElement && e.type === 'radio' && e.name === element.name && e.form === element.form);
  const checked = group.find((e) => (e as HTMLInputElement).checked);
  return element === (checked ?? group[0]);
}

// The elements Tab visits inside `root`, in the order it visits them: those
// with a positive tabindex first, by their index, then the rest as they
// stand in the document.
// Editable text is a stop of its own unless its tabindex says otherwise.
function tabIndexOf(element: HTMLElement): number {
  if (element.hasAttribute('tabindex') || !element.matches('[contenteditable]:not([contenteditable="false"])')) return element.tabIndex;
  return 0;
}

export function tabbables(root: HTMLElement): HTMLElement[] {
  const found = [...root.querySelectorAll<HTMLElement>(CANDIDATES)].filter(
    (e) =>
      tabIndexOf(e) >= 0 &&
      !(e instanceof HTMLInputElement && e.type === 'hidden') &&
      !disabled(e) &&
      !e.closest('[inert]') &&
      shown(e, root),
  );
  const stops = found.filter((e) => radioStop(e, found));
  const ordered = stops.filter((e) => tabIndexOf(e) > 0).sort((a, b) => tabIndexOf(a) - tabIndexOf(b));
  return [...ordered, ...stops.filter((e) => tabIndexOf(e) === 0)];
}

// The control a dialog starts with: one marked `data-autofocus`, else its
// first field to type or choose in, else its first control; none gives null.
export function firstFocus(root: HTMLElement): HTMLElement | null {
  const stops = tabbables(root);
  const marked = stops.find((e) => e.hasAttribute('data-autofocus'));
  if (marked) return marked;
  const field = stops.find((e) => e.matches(FIELDS) && !(e instanceof HTMLInputElement && NOT_FIELDS.has(e.type)));
  return field ?? stops[0] ?? null;
}

// The stop Tab (or Shift+Tab, `back`) goes to from `from` inside a dialog
// whose stops are `stops`, going round at either end. From the dialog itself
// or an element that is no stop, the first stop after it (or the last
// before it) in the document.
export function nextStop(stops: HTMLElement[], from: Element | null, back: boolean): HTMLElement | null {
  if (stops.length === 0) return null;
  const at = from ? stops.indexOf(from as HTMLElement) : -1;
  if (at >= 0) return stops[(at + (back ? -1 : 1) + stops.length) % stops.length];
  if (from) {
    const follows = (e: HTMLElement) => (from.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
    const after = stops.filter(follows);
    const before = stops.filter((e) => !follows(e) && e !== from);
    if (back && before.length > 0) return before[before.length - 1];
    if (!back && after.length > 0) return after[0];
  }
  return back ? stops[stops.length - 1] : stops[0];
}

export interface ModalOptions {
  // Escape does this; a dialog without it cannot be cancelled from the keyboard.
  oncancel?: () => void;
  // Enter in one of the dialog's text fields does this (fields in a form
  // submit it themselves).
  onconfirm?: () => void;
}

interface OpenDialog {
  root: HTMLElement;
  options: ModalOptions;
  opener: HTMLElement | null;
}

const open: OpenDialog[] = [];
const top = () => open[open.length - 1] ?? null;

// The element that had the focus last outside every dialog and pop-up menu:
// where a dialog opened from a menu gives the focus back to.
let lastOutside: HTMLElement | null = null;
const inPopup = (e: Element) => !!e.closest('[role="menu"], .context-menu-root');
const inDialog = (e: Element) => open.some((d) => d.root.contains(e));

function focusable(element: HTMLElement | null): element is HTMLElement {
  return !!element && element.isConnected && element !== document.body && !disabled(element) && !element.closest('[inert]');
}

// The focus never leaves the topmost dialog for the page behind it.
function drawBack(dialog: OpenDialog) {
  (firstFocus(dialog.root) ?? dialog.root).focus({ preventScroll: true });
}

function onFocusIn(event: FocusEvent) {
  const target = event.target;
  if (!(target instanceof HTMLElement)) return;
  const dialog = top();
  if (dialog && !dialog.root.contains(target)) {
    drawBack(dialog);
    return;
  }
  if (!inPopup(target) && !inDialog(target)) lastOutside = target;
}

// The focus going into a frame of the page behind (a message body) sends
// no focusin to this document, only a blur to its window.
function onWindowBlur() {
  setTimeout(() => {
    const dialog = top();
    const active = document.activeElement;
    if (dialog && active instanceof HTMLIFrameElement && !dialog.root.contains(active)) drawBack(dialog);
  }, 0);
}

function isTextField(target: EventTarget | null): boolean {
  if (target instanceof HTMLTextAreaElement) return false;
  if (target instanceof HTMLInputElement) return !NOT_FIELDS.has(target.type);
  return false;
}

// WebKitGTK names Shift+Tab (the X key ISO_Left_Tab) "Unidentified"; its
// code is still the Tab key's.
export function isTabKey(event: Pick<KeyboardEvent, 'key' | 'code'>): boolean {
  return event.key === 'Tab' || (event.key === 'Unidentified' && event.code === 'Tab');
}

function onKeyDown(event: KeyboardEvent) {
  const dialog = top();
  if (!dialog || event.defaultPrevented || event.isComposing) return;
  const { root, options } = dialog;
  const plain = !event.ctrlKey && !event.metaKey && !event.altKey;
  if (isTabKey(event) && plain) {
    const active = document.activeElement;
    const stops = tabbables(root);
    const inside = active instanceof Element && root.contains(active);
    const at = inside ? stops.indexOf(active as HTMLElement) : -1;
    const edge = event.shiftKey ? at === 0 : at === stops.length - 1;
    // Between two of its controls the browser's own Tab serves.
    if (at >= 0 && !edge) return;
    event.preventDefault();
    (nextStop(stops, inside ? active : null, event.shiftKey) ?? root).focus();
  } else if (event.key === 'Escape' && plain && !event.shiftKey && options.oncancel) {
    event.preventDefault();
    event.stopImmediatePropagation();
    options.oncancel();
  } else if (event.key === 'Enter' && plain && !event.shiftKey && options.onconfirm) {
    const target = event.target as HTMLElement | null;
    if (!target || !root.contains(target) || !isTextField(target) || target.closest('form')) return;
    event.preventDefault();
    options.onconfirm();
  }
}

// Bubbling: a control inside the dialog that answers a key itself (a menu's
// Escape, a suggestion list's Enter) marks it done first.
function listen(on: boolean) {
  const method = on ? 'addEventListener' : 'removeEventListener';
  window[method]('keydown', onKeyDown as EventListener);
  window[method]('blur', onWindowBlur);
}

// Watched from the start, so that a dialog opened from a menu knows where
// the focus was before the menu.
if (typeof document !== 'undefined') document.addEventListener('focusin', onFocusIn, true);

// Whether a modal dialog is open in this window (keys of the page behind it,
// such as Ctrl+Enter to send, wait until it is answered).
export function modalOpen(): boolean {
  return open.length > 0;
}

export const modalDialog: Action<HTMLElement, ModalOptions | undefined> = (root, initial) => {
  const active = document.activeElement;
  const opener =
    active instanceof HTMLElement && active !== document.body && !root.contains(active) && !inPopup(active)
      ? active
      : lastOutside;
  const dialog: OpenDialog = { root, options: initial ?? {}, opener };
  if (!root.hasAttribute('tabindex')) root.tabIndex = -1;
  if (open.length === 0) listen(true);
  open.push(dialog);
  // Once the dialog's content is in place (and unless something in it took
  // the focus already). A dialog shown with the page's first frame has no
  // visible control until that frame is drawn: it is asked again then.
  let tries = 0;
  const take = () => {
    if (top() !== dialog || (root.contains(document.activeElement) && document.activeElement !== root)) return;
    const first = firstFocus(root);
    if (first) first.focus();
    else {
      if (document.activeElement !== root) root.focus();
      if (++tries < 10 && typeof requestAnimationFrame === 'function') requestAnimationFrame(take);
    }
  };
  queueMicrotask(take);
  return {
    update(next) {
      dialog.options = next ?? {};
    },
    destroy() {
      const at = open.indexOf(dialog);
      if (at >= 0) open.splice(at, 1);
      if (open.length === 0) listen(false);
      // The dialog is gone by now; the focus it held went to the page.
      const now = document.activeElement;
      const lost = !now || now === document.body || root.contains(now) || !now.isConnected;
      const below = top();
      if (!lost && (!below || below.root.contains(now))) return;
      if (focusable(dialog.opener) && (!below || below.root.contains(dialog.opener))) dialog.opener.focus();
      else if (below) (firstFocus(below.root) ?? below.root).focus();
    },
  };
};
