// The classic layout: the inner windows' bookkeeping (ids, stacking,
// numbering after a restart, geometry, what a move stores, Ctrl+W, the
// Window menu) and the classic list's rules for clicks, double-clicks and
// keys, then the list itself against a fake shell.
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import ClassicMessageList from '../src/components/classic/ClassicMessageList.svelte';
import {
  accountIdOf,
  accountMailboxLabel,
  classicWindowKey,
  closeMailboxWindow,
  defaultMailboxGeometry,
  emptyDesk,
  fittedToDesk,
  innerWindowPanes,
  mailboxHeight,
  mailboxLabel,
  mailboxPathOf,
  messageWindowDrawn,
  movedWindow,
  openMailboxWindow,
  placesKept,
  resizedSize,
  restoreDesk,
  selectionShown,
  setExpanded,
  stackLevel,
  topClosableWindow,
  type Desk,
  type StoredGeometry,
} from '../src/lib/classicWindows';
import { clickSteps, doubleClickSteps, previewShare } from '../src/lib/classicList';
import type { MessageHeader } from '../src/lib/messageRows';
import { accounts } from '../src/stores/accounts.svelte';
import { filters } from '../src/stores/filters.svelte';
import { messages } from '../src/stores/messages.svelte';
import { messageSort } from '../src/stores/messageSort.svelte';
import type { ClassicMailboxWindow } from '../src/stores/ui.svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';
import { HEADER_NONE } from './headerRecord';
import { accountRecord } from './accountRecord';

const NOTHING_STORED: StoredGeometry = { positions: {}, expandedHeights: {} };

function entry(id: string, mailboxId: string, isExpanded = false): ClassicMailboxWindow {
  return { id, mailboxId, mailboxName: mailboxId, isExpanded };
}

describe('mailbox ids and titles', () => {
  it.each([
    ['acc:INBOX', 'acc', 'INBOX'],
    ['acc:Lists:Rust', 'acc', 'Lists:Rust'],
    ['plain', 'plain', 'plain'],
    [':INBOX', '', 'INBOX'],
  ])('%s has account %s and path %s', (id, account, path) => {
    expect(accountIdOf(id)).toBe(account);
    expect(mailboxPathOf(id)).toBe(path);
  });

  it.each([
    ['Work', 'Inbox', 'Work — Inbox'],
    ['  ', 'Inbox', 'Inbox'],
    ['', 'Sent', 'Sent'],
    [null, 'Sent', 'Sent'],
  ])('account %j and mailbox %s read %s', (account, name, label) => {
    expect(accountMailboxLabel(account, name)).toBe(label);
  });

  it('names the account by its address when it has no name', () => {
    const list = [
      { id: 'a', name: 'Work', email: 'w@x' },
      { id: 'b', name: '', email: 'b@x' },
    ];
    expect(mailboxLabel('a:INBOX', list)).toBe('Work — INBOX');
    expect(mailboxLabel('b:Lists/Rust', list)).toBe('b@x — Lists/Rust');
    expect(mailboxLabel('gone:INBOX', list)).toBe('INBOX');
    expect(classicWindowKey('a:INBOX')).toBe('mailbox:a:INBOX');
  });
});

