import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { compactionText, parseMailboxAction } from '../src/composables/mailboxActions';
import { automaticCheck } from '../src/composables/mailCheck.svelte';
import { handleMailboxShortcut, handleWindowKeys } from '../src/composables/menuActions.svelte';
import { buildMailboxTree, formatCompactCount, type Mailbox, type MailboxNode } from '../src/lib/mailboxes';
import { visibleMailboxRows } from '../src/lib/mailboxRows';
import { mainPaneTitle, normalizePaneSizes } from '../src/lib/paneSizes';
import { progressRow } from '../src/lib/progress';
import { accounts, AccountsStore, renamedPath } from '../src/stores/accounts.svelte';
import { MailboxTreeStore } from '../src/stores/mailboxTree.svelte';
import { MailCheckStore } from '../src/stores/mailCheck.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';
import type { FilterEffect } from '../src/generated/ipc';
import { accountRecord } from './accountRecord';

beforeEach(() => localStorage.clear());
afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
});

function mailbox(accountId: string, path: string, type = 'custom', delimiter = '/', counts = [0, 0]): Mailbox {
  const cut = delimiter ? path.lastIndexOf(delimiter) : -1;
  return {
    id: `${accountId}:${path}`,
    accountId,
    name: cut >= 0 ? path.slice(cut + delimiter.length) : path,
    path,
    localPath: '',
    delimiter,
    type,
    totalMessages: counts[0],
    unreadMessages: counts[1],
  };
}

// The tree as "path(depth)" with children in brackets.
function shape(nodes: MailboxNode[]): string {
  return nodes.map((n) => `${n.path}(${n.depth})${n.children.length ? `[${shape(n.children)}]` : ''}`).join(' ');
}

describe('compact counts', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1k'],
    [1050, '1.1k'],
    [1200, '1.2k'],
    [2000, '2k'],
    [9999, '10k'],
    [10_400, '10k'],
    [999_499, '999k'],
    [999_500, '1M'],
    [999_999, '1M'],
    [1_000_000, '1M'],
    [1_250_000, '1.3M'],
    [2_000_000, '2M'],
  ])('%d is written %s', (n, text) => {
    expect(formatCompactCount(n)).toBe(text);
  });
});

describe('mailbox tree', () => {
  it.each([
    [
      'slash delimiter, special kinds first',
      [mailbox('a', 'Projekte'), mailbox('a', 'Projekte/2025'), mailbox('a', 'INBOX', 'inbox'), mailbox('a', 'Sent', 'sent')],
      'INBOX(0) Sent(0) Projekte(0)[Projekte/2025(1)]',
    ],
    [
      'the INBOX. prefix nests under the inbox',
      [
        mailbox('a', 'INBOX', 'inbox', '.'),
        mailbox('a', 'INBOX.Trash', 'trash', '.'),
        mailbox('a', 'INBOX.Work', 'custom', '.'),
        mailbox('a', 'INBOX.Work.2025', 'custom', '.'),
      ],
      'INBOX(0)[INBOX.Trash(1) INBOX.Work(1)[INBOX.Work.2025(2)]]',
    ],
    [
      'no delimiter: the later of "." and "/"',
      [mailbox('a', 'A.b', 'custom', ''), mailbox('a', 'A.b/c', 'custom', ''), mailbox('a', 'A', 'custom', '')],
      'A(0)[A.b(1)[A.b/c(2)]]',
    ],
    [
      'a parent that sorts after its special child',
      [mailbox('a', 'Zeug/Trash', 'trash'), mailbox('a', 'Zeug')],
      'Zeug(0)[Zeug/Trash(1)]',
    ],
    [
      'a missing parent leaves the child a root',
      [mailbox('a', 'Lost/Child')],
      'Lost/Child(0)',
    ],
  ])('%s', (_, list, expected) => {
    expect(shape(buildMailboxTree(list))).toBe(expected);
  });

  it('keeps two accounts with the same paths apart', () => {
    const tree = buildMailboxTree([
      mailbox('a', 'INBOX', 'inbox'),
      mailbox('a', 'INBOX/Sub'),
      mailbox('b', 'INBOX', 'inbox'),
      mailbox('b', 'INBOX/Sub'),
    ]);
    expect(tree.map((n) => [n.accountId, n.children.map((c) => c.id)])).toEqual([
      ['a', ['a:INBOX/Sub']],
      ['b', ['b:INBOX/Sub']],
    ]);
  });
});

