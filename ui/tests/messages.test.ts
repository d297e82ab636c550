import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useMessagePaging } from '../src/composables/messagePaging.svelte';
import type { MessageHeader } from '../src/lib/messageRows';
import { AccountsStore } from '../src/stores/accounts.svelte';
import { MessagesStore } from '../src/stores/messages.svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';
import { HEADER_NONE } from './headerRecord';

const INBOX = 'acc:INBOX';
const ARCHIVE = 'acc:Archive';

function header(id: string, fields: Partial<MessageHeader> = {}): MessageHeader {
  return {
    ...HEADER_NONE,
    id,
    messageId: `<${id}@test>`,
    accountId: 'acc',
    mailboxId: INBOX,
    from: [],
    to: [],
    subject: id,
    date: '',
    seen: true,
    flagged: false,
    answered: false,
    hasAttachments: false,
    encrypted: false,
    signed: false,
    ...fields,
  };
}

// A mailbox on the "server" the fake back end pages from, newest first.
let server: MessageHeader[] = [];
let failing = new Set<string>();
let shell: FakeShell;
let counts: AccountsStore;
let store: MessagesStore;

function refuse(args: Record<string, unknown> | undefined) {
  if (failing.has(String(args?.messageId))) throw `No such message on the server: ${String(args?.messageId)}`;
  return null;
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  server = [];
  failing = new Set();
  shell = installFakeShell({
    get_message_headers: (args) => {
      const offset = Number(args?.offset);
      return server.slice(offset, offset + Number(args?.limit));
    },
    get_message: (args) => {
      const id = String(args?.messageId);
      const row = server.find((r) => r.id === id);
      if (!row) throw 'Message not found';
      return { id, accountId: 'acc', seen: row.seen, flagged: row.flagged };
    },
    mark_message_read: refuse,
    set_message_status: refuse,
    toggle_message_flag: refuse,
    delete_message: refuse,
    move_message: refuse,
    mark_mailbox_read: () => {
      if (failing.has('mark-all')) throw 'The server is read-only';
      return null;
    },
    sync_account: () => ({ count: 0 }),
    get_mailboxes: () => counts.mailboxes,
  });
  counts = new AccountsStore();
  counts.mailboxes = [
    { id: INBOX, accountId: 'acc', name: 'Inbox', path: 'INBOX', localPath: '', delimiter: '/', type: 'inbox', totalMessages: 10, unreadMessages: 5 },
    { id: ARCHIVE, accountId: 'acc', name: 'Archive', path: 'Archive', localPath: '', delimiter: '/', type: 'archive', totalMessages: 0, unreadMessages: 0 },
  ];
  store = new MessagesStore(counts);
});

afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
});

const inbox = () => counts.mailboxes.find((m) => m.id === INBOX)!;
const calls = (command: string) => shell.calls.filter((c) => c.command === command);

async function loaded(...rows: MessageHeader[]) {
  server = rows;
  await store.loadMessages(INBOX);
}

