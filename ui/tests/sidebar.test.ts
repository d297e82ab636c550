import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import Sidebar from '../src/components/Sidebar.svelte';
import type { Mailbox } from '../src/lib/mailboxes';
import { treeKeyAction, visibleMailboxRows } from '../src/lib/mailboxRows';
import { accounts } from '../src/stores/accounts.svelte';
import { mailboxTree } from '../src/stores/mailboxTree.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';
import { accountRecord } from './accountRecord';

function box(accountId: string, path: string, type = 'custom', total = 0, unread = 0): Mailbox {
  return {
    id: `${accountId}:${path}`,
    accountId,
    name: path.slice(path.lastIndexOf('/') + 1),
    path,
    localPath: '',
    delimiter: '/',
    type,
    totalMessages: total,
    unreadMessages: unread,
  };
}

beforeEach(() => {
  localStorage.clear();
  installFakeShell({});
  accounts.accounts = [accountRecord({ id: 'a', name: 'Work', email: 'w@x' })];
  accounts.mailboxes = [
    box('a', 'INBOX', 'inbox', 1050, 12),
    box('a', 'A', 'custom', 5, 0),
    box('a', 'A/B'),
    box('a', 'A/B/C'),
    box('a', 'A/B/C/D'),
  ];
  accounts.selectedMailboxId = null;
  if (mailboxTree.isAccountCollapsed('a')) mailboxTree.toggleAccount('a');
  for (const path of ['A', 'A/B', 'A/B/C']) if (!mailboxTree.isExpanded(path)) mailboxTree.toggleExpand(path);
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  accounts.accounts = [];
  accounts.mailboxes = [];
});

