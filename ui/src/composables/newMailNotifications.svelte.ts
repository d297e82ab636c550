// One desktop notification for the news of the last few seconds, shown by
// the main window alone, and what a click on it brings up in any window.
import { onMount, untrack } from 'svelte';
import { errorText, invoke, listenUntilStopped, MAIN_WINDOW, windowLabel } from '../lib/bridge';
import { t } from '../lib/i18n.svelte';
import { accounts } from '../stores/accounts.svelte';
import { displayPrefs } from '../stores/displayPrefs.svelte';
import { mailCheck } from '../stores/mailCheck.svelte';
import { messages } from '../stores/messages.svelte';
import { ui } from '../stores/ui.svelte';

// A report waits this long for the next before the batch is shown...
export const QUIET_MS = 4000;
// ...but a batch is never held longer than this after its first report.
export const CAP_MS = 30000;

export interface NewMailReport {
  count: number;
  accountId?: string | null;
  latestFrom?: string | null;
  latestSubject?: string | null;
  latestMessageId?: string | null;
}

export interface NewMailBatch {
  count: number;
  accounts: Set<string>;
  reports: number;
  latestFrom: string | null;
  latestSubject: string | null;
  latestMessageId: string | null;
}

const given = (value: string | null | undefined): value is string => typeof value === 'string';

export function mergeNewMail(batch: NewMailBatch | null, report: NewMailReport): NewMailBatch {
  const merged: NewMailBatch = batch
    ? { ...batch, accounts: new Set(batch.accounts) }
    : { count: 0, accounts: new Set(), reports: 0, latestFrom: null, latestSubject: null, latestMessageId: null };
  merged.count += report.count;
  if (given(report.accountId) && report.accountId !== '') merged.accounts.add(report.accountId);
  merged.reports += 1;
  if (given(report.latestFrom)) merged.latestFrom = report.latestFrom;
  if (given(report.latestSubject)) merged.latestSubject = report.latestSubject;
  if (given(report.latestMessageId)) merged.latestMessageId = report.latestMessageId;
  return merged;
}

export function newMailNotificationText(batch: NewMailBatch): { title: string; body: string } {
  const from = (batch.latestFrom ?? '').trim();
  if (batch.count === 1) {
    const subject = (batch.latestSubject ?? '').trim();
    return {
      title: t('notifications.oneTitle', { from: from || t('notifications.unknownSender') }),
      body: subject || t('messageList.noSubject'),
    };
  }
  const title = t('notifications.manyTitle', { count: batch.count });
  const places = batch.accounts.size > 0 ? batch.accounts.size : batch.reports;
  if (places > 1)
    return {
      title,
      body: from
        ? t('notifications.manyAccountsFrom', { accounts: places, from })
        : t('notifications.manyAccounts', { accounts: places }),
    };
  return { title, body: from ? t('notifications.latestFrom', { from }) : t('notifications.youHaveMail') };
}

// Gathers reports and hands each batch on once, when the quiet timer or the
// cap timer fires, whichever comes first.
export class NewMailBatcher {
  #batch: NewMailBatch | null = null;
  #quiet: ReturnType<typeof setTimeout> | null = null;
  #cap: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly show: (batch: NewMailBatch) => unknown) {}

  get pending(): NewMailBatch | null {
    return this.#batch;
  }

  report(report: NewMailReport): void {
    const wasPending = this.#batch !== null;
    this.#batch = mergeNewMail(this.#batch, report);
    if (this.#quiet !== null) clearTimeout(this.#quiet);
    this.#quiet = setTimeout(() => this.flush(), QUIET_MS);
    if (!wasPending) this.#cap = setTimeout(() => this.flush(), CAP_MS);
  }

  flush(): void {
    if (this.#quiet !== null) clearTimeout(this.#quiet);
    if (this.#cap !== null) clearTimeout(this.#cap);
    this.#quiet = this.#cap = null;
    const batch = this.#batch;
    this.#batch = null;
    if (!batch || batch.count === 0) return;
    this.show(batch);
  }
}

export async function showNewMailNotification(batch: NewMailBatch): Promise<void> {
  const { title, body } = newMailNotificationText(batch);
  console.info('Asking the desktop to show a notification: ' + title);
  try {
    await invoke('notify', { title, body, messageId: batch.count === 1 ? batch.latestMessageId : null });
  } catch (err) {
    console.error('Failed to show new-mail notification:', errorText(err));
  }
}

export const notifier = new NewMailBatcher((batch) => void showNewMailNotification(batch));

// A report of the accounts store: shown later, in the main window only.
export function reportNewMail(report: NewMailReport): void {
  if (!mailCheck.notifyOnNewMail) {
    console.info('No new-mail notification: turned off in Preferences.');
    return;
  }
  if (windowLabel() !== MAIN_WINDOW) {
    console.info('No new-mail notification: not the main window.');
    return;
  }
  notifier.report(report);
}

export function useNewMailNotifier(): void {
  $effect(() => {
    const report = accounts.lastNewMail;
    // The settings read on the way are no reason to report the same news again.
    if (report && report.count > 0) untrack(() => reportNewMail(report));
  });
}

// Message ids are "<account>:<path>:<uid>" and the path may hold colons:
// the account ends at the first colon, the mailbox at the last.
export function notifiedPlace(messageId: string): { accountId: string; mailboxId: string } | null {
  const first = messageId.indexOf(':');
  const last = messageId.lastIndexOf(':');
  if (first < 0 || last <= first) return null;
  return { accountId: messageId.slice(0, first), mailboxId: messageId.slice(0, last) };
}

export async function openNotifiedMessage(messageId: string): Promise<void> {
  const place = notifiedPlace(messageId);
  if (!place) {
    console.warn('Notification named a message id with no mailbox in it:', messageId);
    return;
  }
  if (!displayPrefs.notificationOpensInPlace) {
    try {
      await invoke('open_message_window', { messageId });
    } catch (err) {
      console.error('Could not open the message window:', errorText(err));
    }
    return;
  }
  try {
    accounts.selectAccount(place.accountId);
    await accounts.loadMailboxes(place.accountId);
    accounts.selectMailbox(place.mailboxId);
    await messages.loadMessages(place.mailboxId);
    await messages.loadMessage(messageId);
    messages.handleMessageSelect(messageId, place.mailboxId, {});
    messages.selectMessage(messageId);
    await messages.markAsRead(messageId);
  } catch (err) {
    console.error('Could not bring up the notified message:', errorText(err));
    return;
  }
  if (ui.layoutMode === 'classic')
    window.dispatchEvent(
      new CustomEvent('classic-show-message', { detail: { mailboxId: place.mailboxId, messageId } }),
    );
}

export function useNotificationClicks(): void {
  onMount(() =>
    listenUntilStopped('notification-clicked', (event) => {
      if (typeof event.payload === 'string') void openNotifiedMessage(event.payload);
    }),
  );
}