describe('opening, closing and stacking', () => {
  it('opens a mailbox once and brings it forward the second time', () => {
    let desk = emptyDesk();
    const first = openMailboxWindow(desk, 'a:INBOX', 'Inbox');
    desk = openMailboxWindow(first.desk, 'a:Sent', 'Sent').desk;
    expect(desk.stack).toEqual(['mailbox', 'mailbox-1', 'mailbox-2']);
    const again = openMailboxWindow(desk, 'a:INBOX', 'Inbox');
    expect(again.opened).toBe(false);
    expect(again.id).toBe('mailbox-1');
    expect(again.desk.openMailboxes).toHaveLength(2);
    expect(again.desk.stack).toEqual(['mailbox', 'mailbox-2', 'mailbox-1']);
    expect(again.desk.nextNumber).toBe(2);
  });

  it('closing takes the window out of the list and the stack, and numbers are not reused', () => {
    let desk = openMailboxWindow(emptyDesk(), 'a:INBOX', 'Inbox').desk;
    desk = closeMailboxWindow(desk, 'mailbox-1');
    expect(desk.openMailboxes).toEqual([]);
    expect(desk.stack).toEqual(['mailbox']);
    expect(openMailboxWindow(desk, 'a:INBOX', 'Inbox').id).toBe('mailbox-2');
  });

  it.each([
    ['ids 1 and 3', [entry('mailbox-1', 'a:INBOX'), entry('mailbox-3', 'a:Sent')], 'mailbox-5'],
    ['one id 7', [entry('mailbox-7', 'a:INBOX')], 'mailbox-9'],
    ['ids of another form only', [entry('odd', 'a:INBOX')], 'mailbox-2'],
  ])('restored with %s, the next window gets %s', (_what, stored, next) => {
    const desk = restoreDesk(emptyDesk(), stored);
    expect(desk.stack).toEqual(['mailbox', ...stored.map((e) => e.id)]);
    expect(openMailboxWindow(desk, 'b:INBOX', 'Inbox').id).toBe(next);
  });

  it('restoring nothing keeps the fresh desk', () => {
    expect(restoreDesk(emptyDesk(), [])).toEqual(emptyDesk());
  });

  it('stacks by position, a window not in the stack above all', () => {
    const stack = ['mailbox', 'mailbox-1', 'messageView'];
    expect(stackLevel(stack, 'mailbox')).toBe(10);
    expect(stackLevel(stack, 'messageView')).toBe(12);
    expect(stackLevel(stack, 'mailbox-9')).toBe(13);
  });

  it.each([
    [['mailbox', 'messageView'], ['mailbox-1'], 'messageView'],
    [['messageView', 'mailbox-1'], ['mailbox-1'], 'mailbox-1'],
    [['mailbox-1', 'mailbox'], ['mailbox-1'], null],
    [[], ['mailbox-1'], null],
    [['mailbox-1', 'mailbox-4'], ['mailbox-1'], null],
  ])('Ctrl+W with stack %j and windows %j closes %s', (stack, ids, closed) => {
    expect(topClosableWindow(stack, ids)).toBe(closed);
  });

  // A hidden window keeps its place in the stack; the key passes it over.
  it.each([
    ['the message window hidden on top', ['mailbox', 'mailbox-1', 'messageView'], ['mailbox', 'mailbox-1'], 'mailbox-1'],
    ['the tree hidden on top', ['mailbox-1', 'mailbox'], ['mailbox-1'], 'mailbox-1'],
    ['the tree shown on top', ['mailbox-1', 'mailbox'], ['mailbox-1', 'mailbox'], null],
    ['nothing drawn', ['mailbox', 'messageView'], [], null],
  ])('Ctrl+W with %s closes the window seen on top', (_what, stack, drawn, closed) => {
    expect(topClosableWindow(stack, ['mailbox-1'], new Set(drawn))).toBe(closed);
  });

  const two: Desk = restoreDesk(emptyDesk(), [entry('mailbox-1', 'a:INBOX'), entry('mailbox-2', 'a:Sent')]);
  it.each<[string, string | null, boolean]>([
    ['in an open window', 'a:Sent', true],
    ['in a mailbox without a window', 'a:Trash', false],
    ['in no known mailbox', null, false],
  ])('a selection %s: whether it is shown', (_what, mailbox, shown) => {
    expect(selectionShown(two, mailbox)).toBe(shown);
  });
});