describe('visible tree rows', () => {
  const list = [
    mailbox('a', 'INBOX', 'inbox'),
    mailbox('a', 'INBOX/Sub'),
    mailbox('a', 'A'),
    mailbox('a', 'A/B'),
    mailbox('a', 'A/B/C'),
    mailbox('a', 'A/B/C/D'),
  ];
  const rows = (open: string[]) =>
    visibleMailboxRows(buildMailboxTree(list), (path) => open.includes(path)).map(
      (r) => `${r.node.path}:${r.level}${r.expandable ? (r.open ? '-' : '+') : ''}`,
    );
  it.each([
    ['nothing open', [], ['INBOX:0+', 'A:0+']],
    ['the inbox open', ['INBOX'], ['INBOX:0-', 'INBOX/Sub:1', 'A:0+']],
    ['an open child under a closed parent stays hidden', ['A/B'], ['INBOX:0+', 'A:0+']],
    ['three levels, the third without expander, the fourth never listed', ['A', 'A/B', 'A/B/C'], ['INBOX:0+', 'A:0-', 'A/B:1-', 'A/B/C:2']],
  ])('%s', (_, open, expected) => {
    expect(rows(open)).toEqual(expected);
  });
});

describe('pane widths', () => {
  it.each([
    [{ sidebar: 20, messageList: 40 }, [20, 40, 40]],
    [{ sidebar: 2, messageList: 50, messageView: 48 }, [16.95, 42.37, 40.68]],
    [{ sidebar: 30, messageList: 68 }, [20.98, 47.55, 31.47]],
    [{ sidebar: 25, messageList: 25, messageView: 25 }, [33.33, 33.33, 33.34]],
    [{ sidebar: 'x', messageList: -3, messageView: Infinity }, [20, 35, 45]],
    [null, [20, 35, 45]],
  ])('%j opens as %j', (stored, [s, l, v]) => {
    expect(normalizePaneSizes(stored as Record<string, unknown> | null)).toEqual({
      sidebar: s,
      messageList: l,
      messageView: v,
    });
  });

  it.each([
    [{ name: 'Inbox', accountId: 'w' }, '[Work] > Inbox'],
    [{ name: 'Inbox', accountId: 'gone' }, 'Inbox'],
    [null, 'Larkwhistle'],
    [{ name: 'Trash', type: 'trash', accountId: 'w' }, '[Work] > Trash'],
  ])('the Window menu names the pane for %j: %s', (selected, title) => {
    expect(mainPaneTitle(selected, [{ id: 'w', name: 'Work' }])).toBe(title);
  });
});