describe('selection', () => {
  beforeEach(async () => {
    await loaded(header('a'), header('b'), header('c'), header('d'));
  });

  type Click = [string, { shiftKey?: boolean; ctrlKey?: boolean; metaKey?: boolean }?];
  it.each<[string, Click[], string[], string]>([
    ['a plain click selects the row alone', [['a'], ['c']], ['c'], 'c'],
    ['Shift-click takes the range from the anchor', [['b'], ['d', { shiftKey: true }]], ['b', 'c', 'd'], 'd'],
    ['Shift-click upwards keeps the anchor', [['c'], ['a', { shiftKey: true }]], ['a', 'b', 'c'], 'a'],
    ['Ctrl-click adds', [['a'], ['c', { ctrlKey: true }]], ['a', 'c'], 'c'],
    ['Meta-click on the only selected row empties the selection; it stays open', [['b'], ['b', { metaKey: true }]], [], 'b'],
    ['Shift after a Ctrl-click ranges from the toggled row', [['a'], ['c', { ctrlKey: true }], ['d', { shiftKey: true }]], ['a', 'c', 'd'], 'd'],
  ])('%s', (_what, clicks, selected, open) => {
    for (const [id, modifiers] of clicks) store.handleMessageSelect(id, INBOX, modifiers);
    expect([...store.selectedMessageIds].sort()).toEqual(selected);
    expect(store.selectedMessageId).toBe(open);
  });

  it.each([
    [{ shiftKey: true }, ['c']],
    [{ shiftKey: true, ctrlKey: true }, ['c']],
  ])('Shift-click with no anchor set acts as a plain click or a toggle (%j)', (modifiers, selected) => {
    store.handleMessageSelect('c', INBOX, modifiers);
    expect([...store.selectedMessageIds]).toEqual(selected);
  });

  it('ranges follow the displayed order, not the loaded one', () => {
    store.setVisibleOrder(INBOX, ['scheduled:1', 'd', 'a', 'c', 'b']);
    store.handleMessageSelect('d', INBOX);
    store.handleMessageSelect('c', INBOX, { shiftKey: true });
    expect([...store.selectedMessageIds].sort()).toEqual(['a', 'c', 'd']);
  });

  it('extends by one row and refuses to pass the end', () => {
    store.selectMessage('c');
    expect(store.extendSelection(INBOX, 1)).toBe('d');
    expect([...store.selectedMessageIds]).toEqual(['c', 'd']);
    expect(store.extendSelection(INBOX, 1)).toBeNull();
    expect([...store.selectedMessageIds]).toEqual(['c', 'd']);
    expect(store.extendSelection(INBOX, -1)).toBe('c');
    expect(store.extendSelection(INBOX, -1)).toBe('b');
    expect([...store.selectedMessageIds]).toEqual(['b', 'c']);
    expect(store.selectedMessageId).toBe('c');
    // A page or Home/End reaches as far as the list goes.
    expect(store.extendSelection(INBOX, -Infinity)).toBe('a');
    expect([...store.selectedMessageIds]).toEqual(['a', 'b', 'c']);
    expect(store.extendSelection(INBOX, 25)).toBe('d');
    expect([...store.selectedMessageIds]).toEqual(['c', 'd']);
    expect(store.focus).toBe('d');
  });

  it('names the action targets and the selection for an action', () => {
    expect(store.selectionForAction()).toEqual([]);
    store.selectMessage('a');
    store.handleMessageSelect('b', INBOX, { ctrlKey: true });
    expect(store.actionTargets('a').sort()).toEqual(['a', 'b']);
    expect(store.actionTargets('d')).toEqual(['d']);
    store.handleMessageSelect('b', INBOX, { ctrlKey: true });
    expect(store.actionTargets('a')).toEqual(['a']);
    store.clearSelection();
    expect(store.selectionForAction()).toEqual([]);
  });

  it('reopens the message last opened in a mailbox, else its first row, without marking it read', async () => {
    store.selectMessage('c');
    await vi.waitFor(() => expect(store.messages.has('c')).toBe(true));
    store.restoreSelection(INBOX, [{ id: 'b' }, { id: 'c' }]);
    expect(store.selectedMessageId).toBe('c');
    store.restoreSelection(INBOX, [{ id: 'b' }, { id: 'd' }]);
    expect(store.selectedMessageId).toBe('b');
    store.restoreSelection(INBOX, []);
    expect(store.selectedMessageId).toBeNull();
    expect(store.selectedMessageIds.size).toBe(0);
    expect(calls('mark_message_read')).toEqual([]);
  });

  it('a message that cannot be read stays open without a record, and the failure is kept for it', async () => {
    store.selectMessage('gone');
    await vi.waitFor(() => expect(store.loadError).toEqual({ id: 'gone', error: 'Message not found' }));
    expect(store.selectedMessageId).toBe('gone');
    expect(store.selectedMessage).toBeNull();
    store.selectMessage('a');
    await vi.waitFor(() => expect(store.selectedMessage?.id).toBe('a'));
    await expect(store.reloadMessage('gone')).rejects.toBe('Message not found');
  });

  it('selects every loaded row and opens the first', () => {
    store.selectAllMessages(INBOX);
    expect(store.selectedMessageIds.size).toBe(4);
    expect(store.selectedMessageId).toBe('a');
  });
});

