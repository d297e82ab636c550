// The rows of a message list: the header record the back end hands over,
// how a list of them is sorted, and how it is grouped into conversations.

import type { Address, MessageHeader as HeaderRecord } from '../generated/ipc';

export type { Address };

// A row of a list: the back end's header record, or the pseudo-row of a
// scheduled message, which carries its send time.
export interface MessageHeader extends HeaderRecord {
  scheduled?: string;
}

export const SORT_FIELDS = [
  'status',
  'flagged',
  'attachment',
  'priority',
  'size',
  'label',
  'from',
  'subject',
  'date',
] as const;
export type SortField = (typeof SORT_FIELDS)[number];
export type SortDirection = 'asc' | 'desc';
export interface Sort {
  field: SortField;
  direction: SortDirection;
}
export const DEFAULT_SORT: Sort = { field: 'date', direction: 'desc' };

export function isSortField(value: unknown): value is SortField {
  return typeof value === 'string' && (SORT_FIELDS as readonly string[]).includes(value);
}

export function isValidSort(value: unknown): value is Sort {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const { field, direction } = value as Record<string, unknown>;
  return isSortField(field) && (direction === 'asc' || direction === 'desc');
}

// A row's date as milliseconds, or null when it does not read.
export function rowTime(row: { date?: unknown }): number | null {
  if (typeof row.date !== 'string' || row.date === '') return null;
  const time = Date.parse(row.date);
  return Number.isFinite(time) ? time : null;
}

function firstAddressText(list: Address[] | undefined): string {
  const first = Array.isArray(list) ? list[0] : undefined;
  if (!first) return '';
  return (first.name || first.email || '').toLowerCase();
}

const collator = new Intl.Collator(undefined);
const NO_LABEL = '\uffff';

type Key = number | string;

// The value a row is compared by, for every field but the date.
function sortKey(row: MessageHeader, field: SortField, labelName: (row: MessageHeader) => string, recipients: boolean): Key {
  switch (field) {
    case 'status':
      return row.seen ? 1 : 0;
    case 'flagged':
      return row.flagged ? 0 : 1;
    case 'attachment':
      return row.hasAttachments ? 0 : 1;
    case 'priority':
      return typeof row.priority === 'number' ? row.priority : 3;
    case 'size':
      return typeof row.size === 'number' ? row.size : 0;
    case 'label': {
      const name = labelName(row).trim().toLowerCase();
      return name === '' ? NO_LABEL : name;
    }
    case 'from':
      return firstAddressText(recipients ? row.to : row.from);
    case 'subject':
      return (row.subject ?? '').trim().toLowerCase();
    default:
      return 0;
  }
}

function compareKeys(a: Key, b: Key): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  const x = String(a);
  const y = String(b);
  // the no-label mark sorts after every name, whatever the collation says
  if (x === NO_LABEL || y === NO_LABEL) return x === y ? 0 : x === NO_LABEL ? 1 : -1;
  return collator.compare(x, y);
}

// Rows with a time before rows without; the newer first; the same whatever
// the direction.
function dateTieBreak(a: number | null, b: number | null): number {
  if (a !== null && b !== null) return b - a;
  if (a !== null) return -1;
  if (b !== null) return 1;
  return 0;
}

// A stable sort of a copy of `rows`.
export function sortMessages<T extends MessageHeader>(
  rows: readonly T[],
  field: SortField,
  direction: SortDirection,
  labelName: (row: MessageHeader) => string = () => '',
  recipients = false,
): T[] {
  const sign = direction === 'desc' ? -1 : 1;
  const decorated = rows.map((row, index) => ({
    row,
    index,
    time: rowTime(row),
    key: field === 'date' ? 0 : sortKey(row, field, labelName, recipients),
  }));
  decorated.sort((a, b) => {
    if (field === 'date') {
      if (a.time !== null && b.time !== null && a.time !== b.time) return (a.time - b.time) * sign;
      if (a.time === null || b.time === null) {
        const tie = dateTieBreak(a.time, b.time);
        if (tie !== 0) return tie;
      }
      return a.index - b.index;
    }
    const order = compareKeys(a.key, b.key);
    if (order !== 0) return order * sign;
    const tie = dateTieBreak(a.time, b.time);
    return tie !== 0 ? tie : a.index - b.index;
  });
  return decorated.map((d) => d.row);
}

