import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import MakeFilterDialog from '../src/components/dialogs/MakeFilterDialog.svelte';
import { filterReportText, runManualFilters, showMakeFilter } from '../src/composables/filterRuns.svelte';
import { printLoader, runFilterEffects, timerWait } from '../src/lib/filterEffects';
import de from '../src/locales/de.json';
import type { Message } from '../src/lib/messageRecord';
import {
  buildFilterFromMessage,
  canCreateFilter,
  createFilterBlocker,
  defaultFilterName,
  filterNotes,
  filterScopeOf,
  flattenMailboxTree,
  normalizeFiltersForSave,
  stripReplyPrefixes,
  type Filter,
  type MakeFilterChoice,
} from '../src/lib/filterRules';
import { buildMailboxTree, type Mailbox } from '../src/lib/mailboxes';
import type { MessageHeader } from '../src/lib/messageRows';
import { accounts } from '../src/stores/accounts.svelte';
import { filters, type FilterRunReport } from '../src/stores/filters.svelte';
import { messages } from '../src/stores/messages.svelte';
import FiltersView from '../src/views/FiltersView.svelte';
import FilterEffectsHost from './fixtures/FilterEffectsHost.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';
import { HEADER_NONE } from './headerRecord';
import { accountRecord } from './accountRecord';

function rule(overrides: Partial<Filter> = {}): Filter {
  return {
    id: 'f1',
    name: 'Rule',
    enabled: true,
    matchType: 'all',
    conditions: [{ field: 'subject', op: 'contains', value: 'x' }],
    actions: [{ action: 'label', value: 'label-1' }],
    incoming: true,
    outgoing: false,
    manual: true,
    ...overrides,
  };
}

function header(overrides: Partial<MessageHeader> = {}): MessageHeader {
  return {
    ...HEADER_NONE,
    id: 'a:INBOX:1',
    messageId: '<1@x>',
    accountId: 'a',
    mailboxId: 'a:INBOX',
    from: [{ name: 'Billing Desk', email: ' billing@shop.test ' }],
    to: [{ name: null, email: 'me@home.test' }],
    subject: 'RE: Fwd[2]: Budget',
    date: '2026-12-01T10:00:00Z',
    seen: false,
    flagged: false,
    answered: false,
    hasAttachments: false,
    encrypted: false,
    signed: false,
    ...overrides,
  };
}

function box(accountId: string, path: string, type = 'custom'): Mailbox {
  return {
    id: `${accountId}:${path}`,
    accountId,
    name: path.slice(path.lastIndexOf('/') + 1),
    path,
    localPath: '',
    delimiter: '/',
    type,
    totalMessages: 0,
    unreadMessages: 0,
  };
}

function resetFilters() {
  filters.labels = [];
  filters.filters = [];
  filters.messageLabels = {};
  filters.messagePersonalities = {};
  filters.autoReplyIntervalDays = 1;
  filters.initialized = false;
  filters.filtersError = null;
}

const report = (r: Partial<FilterRunReport>): FilterRunReport => ({
  examined: 0,
  affected: 0,
  relocated: 0,
  errors: [],
  truncated: false,
  relayCapped: false,
  effects: [],
  ...r,
});

