// The bookkeeping of the classic layout's inner windows: which mailbox
// windows are open, their stacking order, where each stands and how high it
// is, what Ctrl+W closes and what the native Window menu lists. Everything
// here is plain data in, plain data out; the layout keeps the state.
import type { ClassicMailboxWindow, WindowPosition } from '../stores/ui.svelte';

export const MAILBOX_TREE = 'mailbox';
export const MESSAGE_VIEW = 'messageView';
export const MAILBOX_WINDOW_PREFIX = 'mailbox-';

export const TREE_GEOMETRY: WindowPosition = { x: 20, y: 60, width: 250, height: 400 };
export const MESSAGE_GEOMETRY: WindowPosition = { x: 280, y: 370, width: 500, height: 350 };
export const EXPANDED_EXTRA_HEIGHT = 250;
export const NORMAL_MAILBOX_HEIGHT = 300;
export const MIN_WIDTH = 200;
export const MIN_HEIGHT = 150;
// Room left between a window drawn at its default place and the desk's foot.
export const DESK_MARGIN = 8;
const BASE_LEVEL = 10;

// ---- mailbox ids ------------------------------------------------------------

export function accountIdOf(mailboxId: string): string {
  const colon = mailboxId.indexOf(':');
  return colon < 0 ? mailboxId : mailboxId.slice(0, colon);
}

export function mailboxPathOf(mailboxId: string): string {
  const colon = mailboxId.indexOf(':');
  return colon < 0 ? mailboxId : mailboxId.slice(colon + 1);
}

export function accountMailboxLabel(accountLabel: string | null | undefined, name: string): string {
  const label = (accountLabel ?? '').trim();
  return label ? `${label} — ${name}` : name;
}

export function mailboxLabel(
  mailboxId: string,
  accounts: readonly { id: string; name?: string | null; email?: string | null }[],
): string {
  const account = accounts.find((a) => a.id === accountIdOf(mailboxId));
  return accountMailboxLabel(account?.name || account?.email || '', mailboxPathOf(mailboxId));
}

export function classicWindowKey(mailboxId: string): string {
  return `mailbox:${mailboxId}`;
}

// ---- stacking ---------------------------------------------------------------

export function bringForward(stack: readonly string[], id: string): string[] {
  return [...stack.filter((entry) => entry !== id), id];
}

export function stackLevel(stack: readonly string[], id: string): number {
  const at = stack.indexOf(id);
  return (at < 0 ? stack.length : at) + BASE_LEVEL;
}

// The window Ctrl+W closes: the topmost one, when it is the message window
// or a mailbox window (the tree window is not closed from the keyboard).
// With `drawn` given, windows not on the desk are passed over: a hidden
// window keeps its place in the stack for when it shows again, but the key
// goes to the window the user sees on top.
export function topClosableWindow(
  stack: readonly string[],
  mailboxWindowIds: readonly string[],
  drawn?: ReadonlySet<string>,
): string | null {
  const shown = drawn ? stack.filter((id) => drawn.has(id)) : stack;
  const top = shown[shown.length - 1];
  if (top === undefined) return null;
  if (top === MESSAGE_VIEW || mailboxWindowIds.includes(top)) return top;
  return null;
}

// ---- the desk ---------------------------------------------------------------

export interface Desk {
  openMailboxes: ClassicMailboxWindow[];
  nextNumber: number;
  stack: string[];
}

export function emptyDesk(): Desk {
  return { openMailboxes: [], nextNumber: 0, stack: [MAILBOX_TREE] };
}

// The desk after a restart: the stored windows, numbering after the largest
// stored number, every restored window stacked.
export function restoreDesk(desk: Desk, stored: readonly ClassicMailboxWindow[]): Desk {
  if (stored.length === 0) return desk;
  let largest = 0;
  for (const entry of stored) {
    const match = /^mailbox-(\d+)$/.exec(entry.id);
    if (match) largest = Math.max(largest, Number(match[1]));
  }
  const stack = [...desk.stack];
  for (const entry of stored) if (!stack.includes(entry.id)) stack.push(entry.id);
  return { openMailboxes: stored.map((entry) => ({ ...entry })), nextNumber: largest + 1, stack };
}

// Opening a mailbox: an open window for it comes forward (`opened` false),
// otherwise a new window is appended on top (`opened` true).
export function openMailboxWindow(desk: Desk, mailboxId: string, mailboxName: string): { desk: Desk; id: string; opened: boolean } {
  const existing = desk.openMailboxes.find((entry) => entry.mailboxId === mailboxId);
  if (existing) return { desk: { ...desk, stack: bringForward(desk.stack, existing.id) }, id: existing.id, opened: false };
  const number = desk.nextNumber + 1;
  const id = `${MAILBOX_WINDOW_PREFIX}${number}`;
  return {
    desk: {
      openMailboxes: [...desk.openMailboxes, { id, mailboxId, mailboxName, isExpanded: false }],
      nextNumber: number,
      stack: [...desk.stack, id],
    },
    id,
    opened: true,
  };
}

export function closeMailboxWindow(desk: Desk, id: string): Desk {
  return {
    ...desk,
    openMailboxes: desk.openMailboxes.filter((entry) => entry.id !== id),
    stack: desk.stack.filter((entry) => entry !== id),
  };
}