describe('accounts store', () => {
  function store(now = { t: 10_000 }) {
    const s = new AccountsStore();
    s.now = () => now.t;
    return s;
  }

  it('bumps the change counter once for two reports of one mailbox 200 ms apart, at once for a new mailbox', () => {
    installFakeShell({ get_mailboxes: () => [] });
    const now = { t: 10_000 };
    const s = store(now);
    const report = (mailbox: string) =>
      s.onSyncProgress({ accountId: 'a', mailbox, done: 1, total: 9, phase: 'headers', finished: false });
    report('INBOX');
    expect(s.syncCounter).toBe(1);
    now.t += 200;
    report('INBOX');
    expect(s.syncCounter).toBe(1);
    now.t += 10;
    report('Sent');
    expect(s.syncCounter).toBe(2);
    now.t += 1500;
    report('Sent');
    expect(s.syncCounter).toBe(3);
    s.onSyncProgress({ accountId: 'a', mailbox: 'Sent', done: 9, total: 9, phase: 'headers', finished: true });
    expect(s.anythingFetching).toBe(false);
  });

  it('keeps counts that arrive before their mailbox and applies them on the next load', async () => {
    installFakeShell({ get_mailboxes: () => [mailbox('a', 'INBOX', 'inbox', '/', [1, 1])] });
    const s = store();
    s.onMailboxCounts({ mailboxId: 'a:INBOX', total: 40, unread: 7 });
    await s.loadMailboxes('a');
    expect([s.mailboxes[0].totalMessages, s.mailboxes[0].unreadMessages]).toEqual([40, 7]);
    s.onMailboxCounts({ mailboxId: 'a:INBOX', total: 41, unread: 8 });
    expect(s.mailboxes[0].unreadMessages).toBe(8);
    await s.loadMailboxes('a');
    expect(s.mailboxes[0].totalMessages).toBe(1);
  });

  it('counts sent during a check win over a reload of the list saved at its start, never after it ended', async () => {
    const answers: ((list: Mailbox[]) => void)[] = [];
    installFakeShell({ get_mailboxes: () => new Promise<Mailbox[]>((resolve) => answers.push(resolve)) });
    const s = store();
    const inbox = (counts: number[]) => [mailbox('a', 'INBOX', 'inbox', '/', counts)];
    const counts = () => [s.mailboxes[0].totalMessages, s.mailboxes[0].unreadMessages];
    const loading = s.loadMailboxes('a');
    answers.shift()!(inbox([0, 0]));
    await loading;

    s.onSyncProgress({ accountId: 'a', mailbox: 'INBOX', done: 4, total: 4, phase: 'headers', finished: false });
    s.onMailboxCounts({ accountId: 'a', mailboxId: 'a:INBOX', total: 4, unread: 3 });
    // A reload asked during the check, answered after it ended.
    const during = s.loadMailboxes('a');
    s.onSyncProgress({ accountId: 'a', mailbox: '', done: 0, total: 0, phase: 'headers', finished: true });
    answers.shift()!(inbox([0, 0]));
    await during;
    expect(counts()).toEqual([4, 3]);

    // Once the check ended the list holds the truth (here changed since):
    // the store reads it again by itself.
    expect(answers).toHaveLength(1);
    answers.shift()!(inbox([4, 1]));
    await vi.waitFor(() => expect(counts()).toEqual([4, 1]));
  });

  it('a check this page only saw the end of leaves the counts of the list saved at its end', async () => {
    // The page was loaded while the first check of a new account ran: the
    // counts it sent were never seen, the list read holds those saved when
    // the check started.
    let saved = [mailbox('a', 'INBOX', 'inbox', '/', [4, 1]), mailbox('a', 'Big', 'custom', '/', [0, 0])];
    installFakeShell({ get_mailboxes: () => saved });
    const s = store();
    await s.loadMailboxes('a');
    s.onSyncProgress({ accountId: 'a', mailbox: 'Big', done: 120, total: 120, phase: 'messages', finished: false });
    saved = [mailbox('a', 'INBOX', 'inbox', '/', [4, 1]), mailbox('a', 'Big', 'custom', '/', [120, 0])];
    s.onSyncProgress({ accountId: 'a', mailbox: '', done: 0, total: 0, phase: 'headers', finished: true });
    await vi.waitFor(() => expect(s.mailboxes.find((m) => m.path === 'Big')?.totalMessages).toBe(120));
  });

  it('an older reload answered last never replaces a newer one', async () => {
    const answers: ((list: Mailbox[]) => void)[] = [];
    installFakeShell({ get_mailboxes: () => new Promise<Mailbox[]>((resolve) => answers.push(resolve)) });
    const s = store();
    const older = s.loadMailboxes('a');
    const newer = s.loadMailboxes('a');
    answers[1]([mailbox('a', 'INBOX', 'inbox', '/', [2, 2])]);
    await newer;
    answers[0]([mailbox('a', 'INBOX', 'inbox', '/', [1, 1])]);
    await older;
    expect([s.mailboxes[0].totalMessages, s.mailboxes[0].unreadMessages]).toEqual([2, 2]);
  });

  // The menus list the back end's accounts: a window asks for them again
  // only when its list changed, and a window other than the main one
  // reading the list for the first time changes nothing.
  it.each([
    { label: 'main', lists: [['a'], ['a'], ['a', 'b']], refreshes: 2 },
    { label: 'compose', lists: [['a'], ['a'], ['a', 'b']], refreshes: 1 },
    { label: 'compose', lists: [['a'], ['b']], refreshes: 1 },
  ])('in window $label, lists $lists ask for $refreshes menu refreshes', async ({ label, lists, refreshes }) => {
    let answer: string[] = [];
    const fake = installFakeShell(
      {
        get_accounts: () => answer.map((id) => ({ id, name: id.toUpperCase(), email: `${id}@x`, enabled: true })),
        refresh_menu: () => null,
      },
      label,
    );
    const s = store();
    for (const list of lists) {
      answer = list;
      await s.loadAccounts();
    }
    expect(fake.calls.filter((c) => c.command === 'refresh_menu').length).toBe(refreshes);
  });

  it('an account list that cannot be read is an error, not an empty start', async () => {
    let fail = true;
    installFakeShell({
      get_accounts: () => {
        if (fail) throw 'database is locked';
        return [accountRecord({ id: 'a', name: 'A', email: 'a@x' })];
      },
      refresh_menu: () => null,
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const s = store();
    await s.loadAccounts();
    expect([s.loadError, s.loaded, s.accounts.length]).toEqual(['database is locked', false, 0]);
    fail = false;
    await s.loadAccounts();
    expect([s.loadError, s.loaded, s.accounts.length]).toEqual([null, true, 1]);
  });

  it.each([
    ['null answer', () => null, null, null],
    [
      'two incomplete mailboxes',
      () => ({ count: 0, effects: [], incompleteMailboxes: ['INBOX', 'Sent'], unreadableMessages: 0 }),
      'Stopped in INBOX, Sent — retries on the next check',
      'Could not finish syncing INBOX, Sent. The next check retries.',
    ],
    [
      'one unreadable message',
      () => ({ count: 2, effects: [], incompleteMailboxes: [], unreadableMessages: 1 }),
      "1 message couldn't be read — retried on the next check",
      null,
    ],
    [
      'unreadable messages with their reasons',
      () => ({
        count: 0,
        effects: [],
        incompleteMailboxes: [],
        unreadableMessages: 3,
        unreadableReasons: ['The answer is over the size limit of 100 MB', 'The server cut the message off'],
      }),
      "3 messages couldn't be read — retried on the next check\nThe answer is over the size limit of 100 MB\n" +
        'The server cut the message off',
      null,
    ],
    [
      'a mailbox list cut short',
      () => ({
        count: 1,
        effects: [],
        incompleteMailboxes: [],
        unreadableMessages: 0,
        warnings: ['the server lists 1000000 mailboxes; only the first 5000 are kept'],
      }),
      'the server lists 1000000 mailboxes; only the first 5000 are kept',
      null,
    ],
    [
      'a stop, an unreadable message and a warning at once',
      () => ({
        count: 0,
        effects: [],
        incompleteMailboxes: ['Archive'],
        unreadableMessages: 1,
        unreadableReasons: ['The server left messages out of its answer'],
        warnings: ['the server lists 5004 mailboxes; only the first 5000 are kept'],
      }),
      "Stopped in Archive — retries on the next check\n1 message couldn't be read — retried on the next check\n" +
        'The server left messages out of its answer\nthe server lists 5004 mailboxes; only the first 5000 are kept',
      'Could not finish syncing Archive. The next check retries.',
    ],
    [
      'a failed check',
      () => {
        throw 'Login failed';
      },
      'Login failed',
      'Login failed',
    ],
  ])('a check with %s', async (_, answer, failure, syncError) => {
    installFakeShell({ sync_account: answer, get_mailboxes: () => [] });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const s = store();
    s.accounts = [accountRecord({ id: 'a', name: 'A', email: 'a@x', syncError: 'old' })];
    const before = s.syncCounter;
    const run = s.syncAccount('a');
    expect([s.isFetching('a'), s.anythingRunning]).toEqual([true, true]);
    await run.catch(() => {});
    expect(s.isFetching('a')).toBe(false);
    expect(s.activeSyncs.map((e) => e.failure ?? null)).toEqual(failure === null ? [] : [failure]);
    expect(s.anythingFetching).toBe(failure !== null);
    // A failure on show is not work in progress: "Get Messages" stops turning.
    expect(s.anythingRunning).toBe(false);
    expect(s.accounts[0].syncError).toBe(syncError);
    if (syncError !== 'Login failed') expect(s.syncCounter).toBe(before + 1);
  });

  it('a failure stays visible until the next check of the account starts', async () => {
    let answer: () => unknown = () => {
      throw 'Connection refused';
    };
    installFakeShell({ sync_account: () => answer(), get_mailboxes: () => [] });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const s = store();
    s.accounts = [accountRecord({ id: 'a', name: 'A', email: 'a@x' })];
    await expect(s.syncAccount('a')).rejects.toBe('Connection refused');
    s.onSyncProgress({ accountId: 'a', mailbox: '', done: 0, total: 0, phase: 'headers', finished: true });
    expect(s.activeSyncs).toHaveLength(1);
    answer = () => null;
    await s.syncAccount('a');
    expect(s.activeSyncs).toHaveLength(0);
  });

  // [what closed the check, whether the failure and the account's error stay]
  it.each<[string, boolean | undefined, boolean]>([
    ['a check started elsewhere (the watcher, the timer of another window) that succeeded', false, false],
    ['a check started elsewhere that failed too', true, true],
    ['a closing event that does not say', undefined, true],
  ])('after a failure, %s', async (_what, failed, stays) => {
    installFakeShell({
      sync_account: () => {
        throw 'Connection refused';
      },
      get_mailboxes: () => [],
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const s = store();
    s.accounts = [accountRecord({ id: 'a', name: 'A', email: 'a@x' })];
    await expect(s.syncAccount('a')).rejects.toBe('Connection refused');
    s.onSyncProgress({ accountId: 'a', mailbox: '', done: 0, total: 0, phase: 'headers', finished: true, failed });
    expect(s.activeSyncs).toHaveLength(stays ? 1 : 0);
    expect(s.accounts[0].syncError ?? null).toBe(stays ? 'Connection refused' : null);
  });

  it('hands a summary with mail and effects on', async () => {
    installFakeShell({ get_mailboxes: () => [] });
    const s = store();
    // As the back end sends it: every key, the texts it has not as null.
    const summary = (count: number, effects: FilterEffect[]) => ({
      count,
      latestFrom: null,
      latestSubject: null,
      latestMessageId: null,
      effects,
      incompleteMailboxes: [],
      unreadableMessages: 0,
    });
    await s.onNewMail({ accountId: 'a', summary: summary(2, [{ kind: 'speech', text: 'two' }]) });
    await s.onNewMail({ accountId: 'a', summary: summary(0, [{ kind: 'speech', text: 'none' }]) });
    expect([s.lastNewMail?.count, s.lastNewMail?.accountId]).toEqual([2, 'a']);
    expect(s.pendingEffects?.id).toBe(2);
    const before = s.syncCounter;
    await s.onNewMail({ accountId: 'a', summary: summary(0, []) });
    expect([s.syncCounter, s.lastNewMail?.count]).toEqual([before + 1, 2]);
  });

  it('removing the selected account selects the next one and drops the selection of its mailboxes', async () => {
    const fake = installFakeShell({ remove_account: () => null });
    const s = store();
    s.accounts = [
      accountRecord({ id: 'a', name: 'A', email: 'a@x' }),
      accountRecord({ id: 'b', name: 'B', email: 'b@x' }),
    ];
    s.mailboxes = [mailbox('a', 'INBOX', 'inbox'), mailbox('b', 'INBOX', 'inbox')];
    s.selectMailbox('a:INBOX');
    await s.removeAccount('a');
    expect([s.selectedAccountId, s.selectedMailboxId, s.mailboxes.map((m) => m.id)]).toEqual(['b', null, ['b:INBOX']]);
    expect(fake.emitted).toEqual([{ event: 'accounts-changed', payload: 'main' }]);
  });

  it.each([
    ['nested under a slash', mailbox('a', 'Projekte/2025'), ' 2026 ', 'Projekte/2026'],
    ['nested under the INBOX. prefix', mailbox('a', 'INBOX.Projekte.2025', 'custom', '.'), '2026', 'INBOX.Projekte.2026'],
    ['at the top', mailbox('a', 'Projekte'), 'Arbeit', 'Arbeit'],
    ['a whole new path typed', mailbox('a', 'Projekte/2025'), 'Archiv/2025', 'Archiv/2025'],
  ])('renaming %s keeps the parent', (_, box, typed, path) => {
    expect(renamedPath(box, typed)).toBe(path);
  });

  it('renaming the selected mailbox keeps it selected under its new path', async () => {
    const fake = installFakeShell({
      rename_mailbox: () => null,
      get_mailboxes: () => [mailbox('a', 'Projekte'), mailbox('a', 'Projekte/2026')],
    });
    const s = store();
    s.mailboxes = [mailbox('a', 'Projekte'), mailbox('a', 'Projekte/2025')];
    s.selectMailbox('a:Projekte/2025');
    await s.renameMailbox('a:Projekte/2025', ' 2026 ');
    expect(fake.calls[0].args).toEqual({ mailboxId: 'a:Projekte/2025', newName: 'Projekte/2026' });
    expect(s.selectedMailboxId).toBe('a:Projekte/2026');
  });

  it('deleting the selected mailbox moves the selection to the inbox', async () => {
    installFakeShell({ delete_mailbox: () => null });
    const s = store();
    s.mailboxes = [mailbox('a', 'INBOX', 'inbox'), mailbox('a', 'Old')];
    s.selectMailbox('a:Old');
    await s.deleteMailbox('a:Old');
    expect(s.selectedMailboxId).toBe('a:INBOX');
  });

  it('a second check of the same account while one runs is not started', async () => {
    let release: (v: unknown) => void = () => {};
    const fake = installFakeShell({
      sync_account: () => new Promise((r) => (release = r)),
      get_mailboxes: () => [],
    });
    const s = store();
    s.accounts = [accountRecord({ id: 'a', name: 'A', email: 'a@x' })];
    const first = s.syncAccount('a');
    await s.syncAccount('a');
    release(null);
    await first;
    expect(fake.calls.filter((c) => c.command === 'sync_account')).toHaveLength(1);
  });
});

describe('progress rows', () => {
  const accounts = [{ id: 'a', name: 'Work', email: 'w@x' }];
  it.each([
    [{ accountId: 'a', mailbox: 'INBOX.Lists.rust', done: 1200, total: 4000, phase: 'headers' }, '[Work] > INBOX/Lists/rust', 'Headers', '1,200 / 4,000', 30],
    [{ accountId: 'b', mailbox: '', done: 0, total: 0, phase: 'messages' }, '', 'Messages', '0', null],
  ])('%j', (entry, location, phase, counts, percent) => {
    const row = progressRow(entry, accounts, false, 'en-US');
    expect([row.location, row.phase, row.counts, row.percent]).toEqual([location, phase, counts, percent]);
  });
});

describe('mail-check settings', () => {
  it.each([
    [null, 0],
    ['5', 5],
    ['7.9', 7],
    ['-3', 0],
    ['abc', 0],
  ])('a stored interval of %s reads as %d', (stored, minutes) => {
    if (stored !== null) localStorage.setItem('mailCheckIntervalMinutes', stored);
    expect(new MailCheckStore().intervalMinutes).toBe(minutes);
  });

  it('reads the switches with their own defaults and follows other windows', () => {
    localStorage.setItem('notifyOnNewMail', 'no');
    localStorage.setItem('sendQueuedOnCheck', 'yes');
    const settings = new MailCheckStore();
    expect([settings.notifyOnNewMail, settings.sendQueuedOnCheck, settings.checkOnStartup]).toEqual([true, false, false]);
    settings.setIntervalMinutes(-1);
    expect(localStorage.getItem('mailCheckIntervalMinutes')).toBe('0');
    localStorage.setItem('checkMailOnStartup', 'true');
    window.dispatchEvent(new StorageEvent('storage', { key: 'checkMailOnStartup' }));
    expect(settings.checkOnStartup).toBe(true);
  });

  it('the automatic check skips its turn without accounts or while a check runs', async () => {
    const fake = installFakeShell({ sync_account: () => null, get_mailboxes: () => [] });
    const s = new AccountsStore();
    const { checkNow } = automaticCheck(s, new MailCheckStore());
    await checkNow();
    s.accounts = [accountRecord({ id: 'a', name: 'A', email: 'a@x' })];
    s.syncing = ['other'];
    await checkNow();
    s.syncing = [];
    await checkNow();
    expect(fake.calls.filter((c) => c.command === 'sync_account')).toHaveLength(1);
  });
});

describe('mailbox tree state', () => {
  it('starts with the inbox open and follows another window', () => {
    const tree = new MailboxTreeStore();
    expect([tree.isExpanded('INBOX'), tree.isAccountCollapsed('a')]).toEqual([true, false]);
    tree.toggleExpand('INBOX');
    expect(localStorage.getItem('expandedMailboxes')).toBe('[]');
    localStorage.setItem('collapsedAccounts', JSON.stringify(['a', 3]));
    window.dispatchEvent(new StorageEvent('storage', { key: 'collapsedAccounts' }));
    expect(tree.isAccountCollapsed('a')).toBe(true);
  });

  it.each([['{"a":1}'], ['not json']])('a stored %s reads as an empty set', (stored) => {
    localStorage.setItem('expandedMailboxes', stored);
    expect(new MailboxTreeStore().isExpanded('INBOX')).toBe(false);
  });
});

describe('mailbox menu actions', () => {
  it.each([
    ['mailbox:acc:1:inbox', { accountId: 'acc:1', kind: 'inbox' }],
    ['mailbox::inbox', null],
    ['mailbox:acc:junk', null],
    ['mailbox-inbox', null],
  ])('%s', (id, parsed) => {
    expect(parseMailboxAction(id)).toEqual(parsed);
  });

  it.each([
    [
      { mailboxesCompacted: 1, staleMessagesRemoved: 0, attachmentsRechecked: 0, bytesReclaimed: 0 },
      'Compacted 1 mailbox. There was no unused space to reclaim.',
    ],
    [
      { mailboxesCompacted: 3, staleMessagesRemoved: 1, attachmentsRechecked: 2, bytesReclaimed: 3 * 1024 * 1024 },
      'Compacted 3 mailboxes. Cleared 1 message from mailboxes that no longer exist. Corrected the attachment marker on 2 messages. Reclaimed 3.0 MB.',
    ],
  ])('compaction report %j', (report, text) => {
    expect(compactionText(report)).toBe(text);
  });
});

describe('keys of every window', () => {
  it.each([
    [{ key: 'w', ctrlKey: true }, ['close_current_window']],
    [{ key: 'W', metaKey: true }, ['close_current_window']],
    [{ key: 'q', ctrlKey: true }, ['quit_app']],
    [{ key: 'w', ctrlKey: true, shiftKey: true }, []],
    [{ key: 'q', ctrlKey: true, altKey: true }, []],
    [{ key: 'w' }, []],
  ])('%j asks for %j', async (keys, commands) => {
    const fake = installFakeShell({ close_current_window: () => null, quit_app: () => null });
    handleWindowKeys(new KeyboardEvent('keydown', keys));
    expect(fake.calls.map((c) => c.command)).toEqual(commands);
  });

  it.each([
    [{ key: '2', ctrlKey: true }, 2, 'a:Sent'],
    [{ key: '2', ctrlKey: true }, 1, 'a:INBOX'],
    [{ key: '2', ctrlKey: true, shiftKey: true }, 2, 'a:INBOX'],
    [{ key: '5', ctrlKey: true }, 2, 'a:INBOX'],
  ])('%j with %d accounts leaves %s selected', async (keys, count, selected) => {
    accounts.accounts = [
      accountRecord({ id: 'a', name: 'A', email: 'a@x' }),
      accountRecord({ id: 'b', name: 'B', email: 'b@x' }),
    ].slice(0, count);
    accounts.mailboxes = [mailbox('a', 'INBOX', 'inbox'), mailbox('a', 'Sent', 'sent')];
    accounts.selectAccount('a');
    handleMailboxShortcut(new KeyboardEvent('keydown', keys));
    expect(accounts.selectedMailboxId).toBe(selected);
    accounts.accounts = [];
    accounts.mailboxes = [];
  });
});