describe('deleting opens the next message', () => {
  it.each<[string, string[], string[], string | null]>([
    ['the open message goes: the following one opens', ['b'], ['a', 'c'], 'c'],
    ['the open one and the one after it go: the one before opens', ['b', 'c'], ['a'], 'a'],
    ['every row goes: nothing is open', ['a', 'b', 'c'], [], null],
    ['another row goes: the open one stays', ['a'], ['b', 'c'], 'b'],
  ])('%s', async (_what, doomed, left, open) => {
    await loaded(header('a'), header('b'), header('c', { seen: false }));
    store.selectMessage('b');
    await store.deleteMessages(doomed);
    expect(store.getMailboxMessages(INBOX).map((r) => r.id)).toEqual(left);
    expect(store.selectedMessageId).toBe(open);
    const marked = calls('mark_message_read').map((c) => c.args?.messageId);
    expect(marked).toEqual(open === 'c' ? ['c'] : []);
  });

  it('keeps what worked when a later delete fails, lowers the counts for it and throws the failure', async () => {
    await loaded(header('a', { seen: false }), header('b', { seen: false }), header('c'));
    failing.add('b');
    await expect(store.deleteMessages(['a', 'b'])).rejects.toMatch('No such message on the server: b');
    expect(store.getMailboxMessages(INBOX).map((r) => r.id)).toEqual(['b', 'c']);
    expect(inbox().totalMessages).toBe(9);
    expect(inbox().unreadMessages).toBe(4);
    expect(calls('delete_message').map((c) => c.args)).toEqual([
      { messageId: 'a', permanent: false },
      { messageId: 'b', permanent: false },
    ]);
  });
});

describe('a refused change is put back and reported', () => {
  it.each<[string, (s: MessagesStore) => Promise<unknown>, Partial<MessageHeader>, number, string]>([
    ['mark read', (s) => s.markAsRead('a'), { seen: false }, 5, 'Failed to mark message as read:'],
    ['mark unread', (s) => s.markAsUnread('b'), { seen: true }, 5, 'Failed to mark message as unread:'],
    ['status', (s) => s.setStatus(['a'], { seen: true, answered: true }), { seen: false, answered: false }, 5, 'Failed to set message status:'],
    ['flag', (s) => s.toggleFlag('a').catch(() => {}), { flagged: false }, 5, 'Failed to toggle flag:'],
  ])('%s', async (_what, change, expected, unread, notice) => {
    await loaded(header('a', { seen: false }), header('b'));
    store.selectMessage('a');
    await vi.waitFor(() => expect(store.messages.has('a')).toBe(true));
    failing.add('a');
    failing.add('b');
    await change(store);
    const id = _what === 'mark unread' ? 'b' : 'a';
    expect(store.findHeader(id)).toMatchObject(expected);
    if ('seen' in expected && id === 'a') expect(store.messages.get('a')?.seen).toBe(expected.seen);
    if ('flagged' in expected) expect(store.messages.get('a')?.flagged).toBe(false);
    expect(inbox().unreadMessages).toBe(unread);
    expect(store.notice).toContain(notice);
    expect(store.notice).toContain('No such message on the server');
  });

  it('mark all read: a refusal says so and brings the unread rows back', async () => {
    await loaded(header('a', { seen: false }), header('b'));
    failing.add('mark-all');
    await expect(store.markMailboxRead(INBOX)).rejects.toBe('The server is read-only');
    expect(store.notice).toBe('Failed to mark the mailbox read: The server is read-only');
    expect(store.findHeader('a')?.seen).toBe(false);
    expect(inbox().unreadMessages).toBe(5);
  });

  it('keeps the change and moves the count when the back end takes it', async () => {
    await loaded(header('a', { seen: false }), header('b'));
    await store.markAsRead('a');
    await store.setStatus(['b'], { seen: false });
    expect(store.findHeader('a')?.seen).toBe(true);
    expect(store.findHeader('b')?.seen).toBe(false);
    expect(inbox().unreadMessages).toBe(5);
    await store.setStatus(['b'], { answered: true });
    expect(calls('set_message_status').at(-1)?.args).toEqual({ messageId: 'b', answered: true });
    expect(store.notice).toBeNull();
  });

  it('sets a flag on a message held nowhere', async () => {
    await store.toggleFlag('acc:INBOX:9');
    expect(calls('toggle_message_flag')[0].args).toEqual({ messageId: 'acc:INBOX:9', flagged: true });
  });

  it('takes answered, forwarded and redirected from other windows, only for held messages', async () => {
    // A false or null in the payload changes nothing: the row keeps its own value.
    await loaded(header('a', { forwarded: true }));
    store.onFlagsChanged({ messageId: 'a', answered: true, forwarded: false, redirected: null });
    expect(store.findHeader('a')?.answered).toBe(true);
    expect(store.findHeader('a')?.forwarded).toBe(true);
    expect(store.findHeader('a')?.redirected).toBe(false);
    store.onFlagsChanged({ messageId: 'zzz', answered: true });
    expect(store.findHeader('zzz')).toBeNull();
  });
});

