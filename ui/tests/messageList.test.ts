import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import MessageList from '../src/components/MessageList.svelte';
import { runMenuAction } from '../src/composables/menuActions.svelte';
import { bodyShown, resetShownForTests } from '../src/lib/messageDisplay/shown';
import type { MessageHeader } from '../src/lib/messageRows';
import { accounts } from '../src/stores/accounts.svelte';
import { messages } from '../src/stores/messages.svelte';
import { threading } from '../src/stores/threading.svelte';
import { welcome } from '../src/stores/welcome.svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';
import { HEADER_NONE } from './headerRecord';
import { accountRecord } from './accountRecord';

const INBOX = 'a:INBOX';
const ARCHIVE = 'a:Archive';

function header(n: number, fields: Partial<MessageHeader> = {}): MessageHeader {
  return {
    ...HEADER_NONE,
    id: `${INBOX}:${n}`,
    messageId: `<m${n}@test>`,
    accountId: 'a',
    mailboxId: INBOX,
    from: [{ name: `Sender ${n}`, email: `s${n}@x` }],
    to: [],
    subject: `Subject ${n}`,
    date: new Date(Date.UTC(2026, 0, 1 + n)).toUTCString(),
    seen: true,
    flagged: false,
    answered: false,
    hasAttachments: false,
    encrypted: false,
    signed: false,
    ...fields,
  };
}

let server: MessageHeader[] = [];
let shell: FakeShell;

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  // newest first, as the back end pages them
  server = [header(4, { seen: false }), header(3), header(2), header(1)];
  shell = installFakeShell({
    get_message_headers: (args) => server.slice(Number(args?.offset), Number(args?.offset) + Number(args?.limit)),
    get_message: (args) => ({ id: args?.messageId, accountId: 'a', seen: true, flagged: false }),
    mark_message_read: () => null,
    toggle_message_flag: () => null,
    delete_message: (args) => {
      server = server.filter((r) => r.id !== args?.messageId);
      return null;
    },
    move_message: () => null,
    sync_account: () => ({ count: 0 }),
    get_mailboxes: () => accounts.mailboxes,
  });
  accounts.accounts = [accountRecord({ id: 'a', name: 'Work', email: 'w@x' })];
  accounts.mailboxes = [
    { id: INBOX, accountId: 'a', name: 'Inbox', path: 'INBOX', localPath: '', delimiter: '/', type: 'inbox', totalMessages: 4, unreadMessages: 1 },
    { id: ARCHIVE, accountId: 'a', name: 'Archive', path: 'Archive', localPath: '', delimiter: '/', type: 'archive', totalMessages: 0, unreadMessages: 0 },
  ];
  accounts.selectedMailboxId = INBOX;
  welcome.dismiss();
  messages.clearSelection();
  messages.messageHeaders = new Map();
  messages.messages = new Map();
  messages.lastReadByMailbox.clear();
  threading.mode = 'off';
});

afterEach(() => {
  cleanup();
  resetShownForTests();
  removeFakeShell();
  vi.restoreAllMocks();
  accounts.accounts = [];
  accounts.mailboxes = [];
  accounts.selectedMailboxId = null;
});

async function shown() {
  const view = render(MessageList);
  await vi.waitFor(() => expect(view.container.querySelectorAll('.message-row').length).toBe(server.length));
  const row = (n: number) => view.container.querySelector<HTMLElement>(`[data-message-id="${INBOX}:${n}"]`)!;
  const order = () => [...view.container.querySelectorAll<HTMLElement>('.message-row')].map((r) => r.dataset.messageId);
  return { ...view, row, order };
}

const commands = (name: string) => shell.calls.filter((c) => c.command === name).map((c) => c.args);

