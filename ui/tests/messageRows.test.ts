import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  buildThreads,
  parseMessageIds,
  sortMessages,
  threadOf,
  threadRows,
  type MessageHeader,
  type SortField,
} from '../src/lib/messageRows';
import { MessageSortStore } from '../src/stores/messageSort.svelte';
import { HEADER_NONE } from './headerRecord';

let serial = 0;
function row(fields: Partial<MessageHeader> & { id: string }): MessageHeader {
  serial += 1;
  return {
    ...HEADER_NONE,
    messageId: `<${fields.id}@test>`,
    accountId: 'acc',
    mailboxId: 'acc:INBOX',
    from: [],
    to: [],
    subject: '',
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

const day = (n: number) => new Date(Date.UTC(2026, 0, n, 12)).toUTCString();
const ids = (rows: { id: string }[]) => rows.map((r) => r.id);

describe('sorting', () => {
  // a newest first, c oldest; b has no readable date
  const a = row({ id: 'a', date: day(3), subject: 'beta', flagged: true, size: 300, priority: 5, from: [{ name: 'Zed', email: 'z@x' }] });
  const b = row({ id: 'b', date: 'not a date', subject: 'Alpha', seen: false, size: 100, to: [{ name: '', email: 'amy@x' }] });
  const c = row({ id: 'c', date: day(1), subject: ' alpha ', hasAttachments: true, priority: 1, from: [{ name: null, email: 'bob@x' }] });
  const d = row({ id: 'd', date: day(2), subject: 'Gamma', flagged: true, seen: false, from: [{ name: 'ann', email: 'q@x' }] });
  const rows = [a, b, c, d];

  it.each<[SortField, 'asc' | 'desc', string[]]>([
    ['date', 'desc', ['a', 'd', 'c', 'b']],
    ['date', 'asc', ['c', 'd', 'a', 'b']], // rows without a date last both ways
    ['flagged', 'asc', ['a', 'd', 'c', 'b']],
    ['flagged', 'desc', ['c', 'b', 'a', 'd']], // unflagged first, newest first within
    ['status', 'asc', ['d', 'b', 'a', 'c']],
    ['attachment', 'asc', ['c', 'a', 'd', 'b']],
    ['priority', 'asc', ['c', 'd', 'b', 'a']], // missing counts as 3; d and b tie, d has a date
    ['size', 'asc', ['d', 'c', 'b', 'a']], // missing counts as 0
    ['subject', 'asc', ['c', 'b', 'a', 'd']], // trimmed, lower-cased; tie c/b: c has a date
    ['from', 'asc', ['b', 'd', 'c', 'a']], // empty, "ann", "bob@x", "zed"
  ])('by %s %s', (field, direction, expected) => {
    expect(ids(sortMessages(rows, field, direction))).toEqual(expected);
  });

  it('sorts by recipients when asked, and by label names with unlabelled rows last', () => {
    // only b has a recipient; the others compare as empty text, newest first
    expect(ids(sortMessages(rows, 'from', 'asc', undefined, true))).toEqual(['a', 'd', 'c', 'b']);
    const labels: Record<string, string> = { a: ' Work', c: 'home' };
    const byLabel = sortMessages(rows, 'label', 'asc', (r) => labels[r.id] ?? '');
    expect(ids(byLabel)).toEqual(['c', 'a', 'd', 'b']);
  });

  it('keeps the given rows and returns a copy', () => {
    const copy = [...rows];
    sortMessages(rows, 'subject', 'desc');
    expect(rows).toEqual(copy);
  });
});

describe('the sort store', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => localStorage.clear());

  it('flips a field it already sorts by; a new field starts descending for dates, ascending otherwise', () => {
    const store = new MessageSortStore();
    expect(store.sortBy('m', 'date')).toEqual({ field: 'date', direction: 'asc' });
    expect(store.sortBy('m', 'subject')).toEqual({ field: 'subject', direction: 'asc' });
    expect(store.sortBy('m', 'subject')).toEqual({ field: 'subject', direction: 'desc' });
    expect(store.sortFor('other')).toEqual({ field: 'date', direction: 'desc' });
    expect(JSON.parse(localStorage.getItem('messageSortByMailbox')!)).toEqual({ m: { field: 'subject', direction: 'desc' } });
    store.sortBy(null, 'size');
    expect(localStorage.getItem('messageSortField')).toBe('size');
    expect(new MessageSortStore().sortFor('other')).toEqual({ field: 'size', direction: 'asc' });
    store.dispose();
  });

  it.each<[Record<string, string>, object, object]>([
    [{ messageSortByMailbox: '[{"field":"date","direction":"asc"}]' }, {}, { field: 'date', direction: 'desc' }],
    [
      {
        messageSortByMailbox:
          '{"a":{"field":"subject","direction":"asc"},"b":{"field":"colour","direction":"asc"},"c":{"field":"size"}}',
      },
      { a: { field: 'subject', direction: 'asc' } },
      { field: 'date', direction: 'desc' },
    ],
    [{ messageSortByMailbox: '{oops', messageSortField: 'nonsense' }, {}, { field: 'date', direction: 'desc' }],
    [{ messageSortField: 'from', messageSortDirection: 'sideways' }, {}, { field: 'from', direction: 'desc' }],
  ])('reads stored %j', (stored, byMailbox, fallback) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const store = new MessageSortStore();
    expect(store.byMailbox).toEqual(byMailbox);
    expect(store.defaultSort).toEqual(fallback);
    store.dispose();
  });

  it('follows another window', () => {
    const store = new MessageSortStore();
    localStorage.setItem('messageSortField', 'size');
    window.dispatchEvent(new StorageEvent('storage', { key: 'messageSortField' }));
    expect(store.defaultSort.field).toBe('size');
    store.dispose();
  });
});