describe('moving', () => {
  it('does nothing when the target is the mailbox the messages are in', async () => {
    await loaded(header('a'));
    expect(await store.moveSelectedMessages(INBOX, ['a'])).toEqual({ moved: [], failed: [] });
    expect(calls('move_message')).toEqual([]);
  });

  it('moves what it can, clears the open message, syncs and reloads the target', async () => {
    await loaded(header('a', { seen: false }), header('b'), header('c'));
    store.selectMessage('a');
    store.handleMessageSelect('b', INBOX, { ctrlKey: true });
    store.handleMessageSelect('a', INBOX, { ctrlKey: true });
    store.handleMessageSelect('a', INBOX, { ctrlKey: true });
    failing.add('b');
    const result = await store.moveSelectedMessages(ARCHIVE);
    expect(result.moved).toEqual(['a']);
    expect(result.failed).toEqual([{ id: 'b', error: 'No such message on the server: b' }]);
    // the open message left: the next row opens, as after Delete
    expect(store.selectedMessageId).toBe('b');
    expect(store.getMailboxMessages(INBOX).map((r) => r.id)).toEqual(['b', 'c']);
    expect(inbox().totalMessages).toBe(9);
    expect(inbox().unreadMessages).toBe(4);
    expect(calls('sync_account')[0].args).toEqual({ accountId: 'acc' });
    expect(calls('get_message_headers').at(-1)?.args).toEqual({ mailboxId: ARCHIVE, offset: 0, limit: 50 });
  });

  it.each<[string, string[], string | null]>([
    ['the open message moves: the following one opens and is marked read', ['b'], 'c'],
    ['the open message and the one after it move: the one before opens', ['b', 'c'], 'a'],
    ['every row moves: nothing is open', ['a', 'b', 'c'], null],
    ['another row moves: the open one stays', ['a'], 'b'],
  ])('%s', async (_what, moving, open) => {
    await loaded(header('a'), header('b'), header('c', { seen: false }));
    store.selectMessage('b');
    await store.moveMessages(moving, ARCHIVE);
    expect(store.selectedMessageId).toBe(open);
    expect(calls('mark_message_read').map((c) => c.args?.messageId)).toEqual(open === 'c' ? ['c'] : []);
  });

  it('moveMessage throws the back end text', async () => {
    await loaded(header('a'));
    failing.add('a');
    await expect(store.moveMessage('a', ARCHIVE)).rejects.toThrow('No such message on the server: a');
  });
});