describe('places kept when a window closes', () => {
  const three: Desk = restoreDesk(emptyDesk(), [
    entry('mailbox-1', 'a:INBOX'),
    entry('mailbox-2', 'a:Sent'),
    entry('mailbox-3', 'a:Trash'),
  ]);
  const sentMoved: StoredGeometry = {
    positions: { 'mailbox:a:Sent': { x: 5, y: 6, width: 300, height: 200 } },
    expandedHeights: {},
  };

  it.each<[string, StoredGeometry, string, { key: string; position: { x: number; y: number; width: number; height: number } }[]]>([
    [
      'the first closed: both after it keep their default places',
      NOTHING_STORED,
      'mailbox-1',
      [
        { key: 'mailbox:a:Sent', position: defaultMailboxGeometry(1) },
        { key: 'mailbox:a:Trash', position: defaultMailboxGeometry(2) },
      ],
    ],
    ['the first closed, the second moved before: only the third', sentMoved, 'mailbox-1', [{ key: 'mailbox:a:Trash', position: defaultMailboxGeometry(2) }]],
    ['the last closed: nobody moves up', NOTHING_STORED, 'mailbox-3', []],
    ['a window that is not open', NOTHING_STORED, 'mailbox-9', []],
  ])('%s', (_what, stored, closed, kept) => {
    expect(placesKept(stored, three, closed)).toEqual(kept);
  });

  it('keeps a place fitted into a low desk as it is drawn', () => {
    expect(placesKept(NOTHING_STORED, three, 'mailbox-2', 300)).toEqual([
      { key: 'mailbox:a:Trash', position: { x: 340, y: 120, width: 500, height: 172 } },
    ]);
  });
});

