// Filter rules as the back end stores and runs them, and the pure helpers
// the filters view and the make-filter dialog build them with: the action
// kinds and their values, the notes under a rule, the shape a rule is saved
// in, and the rule made from one message.
import type { MailboxNode } from './mailboxes';
import { mailboxLabel } from './mailboxes';
import type { MessageHeader } from './messageRows';
import type { Filter, FilterAction, FilterCondition } from '../generated/ipc';

export type { Filter, FilterAction, FilterCondition, Label } from '../generated/ipc';

// The actions that still mean something for a message on its way out.
export const outgoingActions: readonly string[] = ['move', 'copy', 'setPriority', 'skipRest'];

export const STANDARD_FIELDS: readonly string[] = ['from', 'to', 'cc', 'subject', 'body'];

export function isStandardFilterField(field: string): boolean {
  return STANDARD_FIELDS.includes(field);
}

export const OPERATORS: readonly { value: string; key: string }[] = [
  { value: 'contains', key: 'filters.opContains' },
  { value: 'notContains', key: 'filters.opNotContains' },
  { value: 'equals', key: 'filters.opEquals' },
  { value: 'startsWith', key: 'filters.opStartsWith' },
  { value: 'endsWith', key: 'filters.opEndsWith' },
];

export type ValueKind =
  | 'mailbox'
  | 'label'
  | 'none'
  | 'status'
  | 'priority'
  | 'address'
  | 'stationery'
  | 'sound'
  | 'phrase'
  | 'personality'
  | 'serverOption';

export const ACTION_KINDS: readonly { action: string; key: string; kind: ValueKind }[] = [
  { action: 'move', key: 'filters.actionMove', kind: 'mailbox' },
  { action: 'copy', key: 'filters.actionCopy', kind: 'mailbox' },
  { action: 'label', key: 'filters.actionLabel', kind: 'label' },
  { action: 'markRead', key: 'filters.actionMarkRead', kind: 'none' },
  { action: 'flag', key: 'filters.actionFlag', kind: 'none' },
  { action: 'setStatus', key: 'filters.actionSetStatus', kind: 'status' },
  { action: 'setPriority', key: 'filters.actionSetPriority', kind: 'priority' },
  { action: 'notify', key: 'filters.actionNotify', kind: 'none' },
  { action: 'forwardTo', key: 'filters.actionForwardTo', kind: 'address' },
  { action: 'redirectTo', key: 'filters.actionRedirectTo', kind: 'address' },
  { action: 'replyWith', key: 'filters.actionReplyWith', kind: 'stationery' },
  { action: 'playSound', key: 'filters.actionPlaySound', kind: 'sound' },
  { action: 'speak', key: 'filters.actionSpeak', kind: 'phrase' },
  { action: 'open', key: 'filters.actionOpen', kind: 'none' },
  { action: 'print', key: 'filters.actionPrint', kind: 'none' },
  { action: 'setPersonality', key: 'filters.actionSetPersonality', kind: 'personality' },
  { action: 'serverOptions', key: 'filters.actionServerOptions', kind: 'serverOption' },
  { action: 'delete', key: 'filters.actionDelete', kind: 'none' },
  { action: 'skipRest', key: 'filters.actionSkipRest', kind: 'none' },
];

export const STATUS_VALUES: readonly { value: string; key: string }[] = [
  { value: 'read', key: 'filters.statusRead' },
  { value: 'unread', key: 'filters.statusUnread' },
  { value: 'flagged', key: 'filters.statusFlagged' },
  { value: 'unflagged', key: 'filters.statusUnflagged' },
];

export const PRIORITY_VALUES: readonly { value: string; key: string }[] = [
  { value: '1', key: 'compose.priorityHighest' },
  { value: '2', key: 'compose.priorityHigh' },
  { value: '3', key: 'compose.priorityNormal' },
  { value: '4', key: 'compose.priorityLow' },
  { value: '5', key: 'compose.priorityLowest' },
];

export const SERVER_OPTION_VALUES: readonly { value: string; key: string }[] = [
  { value: 'fetch', key: 'filters.serverFetch' },
  { value: 'skip', key: 'filters.serverSkip' },
  { value: 'delete', key: 'filters.serverDelete' },
];

export function actionKind(action: string): ValueKind {
  return ACTION_KINDS.find((a) => a.action === action)?.kind ?? 'none';
}

export function actionLabelKey(action: string): string | null {
  return ACTION_KINDS.find((a) => a.action === action)?.key ?? null;
}

// The value an action starts with when its kind is chosen.
export function initialActionValue(action: string): string {
  if (action === 'setStatus') return 'read';
  if (action === 'setPriority') return '3';
  return '';
}