describe('message ids in headers', () => {
  it.each<[string | null, string[]]>([
    ['<a@x> <b@x>', ['a@x', 'b@x']],
    ['  <a@x>\n\t< b@x >  <>', ['a@x', 'b@x']],
    ['a@x b@x', ['a@x', 'b@x']],
    ['', []],
    [null, []],
  ])('%j', (text, expected) => {
    expect(parseMessageIds(text)).toEqual(expected);
  });
});

describe('threads', () => {
  const options = (mode: 'off' | 'all', more: { gathered?: string[]; collapsed?: string[] } = {}) => ({
    mode,
    gathered: new Set(more.gathered ?? []),
    collapsed: new Set(more.collapsed ?? []),
    sortRoots: (rows: MessageHeader[]) => sortMessages(rows, 'date', 'desc'),
  });
  const shape = (rows: ReturnType<typeof threadRows>) => rows.map((r) => `${'  '.repeat(r.depth)}${r.message.id}`);

  it('hangs replies by In-Reply-To, else by the last known References entry', () => {
    const root = row({ id: 'root', date: day(1) });
    const reply = row({ id: 'reply', date: day(2), inReplyTo: '<root@test>' });
    // its direct parent is not loaded; References names the root
    const deeper = row({ id: 'deeper', date: day(3), inReplyTo: '<missing@test>', references: '<root@test> <missing@test>' });
    const onReply = row({ id: 'on-reply', date: day(4), references: '<root@test> <reply@test>' });
    expect(shape(threadRows([onReply, deeper, reply, root], options('all')))).toEqual([
      'root',
      '  reply',
      '    on-reply',
      '  deeper',
    ]);
  });

  it('refuses the link that would close a loop', () => {
    const x = row({ id: 'x', date: day(1), inReplyTo: '<y@test>' });
    const y = row({ id: 'y', date: day(2), inReplyTo: '<x@test>' });
    const roots = buildThreads([x, y]);
    expect(roots.map((n) => n.message.id)).toEqual(['y']);
    expect(roots[0].children.map((n) => n.message.id)).toEqual(['x']);
    // a message naming itself stays a root
    expect(buildThreads([row({ id: 's', inReplyTo: '<s@test>' })]).length).toBe(1);
  });

  it('gives a duplicated Message-ID to its first row only', () => {
    const first = row({ id: 'first', messageId: '<same@test>', date: day(1) });
    const second = row({ id: 'second', messageId: '<same@test>', date: day(2) });
    const reply = row({ id: 'reply', inReplyTo: '<same@test>', date: day(3) });
    expect(threadOf([first, second, reply], 'reply').map((r) => r.id)).toEqual(['first', 'reply']);
  });

  it.each<[string, MessageHeader[], string[]]>([
    [
      'a prefixed reply joins the older message of its subject',
      [row({ id: 'plans', subject: 'Plans', date: day(1) }), row({ id: 're', subject: 'Re: Plans', date: day(2) })],
      ['plans', '  re'],
    ],
    [
      'the older prefixed message stays a root',
      [row({ id: 're', subject: 'Re: Plans', date: day(1) }), row({ id: 'plans', subject: 'Plans', date: day(2) })],
      ['plans', 're'],
    ],
    [
      'two unprefixed messages of one subject stay apart',
      [row({ id: 'p1', subject: 'Plans', date: day(1) }), row({ id: 'p2', subject: 'Plans', date: day(2) })],
      ['p2', 'p1'],
    ],
    [
      'RE[2]: and AW: join like Re:',
      [
        row({ id: 'plans', subject: 'Plans', date: day(1) }),
        row({ id: 'aw', subject: 'AW: Plans', date: day(2) }),
        row({ id: 're2', subject: 'RE[2]: plans', date: day(3) }),
      ],
      ['plans', '  aw', '  re2'],
    ],
    [
      'a prefixed message with References is not joined by subject',
      [
        row({ id: 'plans', subject: 'Plans', date: day(1) }),
        row({ id: 'linked', subject: 'Re: Plans', references: '<elsewhere@test>', date: day(2) }),
      ],
      ['linked', 'plans'],
    ],
  ])('%s', (_what, rows, expected) => {
    expect(shape(threadRows(rows, options('all')))).toEqual(expected);
  });

  it('places a thread by its newest message and keeps its root first', () => {
    const oldRoot = row({ id: 'old-root', date: day(1) });
    const newReply = row({ id: 'new-reply', date: day(9), inReplyTo: '<old-root@test>' });
    const loose = row({ id: 'loose', date: day(8) });
    const rows = threadRows([oldRoot, loose, newReply], options('all'));
    expect(shape(rows)).toEqual(['old-root', '  new-reply', 'loose']);
    expect(rows[0]).toMatchObject({ depth: 0, rootId: 'old-root', threadSize: 2, hasReplies: true });
    expect(rows[1]).toMatchObject({ depth: 1, rootId: 'old-root', threadSize: 2, hasReplies: false });
    expect(rows[2]).toMatchObject({ depth: 0, rootId: 'loose', threadSize: 1, hasReplies: false });
    // collapsed: the root alone, still carrying the thread's size
    const folded = threadRows([oldRoot, loose, newReply], options('all', { collapsed: ['old-root'] }));
    expect(shape(folded)).toEqual(['old-root', 'loose']);
    expect(folded[0].threadSize).toBe(2);
  });

  it('with threading off shows only gathered conversations as threads', () => {
    const a = row({ id: 'a', date: day(1) });
    const b = row({ id: 'b', date: day(2), inReplyTo: '<a@test>' });
    const c = row({ id: 'c', date: day(3), inReplyTo: '<b@test>' });
    const other = row({ id: 'other', date: day(4) });
    const other2 = row({ id: 'other2', date: day(5), inReplyTo: '<other@test>' });
    const all = [a, b, c, other, other2];
    expect(shape(threadRows(all, options('off')))).toEqual(['other2', 'other', 'c', 'b', 'a']);
    const gathered = threadOf(all, 'b').map((r) => r.id);
    expect(gathered).toEqual(['a', 'b', 'c']);
    expect(shape(threadRows(all, options('off', { gathered })))).toEqual(['other2', 'other', 'a', '  b', '    c']);
  });

  it('threadOf gives a loose row alone and nothing for an unknown id', () => {
    const a = row({ id: 'a' });
    expect(threadOf([a], 'a')).toEqual([a]);
    expect(threadOf([a], 'zzz')).toEqual([]);
  });
});
