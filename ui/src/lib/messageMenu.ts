// The menu of a message row, shared by the message lists: its items and
// submenus, and how a chosen status entry is read back.
import { KIND_ICONS, mailboxLabel, type MailboxNode } from './mailboxes';
import type { Label } from './labels';
import type { MenuItem } from './menu';
import type { MessageHeader } from './messageRows';
import { saveAsMenuItems } from './saving';

export type StatusChangeField = 'seen' | 'answered' | 'forwarded' | 'redirected';

type Lookup = (key: string, values?: Record<string, unknown>) => string;

const TICK = '✓';
const BLANK = '\u3000';
const CURRENT = '●';

export function mailboxTypeIcon(type: string): string {
  return KIND_ICONS[type] ?? KIND_ICONS.custom;
}

// One entry per mailbox of one account's tree, children as submenus. A
// mailbox with children opens them, so its submenu offers the mailbox itself
// first. The pop-up menu draws four levels (the Transfer submenu is the
// second), so the third level below Transfer lists the rest of a branch
// indented, every depth reachable. The mailbox the messages are in is no
// target (with children it stays, for them).
const TRANSFER_INDENT = '\u00a0\u00a0\u00a0';
const LAST_TRANSFER_LEVEL = 3;

function transferEntry(node: MailboxNode, label = mailboxLabel(node)): MenuItem {
  return { id: `transfer:${node.id}`, label, icon: mailboxTypeIcon(node.type) };
}

export function transferMenuItems(tree: readonly MailboxNode[], current: string | null = null, level = 1): MenuItem[] {
  if (level >= LAST_TRANSFER_LEVEL) {
    const flat: MenuItem[] = [];
    const walk = (nodes: readonly MailboxNode[], depth: number) => {
      for (const node of nodes) {
        if (node.id !== current) flat.push(transferEntry(node, TRANSFER_INDENT.repeat(depth) + mailboxLabel(node)));
        walk(node.children, depth + 1);
      }
    };
    walk(tree, 0);
    return flat;
  }
  return tree
    .filter((node) => node.id !== current || node.children.length > 0)
    .map((node) => {
      if (node.children.length === 0) return transferEntry(node);
      const below = transferMenuItems(node.children, current, level + 1);
      const self: MenuItem[] = node.id === current ? [] : [transferEntry(node)];
      if (self.length > 0 && below.length > 0) self.push({ id: `transfer-sep:${node.id}`, separator: true });
      return { ...transferEntry(node), submenu: [...self, ...below] };
    });
}

type StatusRow = Pick<MessageHeader, 'seen' | 'answered'> & { forwarded?: boolean; redirected?: boolean };

export function statusMenuItems(row: StatusRow | null, t: Lookup): MenuItem[] {
  const seen = row?.seen === true;
  const flags: ['answered' | 'forwarded' | 'redirected', string][] = [
    ['answered', 'status.answered'],
    ['forwarded', 'status.forwarded'],
    ['redirected', 'status.redirected'],
  ];
  return [
    { id: 'status:seen:off', label: t('status.unread'), icon: row && !seen ? TICK : BLANK },
    { id: 'status:seen:on', label: t('status.seen'), icon: seen ? TICK : BLANK },
    { id: 'status-separator', separator: true },
    ...flags.map(([flag, key]) => {
      const on = row?.[flag] === true;
      return { id: `status:${flag}:${on ? 'off' : 'on'}`, label: t(key), icon: on ? TICK : BLANK };
    }),
  ];
}

export function parseStatusChoice(id: string): Partial<Record<StatusChangeField, boolean>> | null {
  const match = /^status:(seen|answered|forwarded|redirected):(on|off)$/.exec(id);
  if (!match) return null;
  return { [match[1]]: match[2] === 'on' } as Partial<Record<StatusChangeField, boolean>>;
}

// The Label submenu: no label, then every label in its colour; the row's
// own label is marked.
export function labelMenuItems(labels: readonly Label[], current: string | null | undefined, t: Lookup): MenuItem[] {
  const now = current ?? null;
  return [
    { id: 'label:none', label: t('common.none'), icon: now === null ? CURRENT : BLANK },
    { id: 'label-sep', separator: true },
    ...labels.map((l) => ({ id: `label:${l.id}`, label: l.name, color: l.color, icon: l.id === now ? CURRENT : BLANK })),
  ];
}