describe('paging', () => {
  const mailbox = (n: number, prefix = 'm') => Array.from({ length: n }, (_, i) => header(`${prefix}${i}`));

  async function scrollToEnd(paging: ReturnType<typeof useMessagePaging>) {
    const sizes = [store.getMailboxMessages(INBOX).length];
    for (let i = 0; i < 10 && !paging.hasEnded(INBOX); i++) {
      await paging.loadMore();
      sizes.push(store.getMailboxMessages(INBOX).length);
    }
    return sizes;
  }

  it('loads 50, 50 and 20 rows of a 120-message mailbox, then stops asking', async () => {
    await loaded(...mailbox(120));
    const paging = useMessagePaging(() => INBOX, store);
    expect(await scrollToEnd(paging)).toEqual([50, 100, 120]);
    const before = calls('get_message_headers').length;
    await paging.loadMore();
    expect(calls('get_message_headers').length).toBe(before);
    expect(store.getMailboxMessages(INBOX).map((r) => r.id)).toEqual(server.map((r) => r.id));
  });

  // Rows leave (or arrive on) the server between two pages.
  it.each<[string, (rows: MessageHeader[]) => MessageHeader[]]>([
    ['a few held rows were removed', (rows) => rows.filter((_, i) => i < 10 || i >= 15)],
    ['more held rows were removed than the overlap covers', (rows) => rows.slice(30)],
    ['the last held row itself was removed', (rows) => rows.filter((_, i) => i !== 49)],
    ['new mail came in at the top', (rows) => [...mailbox(7, 'new'), ...rows]],
  ])('never skips or repeats a row when %s', async (_what, change) => {
    await loaded(...mailbox(130));
    const paging = useMessagePaging(() => INBOX, store);
    const held = store.getMailboxMessages(INBOX).map((r) => r.id);
    server = change(server);
    await scrollToEnd(paging);
    const got = store.getMailboxMessages(INBOX).map((r) => r.id);
    expect(new Set(got).size).toBe(got.length);
    // every row the server still has below the first page is there
    const lastHeld = held.filter((id) => server.some((r) => r.id === id)).at(-1)!;
    const below = server.slice(server.findIndex((r) => r.id === lastHeld) + 1).map((r) => r.id);
    for (const id of below) expect(got).toContain(id);
    expect(got.slice(-1)).toEqual([server.at(-1)!.id]);
  });

  it('refresh reloads as many rows as are held in one request and keeps the selection', async () => {
    await loaded(...mailbox(130));
    const paging = useMessagePaging(() => INBOX, store);
    await paging.loadMore();
    await paging.loadMore();
    store.selectMessage('m77');
    const before = calls('get_message_headers').length;
    await paging.refresh(INBOX);
    expect(calls('get_message_headers').slice(before)).toEqual([
      { command: 'get_message_headers', args: { mailboxId: INBOX, offset: 0, limit: 130 } },
    ]);
    expect(store.selectedMessageId).toBe('m77');
  });

  it('a mailbox whose end was reached pages again once entered again', async () => {
    await loaded(...mailbox(60));
    const paging = useMessagePaging(() => INBOX, store);
    await scrollToEnd(paging);
    expect(paging.hasEnded(INBOX)).toBe(true);
    server = mailbox(130);
    await store.loadMessages(INBOX, 0);
    paging.clearEnd(INBOX);
    expect(await scrollToEnd(paging)).toEqual([50, 100, 130]);
  });

  it('a failed page ends paging and leaves the rows', async () => {
    await loaded(...mailbox(60));
    server = null as unknown as MessageHeader[];
    const paging = useMessagePaging(() => INBOX, store);
    await paging.loadMore();
    expect(paging.hasEnded(INBOX)).toBe(true);
    expect(store.getMailboxMessages(INBOX).length).toBe(50);
  });

  it('loading the first page again replaces what was appended', async () => {
    await loaded(...mailbox(120));
    await store.loadMessages(INBOX, 50, 50);
    expect(store.getMailboxMessages(INBOX).length).toBe(100);
    await store.loadMessages(INBOX, 0, 50);
    expect(store.getMailboxMessages(INBOX).length).toBe(50);
  });
});
