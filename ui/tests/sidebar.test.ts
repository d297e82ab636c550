import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import Sidebar from '../src/components/Sidebar.svelte';
import type { Mailbox } from '../src/lib/mailboxes';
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
});