// ---- threads ----------------------------------------------------------------

// Message ids in header text: the contents of angle brackets when there are
// any, else the white-space separated words.
export function parseMessageIds(text: string | null | undefined): string[] {
  if (typeof text !== 'string' || text === '') return [];
  const bracketed = [...text.matchAll(/<([^>]*)>/g)].map((m) => m[1].trim()).filter((id) => id !== '');
  if (/<[^>]*>/.test(text)) return bracketed;
  return text.split(/\s+/).filter((id) => id !== '');
}

export const REPLY_PREFIX = /^\s*(?:(?:re|fwd?|aw|wg|sv|vs|antw|res|rif|odp|ang)\s*(?:\[\d+\])?\s*:\s*)+/i;

export function normalizeSubject(subject: string | null | undefined): string {
  return (subject ?? '').replace(REPLY_PREFIX, '').toLowerCase();
}

export interface ThreadNode<T extends MessageHeader = MessageHeader> {
  message: T;
  children: ThreadNode<T>[];
  parent: ThreadNode<T> | null;
  // place in the given rows and date (unreadable dates count as 0)
  index: number;
  time: number;
}

// Whether `maybe` is `node` or lies below it.
function isSelfOrDescendant<T extends MessageHeader>(maybe: ThreadNode<T>, node: ThreadNode<T>): boolean {
  for (let walk: ThreadNode<T> | null = maybe; walk; walk = walk.parent) if (walk === node) return true;
  return false;
}

function byDateThenOrder<T extends MessageHeader>(a: ThreadNode<T>, b: ThreadNode<T>): number {
  return a.time - b.time || a.index - b.index;
}

// The roots of the conversations in `rows`, in row order, each with its
// replies beneath it (children oldest first).
export function buildThreads<T extends MessageHeader>(rows: readonly T[]): ThreadNode<T>[] {
  const nodes: ThreadNode<T>[] = rows.map((message, index) => ({
    message,
    children: [],
    parent: null,
    index,
    time: rowTime(message) ?? 0,
  }));
  const byId = new Map<string, ThreadNode<T>>();
  for (const node of nodes) {
    const own = parseMessageIds(node.message.messageId)[0];
    if (own !== undefined && !byId.has(own)) byId.set(own, node);
  }
  const linked = new Set<ThreadNode<T>>();
  for (const node of nodes) {
    const inReplyTo = parseMessageIds(node.message.inReplyTo)[0];
    const candidates = [
      ...(inReplyTo !== undefined ? [inReplyTo] : []),
      ...parseMessageIds(node.message.references).reverse(),
    ];
    if (candidates.length > 0) linked.add(node);
    for (const id of candidates) {
      const parent = byId.get(id);
      if (!parent || isSelfOrDescendant(parent, node)) continue;
      node.parent = parent;
      break;
    }
  }
  // Subject grouping among the parentless: the earliest of each subject.
  const parentless = nodes.filter((n) => n.parent === null);
  const representative = new Map<string, ThreadNode<T>>();
  for (const node of parentless) {
    const subject = normalizeSubject(node.message.subject);
    if (subject === '') continue;
    const held = representative.get(subject);
    if (!held || node.time < held.time) representative.set(subject, node);
  }
  for (const node of parentless) {
    if (linked.has(node)) continue;
    if (!REPLY_PREFIX.test(node.message.subject ?? '')) continue;
    const rep = representative.get(normalizeSubject(node.message.subject));
    if (!rep || rep === node || isSelfOrDescendant(rep, node)) continue;
    node.parent = rep;
  }
  for (const node of nodes) if (node.parent) node.parent.children.push(node);
  for (const node of nodes) if (node.children.length > 1) node.children.sort(byDateThenOrder);
  return nodes.filter((n) => n.parent === null);
}

