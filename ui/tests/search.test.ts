import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { t } from '../src/lib/i18n.svelte';
import type { MessageHeader } from '../src/lib/messageRows';
import {
  dayMark,
  followMailboxes,
  mailboxChoiceText,
  nextSearchSort,
  parseDay,
  parseQuery,
  pickIntoRange,
  rangeLabel,
  readSearchLaunch,
  readSearchSort,
  searchRequest,
  type SearchRequestInput,
} from '../src/lib/searchQuery';
import { SearchStore } from '../src/stores/search.svelte';

// What a search asks of the index first: a page in the order of relevance.
const FIRST_PAGE = { limit: 100, offset: 0, order: 'relevance' };
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';
import { HEADER_NONE } from './headerRecord';

function header(id: string, fields: Partial<MessageHeader> = {}): MessageHeader {
  return {
    ...HEADER_NONE,
    id,
    messageId: `<${id}@test>`,
    accountId: 'acc',
    mailboxId: 'acc:INBOX',
    from: [{ name: id.toUpperCase(), email: `${id}@example.test` }],
    to: [],
    subject: `Subject ${id}`,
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

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('query operators', () => {
  it.each([
    ['from:anna has:attachment budget', 'budget', { from: 'anna', hasAttachment: true }, []],
    ['subject:"quarterly numbers draft" q3', 'q3', { subject: 'quarterly numbers draft' }, []],
    ['SUBJECT:Plans FROM:Bob', '', { from: 'Bob', subject: 'Plans' }, []],
    ['to:carol is:signed is:encrypted', '', { to: 'carol', isSigned: true, isEncrypted: true }, []],
    ['date:2026-01-01..2026-02-01 invoice', 'invoice', { dateFrom: '2026-01-01', dateTo: '2026-02-01' }, []],
    // each operator once: the second from: stays in the free text, where the
    // index reads it as a field of its own
    ['from:a from:b', 'from:b', { from: 'a' }, []],
    ['  plain words  ', 'plain words', {}, []],
    // what restricts nothing is taken out and named, as typed
    ['date:2026-01-01 x', 'x', {}, ['date:2026-01-01']],
    ['date:2026-02-30..2026-03-01 rent', 'rent', {}, ['date:2026-02-30..2026-03-01']],
    ['date:last-week has:pdf Is:Urgent memo', 'memo', {}, ['date:last-week', 'has:pdf', 'Is:Urgent']],
    ['from: anna to:', 'anna', {}, ['from:', 'to:']],
    // a second flag operator asks for nothing more
    ['has:attachment HAS:attachment x', 'x', { hasAttachment: true }, []],
  ])('%s', (input, text, filters, leftOut) => {
    expect(parseQuery(input)).toEqual({ text, filters, leftOut });
  });
});

describe('what a search from the view sends', () => {
  const base: SearchRequestInput = {
    input: 'word',
    range: { from: '', to: '' },
    scope: '',
    withinResults: false,
    resultIds: [],
    chosenMailboxes: new Set(['a:INBOX', 'a:Sent', 'b:INBOX']),
    knownMailboxes: ['a:INBOX', 'a:Sent', 'b:INBOX'],
  };

  it.each<[string, Partial<SearchRequestInput>, { query: string; filters: Record<string, unknown>; leftOut?: string[] } | null]>([
    ['nothing to search for', { input: '  ' }, null],
    ['the picker alone', { input: '', range: { from: '2026-03-04', to: '2026-03-04' } }, { query: '', filters: { dateFrom: '2026-03-04', dateTo: '2026-03-04' } }],
    ['only a start in the picker', { range: { from: '2026-03-04', to: '' } }, { query: 'word', filters: { dateFrom: '2026-03-04' } }],
    [
      'a date operator wins over the picker',
      { input: 'date:2025-01-01..2025-01-31 x', range: { from: '2026-03-04', to: '2026-03-05' } },
      { query: 'x', filters: { dateFrom: '2025-01-01', dateTo: '2025-01-31' } },
    ],
    ['a field scope', { scope: 'body' }, { query: 'word', filters: { fields: ['body'] } }],
    ['some mailboxes', { chosenMailboxes: new Set(['a:Sent']) }, { query: 'word', filters: { mailboxIds: ['a:Sent'] } }],
    ['no mailbox chosen means all', { chosenMailboxes: new Set() }, { query: 'word', filters: {} }],
    [
      'within results sends their ids and no mailboxes',
      { withinResults: true, resultIds: ['m1', 'm2'], chosenMailboxes: new Set(['a:Sent']) },
      { query: 'word', filters: { messageIds: ['m1', 'm2'] } },
    ],
    [
      'within results without results falls back to the mailboxes',
      { withinResults: true, resultIds: [], chosenMailboxes: new Set(['a:Sent']) },
      { query: 'word', filters: { mailboxIds: ['a:Sent'] } },
    ],
    [
      'an unreadable date operator gives way to the picker',
      { input: 'date:2025-02-30..2025-03-01 x', range: { from: '2026-03-04', to: '2026-03-05' } },
      { query: 'x', filters: { dateFrom: '2026-03-04', dateTo: '2026-03-05' }, leftOut: ['date:2025-02-30..2025-03-01'] },
    ],
  ])('%s', (_, change, expected) => {
    expect(searchRequest({ ...base, ...change })).toEqual(expected && { leftOut: [], ...expected });
  });
});

describe('result sort', () => {
  it.each([
    [null, 'relevance', 'desc'],
    ['{"field":"size","direction":"asc"}', 'size', 'asc'],
    ['{"field":"from","direction":"sideways"}', 'from', 'desc'],
    ['{"field":"label","direction":"asc"}', 'relevance', 'desc'],
    ['[1,2]', 'relevance', 'desc'],
    ['not json', 'relevance', 'desc'],
  ])('stored %s reads as %s %s', (stored, field, direction) => {
    expect(readSearchSort(stored)).toEqual({ field, direction });
  });

  it.each([
    ['from', 'asc'],
    ['subject', 'asc'],
    ['size', 'desc'],
    ['date', 'desc'],
    ['attachment', 'desc'],
  ] as const)('a new sort by %s starts %s, and the same field again flips it', (field, first) => {
    const started = nextSearchSort({ field: 'relevance', direction: 'desc' }, field);
    expect(started).toEqual({ field, direction: first });
    expect(nextSearchSort(started, field).direction).toBe(first === 'asc' ? 'desc' : 'asc');
  });
});

describe('search launch', () => {
  it.each([
    ['{"query":"budget","mailboxId":"a:INBOX","at":5}', { query: 'budget', mailboxId: 'a:INBOX', at: 5 }],
    ['{"query":3,"mailboxId":7,"at":"x"}', { query: '', mailboxId: null, at: 0 }],
    ['{}', { query: '', mailboxId: null, at: 0 }],
    ['"text"', null],
    ['[]', null],
    ['{broken', null],
    [null, null],
  ])('%s', (stored, expected) => {
    expect(readSearchLaunch(stored)).toEqual(expected);
  });
});

describe('mailbox choice', () => {
  it.each<[string, string[], string[], string[], string[]]>([
    ['none chosen takes all', [], [], ['a', 'b'], ['a', 'b']],
    ['a full choice follows a new mailbox', ['a', 'b'], ['a', 'b'], ['a', 'b', 'c'], ['a', 'b', 'c']],
    ['a partial choice stays', ['a'], ['a', 'b'], ['a', 'b', 'c'], ['a']],
    ['a mailbox that went leaves the choice', ['a', 'c'], ['a', 'b', 'c'], ['a', 'b'], ['a']],
    ['no mailboxes, nothing chosen', [], [], [], []],
  ])('%s', (_, chosen, before, known, expected) => {
    expect([...followMailboxes(new Set(chosen), before, known)].sort()).toEqual(expected);
  });

  it.each([
    [0, 5, 'All mailboxes'],
    [5, 5, 'All mailboxes'],
    [1, 5, '1 mailbox'],
    [3, 5, '3 mailboxes'],
  ])('%d of %d reads "%s"', (chosen, known, text) => {
    expect(mailboxChoiceText(chosen, known, t)).toBe(text);
  });
});

describe('date range', () => {
  const day = (text: string) => parseDay(text)!;

  it('takes two picks in either order and marks the ends and the days between', () => {
    const first = pickIntoRange({ from: '', to: '' }, day('2026-03-10'), false);
    expect(first).toEqual({ range: { from: '2026-03-10', to: '' }, done: false });
    const second = pickIntoRange(first.range, day('2026-03-02'), true);
    expect(second).toEqual({ range: { from: '2026-03-02', to: '2026-03-10' }, done: true });
    expect(dayMark(second.range, day('2026-03-02'))).toBe('selected');
    expect(dayMark(second.range, day('2026-03-05'))).toBe('in-range');
    expect(dayMark(second.range, day('2026-03-11'))).toBe('');
  });

  it('starts again on a fresh open even with a range set', () => {
    expect(pickIntoRange({ from: '2026-01-01', to: '2026-01-09' }, day('2026-02-01'), false).range).toEqual({
      from: '2026-02-01',
      to: '',
    });
  });

  it.each([
    [{ from: '2026-03-04', to: '2026-03-04' }, 'Mar 4, 2026'],
    [{ from: '2026-03-04', to: '2026-03-09' }, 'Mar 4, 2026 – Mar 9, 2026'],
    [{ from: '2026-03-04', to: '' }, 'From Mar 4, 2026'],
    [{ from: '', to: '2026-03-09' }, 'Until Mar 9, 2026'],
    [{ from: '', to: '' }, 'Any date'],
  ])('%j is labelled "%s"', (range, label) => {
    expect(rangeLabel(range, t, 'en')).toBe(label);
  });

  it.each(['2026-02-30', '2026-13-01', '26-01-01', ''])('%s is no day', (text) => {
    expect(parseDay(text)).toBeNull();
  });
});

describe('date range picker', () => {
  async function picker(start: { from: string; to: string }) {
    const { default: DateRangePicker } = await import('../src/components/dates/DateRangePicker.svelte');
    const changes: { from: string; to: string }[] = [];
    // the owner takes each new range back in, as the search view does
    const view = render(DateRangePicker, { props: { modelValue: start, onchange: (r: { from: string; to: string }) => changes.push(r) } });
    const followed = () => view.rerender({ modelValue: changes.at(-1) ?? start });
    const day = (n: number) =>
      [...document.querySelectorAll<HTMLButtonElement>('.day')].find((b) => b.textContent?.trim() === String(n))!;
    const button = () => document.querySelector<HTMLButtonElement>('.range .chip')!;
    return { changes, day, button, followed };
  }

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 2, 20, 12));
  });
  afterEach(() => vi.useRealTimers());

  it('opens on the month of the range, takes two picks in order and closes; days after today are off', async () => {
    const { changes, day, button, followed } = await picker({ from: '', to: '' });
    await fireEvent.click(button());
    expect(screen.getByText('Pick the first day')).toBeTruthy();
    expect(screen.getByText('March 2026')).toBeTruthy();
    expect(day(21).disabled).toBe(true);
    expect(day(20).disabled).toBe(false);
    await fireEvent.click(day(10));
    await followed();
    expect(screen.getByText('Now pick the last day')).toBeTruthy();
    await fireEvent.click(day(3));
    await followed();
    expect(changes).toEqual([
      { from: '2026-03-10', to: '' },
      { from: '2026-03-03', to: '2026-03-10' },
    ]);
    expect(document.querySelector('.panel')).toBeNull();
    expect(button().textContent).toContain('Mar 3, 2026 – Mar 10, 2026');
    expect(button().classList.contains('accent-selection')).toBe(true);
    await fireEvent.click(screen.getByTitle('Clear the dates'));
    await followed();
    expect(changes.at(-1)).toEqual({ from: '', to: '' });
    expect(button().textContent).toContain('Any date');
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
    ['a press outside', () => fireEvent.pointerDown(document.body)],
  ])('%s closes the panel and picks nothing', async (_, close) => {
    const { changes, button } = await picker({ from: '2026-01-05', to: '2026-01-09' });
    await fireEvent.click(button());
    // the calendar starts at the range's month
    expect(screen.getByText('January 2026')).toBeTruthy();
    await close();
    expect(document.querySelector('.panel')).toBeNull();
    expect(changes).toEqual([]);
  });
});