// The label a `label:` choice names: null for none, undefined when the id
// is no label choice at all.
export function parseLabelChoice(id: string): string | null | undefined {
  if (!id.startsWith('label:')) return undefined;
  const rest = id.slice('label:'.length);
  return rest === 'none' ? null : rest;
}

export interface MessageMenuOptions {
  target: (MessageHeader & { forwarded?: boolean; redirected?: boolean }) | null;
  t: Lookup;
  transfer: MenuItem[];
  labels: MenuItem[];
  saveAsCount: number;
  shortcuts: boolean;
  openInWindow: boolean;
  // Entries whose screens this build does not have yet: shown, but off.
  unavailable?: ReadonlySet<string>;
}

export function messageMenuItems(o: MessageMenuOptions): MenuItem[] {
  const { t } = o;
  const key = (shortcut: string) => (o.shortcuts ? { shortcut } : {});
  const flagged = o.target?.flagged === true;
  const items: MenuItem[] = [];
  if (o.openInWindow) items.push({ id: 'open', label: t('contextMenu.openInWindow'), icon: '↗' }, { id: 'sep0', separator: true });
  items.push(
    { id: 'reply', label: t('contextMenu.reply'), icon: '↩', ...key('Ctrl+R') },
    { id: 'reply-all', label: t('contextMenu.replyAll'), icon: '↩↩', ...key('Ctrl+Shift+R') },
    { id: 'forward', label: t('contextMenu.forward'), icon: '→', ...key('Ctrl+J') },
    { id: 'redirect', label: t('contextMenu.redirect'), icon: '⇒', ...key('Ctrl+D') },
    { id: 'sep1', separator: true },
    { id: 'transfer', label: t('contextMenu.transfer'), icon: '📁', submenu: o.transfer },
  );
  if (o.labels.length > 0) items.push({ id: 'label', label: t('contextMenu.label'), icon: '🏷', submenu: o.labels });
  items.push(
    { id: 'sep2', separator: true },
    { id: 'toggle-flag', label: t(flagged ? 'contextMenu.unflag' : 'contextMenu.flag'), icon: flagged ? '☆' : '⭐' },
    { id: 'status', label: t('contextMenu.changeStatus'), icon: '🏳', submenu: statusMenuItems(o.target, t) },
    { id: 'sep3', separator: true },
    { id: 'mark-junk', label: t('contextMenu.markJunk'), icon: '🚫' },
    { id: 'mark-not-junk', label: t('contextMenu.notJunk'), icon: '✅' },
    {
      id: 'save-as',
      label: t('contextMenu.saveAs'),
      icon: '💾',
      submenu: saveAsMenuItems(o.saveAsCount, t),
    },
    { id: 'make-filter', label: t('contextMenu.makeFilter'), icon: '⚙' },
    { id: 'run-filters', label: t('contextMenu.runFilters'), icon: '▶', ...key('Ctrl+Shift+J') },
    { id: 'sep4', separator: true },
    { id: 'delete', label: t('contextMenu.delete'), icon: '🗑', ...key('Del') },
  );
  if (!o.unavailable) return items;
  const off = o.unavailable;
  return items.map((item) =>
    off.has(item.id) ? { ...item, disabled: true, submenu: undefined, title: t('toolbar.unavailable') } : item,
  );
}

// The menu of a scheduled pseudo-row.
export function scheduledMenuItems(t: Lookup): MenuItem[] {
  return [
    { id: 'sched-send-now', label: t('scheduled.sendNow'), icon: '➤' },
    { id: 'sched-edit', label: t('scheduled.edit'), icon: '✎' },
    { id: 'sched-sep', separator: true },
    { id: 'sched-cancel', label: t('scheduled.cancel'), icon: '✕' },
  ];
}

// What junk training learns from a row: subject, senders, snippet.
export function junkTrainingText(row: Pick<MessageHeader, 'subject' | 'from' | 'snippet'>): string {
  const senders = (row.from ?? []).map((a) => `${a.name ?? ''} ${a.email}`).join(' ');
  return `${row.subject ?? ''} ${senders} ${row.snippet ?? ''}`;
}