describe('geometry', () => {
  it.each([
    [0, { x: 280, y: 60, width: 500, height: 300 }],
    [2, { x: 340, y: 120, width: 500, height: 300 }],
  ])('mailbox window number %i with nothing stored opens at %j', (n, geometry) => {
    expect(defaultMailboxGeometry(n)).toEqual(geometry);
  });

  it('expanding adds 250 to the stored height unless an expanded height is stored', () => {
    const stored: StoredGeometry = {
      positions: { 'mailbox:a:INBOX': { x: 1, y: 2, width: 400, height: 300 } },
      expandedHeights: {},
    };
    expect(mailboxHeight(stored, 'a:INBOX', 0, true)).toBe(550);
    expect(mailboxHeight(stored, 'a:INBOX', 0, false)).toBe(300);
    const resized = { ...stored, expandedHeights: { 'mailbox:a:INBOX': 600 } };
    expect(mailboxHeight(resized, 'a:INBOX', 0, true)).toBe(600);
    expect(mailboxHeight(resized, 'a:INBOX', 0, false)).toBe(300);
  });

  // [window, default place, desk height, place drawn]
  it.each([
    ['the message window on the 1200×800 desk', { x: 280, y: 370, width: 500, height: 350 }, 716, { x: 280, y: 370, width: 500, height: 338 }],
    ['the message window on the 800×600 desk', { x: 280, y: 370, width: 500, height: 350 }, 516, { x: 280, y: 358, width: 500, height: 150 }],
    ['the tree on the 1200×800 desk', { x: 20, y: 60, width: 250, height: 400 }, 716, { x: 20, y: 60, width: 250, height: 400 }],
    ['any window before the desk is measured', { x: 280, y: 370, width: 500, height: 350 }, 0, { x: 280, y: 370, width: 500, height: 350 }],
    ['a window below a desk lower than the smallest window', { x: 0, y: 100, width: 300, height: 300 }, 120, { x: 0, y: 0, width: 300, height: 150 }],
  ])('%s is drawn within it', (_what, place, deskHeight, drawn) => {
    expect(fittedToDesk(place, deskHeight)).toEqual(drawn);
  });

  it('expanding grows to the desk foot at most, and stored heights are kept as they are', () => {
    // the fifth window: 180 down, 300 high; 550 would end at 730 on a 716 desk
    expect(mailboxHeight(NOTHING_STORED, 'a:INBOX', 4, true, 716)).toBe(528);
    expect(mailboxHeight(NOTHING_STORED, 'a:INBOX', 0, true, 716)).toBe(550);
    expect(mailboxHeight(NOTHING_STORED, 'a:INBOX', 4, false, 716)).toBe(300);
    // a window whose normal height already reaches the foot stays as high
    const low: StoredGeometry = { positions: { 'mailbox:a:INBOX': { x: 0, y: 500, width: 400, height: 300 } }, expandedHeights: {} };
    expect(mailboxHeight(low, 'a:INBOX', 0, true, 716)).toBe(300);
    expect(mailboxHeight(low, 'a:INBOX', 0, false, 716)).toBe(300);
    const kept: StoredGeometry = { ...low, expandedHeights: { 'mailbox:a:INBOX': 900 } };
    expect(mailboxHeight(kept, 'a:INBOX', 0, true, 716)).toBe(900);
  });

  const moved = { x: 40, y: 50, width: 420, height: 600 };
  it.each([
    ['the tree window', 'mailbox', null, NOTHING_STORED, [{ kind: 'position', key: 'mailbox', position: moved }]],
    ['the message window', 'messageView', null, NOTHING_STORED, [{ kind: 'position', key: 'messageView', position: moved }]],
    [
      'a mailbox window',
      'mailbox-1',
      entry('mailbox-1', 'a:INBOX'),
      NOTHING_STORED,
      [{ kind: 'position', key: 'mailbox:a:INBOX', position: moved }],
    ],
    [
      'an expanded mailbox window with a stored height',
      'mailbox-1',
      entry('mailbox-1', 'a:INBOX', true),
      { positions: { 'mailbox:a:INBOX': { x: 0, y: 0, width: 500, height: 280 } }, expandedHeights: {} },
      [
        { kind: 'expanded-height', key: 'mailbox:a:INBOX', height: 600 },
        { kind: 'position', key: 'mailbox:a:INBOX', position: { ...moved, height: 280 } },
      ],
    ],
    [
      'an expanded mailbox window with nothing stored',
      'mailbox-1',
      entry('mailbox-1', 'a:INBOX', true),
      NOTHING_STORED,
      [
        { kind: 'expanded-height', key: 'mailbox:a:INBOX', height: 600 },
        { kind: 'position', key: 'mailbox:a:INBOX', position: { ...moved, height: 300 } },
      ],
    ],
    ['a mailbox window that is gone', 'mailbox-9', null, NOTHING_STORED, []],
  ])('moving %s stores %j', (_what, id, mailbox, stored, changes) => {
    expect(movedWindow(stored, id, moved, mailbox)).toEqual(changes);
  });

  it.each([
    [300, 200, -500, -500, { width: 200, height: 150 }],
    [300, 200, 40, 10, { width: 340, height: 210 }],
    [300, 200, -90, -60, { width: 210, height: 150 }],
  ])('a %ix%i window resized by %i,%i becomes %j', (w, h, dx, dy, size) => {
    expect(resizedSize(w, h, dx, dy)).toEqual(size);
  });
});

describe('what is drawn and listed in the Window menu', () => {
  const open: Desk = restoreDesk(emptyDesk(), [entry('mailbox-1', 'a:INBOX'), entry('mailbox-2', 'a:Sent')]);
  const expanded = setExpanded(open, 'mailbox-2', true);

  it.each([
    [true, true, open, true],
    [true, false, open, false],
    [false, true, open, false],
    [true, true, expanded, false],
  ])('wanted %s, selected %s: message window drawn %s', (wanted, selected, desk, drawn) => {
    expect(messageWindowDrawn(wanted, selected, desk)).toBe(drawn);
  });

  it('lists the tree, the mailbox windows and the message window in that order', () => {
    const mailboxWindows = [
      { id: 'mailbox-1', title: 'Work — Inbox' },
      { id: 'mailbox-2', title: 'Work — Sent' },
    ];
    expect(innerWindowPanes({ showMailboxes: true, mailboxWindows, messageWindowDrawn: true, messageTitle: 'Hi' })).toEqual([
      { id: 'mailbox', title: 'Mailboxes' },
      ...mailboxWindows,
      { id: 'messageView', title: 'Hi' },
    ]);
    expect(
      innerWindowPanes({ showMailboxes: false, mailboxWindows: [], messageWindowDrawn: true, messageTitle: '' }),
    ).toEqual([{ id: 'messageView', title: 'Message' }]);
    expect(innerWindowPanes({ showMailboxes: false, mailboxWindows: [], messageWindowDrawn: false, messageTitle: 'Hi' })).toEqual([]);
  });
});