export function newFilterId(now: number = Date.now(), random: () => number = Math.random): string {
  return `filter-${now}-${random().toString(36).slice(2, 8)}`;
}

export function newFilterRule(now?: number, random?: () => number): Filter {
  return {
    id: newFilterId(now, random),
    name: 'New Filter',
    enabled: true,
    matchType: 'all',
    conditions: [{ field: 'subject', op: 'contains', value: '' }],
    actions: [{ action: 'label', value: '' }],
    incoming: true,
    outgoing: false,
    manual: true,
  };
}

export function copyFilters(list: readonly Filter[]): Filter[] {
  return list.map((f) => ({
    ...f,
    conditions: f.conditions.map((c) => ({ ...c })),
    actions: f.actions.map((a) => ({ ...a })),
  }));
}

// What the view sends: header names trimmed and lower-cased, conditions
// without a field dropped; the actions as they are.
export function normalizeFiltersForSave(list: readonly Filter[]): Filter[] {
  return copyFilters(list).map((f) => ({
    ...f,
    conditions: f.conditions
      .map((c) => ({ ...c, field: c.field.trim().toLowerCase() }))
      .filter((c) => c.field !== ''),
  }));
}

export const SOUND_EXTENSIONS: readonly string[] = ['wav', 'wave', 'mp3', 'ogg', 'oga', 'flac', 'm4a', 'aac', 'webm'];

export function looksLikeSoundFile(value: string): boolean {
  const trimmed = value.trim();
  if (trimmed === '') return true;
  const dot = trimmed.lastIndexOf('.');
  const extension = (dot < 0 ? trimmed : trimmed.slice(dot + 1)).toLowerCase();
  return SOUND_EXTENSIONS.includes(extension);
}

export interface AccountLike {
  id: string;
  name?: string;
  email?: string;
}

export function accountLabelOf(account: AccountLike): string {
  return account.name?.trim() || account.email?.trim() || account.id;
}

export type FilterScope =
  | { kind: 'missing'; ids: string }
  | { kind: 'split'; accounts: string }
  | { kind: 'single'; accounts: string }
  | null;

// Which accounts a rule files into, and what that means for where it runs.
export function filterScopeOf(filter: Filter, accounts: readonly AccountLike[]): FilterScope {
  const ids: string[] = [];
  for (const a of filter.actions) {
    if ((a.action !== 'move' && a.action !== 'copy') || !a.value.includes(':')) continue;
    const id = a.value.slice(0, a.value.indexOf(':'));
    if (id !== '' && !ids.includes(id)) ids.push(id);
  }
  if (ids.length === 0) return null;
  const missing = ids.filter((id) => !accounts.some((a) => a.id === id));
  if (missing.length > 0) return { kind: 'missing', ids: missing.join(', ') };
  const labels = ids.map((id) => accountLabelOf(accounts.find((a) => a.id === id)!)).join(', ');
  if (ids.length > 1) return { kind: 'split', accounts: labels };
  if (accounts.length > 1) return { kind: 'single', accounts: labels };
  return null;
}

// The actions of a rule that do nothing on outgoing mail, each once, in order.
export function skippedOnOutgoing(filter: Filter): string[] {
  if (!filter.outgoing) return [];
  const out: string[] = [];
  for (const a of filter.actions) if (!outgoingActions.includes(a.action) && !out.includes(a.action)) out.push(a.action);
  return out;
}

export type FilterNote =
  | { kind: 'sound'; value: string }
  | { kind: 'scope'; scope: NonNullable<FilterScope> }
  | { kind: 'server' }
  | { kind: 'autoSend' }
  | { kind: 'autoReply' }
  | { kind: 'outgoing'; actions: string[] };

// The notes under a rule card, in the order they are shown.
export function filterNotes(filter: Filter, accounts: readonly AccountLike[]): FilterNote[] {
  const notes: FilterNote[] = [];
  for (const a of filter.actions)
    if (a.action === 'playSound' && !looksLikeSoundFile(a.value)) notes.push({ kind: 'sound', value: a.value });
  const scope = filterScopeOf(filter, accounts);
  if (scope) notes.push({ kind: 'scope', scope });
  const has = (...names: string[]) => filter.actions.some((a) => names.includes(a.action));
  if (has('serverOptions')) notes.push({ kind: 'server' });
  if (has('forwardTo', 'redirectTo', 'replyWith')) notes.push({ kind: 'autoSend' });
  if (has('replyWith')) notes.push({ kind: 'autoReply' });
  const skipped = skippedOnOutgoing(filter);
  if (skipped.length > 0) notes.push({ kind: 'outgoing', actions: skipped });
  return notes;
}

export interface MailboxChoice {
  id: string;
  label: string;
}

const INDENT = '\u00a0\u00a0\u00a0';

