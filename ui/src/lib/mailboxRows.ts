// The rows a mailbox tree shows, as one flat list in drawing order: a tree
// drawn from this list needs no component per level, and a change of the
// open mailboxes only adds or removes rows of the list.
import type { MailboxNode } from './mailboxes';

// Roots, children and grandchildren are listed; deeper mailboxes are not.
export const TREE_LEVELS = 3;

export interface MailboxRow {
  node: MailboxNode;
  level: number;
  // Has children that can be shown (only the first two levels do).
  expandable: boolean;
  open: boolean;
}

export function visibleMailboxRows(
  roots: readonly MailboxNode[],
  isExpanded: (path: string) => boolean,
): MailboxRow[] {
  const rows: MailboxRow[] = [];
  const walk = (nodes: readonly MailboxNode[], level: number) => {
    for (const node of nodes) {
      const expandable = level < TREE_LEVELS - 1 && node.children.length > 0;
      const open = expandable && isExpanded(node.path);
      rows.push({ node, level, expandable, open });
      if (open) walk(node.children, level + 1);
    }
  };
  walk(roots, 0);
  return rows;
}

// The unread count of an account's inbox: every mailbox of kind "inbox".
export function inboxUnread(mailboxes: readonly { accountId: string; type: string; unreadMessages: number }[], accountId: string): number {
  let sum = 0;
  for (const m of mailboxes) if (m.accountId === accountId && m.type === 'inbox') sum += m.unreadMessages || 0;
  return sum;
}