beforeEach(() => {
  resetFilters();
  accounts.accounts = [accountRecord({ id: 'a', name: 'Work', email: 'w@x.test' })];
  accounts.mailboxes = [box('a', 'INBOX', 'inbox'), box('a', 'Archive', 'archive')];
  messages.clearSelection();
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// ---- effects --------------------------------------------------------------

describe('filter effects', () => {
  let log: [string, number][];
  let start: number;
  const mark = (what: string) => log.push([what, Date.now() - start]);

  beforeEach(() => {
    vi.useFakeTimers();
    log = [];
    start = Date.now();
    vi.stubGlobal(
      'Audio',
      class {
        constructor(public src: string) {}
        play() {
          if (this.src.includes('broken')) return Promise.reject(new Error('NotSupportedError'));
          mark(`sound:${this.src}`);
          return Promise.resolve();
        }
      },
    );
    vi.stubGlobal(
      'AudioContext',
      class {
        currentTime = 0;
        destination = {};
        constructor() {
          mark('chime');
        }
        createOscillator() {
          return { type: '', frequency: { value: 0 }, connect() {}, start() {}, stop() {}, onended: null };
        }
        createGain() {
          return { gain: { setValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect() {} };
        }
        close() {
          return Promise.resolve();
        }
      },
    );
    vi.stubGlobal('speechSynthesis', { speak: (u: { text: string }) => mark(`speech:${u.text}`) });
    vi.stubGlobal(
      'SpeechSynthesisUtterance',
      class {
        constructor(public text: string) {}
      },
    );
  });

  const three = [
    { kind: 'sound', source: 'data:audio/wav;base64,UklGRg==' },
    { kind: 'speech', text: 'Mail from Ann' },
    { kind: 'open', message_id: 'a:INBOX:7' },
  ];

  it('carries them out in order, 900 ms apart, the first at once', async () => {
    installFakeShell({ open_message_window: (args) => void mark(`open:${args?.messageId}`) });
    const waits: number[] = [];
    const run = runFilterEffects(three, (ms) => {
      waits.push(ms);
      return timerWait(ms);
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(log).toEqual([['sound:data:audio/wav;base64,UklGRg==', 0]]);
    await vi.advanceTimersByTimeAsync(899);
    expect(log).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    await run;
    expect(log).toEqual([
      ['sound:data:audio/wav;base64,UklGRg==', 0],
      ['speech:Mail from Ann', 900],
      ['open:a:INBOX:7', 1800],
    ]);
    expect(waits).toEqual([900, 900]);
  });

  it('falls back to the chime, skips a blank phrase in its slot, and goes on past a failure', async () => {
    installFakeShell({
      open_message_window: () => {
        throw 'no such message';
      },
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const run = runFilterEffects(
      [
        { kind: 'sound', source: 'data:audio/x-broken;base64,AA==' },
        { kind: 'speech', text: '   ' },
        { kind: 'open', message_id: 'gone' },
        { kind: 'sound', source: null },
      ],
      timerWait,
    );
    await vi.advanceTimersByTimeAsync(3000);
    await run;
    expect(log).toEqual([
      ['chime', 0],
      ['chime', 2700],
    ]);
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      'Could not play the filter sound; using the default chime:',
      'Could not open the message a filter asked for:',
    ]);
  });

  // The print effect takes the one print path: the document the shell
  // prints, its labels in the person's language.
  it.each([
    ['en', '<th>From</th>', '<th>To</th>'],
    ['de', `<th>${de.print.from}</th>`, `<th>${de.print.to}</th>`],
  ])('prints a message in %s through the shell, its texts escaped and remote images left out', async (language, from, to) => {
    const message = {
      subject: 'Q3 <draft> & "notes"',
      from: [{ name: 'Ann', email: 'ann@x.test' }],
      to: [{ email: 'me@x.test' }],
      cc: [],
      date: '2026-12-01T10:00:00Z',
      textBody: null,
      htmlBody: '<p>Hello</p><img src="https://tracker.example/p.gif"><script>alert(1)</script>',
      attachments: [],
    } as unknown as Message;
    const shell = installFakeShell({ print_document: () => null });
    const { setLocale } = await import('../src/lib/i18n.svelte');
    await setLocale(language as 'en' | 'de');
    try {
      const loaded: string[] = [];
      printLoader.load = async (id) => (loaded.push(id), message);
      await runFilterEffects([{ kind: 'print', message_id: 'a:INBOX:3' }], timerWait);
      expect(loaded).toEqual(['a:INBOX:3']);
      const printed = shell.calls.filter((c) => c.command === 'print_document');
      expect(printed).toHaveLength(1);
      const page = String(printed[0].args?.html);
      expect(page).toContain('<title>Q3 &lt;draft&gt; &amp; &quot;notes&quot;</title>');
      expect(page).toContain(`${from}<td>Ann &lt;ann@x.test&gt;</td>`);
      expect(page).toContain(`${to}<td>me@x.test</td>`);
      // the address is kept aside, never loaded
      expect(page).not.toMatch(/\ssrc="https:\/\/tracker/);
      expect(page).not.toContain('<script');
      expect(document.querySelector('iframe')).toBeNull();
    } finally {
      await setLocale('en');
      removeFakeShell();
    }
  });

  it('without a speech synthesiser says so and goes on', async () => {
    vi.stubGlobal('speechSynthesis', undefined);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await runFilterEffects([{ kind: 'speech', text: ' Hello ' }], timerWait);
    expect(warn).toHaveBeenCalledWith('This platform has no speech synthesiser; skipping:', 'Hello');
  });

  it.each([
    ['main', ['open:a:INBOX:7']],
    ['settings', []],
    ['compose-2', []],
  ])('a check that hands over effects runs them in the window %s only as listed', async (label, expected) => {
    installFakeShell(
      {
        sync_account: () => ({ count: 1, effects: [{ kind: 'open', message_id: 'a:INBOX:7' }] }),
        get_mailboxes: () => [],
        open_message_window: (args) => void mark(`open:${args?.messageId}`),
      },
      label,
    );
    render(FilterEffectsHost, { wait: timerWait });
    await accounts.syncAccount('a');
    flushSync();
    await vi.advanceTimersByTimeAsync(10);
    expect(log.map(([what]) => what)).toEqual(expected);
  });
});

// ---- manual runs ----------------------------------------------------------

describe('manual runs', () => {
  it.each([
    ['nothing matched one message', report({ examined: 1 }), 1, 'No filters matched any of the 1 message.'],
    ['three of five, two moved away', report({ examined: 5, affected: 3, relocated: 2 }), 5, 'Filtered 3 of 5 messages, 2 moved out of this mailbox.'],
    ['one of one, none moved', report({ examined: 1, affected: 1 }), 1, 'Filtered 1 of 1 message.'],
    ['one of one, moved away', report({ examined: 1, affected: 1, relocated: 1 }), 1, 'Filtered 1 of 1 message, 1 moved out of this mailbox.'],
    [
      'everything to tell',
      report({ examined: 4, affected: 2, truncated: true, relayCapped: true, errors: ['Move failed: gone', 'Label failed'] }),
      4,
      'Filtered 2 of 4 messages.\n\nSome messages were matched on their headers only: a filter needed message bodies and the run reached its download limit. Run it again over the rest to finish.\n\nA forward or redirect rule reached its sending limit, so not every match was sent on. Check the rule is matching what you meant before running it again.\n\nMove failed: gone\nLabel failed',
    ],
  ])('reports %s', (_what, r, count, text) => {
    expect(filterReportText(r, count)).toBe(text);
  });

  function runShell(stored: Filter[], run: () => unknown) {
    return installFakeShell({
      get_labels: () => [],
      get_filters: () => stored,
      get_all_message_labels: () => ({}),
      get_all_message_personalities: () => ({}),
      get_auto_reply_interval: () => 1,
      filter_messages: run,
      open_message_window: () => null,
    });
  }

  it('asks for a selection first', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const fake = runShell([rule()], () => report({}));
    await runManualFilters();
    expect(alert).toHaveBeenCalledWith('Select the messages you want to run filters over first.');
    expect(fake.calls.map((c) => c.command)).not.toContain('filter_messages');
  });

  it.each([
    ['only disabled rules', [rule({ enabled: false })]],
    ['only rules without conditions', [rule({ conditions: [] })]],
    ['only rules with manual runs off', [rule({ manual: false })]],
    ['no rules', []],
  ])('with %s stops before asking', async (_what, stored) => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const confirm = vi.spyOn(window, 'confirm');
    runShell(stored, () => report({}));
    await runManualFilters(['a:INBOX:1']);
    expect(confirm).not.toHaveBeenCalled();
    expect(alert).toHaveBeenCalledWith(
      'No filters are set to run manually.\n\nTick "manual runs" on a filter in Filters & Labels to include it here.',
    );
  });

  it('runs over the selection once confirmed, reloads the lists and reports', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const fake = runShell([rule()], () => report({ examined: 2, affected: 2, relocated: 2 }));
    messages.selectedMessageIds = new Set(['a:INBOX:1', 'a:INBOX:2']);
    const before = accounts.syncCounter;
    await runManualFilters();
    expect(confirm).toHaveBeenCalledWith('Run filters over 2 messages?\n\nFilters may move, file or delete mail.');
    expect(fake.calls.find((c) => c.command === 'filter_messages')?.args).toEqual({ messageIds: ['a:INBOX:1', 'a:INBOX:2'] });
    expect(accounts.syncCounter).toBe(before + 1);
    // the marks are read again after the run
    expect(fake.calls.filter((c) => c.command === 'get_all_message_labels')).toHaveLength(2);
    expect(alert).toHaveBeenCalledWith('Filtered 2 of 2 messages, 2 moved out of this mailbox.');
  });

  it('reads the rules again, so that rules saved in another window since count', async () => {
    vi.spyOn(window, 'alert').mockImplementation(() => {});
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    let stored: Filter[] = [];
    installFakeShell({
      get_labels: () => [],
      get_filters: () => stored,
      get_all_message_labels: () => ({}),
      get_all_message_personalities: () => ({}),
      get_auto_reply_interval: () => 1,
    });
    await filters.initialize();
    stored = [rule()];
    await runManualFilters(['a:INBOX:1']);
    expect(confirm).toHaveBeenCalledTimes(1);
  });

  it('declined, runs nothing; failed, says why', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const fake = runShell([rule()], () => {
      throw 'database is locked';
    });
    await runManualFilters(['a:INBOX:1']);
    expect(confirm).toHaveBeenCalledWith('Run filters over 1 message?\n\nFilters may move, file or delete mail.');
    expect(fake.calls.map((c) => c.command)).not.toContain('filter_messages');
    confirm.mockReturnValue(true);
    await runManualFilters(['a:INBOX:1']);
    expect(alert).toHaveBeenLastCalledWith('Could not run filters: database is locked');
  });

  it('make-filter sends the first selected message, or asks for one', () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const seen: unknown[] = [];
    const listener = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('show-make-filter', listener);
    showMakeFilter();
    expect(alert).toHaveBeenCalledWith('Select a message to build a filter from first.');
    messages.selectedMessageId = 'a:INBOX:9';
    showMakeFilter();
    window.removeEventListener('show-make-filter', listener);
    expect(seen).toEqual([{ messageId: 'a:INBOX:9' }]);
  });
});

// ---- the store ------------------------------------------------------------

describe('filters store', () => {
  it('toggles a message label and rounds the quiet period', async () => {
    const fake = installFakeShell({ set_message_label: () => null, set_auto_reply_interval: () => null });
    filters.messageLabels = { m1: 'label-2' };
    await filters.setMessageLabel('m1', 'label-2');
    expect(filters.messageLabels).toEqual({});
    await filters.setMessageLabel('m1', 'label-3');
    await filters.setMessageLabel('m1', 'label-4');
    expect(filters.messageLabels).toEqual({ m1: 'label-4' });
    await filters.saveAutoReplyInterval(2.7);
    await filters.saveAutoReplyInterval(-3);
    expect(fake.calls.filter((c) => c.command === 'set_message_label').map((c) => c.args?.labelId)).toEqual([null, 'label-3', 'label-4']);
    expect(fake.calls.filter((c) => c.command === 'set_auto_reply_interval').map((c) => c.args?.days)).toEqual([2, 0]);
    expect(filters.autoReplyIntervalDays).toBe(0);
  });

  it('keeps its rules when they cannot be read, and refuses to save over the stored ones', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    const fake = installFakeShell({
      get_filters: () => {
        if (fail) throw 'config.toml: permission denied';
        return [rule({ id: 'stored' })];
      },
      save_filters: () => null,
    });
    filters.filters = [rule({ id: 'earlier' })];
    expect(await filters.loadFilters()).toBe(false);
    expect(filters.filters.map((f) => f.id)).toEqual(['earlier']);
    expect(filters.filtersError).toBe('config.toml: permission denied');
    expect(await filters.saveFilters([])).toBe(false);
    expect(fake.calls.map((c) => c.command)).not.toContain('save_filters');
    fail = false;
    expect(await filters.loadFilters()).toBe(true);
    expect(filters.filtersError).toBeNull();
    expect(await filters.saveFilters([rule({ id: 'new' })])).toBe(true);
    expect(filters.filters.map((f) => f.id)).toEqual(['new']);
  });
});