describe('search store', () => {
  let shell: FakeShell;
  let answer: (args?: Record<string, unknown>) => unknown;

  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    answer = () => ({ headers: [], total: 0 });
    shell = installFakeShell({
      search_messages: (args) => answer(args),
      save_search: (args) => ({ id: 's1', name: args?.name, query: args?.query, filters: args?.filters }),
      rebuild_search_index: () => null,
    });
  });

  const searches = () => shell.calls.filter((c) => c.command === 'search_messages');

  it('a blank query with no filters clears the results without asking', async () => {
    const store = new SearchStore();
    store.results = [header('a')];
    store.total = 1;
    await store.search('  ', {});
    expect(searches()).toHaveLength(0);
    expect(store.results).toEqual([]);
    expect(store.total).toBe(0);
  });

  it('a sort the index cannot give is made over the best thousand of more matches', async () => {
    const rows = Array.from({ length: 1000 }, (_, i) => header(`m${i}`, { size: (i * 37) % 1000 }));
    answer = (args) => ({ headers: rows.slice(0, Number(args?.limit)), total: 1500 });
    const store = new SearchStore();
    await store.search('word', {});
    expect(searches()[0].args).toEqual({ query: 'word', filters: {}, ...FIRST_PAGE });
    store.sortResultsBy('size');
    await vi.waitFor(() => expect(store.results).toHaveLength(1000));
    expect(searches()[1].args).toEqual({ query: 'word', filters: {}, limit: 1000, offset: 0, order: 'relevance' });
    expect(store.truncated).toBe(true);
    expect(store.hasMore).toBe(false);
    expect(store.sortedResults).toHaveLength(1000);
    expect(store.sortedResults[0].size).toBe(999);
    expect(JSON.parse(localStorage.getItem('searchSort')!)).toEqual({ field: 'size', direction: 'desc' });
    // the choice survives a new store (a restart)
    expect(new SearchStore().sort).toEqual({ field: 'size', direction: 'desc' });
  });

  it('relevance keeps the order received, reversed when ascending', async () => {
    answer = () => ({ headers: [header('a'), header('b'), header('c')], total: 3 });
    const store = new SearchStore();
    await store.search('x');
    expect(store.sortedResults.map((r) => r.id)).toEqual(['a', 'b', 'c']);
    store.sortResultsBy('relevance');
    await vi.waitFor(() => expect(store.searching).toBe(false));
    expect(store.sortedResults.map((r) => r.id)).toEqual(['c', 'b', 'a']);
  });

  // 250 matches in the index's order; each page is cut from them as asked.
  const ranked = Array.from({ length: 250 }, (_, i) => header(`r${i}`));
  const pageOf = (args?: Record<string, unknown>) => {
    const offset = Number(args?.offset ?? 0);
    return { headers: ranked.slice(offset, offset + Number(args?.limit)), total: ranked.length };
  };
  const pagesAsked = () => searches().map((c) => [c.args?.offset, c.args?.limit, c.args?.order]);

  it('reads the matches a page at a time in the order the index gives, until every one is read', async () => {
    answer = pageOf;
    const store = new SearchStore();
    await store.search('word', {});
    expect(store.results).toHaveLength(100);
    expect(store.total).toBe(250);
    expect(store.paged).toBe(true);
    expect(store.hasMore).toBe(true);
    // a second call while a page is read waits for that page
    const first = store.loadMore();
    expect(store.loadingMore).toBe(true);
    await Promise.all([first, store.loadMore()]);
    await store.loadMore();
    expect(store.hasMore).toBe(false);
    await store.loadMore();
    expect(pagesAsked()).toEqual([
      [0, 100, 'relevance'],
      [100, 100, 'relevance'],
      [200, 100, 'relevance'],
    ]);
    expect(store.results.map((r) => r.id)).toEqual(ranked.map((r) => r.id));
    expect(store.loadingMore).toBe(false);
  });

  it.each([
    ['date, newest first', ['date'], 'newest', 100],
    ['date, oldest first', ['date', 'date'], 'oldest', 100],
    ['sender', ['from'], 'relevance', 1000],
    ['relevance, worst first', ['relevance'], 'relevance', 1000],
  ] as const)('sorted by %s asks the index for its order', async (_, clicks, order, limit) => {
    answer = pageOf;
    const store = new SearchStore();
    await store.search('word', {});
    for (const field of clicks) store.sortResultsBy(field);
    await vi.waitFor(() => expect(store.searching).toBe(false));
    expect(searches().at(-1)?.args).toEqual({ query: 'word', filters: {}, limit, offset: 0, order });
    expect(store.paged).toBe(limit === 100);
  });

  it('a sort made here after another sort made here asks nothing more, and starts the list anew', async () => {
    answer = pageOf;
    const store = new SearchStore();
    await store.search('word', {});
    store.sortResultsBy('from');
    await vi.waitFor(() => expect(searches()).toHaveLength(2));
    await vi.waitFor(() => expect(store.searching).toBe(false));
    const start = store.listStart;
    store.sortResultsBy('subject');
    expect(searches()).toHaveLength(2);
    expect(store.listStart).toBe(start + 1);
    await store.loadMore();
    expect(searches()).toHaveLength(2);
  });

  it('a page listed twice after the index changed, a removed hit and a failed page keep the list whole', async () => {
    answer = pageOf;
    const store = new SearchStore();
    await store.search('word', {});
    // a hit deleted from the list: the hits after it move up one place
    store.removeResult('r5');
    expect(store.total).toBe(249);
    answer = (args) => {
      throw `the index is busy at ${args?.offset}`;
    };
    await store.loadMore();
    expect(store.moreError).toBe('the index is busy at 99');
    expect(console.error).toHaveBeenCalledWith('Failed to load more search results:', 'the index is busy at 99');
    // the next scroll asks for the same page again; the index, not yet
    // rid of r5, gives r99 once more
    answer = pageOf;
    await store.loadMore();
    expect(store.moreError).toBeNull();
    expect(pagesAsked().slice(1)).toEqual([
      [99, 100, 'relevance'],
      [99, 100, 'relevance'],
    ]);
    const ids = store.results.map((r) => r.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids).toHaveLength(198);
    expect(ids).not.toContain('r5');
  });

  it('a page of an earlier search is dropped when a new search runs', async () => {
    const pending: ((value: unknown) => void)[] = [];
    answer = pageOf;
    const store = new SearchStore();
    await store.search('first', {});
    answer = () => new Promise((resolve) => pending.push(resolve));
    const more = store.loadMore();
    const second = store.search('second', {});
    pending[1]({ headers: [header('new')], total: 1 });
    await second;
    pending[0](pageOf({ offset: 100, limit: 100 }));
    await more;
    expect(store.results.map((r) => r.id)).toEqual(['new']);
    expect(store.loadingMore).toBe(false);
    expect(store.hasMore).toBe(false);
  });

  it('narrowing reads on to the best thousand in one request', async () => {
    const many = Array.from({ length: 1500 }, (_, i) => header(`n${i}`));
    answer = (args) => {
      const offset = Number(args?.offset ?? 0);
      return { headers: many.slice(offset, offset + Number(args?.limit)), total: many.length };
    };
    const store = new SearchStore();
    await store.search('word', {});
    await store.loadUpTo(1000);
    expect(pagesAsked()).toEqual([
      [0, 100, 'relevance'],
      [100, 900, 'relevance'],
    ]);
    expect(store.results).toHaveLength(1000);
    await store.loadUpTo(1000);
    expect(searches()).toHaveLength(2);
  });

  it('a failed search shows the error and no results', async () => {
    answer = () => {
      throw 'Search failed: the index is locked';
    };
    const store = new SearchStore();
    store.results = [header('old')];
    await store.search('x');
    expect(store.searchError).toBe('Search failed: the index is locked');
    expect(store.results).toEqual([]);
    expect(store.searching).toBe(false);
  });

  it('an older answer that comes last does not replace the newer one', async () => {
    const pending: ((value: unknown) => void)[] = [];
    answer = () => new Promise((resolve) => pending.push(resolve));
    const store = new SearchStore();
    const first = store.search('first');
    const second = store.search('second');
    await Promise.resolve();
    pending[1]({ headers: [header('new')], total: 1 });
    await second;
    pending[0]({ headers: [header('old')], total: 1 });
    await first;
    expect(store.results.map((r) => r.id)).toEqual(['new']);
    expect(store.searching).toBe(false);
  });

  it('removing a result lowers the total, never below nothing; patching changes one copy', () => {
    const store = new SearchStore();
    store.results = [header('a'), header('b')];
    store.total = 1;
    store.updateResult('a', { flagged: true });
    expect(store.results[0].flagged).toBe(true);
    store.removeResult('nope');
    expect(store.total).toBe(1);
    store.removeResult('a');
    store.removeResult('b');
    expect(store.results).toEqual([]);
    expect(store.total).toBe(0);
  });

  it('saves a search without the ids of the results it was narrowed to', async () => {
    const store = new SearchStore();
    store.query = 'word';
    store.filters = { from: 'anna', messageIds: ['m1'] };
    await store.saveSearch('Anna');
    expect(shell.calls.find((c) => c.command === 'save_search')?.args).toEqual({
      name: 'Anna',
      query: 'word',
      filters: { from: 'anna' },
    });
    expect(store.savedSearches.map((s) => s.name)).toEqual(['Anna']);
  });

  it('rebuilding ends at 100 whether or not it worked', async () => {
    const store = new SearchStore();
    expect(await store.rebuildIndex()).toBe(true);
    expect(store.indexProgress).toBe(100);
    installFakeShell({ rebuild_search_index: () => Promise.reject('Disk full') });
    expect(await store.rebuildIndex()).toBe(false);
    expect(store.indexing).toBe(false);
    expect(console.error).toHaveBeenCalledWith('Failed to rebuild search index:', 'Disk full');
  });
});