// Every mailbox of the tree in tree order, at every depth, its name indented
// by its depth.
export function flattenMailboxTree(tree: readonly MailboxNode[]): MailboxChoice[] {
  const out: MailboxChoice[] = [];
  const walk = (nodes: readonly MailboxNode[], depth: number) => {
    for (const node of nodes) {
      out.push({ id: node.id, label: INDENT.repeat(depth) + mailboxLabel(node) });
      walk(node.children, depth + 1);
    }
  };
  walk(tree, 0);
  return out;
}

// ---- a rule from one message ------------------------------------------------

const REPLY_PREFIX = /^\s*(?:re|fwd|fw|aw|sv|vs|antw|rif)\s*(?:\[\d+\])?\s*:\s*/i;

export function stripReplyPrefixes(subject: string): string {
  let text = subject;
  for (;;) {
    const next = text.replace(REPLY_PREFIX, '');
    if (next === text) break;
    text = next;
  }
  return text.trim();
}

type SourceHeader = Pick<MessageHeader, 'from' | 'to' | 'subject'>;

export interface FilterFields {
  from: string;
  to: string;
  subject: string;
}

export function filterFieldsOf(header: SourceHeader): FilterFields {
  return {
    from: header.from?.[0]?.email?.trim() ?? '',
    to: header.to?.[0]?.email?.trim() ?? '',
    subject: stripReplyPrefixes(header.subject ?? ''),
  };
}

export function defaultFilterName(header: SourceHeader): string {
  const sender = header.from?.[0];
  const name = sender?.name?.trim();
  if (name) return `Mail from ${name}`;
  const address = sender?.email?.trim();
  if (address) return `Mail from ${address}`;
  const subject = stripReplyPrefixes(header.subject ?? '');
  if (subject) return `Mail about ${subject}`;
  return 'New Filter';
}

export interface MakeFilterChoice {
  name: string;
  useFrom: boolean;
  useTo: boolean;
  useSubject: boolean;
  matchAny: boolean;
  action: string;
  value: string;
}

// The actions the make-filter dialog offers, with what each takes.
export const MAKE_FILTER_ACTIONS: readonly { action: string; key: string; kind: 'mailbox' | 'label' | 'none' }[] = [
  { action: 'move', key: 'filters.actionMove', kind: 'mailbox' },
  { action: 'copy', key: 'filters.actionCopy', kind: 'mailbox' },
  { action: 'label', key: 'filters.actionLabel', kind: 'label' },
  { action: 'markRead', key: 'filters.actionMarkRead', kind: 'none' },
  { action: 'flag', key: 'filters.actionFlag', kind: 'none' },
  { action: 'delete', key: 'filters.actionDelete', kind: 'none' },
];

export function makeFilterConditions(header: SourceHeader, choice: Pick<MakeFilterChoice, 'useFrom' | 'useTo' | 'useSubject'>): FilterCondition[] {
  const fields = filterFieldsOf(header);
  const out: FilterCondition[] = [];
  if (choice.useFrom && fields.from) out.push({ field: 'from', op: 'contains', value: fields.from });
  if (choice.useTo && fields.to) out.push({ field: 'to', op: 'contains', value: fields.to });
  if (choice.useSubject && fields.subject) out.push({ field: 'subject', op: 'contains', value: fields.subject });
  return out;
}

// What keeps Create Filter off, as the catalog key of its reason; null when
// the rule can be made.
export function createFilterBlocker(header: SourceHeader, choice: MakeFilterChoice): string | null {
  if (makeFilterConditions(header, choice).length === 0) return 'disabledReasons.pickCondition';
  const kind = MAKE_FILTER_ACTIONS.find((a) => a.action === choice.action)?.kind ?? 'none';
  if (kind === 'none' || choice.value !== '') return null;
  return kind === 'mailbox' ? 'disabledReasons.chooseMailbox' : 'disabledReasons.chooseLabel';
}

export function canCreateFilter(header: SourceHeader, choice: MakeFilterChoice, saving: boolean): boolean {
  return !saving && createFilterBlocker(header, choice) === null;
}

// The rule, or null when no chosen field has a value to match on.
export function buildFilterFromMessage(
  header: SourceHeader,
  choice: MakeFilterChoice,
  now?: number,
  random?: () => number,
): Filter | null {
  const conditions = makeFilterConditions(header, choice);
  if (conditions.length === 0) return null;
  return {
    id: newFilterId(now, random),
    name: choice.name.trim() || defaultFilterName(header),
    enabled: true,
    matchType: choice.matchAny && conditions.length >= 2 ? 'any' : 'all',
    conditions,
    actions: [{ action: choice.action, value: choice.value }],
    incoming: true,
    outgoing: false,
    manual: true,
  };
}
