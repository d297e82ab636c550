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

// What a key does in a mailbox tree, after the usual tree conventions: the
// arrows walk the drawn rows, Right opens a closed row or steps into an open
// one, Left closes an open row or steps up to its parent, Enter and Space
// show the mailbox. Null: the key is not the tree's.
export type TreeKeyAction =
  | { kind: 'focus'; id: string }
  | { kind: 'toggle'; path: string }
  | { kind: 'choose'; id: string };

export function treeKeyAction(rows: readonly MailboxRow[], currentId: string | null, key: string): TreeKeyAction | null {
  const at = rows.findIndex((r) => r.node.id === currentId);
  if (at < 0) return null;
  const row = rows[at];
  const focus = (index: number): TreeKeyAction | null =>
    index >= 0 && index < rows.length && index !== at ? { kind: 'focus', id: rows[index].node.id } : null;
  switch (key) {
    case 'ArrowDown':
      return focus(at + 1);
    case 'ArrowUp':
      return focus(at - 1);
    case 'Home':
      return focus(0);
    case 'End':
      return focus(rows.length - 1);
    case 'ArrowRight':
      if (!row.expandable) return null;
      return row.open ? focus(at + 1) : { kind: 'toggle', path: row.node.path };
    case 'ArrowLeft': {
      if (row.expandable && row.open) return { kind: 'toggle', path: row.node.path };
      for (let i = at - 1; i >= 0; i--) if (rows[i].level < row.level) return focus(i);
      return null;
    }
    case 'Enter':
    case ' ':
      return { kind: 'choose', id: row.node.id };
    default:
      return null;
  }
}