describe('the classic list rules', () => {
  const unread = { id: 'a:INBOX:1', seen: false };
  const read = { id: 'a:INBOX:2', seen: true };
  const scheduled = { id: 'scheduled:q1', seen: true, scheduled: '2026-12-20T10:00:00Z' };
  const none = { expanded: false, messageWindowOpen: false };
  const windowOpen = { expanded: false, messageWindowOpen: true };
  const expanded = { expanded: true, messageWindowOpen: false };
  const plainKeys = { shiftKey: false, ctrlKey: false, metaKey: false };

  it.each([
    ['a plain click, nowhere to show', unread, {}, none, ['select', 'open']],
    ['a plain click with the message window open', unread, {}, windowOpen, ['select', 'open', 'show', 'mark-read']],
    ['a plain click on a read row in the preview', read, {}, expanded, ['select', 'open', 'show']],
    ['a Ctrl click', unread, { ctrlKey: true }, windowOpen, ['select']],
    ['a Shift click', unread, { shiftKey: true }, expanded, ['select']],
    ['an Alt click', unread, { altKey: true }, windowOpen, ['gather']],
    ['a click on a scheduled row', scheduled, { ctrlKey: true }, windowOpen, ['compose-queued']],
  ])('%s', (_what, row, modifiers, context, steps) => {
    expect(clickSteps(row, modifiers, context).map((s) => s.step)).toEqual(steps);
  });

  it('selects with the keys held', () => {
    expect(clickSteps(unread, { metaKey: true }, none)[0]).toEqual({
      step: 'select',
      modifiers: { ...plainKeys, metaKey: true },
    });
    expect(clickSteps(scheduled, {}, none)[0]).toEqual({ step: 'compose-queued', queueId: 'q1' });
  });

  it.each([
    ['an unread row', unread, 'inbox', ['show', 'mark-read']],
    ['a read row', read, 'inbox', ['show']],
    ['a draft', unread, 'drafts', ['open-draft']],
    ['a scheduled row', scheduled, 'drafts', ['compose-queued']],
  ])('a double-click on %s', (_what, row, type, steps) => {
    expect(doubleClickSteps(row, type).map((s) => s.step)).toEqual(steps);
  });

  it.each([
    [undefined, 50],
    ['40', 50],
    [30, 30],
    [5, 10],
    [97, 90],
    [Number.NaN, 50],
  ])('a stored preview share of %j opens as %i', (stored, share) => {
    expect(previewShare(stored)).toBe(share);
  });
});

// ---- the list in a mailbox window ---------------------------------------

const INBOX = 'a:INBOX';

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

