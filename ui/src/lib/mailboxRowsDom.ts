// Draws the rows of one account's mailbox tree into its container with
// plain DOM calls: one cloned row per mailbox, kept by mailbox id and
// changed in place, so a long tree costs about what its elements cost and
// nothing per binding. Texts go in as text, never as markup.
import { locale, t } from './i18n.svelte';
import { formatCompactCount, isInboxPath, kindIcon, mailboxLabel } from './mailboxes';
import type { MailboxRow } from './mailboxRows';

export interface RowMarks {
  selectedId: string | null;
  dropTargetId: string | null;
  // The one row of the tree that Tab stops at; the arrows move it.
  tabStopId: string | null;
}

interface DrawnRow extends HTMLElement {
  // What the row shows now, to change only what differs.
  drawn?: string;
}

let template: HTMLElement | null = null;

function rowTemplate(): HTMLElement {
  if (template) return template;
  template = document.createElement('div');
  template.className = 'mailbox';
  template.setAttribute('role', 'treeitem');
  template.tabIndex = -1;
  const icon = document.createElement('span');
  icon.className = 'icon';
  icon.setAttribute('aria-hidden', 'true');
  const name = document.createElement('span');
  name.className = 'name';
  template.append(document.createElement('span'), icon, name);
  return template;
}

function fill(element: DrawnRow, row: MailboxRow, marks: RowMarks): void {
  const node = row.node;
  const selected = node.id === marks.selectedId;
  const showTotal = node.totalMessages > 0 && (selected || node.type === 'inbox' || isInboxPath(node.path));
  const tabStop = node.id === marks.tabStopId;
  const key = [
    row.level,
    row.expandable ? (row.open ? 'open' : 'closed') : '',
    selected,
    tabStop,
    node.id === marks.dropTargetId,
    node.type,
    node.name,
    locale(),
    node.path,
    node.unreadMessages,
    showTotal ? node.totalMessages : 0,
  ].join('\u0000');
  if (element.drawn === key) return;
  element.drawn = key;

  element.dataset.mailboxId = node.id;
  element.classList.toggle('selected', selected);
  element.classList.toggle('drop-target', node.id === marks.dropTargetId);
  element.tabIndex = tabStop ? 0 : -1;
  element.style.paddingLeft = `${8 + row.level * 12}px`;
  element.setAttribute('aria-level', String(row.level + 1));
  element.setAttribute('aria-selected', String(selected));
  if (row.expandable) element.setAttribute('aria-expanded', String(row.open));
  else element.removeAttribute('aria-expanded');

  const [first, icon, name] = [element.children[0], element.children[1], element.children[2]] as HTMLElement[];
  let expander = first;
  if (row.expandable !== (first.tagName === 'BUTTON')) {
    expander = document.createElement(row.expandable ? 'button' : 'span');
    first.replaceWith(expander);
  }
  if (row.expandable) {
    expander.className = row.open ? 'expander open' : 'expander';
    // Right and Left open and close the row from the keyboard.
    expander.tabIndex = -1;
    expander.dataset.expand = node.path;
    expander.setAttribute('aria-label', t(row.open ? 'sidebar.collapse' : 'sidebar.expand'));
  } else {
    expander.className = 'expander-space';
  }
  icon.textContent = kindIcon(node.type);
  name.textContent = mailboxLabel(node);

  while (element.children.length > 3) element.lastElementChild!.remove();
  if (node.unreadMessages > 0) {
    const unread = document.createElement('span');
    unread.className = 'unread';
    unread.textContent = String(node.unreadMessages);
    element.append(unread);
  }
  if (showTotal) {
    const total = document.createElement('span');
    total.className = 'total';
    total.title =
      node.totalMessages === 1 ? t('sidebar.messageCountOne') : t('sidebar.messageCount', { count: node.totalMessages });
    total.textContent = formatCompactCount(node.totalMessages);
    element.append(total);
  }
}

// Makes `container`'s children the given rows, in order.
export function drawMailboxRows(container: HTMLElement, rows: readonly MailboxRow[], marks: RowMarks): void {
  const existing = new Map<string, DrawnRow>();
  for (const child of [...container.children] as DrawnRow[]) {
    const id = child.dataset.mailboxId;
    if (id !== undefined) existing.set(id, child);
  }
  let at: Element | null = container.firstElementChild;
  for (const row of rows) {
    let element = existing.get(row.node.id);
    if (element) existing.delete(row.node.id);
    else element = rowTemplate().cloneNode(true) as DrawnRow;
    fill(element, row, marks);
    if (element === at) at = at.nextElementSibling;
    else container.insertBefore(element, at);
  }
  for (const stale of existing.values()) stale.remove();
}