// ---- rules ----------------------------------------------------------------

describe('filter rules', () => {
  it.each([
    ['RE: Fwd[2]: Budget', 'Budget'],
    ['  aw:sv : Antw: Rif: vs: Fw: re[12] :  Plan  ', 'Plan'],
    ['Re:Re:', ''],
    ['Reply needed', 'Reply needed'],
    ['Fwd Budget', 'Fwd Budget'],
    ['Preview: re: x', 'Preview: re: x'],
  ])('stripReplyPrefixes(%j) is %j', (subject, expected) => {
    expect(stripReplyPrefixes(subject)).toBe(expected);
  });

  it.each([
    [header(), 'Mail from Billing Desk'],
    [header({ from: [{ name: '  ', email: ' desk@x.test ' }] }), 'Mail from desk@x.test'],
    [header({ from: [] }), 'Mail about Budget'],
    [header({ from: [], subject: 'Re: ' }), 'New Filter'],
  ])('the default name of %#', (source, expected) => {
    expect(defaultFilterName(source)).toBe(expected);
  });

  it('saves header names trimmed and lower-cased, drops conditions without one, and leaves actions as typed', () => {
    const typed = rule({
      conditions: [
        { field: ' List-Id ', op: 'contains', value: ' x ' },
        { field: '   ', op: 'contains', value: 'dropped' },
        { field: 'Subject', op: 'equals', value: 'Hi' },
      ],
      actions: [{ action: 'forwardTo', value: ' Someone@Example.test ' }],
    });
    const saved = normalizeFiltersForSave([typed]);
    expect(saved[0].conditions).toEqual([
      { field: 'list-id', op: 'contains', value: ' x ' },
      { field: 'subject', op: 'equals', value: 'Hi' },
    ]);
    expect(saved[0].actions).toEqual([{ action: 'forwardTo', value: ' Someone@Example.test ' }]);
    // the working copy is not touched
    expect(typed.conditions[0].field).toBe(' List-Id ');
  });

  const accountsOf = (...ids: string[]) => ids.map((id) => ({ id, name: id === 'a' ? ' Work ' : '', email: `${id}@x.test` }));

  it.each([
    ['label, move, label, notify on outgoing mail', rule({ outgoing: true, actions: [{ action: 'label', value: '' }, { action: 'move', value: '' }, { action: 'label', value: '' }, { action: 'notify', value: '' }] }), [{ kind: 'outgoing', actions: ['label', 'notify'] }]],
    ['move and setPriority on outgoing mail', rule({ outgoing: true, actions: [{ action: 'move', value: '' }, { action: 'setPriority', value: '3' }] }), []],
    ['a .mid sound', rule({ actions: [{ action: 'playSound', value: '/sounds/tune.mid' }] }), [{ kind: 'sound', value: '/sounds/tune.mid' }]],
    ['an .OGG sound and an empty one', rule({ actions: [{ action: 'playSound', value: '/x/Bell.OGG' }, { action: 'playSound', value: ' ' }] }), []],
    ['server options and a reply', rule({ actions: [{ action: 'serverOptions', value: 'skip' }, { action: 'replyWith', value: 's1' }] }), [{ kind: 'server' }, { kind: 'autoSend' }, { kind: 'autoReply' }]],
    ['a redirect', rule({ actions: [{ action: 'redirectTo', value: 'b@x.test' }] }), [{ kind: 'autoSend' }]],
  ])('notes for %s', (_what, filter, notes) => {
    expect(filterNotes(filter, accountsOf('a'))).toEqual(notes);
  });

  it.each([
    ['one account set up', ['a'], ['a:Archive'], null],
    ['two set up, filing into one', ['a', 'b'], ['a:Archive'], { kind: 'single', accounts: 'Work' }],
    ['two set up, filing into both', ['a', 'b'], ['a:Archive', 'b:Old', 'a:INBOX'], { kind: 'split', accounts: 'Work, b@x.test' }],
    ['an account removed', ['a'], ['gone:Archive', 'a:INBOX', 'gone:X', 'old:Y'], { kind: 'missing', ids: 'gone, old' }],
    ['no mailbox chosen', ['a', 'b'], [''], null],
  ])('the scope with %s', (_what, ids, targets, expected) => {
    const filter = rule({ actions: targets.map((value) => ({ action: 'move', value })) });
    expect(filterScopeOf(filter, accountsOf(...ids))).toEqual(expected);
  });

  it('flattens a mailbox tree at every depth, indented', () => {
    const tree = buildMailboxTree([box('a', 'INBOX', 'inbox'), box('a', 'P'), box('a', 'P/1'), box('a', 'P/1/2'), box('a', 'P/1/2/3')]);
    const indent = '\u00a0\u00a0\u00a0';
    expect(flattenMailboxTree(tree).map((c) => [c.id, c.label])).toEqual([
      ['a:INBOX', 'Inbox'],
      ['a:P', 'P'],
      ['a:P/1', `${indent}1`],
      ['a:P/1/2', `${indent}${indent}2`],
      ['a:P/1/2/3', `${indent}${indent}${indent}3`],
    ]);
  });

  const choice = (c: Partial<MakeFilterChoice> = {}): MakeFilterChoice => ({
    name: '',
    useFrom: true,
    useTo: false,
    useSubject: false,
    matchAny: false,
    action: 'move',
    value: 'a:Archive',
    ...c,
  });

  it('builds a rule from a message', () => {
    const built = buildFilterFromMessage(header(), choice({ useSubject: true, matchAny: true }), 1700000000000, () => 0.123456789);
    expect(built).toEqual({
      id: `filter-1700000000000-${(0.123456789).toString(36).slice(2, 8)}`,
      name: 'Mail from Billing Desk',
      enabled: true,
      matchType: 'any',
      conditions: [
        { field: 'from', op: 'contains', value: 'billing@shop.test' },
        { field: 'subject', op: 'contains', value: 'Budget' },
      ],
      actions: [{ action: 'move', value: 'a:Archive' }],
      incoming: true,
      outgoing: false,
      manual: true,
    });
    // "any" needs two conditions; a ticked box without a value gives none
    const noSender = header({ from: [] });
    expect(buildFilterFromMessage(noSender, choice({ useSubject: true, matchAny: true, name: ' Mine ' }))).toMatchObject({
      name: 'Mine',
      matchType: 'all',
      conditions: [{ field: 'subject' }],
    });
    expect(buildFilterFromMessage(noSender, choice())).toBeNull();
  });

  it.each([
    ['move without a mailbox', header(), choice({ value: '' }), 'disabledReasons.chooseMailbox'],
    ['copy without a mailbox', header(), choice({ action: 'copy', value: '' }), 'disabledReasons.chooseMailbox'],
    ['flag needs no value', header(), choice({ action: 'flag', value: '' }), null],
    ['no sender, only From ticked', header({ from: [] }), choice(), 'disabledReasons.pickCondition'],
    ['no sender, To ticked too', header({ from: [] }), choice({ useTo: true }), null],
    ['label without a label', header(), choice({ action: 'label', value: '' }), 'disabledReasons.chooseLabel'],
  ])('Create Filter with %s', (_what, source, c, reason) => {
    expect(createFilterBlocker(source, c)).toBe(reason);
    expect(canCreateFilter(source, c, false)).toBe(reason === null);
    expect(canCreateFilter(source, c, true)).toBe(false);
  });
});