describe('ClassicMessageList', () => {
  let shell: FakeShell;
  let server: MessageHeader[];

  beforeEach(() => {
    localStorage.clear();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    server = [header(3, { seen: false }), header(2, { seen: false }), header(1)];
    shell = installFakeShell({
      get_message_headers: (args) => server.slice(Number(args?.offset), Number(args?.offset) + Number(args?.limit)),
      get_message: (args) => ({ id: args?.messageId, accountId: 'a', mailboxId: INBOX, subject: 'x', seen: true }),
      mark_message_read: () => null,
    });
    accounts.accounts = [accountRecord({ id: 'a', name: 'Work', email: 'w@x' })];
    accounts.mailboxes = [
      { id: INBOX, accountId: 'a', name: 'Inbox', path: 'INBOX', localPath: '', delimiter: '/', type: 'inbox', totalMessages: 3, unreadMessages: 2 },
    ];
    messages.messageHeaders = new Map();
    messages.messages = new Map();
    messages.clearSelection();
  });

  afterEach(() => {
    cleanup();
    removeFakeShell();
    vi.restoreAllMocks();
  });

  async function shown(props: Record<string, unknown>) {
    const opened: string[] = [];
    const view = render(ClassicMessageList, { props: { mailboxId: INBOX, onmessageopened: (id: string) => opened.push(id), ...props } });
    await vi.waitFor(() => expect(view.container.querySelectorAll('[data-message-id]')).toHaveLength(3));
    const row = (n: number) => view.container.querySelector(`[data-message-id="${INBOX}:${n}"]`) as HTMLElement;
    return { view, opened, row };
  }
  const markedRead = () => shell.calls.filter((c) => c.command === 'mark_message_read').map((c) => c.args?.messageId);

  it('a plain click without preview or message window selects and loads but leaves the row unread', async () => {
    const { opened, row } = await shown({});
    await fireEvent.click(row(3));
    await tick();
    expect(messages.selectedMessageId).toBe(`${INBOX}:3`);
    expect(shell.calls.some((c) => c.command === 'get_message')).toBe(true);
    expect(row(3).classList.contains('unread')).toBe(true);
    expect(opened).toEqual([]);
    expect(markedRead()).toEqual([]);
  });

  it('a double-click shows the message and marks it read', async () => {
    const { opened, row } = await shown({});
    await fireEvent.dblClick(row(3));
    await vi.waitFor(() => expect(markedRead()).toEqual([`${INBOX}:3`]));
    expect(opened).toEqual([`${INBOX}:3`]);
    expect(row(3).classList.contains('unread')).toBe(false);
  });

  it('with the message window open, Arrow Down shows the next row and marks it read', async () => {
    const { view, opened, row } = await shown({ isMessageWindowOpen: true });
    await fireEvent.pointerDown(view.container.querySelector('.classic-list')!);
    await fireEvent.click(row(3));
    await fireEvent.keyDown(document, { key: 'ArrowDown' });
    await vi.waitFor(() => expect(messages.selectedMessageId).toBe(`${INBOX}:2`));
    expect(opened).toEqual([`${INBOX}:3`, `${INBOX}:2`]);
    await vi.waitFor(() => expect(markedRead()).toEqual([`${INBOX}:3`, `${INBOX}:2`]));
  });

  it('is one stop of Tab: End and Home move without showing, Enter shows as a double-click does', async () => {
    const { view, opened } = await shown({});
    const grid = view.container.querySelector<HTMLElement>('[role="grid"]')!;
    const stops = [...view.container.querySelectorAll<HTMLElement>('.rows *')].filter((e) => e.tabIndex >= 0);
    expect([grid.tabIndex, stops.length]).toEqual([0, 0]);
    grid.focus();
    await fireEvent.keyDown(grid, { key: 'End' });
    expect([messages.selectedMessageId, opened]).toEqual([`${INBOX}:1`, []]);
    await fireEvent.keyDown(grid, { key: 'Home', shiftKey: true });
    expect(messages.selectedMessageIds.size).toBe(3);
    await fireEvent.keyDown(grid, { key: 'PageDown' });
    expect(messages.selectedMessageId).toBe(`${INBOX}:2`);
    await tick();
    expect(document.getElementById(grid.getAttribute('aria-activedescendant')!)?.dataset.messageId).toBe(`${INBOX}:2`);
    await fireEvent.keyDown(grid, { key: 'Enter' });
    await vi.waitFor(() => expect(markedRead()).toEqual([`${INBOX}:2`]));
    expect(opened).toEqual([`${INBOX}:2`]);
  });

  it('counts the displayed rows and asks to expand or collapse its preview', async () => {
    const toggled: boolean[] = [];
    const { view } = await shown({ onexpandtoggled: (v: boolean) => toggled.push(v) });
    expect(view.getByText('3 messages')).toBeTruthy();
    await fireEvent.click(view.getByTitle('Expand preview pane'));
    expect(toggled).toEqual([true]);
    await view.rerender({ isExpanded: true });
    expect(view.getByText('Click a message to preview')).toBeTruthy();
    await fireEvent.click(view.getByTitle('Collapse preview pane'));
    expect(toggled).toEqual([true, false]);
  });

  it('counts the mailbox, not the rows loaded so far, and says one message in the singular', async () => {
    accounts.mailboxes = [{ ...accounts.mailboxes[0], totalMessages: 400 }];
    const { view } = await shown({});
    expect(view.getByText('400 messages')).toBeTruthy();
    accounts.mailboxes = [{ ...accounts.mailboxes[0], totalMessages: 1 }];
    await tick();
    expect(view.getByText('1 message')).toBeTruthy();
  });

  it('shows a label in its colour and its column, and sorts by it', async () => {
    filters.labels = [
      { id: 'l1', name: 'Work', color: '#ff0000' },
      { id: 'l2', name: 'Home', color: '#0000ff' },
    ];
    filters.messageLabels = { [`${INBOX}:3`]: 'l1', [`${INBOX}:1`]: 'l2' };
    try {
      const { view, row } = await shown({});
      expect(row(3).style.color).toBe('rgb(255, 0, 0)');
      expect(row(2).style.color).toBe('');
      const dot = row(3).querySelector('.cell-label .label-dot') as HTMLElement;
      expect(dot.title).toBe('Work');
      expect(dot.style.background).toContain('rgb(255, 0, 0)');
      expect(row(2).querySelector('.cell-label')!.children).toHaveLength(0);
      // a selected row takes the selection colours instead
      await fireEvent.click(row(3));
      expect(row(3).style.color).toBe('');
      const subjects = () => [...view.container.querySelectorAll('.cell-subject .subject')].map((e) => e.textContent);
      await fireEvent.click(view.container.querySelector('.heading-label button')!);
      await tick();
      // by label name, ascending, the messages without a label last
      expect(subjects()).toEqual(['Subject 1', 'Subject 3', 'Subject 2']);
    } finally {
      filters.labels = [];
      filters.messageLabels = {};
      messageSort.byMailbox = {};
    }
  });

  it('says in its preview how much remote content it blocked', async () => {
    const id = `${INBOX}:3`;
    const open = {
      ...header(3),
      to: [{ name: 'Me', email: 'me@x' }],
      cc: [],
      bcc: [],
      replyTo: [],
      textBody: null,
      htmlBody:
        '<p>Offers</p><img src="https://shop.test/a.png" alt="a"><img src="https://shop.test/b.png" alt="b">' +
        '<img src="https://t.test/o.gif" width="1" height="1">',
      attachments: [],
      signatureInfo: null,
      encryptionInfo: null,
      unsubscribe: null,
    };
    installFakeShell({
      get_message_headers: (args) => server.slice(Number(args?.offset), Number(args?.offset) + Number(args?.limit)),
      scan_links: () => [],
    });
    messages.messages = new Map([[id, open as never]]);
    messages.selectedMessageId = id;
    const { view } = await shown({ isExpanded: true });
    await vi.waitFor(() => expect(view.container.querySelector('.preview .banner')).not.toBeNull());
    const banners = [...view.container.querySelectorAll('.preview .banner')].map((b) => b.textContent!.replace(/\s+/g, ' ').trim());
    expect(banners).toEqual(['🛡️ Remote content blocked (2) Load images', '🛡️ 1 tracking pixel blocked']);
  });

  it('sorts by a heading and says so', async () => {
    const { view } = await shown({});
    const subjects = () => [...view.container.querySelectorAll('.cell-subject .subject')].map((e) => e.textContent);
    expect(subjects()).toEqual(['Subject 3', 'Subject 2', 'Subject 1']);
    await fireEvent.click(view.container.querySelector('.heading-subject button')!);
    await tick();
    expect(subjects()).toEqual(['Subject 1', 'Subject 2', 'Subject 3']);
    expect(view.container.querySelector('.heading-subject')!.textContent).toContain('▲');
  });
});