describe('message list', () => {
  it('shows the rows newest first, opens the first without marking it read, and a click opens and marks', async () => {
    const { row, order } = await shown();
    expect(order()).toEqual([4, 3, 2, 1].map((n) => `${INBOX}:${n}`));
    expect(messages.selectedMessageId).toBe(`${INBOX}:4`);
    expect(commands('mark_message_read')).toEqual([]);
    expect(row(4).classList.contains('unread')).toBe(true);
    await fireEvent.click(row(2));
    expect(messages.selectedMessageId).toBe(`${INBOX}:2`);
    await fireEvent.click(row(4));
    await vi.waitFor(() => expect(commands('mark_message_read')).toEqual([{ messageId: `${INBOX}:4`, read: true }]));
    await tick();
    expect(row(4).classList.contains('unread')).toBe(false);
    expect(accounts.mailboxes[0].unreadMessages).toBe(0);
  });

  it('a click on an unread row asks for its record first and marks it read once the record has come', async () => {
    server = [header(4), header(3, { seen: false }), header(2), header(1)];
    const { row } = await shown();
    let answer: () => void = () => {};
    const held = new Promise<void>((resolve) => (answer = resolve));
    shell = installFakeShell({
      get_message: async (args) => {
        await held;
        return { id: args?.messageId, accountId: 'a', seen: false, flagged: false };
      },
      mark_message_read: () => null,
    });
    const asked = () => shell.calls.map((c) => c.command).filter((c) => c === 'get_message' || c === 'mark_message_read');
    await fireEvent.click(row(3));
    await tick();
    expect(asked()).toEqual(['get_message']);
    expect(row(3).classList.contains('unread')).toBe(true);
    answer();
    await vi.waitFor(() => expect(asked()).toEqual(['get_message', 'mark_message_read']));
    expect(commands('mark_message_read')).toEqual([{ messageId: `${INBOX}:3`, read: true }]);
    await tick();
    expect(row(3).classList.contains('unread')).toBe(false);
  });

  // The row's change draws the list and the counts again: done in the task
  // that gives the pane its body, it would hold up the body's frame.
  it('marks a clicked row read after the task that shows its record', async () => {
    server = [header(4), header(3, { seen: false }), header(2), header(1)];
    const { row } = await shown();
    shell = installFakeShell({
      get_message: (args) => ({ id: args?.messageId, accountId: 'a', seen: false, flagged: false }),
      mark_message_read: () => null,
    });
    await fireEvent.click(row(3));
    await vi.waitFor(() => expect(messages.messages.has(`${INBOX}:3`)).toBe(true));
    for (let i = 0; i < 10; i++) await Promise.resolve();
    expect(commands('mark_message_read')).toEqual([]);
    expect(row(3).classList.contains('unread')).toBe(true);
    await vi.waitFor(() => expect(commands('mark_message_read')).toEqual([{ messageId: `${INBOX}:3`, read: true }]));
    await tick();
    expect(row(3).classList.contains('unread')).toBe(false);
  });

  // ... and after its body is on the screen: marked while the body's frame
  // loads, the list and the counts drawn again held the body up.
  it('marks a clicked row read once the pane has shown its body, or a while after its record came', async () => {
    server = [header(4), header(3, { seen: false }), header(2, { seen: false }), header(1)];
    const { row } = await shown();
    shell = installFakeShell({
      get_message: (args) => ({ id: args?.messageId, accountId: 'a', seen: false, flagged: false }),
      mark_message_read: () => null,
    });
    await fireEvent.click(row(3));
    await vi.waitFor(() => expect(messages.messages.has(`${INBOX}:3`)).toBe(true));
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(commands('mark_message_read')).toEqual([]);
    bodyShown(`${INBOX}:3`);
    await vi.waitFor(() => expect(commands('mark_message_read')).toEqual([{ messageId: `${INBOX}:3`, read: true }]));
    // No pane shows the next one: it is marked read all the same.
    await fireEvent.click(row(2));
    await vi.waitFor(() => expect(commands('mark_message_read')).toHaveLength(2), { timeout: 2000 });
    expect(commands('mark_message_read')[1]).toEqual({ messageId: `${INBOX}:2`, read: true });
  });

  it('a click on the flag cell flags without opening the row', async () => {
    const { row } = await shown();
    await fireEvent.click(row(2).querySelector('[data-flag-cell]')!);
    expect(commands('toggle_message_flag')).toEqual([{ messageId: `${INBOX}:2`, flagged: true }]);
    expect(messages.selectedMessageId).toBe(`${INBOX}:4`);
    await tick();
    expect(row(2).querySelector('[data-flag-cell]')!.textContent).toBe('⭐');
  });

  it('a click on the Subject heading sorts this mailbox by subject, a second click reverses it', async () => {
    const { container, order } = await shown();
    const subject = container.querySelector<HTMLElement>('.heading-subject button')!;
    await fireEvent.click(subject);
    expect(order().map((id) => id!.slice(-1))).toEqual(['1', '2', '3', '4']);
    expect(subject.textContent).toContain('▲');
    await fireEvent.click(subject);
    expect(order().map((id) => id!.slice(-1))).toEqual(['4', '3', '2', '1']);
  });

  it('arrow keys move the open message while the list has the focus, and Shift extends', async () => {
    const { container, row } = await shown();
    await fireEvent.pointerDown(container.querySelector('.message-list')!);
    await fireEvent.keyDown(document, { key: 'ArrowDown' });
    expect(messages.selectedMessageId).toBe(`${INBOX}:3`);
    await fireEvent.keyDown(document, { key: 'ArrowDown', shiftKey: true });
    expect([...messages.selectedMessageIds].sort()).toEqual([`${INBOX}:2`, `${INBOX}:3`]);
    await fireEvent.keyDown(document, { key: 'a', ctrlKey: true });
    expect(messages.selectedMessageIds.size).toBe(4);
    expect(row(1).classList.contains('selected')).toBe(true);
  });

  it('Shift-click, then Delete from the row menu, deletes the whole range and opens the next row', async () => {
    const { row, order } = await shown();
    await fireEvent.click(row(4));
    await fireEvent.click(row(2), { shiftKey: true });
    await fireEvent.contextMenu(row(3));
    const item = document.querySelector<HTMLElement>('[data-menu-id="delete"]')!;
    expect(item.textContent).toContain('Delete');
    await fireEvent.click(item);
    await vi.waitFor(() => expect(order()).toEqual([`${INBOX}:1`]));
    expect(commands('delete_message').map((a) => a?.messageId).sort()).toEqual([2, 3, 4].map((n) => `${INBOX}:${n}`));
    expect(messages.selectedMessageId).toBe(`${INBOX}:1`);
  });

  it('right-clicking an unselected row makes it the selection; every entry is on', async () => {
    const { row } = await shown();
    await fireEvent.click(row(4));
    await fireEvent.click(row(3), { ctrlKey: true });
    await fireEvent.contextMenu(row(1));
    expect([...messages.selectedMessageIds]).toEqual([`${INBOX}:1`]);
    expect(document.querySelector('[data-menu-id="reply"]')!.getAttribute('aria-disabled')).toBeNull();
    expect(document.querySelector('[data-menu-id="save-as"]')!.getAttribute('aria-disabled')).toBeNull();
    expect(document.querySelector('[data-menu-id="make-filter"]')!.getAttribute('aria-disabled')).toBeNull();
    expect(document.querySelector('[data-menu-id="run-filters"]')!.getAttribute('aria-disabled')).toBeNull();
    // Transfer opens its submenu and reports nothing
    await fireEvent.click(document.querySelector('[data-menu-id="transfer"]')!);
    expect(document.querySelector(`[data-menu-id="transfer:${ARCHIVE}"]`)).not.toBeNull();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.querySelector('[data-menu-id="transfer"]')).toBeNull();
  });

  it('dragging one of several selected rows offers them all; an unselected row only itself', async () => {
    const { row } = await shown();
    await fireEvent.click(row(4));
    await fireEvent.click(row(3), { ctrlKey: true });
    const data = new Map<string, string>();
    const dataTransfer = {
      setData: (type: string, value: string) => data.set(type, value),
      setDragImage: () => {},
      effectAllowed: '',
    };
    await fireEvent.dragStart(row(3), { dataTransfer });
    expect(data.get('application/x-message-ids')).toBe(`${INBOX}:4,${INBOX}:3`);
    expect(data.get('application/x-message-id')).toBe(`${INBOX}:3`);
    data.clear();
    await fireEvent.dragStart(row(1), { dataTransfer });
    expect(data.get('application/x-message-ids')).toBe(`${INBOX}:1`);
  });

  it('a check that brought news reloads what is held in one request and keeps the selection', async () => {
    const { row, order } = await shown();
    await fireEvent.click(row(2));
    server = [header(5), ...server];
    const before = commands('get_message_headers').length;
    accounts.bumpSyncCounter();
    await vi.waitFor(() => expect(order()[0]).toBe(`${INBOX}:5`));
    expect(commands('get_message_headers').slice(before)).toEqual([{ mailboxId: INBOX, offset: 0, limit: 50 }]);
    expect(messages.selectedMessageId).toBe(`${INBOX}:2`);
  });

  it('the menu bar marks, flags and deletes the open message or the selection', async () => {
    const { row, order } = await shown();
    let picker = 0;
    const count = () => (picker += 1);
    window.addEventListener('show-transfer-picker', count);
    await fireEvent.click(row(3));
    runMenuAction('mark-unread');
    runMenuAction('toggle-flag');
    runMenuAction('transfer-to');
    await vi.waitFor(() => expect(commands('toggle_message_flag')).toEqual([{ messageId: `${INBOX}:3`, flagged: true }]));
    expect(commands('mark_message_read')).toEqual([{ messageId: `${INBOX}:3`, read: false }]);
    expect(picker).toBe(1);
    await fireEvent.click(row(2), { ctrlKey: true });
    runMenuAction('delete');
    await vi.waitFor(() => expect(order()).toEqual([`${INBOX}:4`, `${INBOX}:1`]));
    messages.clearSelection();
    runMenuAction('transfer-to');
    expect(picker).toBe(1);
    window.removeEventListener('show-transfer-picker', count);
  });

  it('draws only the rows near the view of a long list, and keyboard moves reach rows not drawn', async () => {
    server = Array.from({ length: 300 }, (_, i) => header(300 - i));
    const view = render(MessageList);
    const body = () => view.container.querySelector<HTMLElement>('.rows')!;
    await vi.waitFor(() => expect(body().dataset.rows).toBe('50'));
    const paging = async () => {
      body().scrollTop = 100000;
      await fireEvent.scroll(body());
    };
    for (const held of ['100', '150']) {
      await paging();
      await vi.waitFor(() => expect(body().dataset.rows).toBe(held));
    }
    const drawn = () => [...view.container.querySelectorAll<HTMLElement>('.message-row')].map((r) => r.dataset.messageId);
    expect(drawn().length).toBeLessThan(150);
    expect(drawn()).not.toContain(`${INBOX}:151`);
    // the open message is the first row; the keyboard walks past what is drawn
    messages.selectMessage(`${INBOX}:160`);
    await fireEvent.pointerDown(view.container.querySelector('.message-list')!);
    await fireEvent.keyDown(document, { key: 'ArrowDown' });
    expect(messages.selectedMessageId).toBe(`${INBOX}:159`);
    await vi.waitFor(() => expect(drawn()).toContain(`${INBOX}:159`));
  });

  it('is one stop of Tab whose keys walk the rows: Home, End, the page keys, Shift to extend, Enter to open', async () => {
    server = Array.from({ length: 8 }, (_, i) => header(8 - i));
    // Three rows of 34 px in view: a page key moves two.
    const height = Object.getOwnPropertyDescriptor(Element.prototype, 'clientHeight')!;
    Object.defineProperty(Element.prototype, 'clientHeight', {
      configurable: true,
      get() {
        return (this as HTMLElement).classList.contains('rows') ? 102 : 0;
      },
    });
    try {
      const view = render(MessageList);
      await vi.waitFor(() => expect(view.container.querySelectorAll('.message-row')).toHaveLength(8));
      const grid = view.container.querySelector<HTMLElement>('[role="grid"]')!;
      const stops = [...view.container.querySelectorAll<HTMLElement>('.rows *')].filter((e) => e.tabIndex >= 0);
      expect([grid.tabIndex, stops.length]).toEqual([0, 0]);
      grid.focus();
      const n = (id: string | null | undefined) => (id ? Number(id.slice(id.lastIndexOf(':') + 1)) : null);
      const steps: [string, boolean, number, number[]][] = [
        ['End', false, 1, [1]],
        ['Home', false, 8, [8]],
        ['PageDown', false, 6, [6]],
        ['ArrowDown', false, 5, [5]],
        ['PageDown', true, 5, [5, 4, 3]],
        ['End', true, 5, [5, 4, 3, 2, 1]],
        ['Home', true, 5, [8, 7, 6, 5]],
        // a plain move goes on from where the selection was extended to
        ['PageDown', false, 6, [6]],
        ['PageUp', false, 8, [8]],
        ['PageUp', false, 8, [8]],
      ];
      for (const [key, shiftKey, open, selected] of steps) {
        await fireEvent.keyDown(grid, { key, shiftKey });
        await tick();
        const state = {
          key,
          shiftKey,
          open: n(messages.selectedMessageId),
          selected: [...messages.selectedMessageIds].map(n).sort((a, b) => b! - a!),
        };
        expect(state).toEqual({ key, shiftKey, open, selected });
        // The grid names the keyboard's row, which is drawn with its id.
        const cursor = document.getElementById(grid.getAttribute('aria-activedescendant') ?? '');
        expect(n((cursor as HTMLElement | null)?.dataset.messageId)).toBe(n(messages.focus));
      }
      await fireEvent.keyDown(grid, { key: 'Enter' });
      expect(commands('open_message_window')).toEqual([{ messageId: `${INBOX}:8` }]);
      // Enter on a heading is the heading's: it sorts, it opens nothing.
      await fireEvent.keyDown(view.container.querySelector('.heading-subject button')!, { key: 'Enter' });
      expect(commands('open_message_window')).toHaveLength(1);
    } finally {
      Object.defineProperty(Element.prototype, 'clientHeight', height);
    }
  });
});

