// A menu entry that is shown but off says why, in its tooltip: every builder
// of a pop-up menu, in the states that turn entries off.
import { describe, expect, it } from 'vitest';
import { mailboxMenuItems } from '../src/composables/mailboxMenu.svelte';
import type { Mailbox } from '../src/lib/mailboxes';
import type { MenuItem } from '../src/lib/menu';
import { messageMenuItems } from '../src/lib/messageMenu';
import { saveAsMenuItems } from '../src/lib/saving';

function mailbox(path: string, unread: number): Mailbox {
  return { id: `a:${path}`, accountId: 'a', name: path, path, localPath: '', delimiter: '/', type: path === 'INBOX' ? 'inbox' : '', totalMessages: 3, unreadMessages: unread };
}

// The entries that are off and carry no reason beside their own label.
function offWithoutReason(items: readonly { label?: string; disabled?: boolean; title?: string; submenu?: MenuItem[] }[]): string[] {
  const out: string[] = [];
  for (const item of items) {
    if (item.disabled && (!item.title || item.title === item.label)) out.push(item.label ?? '?');
    if (item.submenu) out.push(...offWithoutReason(item.submenu));
  }
  return out;
}

const t = (key: string) => key;
const row = { id: 'a:INBOX:1', flagged: false, status: '', mailboxId: 'a:INBOX' } as never;

describe('menu entries that are off say why', () => {
  const cases: [string, () => { label?: string; disabled?: boolean; title?: string }[], number][] = [
    ['the Inbox row (rename and delete off, nothing unread)', () => mailboxMenuItems(mailbox('INBOX', 0), false, true), 3],
    ['a folder while a change runs', () => mailboxMenuItems(mailbox('Work', 4), true, true), 3],
    ['a folder without the mark-read helper', () => mailboxMenuItems(mailbox('Work', 4), false, false), 1],
    ['save as for several messages', () => saveAsMenuItems(2), 1],
    [
      'the message menu with entries not in this version',
      () => messageMenuItems({ target: row, t, transfer: [], labels: [], saveAsCount: 3, shortcuts: false, openInWindow: false, unavailable: new Set(['reply']) }),
      2,
    ],
  ];
  it.each(cases)('%s', (_name, build, off) => {
    const items = build();
    const count = (list: typeof items): number =>
      list.reduce((n, i) => n + (i.disabled ? 1 : 0) + count(((i as { submenu?: typeof items }).submenu ?? [])), 0);
    // The case really turns entries off, and each of them has its reason.
    expect(count(items)).toBe(off);
    expect(offWithoutReason(items)).toEqual([]);
  });
});