// ---- the filters view -----------------------------------------------------

function viewShell(stored: Filter[], overrides: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {}) {
  return installFakeShell({
    get_labels: () => [{ id: 'label-1', name: 'Red', color: '#dc2626' }],
    get_filters: () => stored,
    get_all_message_labels: () => ({}),
    get_all_message_personalities: () => ({}),
    get_auto_reply_interval: () => 1,
    get_stationery: () => [{ id: 's1', name: '' }],
    get_mailboxes: () => [],
    save_filters: () => null,
    set_auto_reply_interval: () => null,
    'plugin:window|set_title': () => null,
    ...overrides,
  });
}

const card = () => document.querySelector<HTMLElement>('.rule')!;

describe('filters view', () => {
  it('saves the list normalised after edits of fields and action kinds', async () => {
    const fake = viewShell([rule()]);
    render(FiltersView);
    await waitFor(() => expect(document.querySelectorAll('.rule')).toHaveLength(1));
    const field = card().querySelector<HTMLSelectElement>('select.field')!;
    await fireEvent.change(field, { target: { value: '__other__' } });
    const headerName = card().querySelector<HTMLInputElement>('input.header')!;
    await fireEvent.input(headerName, { target: { value: ' List-Id ' } });
    // a second condition left as "other header…" without a name is dropped
    await fireEvent.click(screen.getByText('+ Add condition'));
    await fireEvent.change(card().querySelectorAll<HTMLSelectElement>('select.field')[1], { target: { value: '__other__' } });
    const kind = card().querySelector<HTMLSelectElement>('select.kind')!;
    await fireEvent.change(kind, { target: { value: 'setPriority' } });
    expect(card().querySelector<HTMLSelectElement>('.editor select')!.value).toBe('3');
    await fireEvent.click(screen.getByText('+ Add action'));
    await fireEvent.change(card().querySelectorAll<HTMLSelectElement>('select.kind')[1], { target: { value: 'setStatus' } });
    await fireEvent.click(screen.getByText('Save Filters'));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Filters saved.'));
    const sent = fake.calls.find((c) => c.command === 'save_filters')!.args!.filters as Filter[];
    expect(sent[0].conditions).toEqual([{ field: 'list-id', op: 'contains', value: 'x' }]);
    expect(sent[0].actions).toEqual([
      { action: 'setPriority', value: '3' },
      { action: 'setStatus', value: 'read' },
    ]);
    // what was typed stays on screen as typed
    expect(card().querySelector<HTMLInputElement>('input.header')!.value).toBe(' List-Id ');
  });

  it('turns a header named "subject" back into the standard field', async () => {
    viewShell([rule({ conditions: [{ field: 'x-spam', op: 'contains', value: 'yes' }] })]);
    render(FiltersView);
    await waitFor(() => expect(card().querySelector('input.header')).not.toBeNull());
    await fireEvent.input(card().querySelector('input.header')!, { target: { value: 'subject' } });
    expect(card().querySelector('input.header')).toBeNull();
    expect(card().querySelector<HTMLSelectElement>('select.field')!.value).toBe('subject');
  });

  it('keeps an unknown mailbox selectable and names the missing account', async () => {
    viewShell([rule({ actions: [{ action: 'move', value: 'gone:Archive' }] })], { get_mailboxes: () => [box('a', 'INBOX', 'inbox')] });
    render(FiltersView);
    await waitFor(() => expect(card().querySelector('select.mailbox')).not.toBeNull());
    const select = card().querySelector<HTMLSelectElement>('select.mailbox')!;
    expect(select.value).toBe('gone:Archive');
    expect(select.selectedOptions[0].textContent).toBe('Unknown mailbox (gone:Archive)');
    expect(card().querySelector('[data-note="scope"]')!.textContent).toBe(
      'Files into an account that is no longer set up (gone), so this rule cannot run.',
    );
  });

  it('adds a new rule with its defaults and shows the quiet period only with a reply', async () => {
    const fake = viewShell([]);
    render(FiltersView);
    await waitFor(() => expect((screen.getByText('+ Add Filter Rule') as HTMLButtonElement).disabled).toBe(false));
    await fireEvent.click(screen.getByText('+ Add Filter Rule'));
    expect(card().querySelector<HTMLInputElement>('input.name')!.value).toBe('New Filter');
    expect(document.querySelector('.quiet')).toBeNull();
    await fireEvent.change(card().querySelector('select.kind')!, { target: { value: 'replyWith' } });
    expect([...card().querySelectorAll('.editor option')].map((o) => o.textContent)).toEqual(['Select stationery…', '(unnamed)']);
    const days = document.querySelector<HTMLInputElement>('.quiet input.days')!;
    expect(document.querySelector('.quiet')!.textContent).toContain(' day ');
    await fireEvent.input(days, { target: { value: '0' } });
    expect(document.querySelector('.quiet')!.textContent).toContain(' days ');
    await fireEvent.input(days, { target: { value: '2' } });
    expect(document.querySelector('.quiet')!.textContent).toContain(' days ');
    await fireEvent.click(document.querySelector('.quiet button')!);
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Reply interval saved.'));
    expect(fake.calls.find((c) => c.command === 'set_auto_reply_interval')!.args).toEqual({ days: 2 });
  });

  it('refuses to save a list it could not read, and reads it again on Retry', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let fail = true;
    const fake = viewShell([], {
      get_filters: () => {
        if (fail) throw 'config.toml is locked';
        return [rule({ name: 'Stored rule' })];
      },
    });
    render(FiltersView);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('config.toml is locked'));
    expect((screen.getByText('Save Filters') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText('+ Add Filter Rule') as HTMLButtonElement).disabled).toBe(true);
    fail = false;
    await fireEvent.click(screen.getByText('Retry'));
    await waitFor(() => expect(card().querySelector<HTMLInputElement>('input.name')!.value).toBe('Stored rule'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect((screen.getByText('Save Filters') as HTMLButtonElement).disabled).toBe(false);
    expect(fake.calls.map((c) => c.command)).not.toContain('save_filters');
  });
});