// A root and everything below it, each node before its children.
function flatten<T extends MessageHeader>(root: ThreadNode<T>): { node: ThreadNode<T>; depth: number }[] {
  const out: { node: ThreadNode<T>; depth: number }[] = [];
  const stack: { node: ThreadNode<T>; depth: number }[] = [{ node: root, depth: 0 }];
  while (stack.length > 0) {
    const item = stack.pop()!;
    out.push(item);
    for (let i = item.node.children.length - 1; i >= 0; i--)
      stack.push({ node: item.node.children[i], depth: item.depth + 1 });
  }
  return out;
}

export interface DisplayedRow<T extends MessageHeader = MessageHeader> {
  message: T;
  depth: number;
  rootId: string;
  threadSize: number;
  hasReplies: boolean;
}

export type ThreadMode = 'off' | 'all';

export interface ThreadOptions<T extends MessageHeader> {
  mode: ThreadMode;
  gathered: ReadonlySet<string>;
  collapsed: ReadonlySet<string>;
  sortRoots: (rows: T[]) => T[];
}

function topLevel<T extends MessageHeader>(message: T): DisplayedRow<T> {
  return { message, depth: 0, rootId: message.id, threadSize: 1, hasReplies: false };
}

export function threadRows<T extends MessageHeader>(rows: readonly T[], options: ThreadOptions<T>): DisplayedRow<T>[] {
  if (options.mode === 'off' && options.gathered.size === 0) return options.sortRoots([...rows]).map(topLevel);
  const threads = new Map<T, { root: ThreadNode<T>; members: { node: ThreadNode<T>; depth: number }[] }>();
  const sortable: T[] = [];
  for (const root of buildThreads(rows)) {
    const members = flatten(root);
    const shown =
      members.length > 1 &&
      (options.mode === 'all' || members.some((m) => options.gathered.has(m.node.message.id)));
    if (!shown) {
      for (const m of members) sortable.push(m.node.message);
      continue;
    }
    // stands for the thread in the sort: its newest message, the later
    // one in display order on equal dates
    let newest = members[0];
    for (const m of members) if (m.node.time >= newest.node.time) newest = m;
    threads.set(newest.node.message, { root, members });
    sortable.push(newest.node.message);
  }
  const out: DisplayedRow<T>[] = [];
  for (const row of options.sortRoots(sortable)) {
    const thread = threads.get(row);
    if (!thread) {
      out.push(topLevel(row));
      continue;
    }
    const rootId = thread.root.message.id;
    const size = thread.members.length;
    out.push({ message: thread.root.message, depth: 0, rootId, threadSize: size, hasReplies: true });
    if (options.collapsed.has(rootId)) continue;
    for (const m of thread.members.slice(1))
      out.push({ message: m.node.message, depth: m.depth, rootId, threadSize: size, hasReplies: false });
  }
  return out;
}

// The messages of the conversation holding `id`, in display order.
export function threadOf<T extends MessageHeader>(rows: readonly T[], id: string): T[] {
  for (const root of buildThreads(rows)) {
    const members = flatten(root);
    if (members.some((m) => m.node.message.id === id)) return members.map((m) => m.node.message);
  }
  return [];
}

// ---- scheduled pseudo-rows and mailbox kinds --------------------------------

export const SCHEDULED_PREFIX = 'scheduled:';

// The outbox entry id behind a scheduled pseudo-row, or null.
export function scheduledQueueId(row: { id: string; scheduled?: unknown }): string | null {
  if (!row.scheduled || !row.id.startsWith(SCHEDULED_PREFIX)) return null;
  return row.id.slice(SCHEDULED_PREFIX.length);
}

export function isDraftsMailbox(mailboxes: readonly { id: string; type: string }[], mailboxId: string | null): boolean {
  return mailboxes.some((m) => m.id === mailboxId && m.type === 'drafts');
}
