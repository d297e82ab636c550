// Mailbox records as the back end hands them over, the order they are
// listed in, their tree and how their counts are written.
import { locale, t } from './i18n.svelte';
import type { Mailbox } from '../generated/ipc';


export type MailboxKind = 'inbox' | 'drafts' | 'sent' | 'archive' | 'spam' | 'trash' | 'custom';

export type { Mailbox };

export interface MailboxNode extends Mailbox {
  children: MailboxNode[];
  depth: number;
}

export const KIND_ORDER: Record<string, number> = {
  inbox: 0,
  drafts: 1,
  sent: 2,
  archive: 3,
  spam: 4,
  trash: 5,
  custom: 6,
};

export const KIND_ICONS: Record<string, string> = {
  inbox: '↓',
  sent: '↑',
  drafts: '✎',
  trash: '✕',
  spam: '⚠',
  archive: '▫',
  custom: '▹',
};

export function kindIcon(kind: string): string {
  return KIND_ICONS[kind] ?? KIND_ICONS.custom;
}

// A special mailbox the server calls by the usual English name is shown by
// the window's name for it ("Sent" reads "Gesendet" in German, "INBOX"
// "Posteingang"); any other name is the person's own and shown as it is.
const SPECIAL_NAMES: Record<string, { key: string; names: string[] }> = {
  inbox: { key: 'menu.inbox', names: ['inbox'] },
  sent: { key: 'accounts.folderRole.sent', names: ['sent'] },
  drafts: { key: 'accounts.folderRole.drafts', names: ['drafts'] },
  trash: { key: 'accounts.folderRole.trash', names: ['trash'] },
  spam: { key: 'accounts.folderRole.junk', names: ['junk'] },
  archive: { key: 'accounts.folderRole.archive', names: ['archive'] },
};

export function mailboxLabel(mailbox: Pick<Mailbox, 'name' | 'type'>): string {
  const special = SPECIAL_NAMES[mailbox.type];
  return special && special.names.includes(mailbox.name.toLowerCase()) ? t(special.key) : mailbox.name;
}

// The status bar's line for a mailbox: its name, its count and its unread
// count, with "message" in the singular for one.
export function mailboxStatusLine(mailbox: Pick<Mailbox, 'name' | 'type' | 'totalMessages' | 'unreadMessages'>): string {
  const values = {
    name: mailboxLabel(mailbox),
    total: mailbox.totalMessages.toLocaleString(locale()),
    count: mailbox.unreadMessages.toLocaleString(locale()),
  };
  return mailbox.totalMessages === 1 ? t('messageList.statusLineOne', values) : t('messageList.statusLine', values);
}

function kindRank(kind: string): number {
  return KIND_ORDER[kind] ?? KIND_ORDER.custom;
}

// The account part of a mailbox id: the text before its first colon.
export function accountOfMailboxId(mailboxId: string): string {
  const colon = mailboxId.indexOf(':');
  return colon < 0 ? mailboxId : mailboxId.slice(0, colon);
}

export function isInboxPath(path: string): boolean {
  return path.toUpperCase() === 'INBOX';
}

// One collator for every sort: `localeCompare` may build one per call.
const nameOrder = new Intl.Collator();

export function sortMailboxes<T extends Mailbox>(list: readonly T[]): T[] {
  return [...list].sort((a, b) => kindRank(a.type) - kindRank(b.type) || nameOrder.compare(a.name, b.name));
}

// Where the parent's path ends: the last delimiter, or with none given the
// later of the last "." and the last "/".
export function parentPathEnd(mailbox: Pick<Mailbox, 'path' | 'delimiter'>): number {
  if (mailbox.delimiter) return mailbox.path.lastIndexOf(mailbox.delimiter);
  return Math.max(mailbox.path.lastIndexOf('.'), mailbox.path.lastIndexOf('/'));
}

// The tree of `list`: kind order, then name; a mailbox hangs under the
// mailbox of its own account whose path is its parent path, wherever that
// one sorts; depths from the roots down.
export function buildMailboxTree(list: readonly Mailbox[]): MailboxNode[] {
  const sorted = sortMailboxes(list);
  const nodes = sorted.map((m) => ({ ...m, children: [] as MailboxNode[], depth: 0 }));
  const byKey = new Map<string, MailboxNode>();
  const key = (accountId: string, path: string) => `${accountId.length}:${accountId}\u0000${path}`;
  for (const node of nodes) if (!byKey.has(key(node.accountId, node.path))) byKey.set(key(node.accountId, node.path), node);
  const roots: MailboxNode[] = [];
  for (const node of nodes) {
    const end = parentPathEnd(node);
    const parent = end > 0 ? byKey.get(key(node.accountId, node.path.slice(0, end))) : undefined;
    if (parent && parent !== node) parent.children.push(node);
    else roots.push(node);
  }
  const setDepth = (list: MailboxNode[], depth: number, seen: Set<MailboxNode>) => {
    for (const node of list) {
      if (seen.has(node)) continue;
      seen.add(node);
      node.depth = depth;
      setDepth(node.children, depth + 1, seen);
    }
  };
  setDepth(roots, 0, new Set());
  return roots;
}

// A count in at most four characters: 999, 1.2k, 10k, 2M. A count that
// would round up to 1000k is written in millions.
export function formatCompactCount(n: number): string {
  if (!Number.isFinite(n)) return String(n);
  if (n < 1000) return String(n);
  if (n < 10_000) return `${(n / 1000).toFixed(1).replace(/\.0$/, '')}k`;
  if (n < 1_000_000) {
    const thousands = Math.round(n / 1000);
    if (thousands < 1000) return `${thousands}k`;
  }
  return `${(n / 1_000_000).toFixed(1).replace(/\.0$/, '')}M`;
}