// ---- the make-filter dialog ------------------------------------------------

describe('make-filter dialog', () => {
  const open = (messageId: string) => window.dispatchEvent(new CustomEvent('show-make-filter', { detail: { messageId } }));

  function dialogShell(stored: () => Filter[]) {
    return installFakeShell({
      get_labels: () => [],
      get_filters: stored,
      get_all_message_labels: () => ({}),
      get_all_message_personalities: () => ({}),
      get_auto_reply_interval: () => 1,
      get_mailboxes: () => [],
      save_filters: () => null,
    });
  }

  beforeEach(() => {
    messages.messageHeaders = new Map([['a:INBOX', [header()]]]);
    accounts.mailboxes = [box('a', 'INBOX', 'inbox'), box('a', 'Archive', 'archive'), box('a', 'Archive/2025'), box('b', 'Other')];
  });

  it('opens on the message with its default name, makes the rule and keeps the rules saved meanwhile', async () => {
    let stored = [rule({ id: 'first' })];
    const fake = dialogShell(() => stored);
    render(MakeFilterDialog);
    open('a:INBOX:1');
    await waitFor(() => expect(screen.getByRole('dialog')).toBeTruthy());
    const name = screen.getByLabelText('Filter name') as HTMLInputElement;
    expect(name.value).toBe('Mail from Billing Desk');
    await waitFor(() => expect(document.activeElement).toBe(name));
    expect([name.selectionStart, name.selectionEnd]).toEqual([0, name.value.length]);
    expect(document.querySelector('.choice.subject .value')!.textContent).toBe('Budget');
    expect((document.querySelector('.choice.from input') as HTMLInputElement).checked).toBe(true);
    // only the message's own account, at every depth
    const targets = [...document.querySelectorAll<HTMLOptionElement>('select.target option')].map((o) => o.value);
    expect(targets).toEqual(['', 'a:INBOX', 'a:Archive', 'a:Archive/2025']);
    const create = screen.getByText('Create Filter') as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    expect(create.title).toBe('Choose the mailbox to move or copy to');
    await fireEvent.change(document.querySelector('select.target')!, { target: { value: 'a:Archive' } });
    expect(create.disabled).toBe(false);
    expect(create.title).toBe('');
    await fireEvent.input(name, { target: { value: '' } });
    stored = [rule({ id: 'first' }), rule({ id: 'from-another-window' })];
    await fireEvent.click(create);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    const sent = fake.calls.find((c) => c.command === 'save_filters')!.args!.filters as Filter[];
    expect(sent.map((f) => f.id).slice(0, 2)).toEqual(['first', 'from-another-window']);
    expect(sent[2]).toMatchObject({
      name: 'Mail from Billing Desk',
      matchType: 'all',
      conditions: [{ field: 'from', op: 'contains', value: 'billing@shop.test' }],
      actions: [{ action: 'move', value: 'a:Archive' }],
    });
  });

  it('shows the match-any choice only with two usable conditions', async () => {
    dialogShell(() => []);
    render(MakeFilterDialog);
    open('a:INBOX:1');
    await waitFor(() => expect(screen.getByRole('dialog')).toBeTruthy());
    expect(document.querySelector('.choice.any')).toBeNull();
    await fireEvent.click(document.querySelector('.choice.subject input')!);
    expect(document.querySelector('.choice.any')).not.toBeNull();
    await fireEvent.change(document.querySelector('select.action')!, { target: { value: 'flag' } });
    expect(document.querySelector('select.target')).toBeNull();
  });

  it('never saves over rules it could not read: the error, a retry, then the save', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let fail = true;
    const fake = dialogShell(() => {
      if (fail) throw 'config.toml is locked';
      return [rule({ id: 'kept' })];
    });
    render(MakeFilterDialog);
    open('a:INBOX:1');
    await waitFor(() => expect(screen.getByRole('dialog')).toBeTruthy());
    await fireEvent.change(document.querySelector('select.action')!, { target: { value: 'flag' } });
    expect(screen.getByRole('alert').textContent).toContain('config.toml is locked');
    expect((screen.getByText('Create Filter') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText('Create Filter') as HTMLButtonElement).title).toBe('The filters could not be read: retry first');
    fail = false;
    await fireEvent.click(screen.getByText('Retry'));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    await fireEvent.click(screen.getByText('Create Filter'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    const sent = fake.calls.find((c) => c.command === 'save_filters')!.args!.filters as Filter[];
    expect(sent.map((f) => f.id)[0]).toBe('kept');
    expect(sent).toHaveLength(2);
  });

  it('a message no longer loaded gives the alert and no dialog; Escape closes', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    dialogShell(() => []);
    render(MakeFilterDialog);
    open('a:INBOX:404');
    expect(alert).toHaveBeenCalledWith('That message is no longer loaded. Reopen its mailbox and try again.');
    expect(screen.queryByRole('dialog')).toBeNull();
    open('a:INBOX:1');
    await waitFor(() => expect(screen.getByRole('dialog')).toBeTruthy());
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
