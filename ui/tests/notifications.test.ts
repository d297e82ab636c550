import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CAP_MS,
  mergeNewMail,
  NewMailBatcher,
  newMailNotificationText,
  notifiedPlace,
  notifier,
  openNotifiedMessage,
  QUIET_MS,
  reportNewMail,
  type NewMailReport,
} from '../src/composables/newMailNotifications.svelte';
import { accounts } from '../src/stores/accounts.svelte';
import { displayPrefs } from '../src/stores/displayPrefs.svelte';
import { mailCheck } from '../src/stores/mailCheck.svelte';
import { messages } from '../src/stores/messages.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';

afterEach(() => {
  notifier.flush();
  removeFakeShell();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function batchOf(...reports: NewMailReport[]) {
  return reports.reduce((batch, r) => mergeNewMail(batch, r), null as ReturnType<typeof mergeNewMail> | null)!;
}

describe('batching of new-mail reports', () => {
  let shown: number[];
  let batcher: NewMailBatcher;

  beforeEach(() => {
    vi.useFakeTimers();
    shown = [];
    batcher = new NewMailBatcher((batch) => shown.push(batch.count));
  });

  it('shows one batch 4 s after the last of two reports 3 s apart', () => {
    batcher.report({ count: 1, accountId: 'a' });
    vi.advanceTimersByTime(3000);
    batcher.report({ count: 2, accountId: 'a' });
    vi.advanceTimersByTime(QUIET_MS - 1);
    expect(shown).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual([3]);
    vi.advanceTimersByTime(60_000);
    expect(shown).toEqual([3]);
  });

  it('never holds a batch longer than 30 s after its first report; the next report starts a new one', () => {
    const at: number[] = [];
    batcher = new NewMailBatcher((batch) => {
      shown.push(batch.count);
      at.push(Date.now());
    });
    const start = Date.now();
    // A report every 3 s for a minute: 0, 3, ... 57 s.
    batcher.report({ count: 1, accountId: 'a' });
    for (let n = 1; n < 20; n++) {
      vi.advanceTimersByTime(3000);
      batcher.report({ count: 1, accountId: 'a' });
    }
    vi.advanceTimersByTime(CAP_MS);
    // The reports of 0 to 27 s are shown at 30 s; the one at 30 s starts the
    // next batch, which its own cap shows at 60 s, before the quiet would.
    expect(shown).toEqual([10, 10]);
    expect(at.map((time) => time - start)).toEqual([CAP_MS, 2 * CAP_MS]);
  });

  it('shows nothing for a batch that came to no messages', () => {
    batcher.report({ count: 0 });
    vi.advanceTimersByTime(CAP_MS);
    expect(shown).toEqual([]);
  });
});

describe('reporting in the windows', () => {
  beforeEach(() => vi.useFakeTimers());

  it('the main window shows one notification for three quick reports, with no message id', async () => {
    const shell = installFakeShell({ notify: () => null }, 'main');
    vi.spyOn(console, 'info').mockImplementation(() => {});
    for (const n of [1, 2, 3]) reportNewMail({ count: 1, accountId: 'acc', latestFrom: `Sender ${n}`, latestMessageId: `acc:INBOX:${n}` });
    await vi.advanceTimersByTimeAsync(QUIET_MS);
    expect(shell.calls).toEqual([
      { command: 'notify', args: { title: '3 new messages', body: 'Latest from Sender 3', messageId: null } },
    ]);
  });

  it('one new message names it, so that a click can open it', async () => {
    const shell = installFakeShell({ notify: () => null }, 'main');
    vi.spyOn(console, 'info').mockImplementation(() => {});
    reportNewMail({ count: 1, accountId: 'acc', latestFrom: 'Ann', latestSubject: 'Lunch', latestMessageId: 'acc:INBOX:7' });
    await vi.advanceTimersByTimeAsync(QUIET_MS);
    expect(shell.calls[0].args).toEqual({ title: 'New message from Ann', body: 'Lunch', messageId: 'acc:INBOX:7' });
  });

  it.each<[string, string | null, boolean]>([
    ['another window', 'compose-1', true],
    ['a window whose label cannot be read', null, true],
    ['the main window with notifications turned off', 'main', false],
  ])('%s shows nothing', async (_, label, notify) => {
    const shell = installFakeShell({ notify: () => null }, label);
    const said = vi.spyOn(console, 'info').mockImplementation(() => {});
    mailCheck.notifyOnNewMail = notify;
    reportNewMail({ count: 2, accountId: 'acc' });
    await vi.advanceTimersByTimeAsync(CAP_MS);
    mailCheck.notifyOnNewMail = true;
    expect(shell.calls).toEqual([]);
    expect(said).toHaveBeenCalledWith(
      notify ? 'No new-mail notification: not the main window.' : 'No new-mail notification: turned off in Preferences.',
    );
  });

  it('a notification the desktop refuses is logged and the next news starts afresh', async () => {
    let refuse = true;
    const shell = installFakeShell(
      {
        notify: () => {
          if (refuse) throw 'The desktop refused the notification: no server';
          return null;
        },
      },
      'main',
    );
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const failed = vi.spyOn(console, 'error').mockImplementation(() => {});
    reportNewMail({ count: 1, accountId: 'acc' });
    await vi.advanceTimersByTimeAsync(QUIET_MS);
    expect(failed).toHaveBeenCalledWith('Failed to show new-mail notification:', 'The desktop refused the notification: no server');
    refuse = false;
    reportNewMail({ count: 1, accountId: 'acc', latestFrom: 'Bo' });
    await vi.advanceTimersByTimeAsync(QUIET_MS);
    expect(shell.calls.map((c) => c.args?.title)).toEqual(['New message from (unknown sender)', 'New message from Bo']);
  });
});

describe('notification texts', () => {
  it.each<[string, NewMailReport[], string, string]>([
    ['one message', [{ count: 1, accountId: 'a', latestFrom: '  Ann Lee ', latestSubject: ' Lunch? ' }], 'New message from Ann Lee', 'Lunch?'],
    ['one message without sender or subject', [{ count: 1, accountId: 'a', latestFrom: '  ', latestSubject: '' }], 'New message from (unknown sender)', '(No subject)'],
    ['two in one account', [{ count: 2, accountId: 'a', latestFrom: 'Ann' }], '2 new messages', 'Latest from Ann'],
    ['two in one account, no sender', [{ count: 2, accountId: 'a' }], '2 new messages', 'You have new mail.'],
    [
      'three in two accounts, no sender',
      [{ count: 2, accountId: 'a' }, { count: 1, accountId: 'b' }],
      '3 new messages',
      'in 2 accounts.',
    ],
    [
      'three in two accounts with a sender',
      [{ count: 2, accountId: 'a', latestFrom: 'Ann' }, { count: 1, accountId: 'b', latestFrom: 'Bo' }],
      '3 new messages',
      'in 2 accounts — latest from Bo',
    ],
    [
      'reports without account ids count as places',
      [{ count: 1 }, { count: 1 }, { count: 1 }],
      '3 new messages',
      'in 3 accounts.',
    ],
    [
      'the newest report that has a sender gives it',
      [{ count: 1, accountId: 'a', latestFrom: 'Ann' }, { count: 1, accountId: 'a', latestFrom: null }],
      '2 new messages',
      'Latest from Ann',
    ],
  ])('%s', (_, reports, title, body) => {
    expect(newMailNotificationText(batchOf(...reports))).toEqual({ title, body });
  });

  it('merging keeps the newest values the reports have', () => {
    const batch = batchOf(
      { count: 1, accountId: 'a', latestFrom: 'Ann', latestSubject: 'One', latestMessageId: 'a:INBOX:1' },
      { count: 2, accountId: 'b', latestSubject: 'Two' },
      { count: 1, accountId: 'a' },
    );
    expect(batch).toEqual({
      count: 4,
      accounts: new Set(['a', 'b']),
      reports: 3,
      latestFrom: 'Ann',
      latestSubject: 'Two',
      latestMessageId: 'a:INBOX:1',
    });
  });
});

describe('a click on a notification', () => {
  it.each<[string, { accountId: string; mailboxId: string } | null]>([
    ['acc:INBOX:7', { accountId: 'acc', mailboxId: 'acc:INBOX' }],
    ['acc:Lists/2026:12:Ops:42', { accountId: 'acc', mailboxId: 'acc:Lists/2026:12:Ops' }],
    ['acc:7', null],
    ['no-colon', null],
  ])('%s names %j', (id, place) => {
    expect(notifiedPlace(id)).toEqual(place);
  });

  const mailboxId = 'acc:Lists/2026:12';
  const messageId = `${mailboxId}:42`;

  function shellWithMessage() {
    return installFakeShell({
      get_mailboxes: () => [
        { id: 'acc:INBOX', accountId: 'acc', name: 'INBOX', path: 'INBOX', delimiter: '/', type: 'inbox', totalMessages: 0, unreadMessages: 0 },
        { id: mailboxId, accountId: 'acc', name: '12', path: 'Lists/2026:12', delimiter: '/', type: 'custom', totalMessages: 1, unreadMessages: 1 },
      ],
      get_message_headers: () => [{ id: messageId, mailboxId, accountId: 'acc', uid: 42, subject: 'Rota', seen: false, from: [] }],
      get_message: () => ({ id: messageId, subject: 'Rota', seen: false }),
      mark_message_read: () => null,
      open_message_window: () => 'message-x',
    });
  }

  it('brings the message up in place in the mailbox before the last colon', async () => {
    const shell = shellWithMessage();
    await openNotifiedMessage(messageId);
    expect(accounts.selectedAccountId).toBe('acc');
    expect(accounts.selectedMailboxId).toBe(mailboxId);
    expect(messages.selectedMessageId).toBe(messageId);
    expect(shell.calls.map((c) => c.command)).toEqual(
      expect.arrayContaining(['get_mailboxes', 'get_message_headers', 'get_message', 'mark_message_read']),
    );
    expect(shell.calls.find((c) => c.command === 'get_message_headers')?.args?.mailboxId).toBe(mailboxId);
    expect(shell.calls.find((c) => c.command === 'mark_message_read')?.args).toEqual({ messageId, read: true });
  });

  it('opens the message window instead when the preference says so', async () => {
    const shell = shellWithMessage();
    displayPrefs.notificationOpensInPlace = false;
    try {
      await openNotifiedMessage(messageId);
    } finally {
      displayPrefs.notificationOpensInPlace = true;
    }
    expect(shell.calls).toEqual([{ command: 'open_message_window', args: { messageId } }]);
  });

  it('does nothing for an id with no mailbox in it', async () => {
    const shell = shellWithMessage();
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await openNotifiedMessage('acc:42');
    expect(shell.calls).toEqual([]);
    expect(warned).toHaveBeenCalledWith('Notification named a message id with no mailbox in it:', 'acc:42');
  });
});