describe('sidebar', () => {
  it('lists three levels, the inbox total written compactly, and hides the fourth level', () => {
    const { container } = render(Sidebar);
    const rows = [...container.querySelectorAll('[data-mailbox-id]')].map((r) => r.getAttribute('data-mailbox-id'));
    expect(rows).toEqual(['a:INBOX', 'a:A', 'a:A/B', 'a:A/B/C']);
    const third = container.querySelector('[data-mailbox-id="a:A/B/C"]')!;
    expect(third.querySelector('.expander')).toBeNull();
    const inbox = container.querySelector('[data-mailbox-id="a:INBOX"]')!;
    expect(within(inbox as HTMLElement).getByTitle('1050 messages').textContent).toBe('1.1k');
    // A custom mailbox shows its total only while selected.
    expect(container.querySelector('[data-mailbox-id="a:A"] .total')).toBeNull();
  });

  it('a collapsed account shows its inbox unread in a badge, expanding hides it', async () => {
    render(Sidebar);
    await fireEvent.click(screen.getByTitle("Hide Work's folders"));
    expect(screen.getByTitle('12 unread in the inbox').textContent).toBe('12');
    await fireEvent.click(screen.getByTitle("Show Work's folders"));
    expect(screen.queryByTitle('12 unread in the inbox')).toBeNull();
  });

  it("the inbox's menu offers rename and delete disabled; another mailbox's enabled", async () => {
    const { container } = render(Sidebar);
    await fireEvent.contextMenu(container.querySelector('[data-mailbox-id="a:INBOX"]')!);
    const disabled = (name: string) => (screen.getByRole('menuitem', { name }) as HTMLButtonElement).disabled;
    expect([disabled('Rename Mailbox…'), disabled('Delete Mailbox…'), disabled('New Mailbox…')]).toEqual([
      true,
      true,
      false,
    ]);
    await fireEvent.keyDown(window, { key: 'Escape' });
    await fireEvent.contextMenu(container.querySelector('[data-mailbox-id="a:A/B"]')!);
    let asked: unknown = null;
    window.addEventListener('show-rename-mailbox', (e) => (asked = (e as CustomEvent).detail), { once: true });
    expect(disabled('Rename Mailbox…')).toBe(false);
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Rename Mailbox…' }));
    expect((asked as Mailbox).id).toBe('a:A/B');
  });

  it('a click selects a row and shows its total; the expander folds without selecting; names stay text', async () => {
    accounts.mailboxes = [...accounts.mailboxes, box('a', '<img src=x onerror=alert(1)>', 'custom', 3, 1)];
    const { container } = render(Sidebar);
    const row = (id: string) =>
      [...container.querySelectorAll<HTMLElement>('[data-mailbox-id]')].find((r) => r.dataset.mailboxId === id)!;
    expect(row('a:<img src=x onerror=alert(1)>').querySelector('img')).toBeNull();
    expect(row('a:<img src=x onerror=alert(1)>').querySelector('.name')!.textContent).toBe('<img src=x onerror=alert(1)>');
    await fireEvent.click(row('a:A').querySelector('.name')!);
    expect([accounts.selectedMailboxId, row('a:A').classList.contains('selected'), row('a:A').getAttribute('aria-selected')]).toEqual([
      'a:A',
      true,
      'true',
    ]);
    expect(row('a:A').querySelector('.total')!.textContent).toBe('5');
    const before = row('a:INBOX');
    await fireEvent.click(row('a:A').querySelector('.expander')!);
    expect([...container.querySelectorAll('[data-mailbox-id]')].map((r) => r.getAttribute('data-mailbox-id'))).toEqual([
      'a:INBOX',
      'a:<img src=x onerror=alert(1)>',
      'a:A',
    ]);
    expect([accounts.selectedMailboxId, row('a:A').getAttribute('aria-expanded')]).toEqual(['a:A', 'false']);
    // Rows that stay are the same elements, not drawn again.
    expect(row('a:INBOX')).toBe(before);
  });

  it('with no accounts offers to add one; with an unreadable list shows the failure and a retry', async () => {
    accounts.accounts = [];
    accounts.loadError = null;
    const { unmount } = render(Sidebar);
    expect(screen.getByText('No accounts configured')).toBeTruthy();
    unmount();
    accounts.loadError = 'database is locked';
    render(Sidebar);
    expect(screen.getByRole('alert').textContent).toContain('database is locked');
    expect(screen.queryByText('No accounts configured')).toBeNull();
    expect(screen.getByText('Retry')).toBeTruthy();
    accounts.loadError = null;
  });

  it('each tree is one stop of Tab: the arrows walk it, Right and Left open and close, Enter shows the mailbox', async () => {
    mailboxTree.toggleExpand('A/B');
    const { container } = render(Sidebar);
    const tree = container.querySelector<HTMLElement>('[role="tree"]')!;
    const stops = () => [...container.querySelectorAll<HTMLElement>('[role="treeitem"]')].filter((r) => r.tabIndex === 0);
    const focusedId = () => (document.activeElement as HTMLElement | null)?.dataset.mailboxId;
    // Nothing selected: the first row holds the stop; the expanders are no stops of their own.
    expect(stops().map((r) => r.dataset.mailboxId)).toEqual(['a:INBOX']);
    expect([...tree.querySelectorAll<HTMLElement>('.expander')].every((b) => b.tabIndex === -1)).toBe(true);
    stops()[0].focus();
    const press = async (key: string) => fireEvent.keyDown(document.activeElement!, { key });
    await press('ArrowDown');
    expect(focusedId()).toBe('a:A');
    await press('ArrowLeft');
    expect([mailboxTree.isExpanded('A'), focusedId()]).toEqual([false, 'a:A']);
    await press('ArrowRight');
    expect([mailboxTree.isExpanded('A'), focusedId()]).toEqual([true, 'a:A']);
    await press('ArrowRight');
    expect([mailboxTree.isExpanded('A/B'), focusedId()]).toEqual([false, 'a:A/B']);
    await press('ArrowRight');
    expect([mailboxTree.isExpanded('A/B'), focusedId()]).toEqual([true, 'a:A/B']);
    await press('End');
    expect(focusedId()).toBe('a:A/B/C');
    await press('ArrowLeft');
    expect(focusedId()).toBe('a:A/B');
    await press('Home');
    expect(focusedId()).toBe('a:INBOX');
    // The focused row is the one stop of the tree, and it stays where it was left.
    await press('ArrowDown');
    expect(stops().map((r) => r.dataset.mailboxId)).toEqual(['a:A']);
    expect(accounts.selectedMailboxId).toBeNull();
    await press('Enter');
    expect(accounts.selectedMailboxId).toBe('a:A');
  });

  it('the tree keys, one by one', () => {
    // INBOX, A (open) › A/B (closed), Z
    const roots = [
      { ...box('a', 'INBOX', 'inbox'), children: [] },
      { ...box('a', 'A'), children: [{ ...box('a', 'A/B'), children: [{ ...box('a', 'A/B/C'), children: [] }] }] },
      { ...box('a', 'Z'), children: [] },
    ];
    const rows = visibleMailboxRows(roots as never, (path) => path === 'A');
    expect(rows.map((r) => r.node.id)).toEqual(['a:INBOX', 'a:A', 'a:A/B', 'a:Z']);
    const cases: [string, string, ReturnType<typeof treeKeyAction>][] = [
      ['a:INBOX', 'ArrowUp', null],
      ['a:INBOX', 'ArrowDown', { kind: 'focus', id: 'a:A' }],
      ['a:Z', 'ArrowDown', null],
      ['a:A/B', 'Home', { kind: 'focus', id: 'a:INBOX' }],
      ['a:INBOX', 'End', { kind: 'focus', id: 'a:Z' }],
      ['a:A', 'ArrowRight', { kind: 'focus', id: 'a:A/B' }],
      ['a:A/B', 'ArrowRight', { kind: 'toggle', path: 'A/B' }],
      ['a:Z', 'ArrowRight', null],
      ['a:A', 'ArrowLeft', { kind: 'toggle', path: 'A' }],
      ['a:A/B', 'ArrowLeft', { kind: 'focus', id: 'a:A' }],
      ['a:INBOX', 'ArrowLeft', null],
      ['a:A/B', 'Enter', { kind: 'choose', id: 'a:A/B' }],
      ['a:Z', ' ', { kind: 'choose', id: 'a:Z' }],
      ['a:Z', 'x', null],
      ['a:gone', 'ArrowDown', null],
    ];
    for (const [at, key, expected] of cases) expect([at, key, treeKeyAction(rows, at, key)]).toEqual([at, key, expected]);
  });
});