// Closing a window moves every window opened after it one place up the list;
// one that was never moved nor resized would then open, after a restart, at
// the default place of its new position instead of where it stands. The
// places they stand at are stored for them.
export function placesKept(
  stored: StoredGeometry,
  desk: Desk,
  closedId: string,
  deskHeight: number | null = null,
): { key: string; position: WindowPosition }[] {
  const at = desk.openMailboxes.findIndex((entry) => entry.id === closedId);
  if (at < 0) return [];
  const kept: { key: string; position: WindowPosition }[] = [];
  desk.openMailboxes.forEach((entry, position) => {
    const key = classicWindowKey(entry.mailboxId);
    if (position > at && stored.positions[key] === undefined)
      kept.push({ key, position: mailboxGeometry(stored, entry.mailboxId, position, deskHeight) });
  });
  return kept;
}

// Whether the selected messages can be seen: a window of their mailbox is
// open. (The message window shows the selected message only, and goes with
// the selection.)
export function selectionShown(desk: Desk, selectionMailbox: string | null): boolean {
  return selectionMailbox !== null && desk.openMailboxes.some((entry) => entry.mailboxId === selectionMailbox);
}

export function setExpanded(desk: Desk, id: string, expanded: boolean): Desk {
  return {
    ...desk,
    openMailboxes: desk.openMailboxes.map((entry) => (entry.id === id ? { ...entry, isExpanded: expanded } : entry)),
  };
}

// ---- geometry ---------------------------------------------------------------

export interface StoredGeometry {
  positions: Readonly<Record<string, WindowPosition>>;
  expandedHeights: Readonly<Record<string, number>>;
}

export function defaultMailboxGeometry(position: number): WindowPosition {
  return { x: 280 + 30 * position, y: 60 + 30 * position, width: 500, height: NORMAL_MAILBOX_HEIGHT };
}

// A default place on a desk `deskHeight` high (null or 0 while it is not
// measured): a window that would reach below the desk is made lower, down
// to the smallest height, and then moved up. Stored places are never fitted.
export function fittedToDesk(geometry: WindowPosition, deskHeight: number | null): WindowPosition {
  if (!deskHeight) return geometry;
  const foot = deskHeight - DESK_MARGIN;
  if (geometry.y + geometry.height <= foot) return geometry;
  const height = Math.max(MIN_HEIGHT, Math.min(geometry.height, foot - geometry.y));
  return { ...geometry, height, y: Math.max(0, Math.min(geometry.y, foot - height)) };
}

export function mailboxGeometry(
  stored: StoredGeometry,
  mailboxId: string,
  position: number,
  deskHeight: number | null = null,
): WindowPosition {
  return stored.positions[classicWindowKey(mailboxId)] ?? fittedToDesk(defaultMailboxGeometry(position), deskHeight);
}

// The height on screen. An expanded window without a stored expanded
// height grows by 250, but not past the desk's foot (never lower than it is
// when not expanded).
export function mailboxHeight(
  stored: StoredGeometry,
  mailboxId: string,
  position: number,
  expanded: boolean,
  deskHeight: number | null = null,
): number {
  const geometry = mailboxGeometry(stored, mailboxId, position, deskHeight);
  if (!expanded) return geometry.height;
  const kept = stored.expandedHeights[classicWindowKey(mailboxId)];
  if (kept !== undefined) return kept;
  const grown = geometry.height + EXPANDED_EXTRA_HEIGHT;
  if (!deskHeight) return grown;
  return Math.max(geometry.height, Math.min(grown, deskHeight - DESK_MARGIN - geometry.y));
}

// What a move or resize of an inner window stores.
export type GeometryChange =
  | { kind: 'position'; key: string; position: WindowPosition }
  | { kind: 'expanded-height'; key: string; height: number };

export function movedWindow(
  stored: StoredGeometry,
  windowId: string,
  geometry: WindowPosition,
  mailbox: ClassicMailboxWindow | null,
): GeometryChange[] {
  if (windowId === MAILBOX_TREE || windowId === MESSAGE_VIEW)
    return [{ kind: 'position', key: windowId, position: geometry }];
  if (!mailbox) return [];
  const key = classicWindowKey(mailbox.mailboxId);
  if (!mailbox.isExpanded) return [{ kind: 'position', key, position: geometry }];
  const normal = stored.positions[key]?.height ?? NORMAL_MAILBOX_HEIGHT;
  return [
    { kind: 'expanded-height', key, height: geometry.height },
    { kind: 'position', key, position: { ...geometry, height: normal } },
  ];
}

// The size a resize grip leaves: never under 200 by 150.
export function resizedSize(startWidth: number, startHeight: number, dx: number, dy: number): { width: number; height: number } {
  return { width: Math.max(MIN_WIDTH, startWidth + dx), height: Math.max(MIN_HEIGHT, startHeight + dy) };
}

// ---- what is drawn and listed -------------------------------------------------

// The message window shows only while no mailbox window is expanded: an
// expanded one shows the message itself.
export function messageWindowDrawn(showMessageView: boolean, messageSelected: boolean, desk: Desk): boolean {
  return showMessageView && messageSelected && !desk.openMailboxes.some((entry) => entry.isExpanded);
}

export interface Pane {
  id: string;
  title: string;
}

export function innerWindowPanes(options: {
  showMailboxes: boolean;
  mailboxWindows: readonly Pane[];
  messageWindowDrawn: boolean;
  messageTitle: string | null;
  // the window's language's names for the tree and for a message without subject
  treeTitle?: string;
  messageFallback?: string;
}): Pane[] {
  const panes: Pane[] = [];
  if (options.showMailboxes) panes.push({ id: MAILBOX_TREE, title: options.treeTitle ?? 'Mailboxes' });
  panes.push(...options.mailboxWindows);
  if (options.messageWindowDrawn)
    panes.push({ id: MESSAGE_VIEW, title: options.messageTitle || (options.messageFallback ?? 'Message') });
  return panes;
}