describe('search window', () => {
  const mailboxes = [
    { id: 'acc:INBOX', accountId: 'acc', name: 'INBOX', path: 'INBOX', localPath: '', delimiter: '/', type: 'inbox', totalMessages: 2, unreadMessages: 0 },
    { id: 'acc:Sent', accountId: 'acc', name: 'Sent', path: 'Sent', localPath: '', delimiter: '/', type: 'sent', totalMessages: 0, unreadMessages: 0 },
  ];
  let shell: FakeShell;
  let answer: (args?: Record<string, unknown>) => unknown;
  let rebuild: () => unknown;
  beforeEach(() => {
    rebuild = () => null;
    answer = () => ({
      headers: [header('hit', { subject: 'Budget for March', snippet: 'the numbers', date: '2026-03-04T10:00:00Z' })],
      total: 1,
    });
  });

  async function open(launch: unknown) {
    if (launch !== undefined) localStorage.setItem('searchLaunch', JSON.stringify(launch));
    shell = installFakeShell({
      get_accounts: () => [{ id: 'acc', name: 'Work', email: 'me@example.test' }],
      get_mailboxes: () => mailboxes,
      search_messages: (args) => answer(args),
      get_message: () => ({ id: 'hit', accountId: 'acc', seen: true, flagged: false, subject: 'Budget for March' }),
      delete_message: () => null,
      rebuild_search_index: () => rebuild(),
      'plugin:window|set_title': () => null,
      refresh_menu: () => null,
    });
    const { default: SearchView } = await import('../src/views/SearchView.svelte');
    const { accounts } = await import('../src/stores/accounts.svelte');
    accounts.accounts = [];
    accounts.mailboxes = [];
    const { search } = await import('../src/stores/search.svelte');
    search.clearSearch();
    render(SearchView);
    return { accounts, search };
  }

  const searchArgs = () => shell.calls.filter((c) => c.command === 'search_messages').map((c) => c.args);

  it('runs a launch from another window in the Inbox it came from, takes it out of storage and lists the hit', async () => {
    await open({ query: 'budget', mailboxId: 'acc:INBOX', at: 1 });
    await screen.findByText('Budget for March');
    expect(searchArgs()).toEqual([{ query: 'budget', filters: { mailboxIds: ['acc:INBOX'] }, ...FIRST_PAGE }]);
    expect(localStorage.getItem('searchLaunch')).toBeNull();
    expect(screen.getByText('1 mailbox')).toBeTruthy();
    expect(screen.getByText('1 found')).toBeTruthy();
    expect(screen.getByText('in Inbox')).toBeTruthy();
  });

  it('takes a second launch while open and searches everything when its mailbox is unknown', async () => {
    await open(undefined);
    await screen.findByText('All mailboxes');
    expect(searchArgs()).toEqual([]);
    localStorage.setItem('searchLaunch', JSON.stringify({ query: 'from:bob lunch', mailboxId: 'other:INBOX', at: 2 }));
    window.dispatchEvent(new StorageEvent('storage', { key: 'searchLaunch' }));
    await screen.findByText('Budget for March');
    expect(searchArgs()).toEqual([{ query: 'lunch', filters: { from: 'bob' }, ...FIRST_PAGE }]);
  });

  it('searches the chosen scope from the input, and deleting a hit from its menu drops it', async () => {
    await open(undefined);
    await screen.findByText('All mailboxes');
    await fireEvent.click(screen.getByRole('button', { name: 'Subject' }));
    const input = screen.getByPlaceholderText(t('search.placeholder'));
    await fireEvent.input(input, { target: { value: 'budget' } });
    await fireEvent.submit(input.closest('form')!);
    const row = await screen.findByText('Budget for March');
    expect(searchArgs()).toEqual([{ query: 'budget', filters: { fields: ['subject'] }, ...FIRST_PAGE }]);
    await fireEvent.contextMenu(row);
    await fireEvent.click(await screen.findByText(t('contextMenu.delete')));
    await waitFor(() => expect(screen.queryByText('Budget for March')).toBeNull());
    expect(shell.calls.some((c) => c.command === 'delete_message' && c.args?.messageId === 'hit')).toBe(true);
  });

  async function typeAndSearch(text: string) {
    const input = screen.getByPlaceholderText(t('search.placeholder'));
    await fireEvent.input(input, { target: { value: text } });
    await fireEvent.submit(input.closest('form')!);
  }

  it.each([
    [
      'an operator that restricts nothing',
      'date:2026-02-30..2026-03-01 budget',
      () => ({ headers: [header('hit', { subject: 'Budget for March' })], total: 1 }),
      { query: 'budget', filters: {} },
      'could not be read, so more may be found than you asked for: date:2026-02-30..2026-03-01',
    ],
    [
      'a text the index cannot read',
      'subject:"open quote',
      () => ({ headers: [], total: 0, unreadable: [{ clause: 'subject', reason: 'a quotation mark is not closed' }] }),
      { query: 'quote', filters: { subject: '"open' } },
      'Nothing can match while part of the search cannot be read: a quotation mark is not closed',
    ],
  ])('says so above the results when %s', async (_, typed, reply, sent, notice) => {
    answer = reply;
    await open(undefined);
    await screen.findByText('All mailboxes');
    await typeAndSearch(typed);
    const shown = await screen.findByText((text) => text.includes(notice));
    expect(searchArgs()).toEqual([{ ...sent, ...FIRST_PAGE }]);
    // above the list, in the results pane
    const pane = shown.closest('.results')!;
    const list = pane.querySelector('.result-list')!;
    expect(shown.compareDocumentPosition(list) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    // a plain search afterwards has no notice
    answer = () => ({ headers: [header('hit', { subject: 'Budget for March' })], total: 1 });
    await typeAndSearch('budget');
    await screen.findByText('Budget for March');
    await waitFor(() => expect(screen.queryByText((text) => text.includes(notice))).toBeNull());
  });

  it('a full mailbox choice follows new mailboxes and a partial one stays', async () => {
    const { accounts } = await open(undefined);
    const boxes = () => [...document.querySelectorAll<HTMLInputElement>('.mailbox input[type=checkbox]')];
    await waitFor(() => expect(boxes()).toHaveLength(2));
    const archive = { ...mailboxes[1], id: 'acc:Archive', name: 'Archive', path: 'Archive', type: 'archive' };
    accounts.mailboxes = [...accounts.mailboxes, archive];
    await waitFor(() => expect(boxes()).toHaveLength(3));
    expect(boxes().every((b) => b.checked)).toBe(true);
    await typeAndSearch('budget');
    await screen.findByText('Budget for March');
    expect(searchArgs().at(-1)).toEqual({ query: 'budget', filters: {}, ...FIRST_PAGE });

    await fireEvent.click(boxes()[0]);
    expect(screen.getByText('2 mailboxes')).toBeTruthy();
    const projects = { ...archive, id: 'acc:Projects', name: 'Projects', path: 'Projects', type: 'custom' };
    accounts.mailboxes = [...accounts.mailboxes, projects];
    await waitFor(() => expect(boxes()).toHaveLength(4));
    expect(boxes().filter((b) => b.checked)).toHaveLength(2);
    expect(screen.getByText('2 mailboxes')).toBeTruthy();
    await typeAndSearch('budget');
    await waitFor(() => expect(searchArgs()).toHaveLength(2));
    expect(searchArgs().at(-1)?.filters).toEqual({ mailboxIds: ['acc:Sent', 'acc:Archive'] });
  });

  it('of 1,500 matches counts them all, lists a page, reads the next at the end, and a delete lowers the total', async () => {
    const rows = Array.from({ length: 1500 }, (_, i) => header(`m${i}`, { subject: `Item ${i}` }));
    // the index as it is after the deletions asked for
    const deleted = () => shell.calls.filter((c) => c.command === 'delete_message').map((c) => c.args?.messageId);
    answer = (args) => {
      const offset = Number(args?.offset ?? 0);
      const live = rows.filter((r) => !deleted().includes(r.id));
      return { headers: live.slice(offset, offset + Number(args?.limit)), total: live.length };
    };
    await open(undefined);
    await screen.findByText('All mailboxes');
    await typeAndSearch('item');
    await screen.findByText('1,500 found');
    const list = document.querySelector<HTMLElement>('.result-list')!;
    expect(list.dataset.rows).toBe('100');
    const drawn = list.querySelectorAll('.result').length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(100);
    expect(screen.getByText('Search within these 1,000 results')).toBeTruthy();
    await fireEvent.contextMenu(screen.getByText('Item 0'));
    await fireEvent.click(await screen.findByText(t('contextMenu.delete')));
    await screen.findByText('1,499 found');
    expect(screen.queryByText('Item 0')).toBeNull();
    // at the end of the list (jsdom lays nothing out: every scroll is there)
    await fireEvent.scroll(list, { target: { scrollTop: 4000 } });
    await waitFor(() => expect(list.dataset.rows).toBe('199'));
    expect(searchArgs().at(-1)).toEqual({ query: 'item', filters: {}, limit: 100, offset: 99, order: 'relevance' });
    // the list did not jump back to its top
    expect(list.scrollTop).toBe(4000);

    // narrowing reads on to the best 1,000 and searches within them
    await fireEvent.click(screen.getByRole('checkbox', { name: 'Search within these 1,000 results' }));
    await typeAndSearch('item 7');
    await waitFor(() => expect(searchArgs().at(-1)?.query).toBe('item 7'));
    expect(searchArgs().at(-2)).toEqual({ query: 'item', filters: {}, limit: 801, offset: 199, order: 'relevance' });
    const within = searchArgs().at(-1)?.filters as { messageIds: string[] };
    expect(within.messageIds).toHaveLength(1000);
    expect(within.messageIds).toContain('m1000');
    expect(within.messageIds).not.toContain('m0');
  });

  it.each([
    ['works', () => null, 'Search index rebuilt. Try your search again.', 2],
    ['fails', () => Promise.reject('Disk full'), 'Failed to rebuild the search index.', 1],
  ])('a rebuild that %s says so in the status line, and searches again only when it worked', async (_, outcome, said, runs) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await open(undefined);
    await screen.findByText('All mailboxes');
    await typeAndSearch('budget');
    await screen.findByText('Budget for March');
    let finish: (value: unknown) => void = () => {};
    rebuild = () => new Promise((resolve) => (finish = resolve)).then(outcome);
    await fireEvent.click(screen.getByRole('button', { name: 'Rebuild Index' }));
    expect(screen.getByRole('status').textContent).toBe('Rebuilding search index…');
    expect((screen.getByRole('button', { name: 'Rebuilding…' }) as HTMLButtonElement).disabled).toBe(true);
    finish(null);
    await waitFor(() => expect(screen.getByText(said)).toBeTruthy());
    expect(screen.getByRole('button', { name: 'Rebuild Index' })).toBeTruthy();
    expect(searchArgs()).toHaveLength(runs);
  });
});

