// The window's picture of the mail accounts and their mailboxes: the lists,
// the selection, the checks running in this window, the back end's download
// progress, and what a check brought in for the parts that act on it.
import { locale as currentLocale, t } from '../lib/i18n.svelte';
import { ACCOUNTS_CHANGED, emit, errorText, invoke, listen, windowLabel } from '../lib/bridge';
import type {
  Account,
  AccountInput,
  AddAccountRequestInput,
  BackfillProgress,
  ConnectionConfigInput,
  ConnectionTestReport,
  DiscoverRequestInput,
  Events,
  ExchangeSettings,
  NewMailArrived,
  NewMailSummary,
  ServerConfig,
  SignInOutcome,
  SignInStarted,
  SyncProgress,
} from '../generated/ipc';
import {
  buildMailboxTree,
  isInboxPath,
  parentPathEnd,
  type Mailbox,
  type MailboxNode,
} from '../lib/mailboxes';

export type {
  Account,
  AccountInput,
  AddAccountRequestInput,
  ConnectionConfigInput,
  ConnectionTestReport,
  DiscoverRequestInput,
  ExchangeSettings,
  ServerConfig,
};

// A sync-progress as the window keeps it: a check that failed here stays
// shown, with its text, after its last event.
export interface ProgressEntry extends Omit<SyncProgress, 'finished'> {
  finished?: boolean;
  failure?: string;
}

export type BackfillEntry = BackfillProgress;

export type { NewMailSummary } from '../generated/ipc';

export const BUMP_INTERVAL_MS = 1500;

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string' && v !== '') : [];
}

// What a check that ended without an error has to tell, one line each, or
// null: where it stopped, how many messages it could not read and why, and
// its warnings.
export function checkFailureText(summary: NewMailSummary | null, locale?: string): string | null {
  if (!summary) return null;
  const lines: string[] = [];
  const incomplete = summary.incompleteMailboxes ?? [];
  if (incomplete.length > 0) lines.push(t('status.stoppedIn', { what: incomplete.join(', ') }));
  const unreadable = summary.unreadableMessages ?? 0;
  if (unreadable === 1) lines.push(t('status.unreadableOne'));
  if (unreadable > 1) lines.push(t('status.unreadableMany', { count: unreadable.toLocaleString(locale) }));
  if (unreadable > 0) lines.push(...texts(summary.unreadableReasons));
  lines.push(...texts(summary.warnings));
  return lines.length > 0 ? lines.join('\n') : null;
}

function byAccountId<T extends { accountId: string }>(map: Map<string, T>): T[] {
  return [...map.values()].sort((a, b) => a.accountId.localeCompare(b.accountId));
}

export class AccountsStore {
  accounts: Account[] = $state([]);
  mailboxes: Mailbox[] = $state([]);
  selectedAccountId: string | null = $state(null);
  selectedMailboxId: string | null = $state(null);
  loading = $state(false);
  // The last reading of the account list failed; what the list shows is not
  // the back end's list (or nothing when it never was read).
  loadError: string | null = $state(null);
  loaded = $state(false);
  syncing: string[] = $state([]);
  syncCounter = $state(0);
  lastNewMail: (NewMailSummary & { accountId: string }) | null = $state(null);
  pendingEffects: { id: number; effects: unknown[] } | null = $state(null);

  #progress = $state(new Map<string, ProgressEntry>());
  #backfill = $state(new Map<string, BackfillEntry>());
  #early = new Map<string, { total: number; unread: number }>();
  // A check saves the mailbox list with the old counts when it starts and
  // with the new ones when it ends, telling nothing of the second save; in
  // between, `mailbox-counts` is newer than the list. Counts sent during a
  // check therefore win over a reload that started before the check ended.
  #clock = 0;
  #live = new Map<string, { accountId: string; total: number; unread: number; endedAt?: number }>();
  #loadTickets = new Map<string, { started: number; applied: number }>();
  #lastBump = 0;
  #effectsSequence = 0;
  #listening = false;
  // Time source for the bump throttle; tests replace it.
  now: () => number = () => Date.now();
  // Asked to refresh the filter marks after a check (the filters store sets it).
  refreshFilterMarks: (() => Promise<unknown> | unknown) | null = null;

  selectedAccount = $derived(this.accounts.find((a) => a.id === this.selectedAccountId) ?? null);
  selectedMailbox = $derived(this.mailboxes.find((m) => m.id === this.selectedMailboxId) ?? null);
  accountMailboxes = $derived(
    this.selectedAccountId === null ? [] : this.mailboxes.filter((m) => m.accountId === this.selectedAccountId),
  );
  sortedMailboxTree: MailboxNode[] = $derived(buildMailboxTree(this.mailboxes));
  activeSyncs = $derived(byAccountId(this.#progress));
  activeBackfills = $derived(byAccountId(this.#backfill));
  anythingFetching = $derived(this.#progress.size > 0 || this.#backfill.size > 0);
  // Something is really being fetched: a failure left on show is not work.
  anythingRunning = $derived(
    this.syncing.length > 0 || this.#backfill.size > 0 || [...this.#progress.values()].some((e) => !e.failure),
  );

  isFetching(accountId: string): boolean {
    return this.syncing.includes(accountId) || this.#backfill.has(accountId);
  }

  // ---- loading -------------------------------------------------------------

  async loadAccounts(): Promise<void> {
    this.loading = true;
    try {
      const list = await invoke('get_accounts');
      const fresh = Array.isArray(list) ? list : [];
      // The menus are made from the back end's own list: a window other
      // than the main one reading it for the first time changes nothing.
      const changed =
        (this.loaded || windowLabel() === 'main') &&
        (fresh.length !== this.accounts.length ||
          fresh.some((a, i) => a.id !== this.accounts[i].id || a.name !== this.accounts[i].name));
      this.accounts = fresh;
      this.loadError = null;
      this.loaded = true;
      if (changed)
        invoke('refresh_menu').catch((err) =>
          console.warn('Could not rebuild the menu for the account list:', errorText(err)),
        );
    } catch (err) {
      console.error('Failed to load accounts:', errorText(err));
      this.loadError = errorText(err);
    } finally {
      this.loading = false;
    }
  }

  async loadMailboxes(accountId: string): Promise<void> {
    const tickets = this.#loadTickets.get(accountId) ?? { started: 0, applied: 0 };
    this.#loadTickets.set(accountId, tickets);
    const ticket = ++tickets.started;
    const startedAt = this.#clock;
    try {
      const list = await invoke('get_mailboxes', { accountId });
      // Answers can come back out of order: an older one never replaces a newer.
      if (ticket < tickets.applied) return;
      tickets.applied = ticket;
      const fresh = (Array.isArray(list) ? list : []).map((m) => {
        const live = this.#live.get(m.id);
        if (live && (live.endedAt === undefined || startedAt < live.endedAt))
          return { ...m, totalMessages: live.total, unreadMessages: live.unread };
        const early = this.#early.get(m.id);
        if (!early) return m;
        this.#early.delete(m.id);
        return { ...m, totalMessages: early.total, unreadMessages: early.unread };
      });
      this.mailboxes = [...this.mailboxes.filter((m) => m.accountId !== accountId), ...fresh];
    } catch (err) {
      console.error('Failed to load mailboxes:', errorText(err));
    }
  }

  async loadAllMailboxes(): Promise<void> {
    for (const account of [...this.accounts]) await this.loadMailboxes(account.id);
  }

  // ---- mailboxes -----------------------------------------------------------

  async createMailbox(accountId: string, name: string): Promise<unknown> {
    const created = await invoke('create_mailbox', { accountId, name });
    await this.loadMailboxes(accountId);
    return created;
  }

  async deleteMailbox(mailboxId: string): Promise<void> {
    const mailbox = this.mailboxes.find((m) => m.id === mailboxId);
    await invoke('delete_mailbox', { mailboxId });
    this.mailboxes = this.mailboxes.filter((m) => m.id !== mailboxId);
    if (this.selectedMailboxId === mailboxId) {
      const accountId = mailbox?.accountId ?? mailboxId.slice(0, Math.max(0, mailboxId.indexOf(':')));
      const inbox = this.mailboxes.find((m) => m.accountId === accountId && isInboxPath(m.path));
      this.selectedMailboxId = inbox ? inbox.id : null;
    }
  }

  async renameMailbox(mailboxId: string, newName: string): Promise<void> {
    const mailbox = this.mailboxes.find((m) => m.id === mailboxId);
    const accountId = mailbox?.accountId ?? mailboxId.slice(0, Math.max(0, mailboxId.indexOf(':')));
    const wasSelected = this.selectedMailboxId === mailboxId;
    // A nested mailbox stays under its parent: the back end takes the name
    // it is given as the whole new path.
    const target = renamedPath(mailbox, newName);
    await invoke('rename_mailbox', { mailboxId, newName: target });
    await this.loadMailboxes(accountId);
    if (wasSelected) this.selectedMailboxId = `${accountId}:${target}`;
  }

  updateMailboxUnreadCount(mailboxId: string, delta: number): void {
    const index = this.mailboxes.findIndex((m) => m.id === mailboxId);
    if (index < 0) return;
    const old = this.mailboxes[index];
    this.mailboxes[index] = { ...old, unreadMessages: Math.max(0, old.unreadMessages + delta) };
  }

  adjustMailboxCounts(mailboxId: string, deltas: { total?: number; unread?: number }): void {
    const mailbox = this.mailboxes.find((m) => m.id === mailboxId);
    if (!mailbox) return;
    if (deltas.total) mailbox.totalMessages = Math.max(0, mailbox.totalMessages + deltas.total);
    if (deltas.unread) mailbox.unreadMessages = Math.max(0, mailbox.unreadMessages + deltas.unread);
  }

  getAccountMailboxTree(accountId: string): MailboxNode[] {
    return buildMailboxTree(this.mailboxes.filter((m) => m.accountId === accountId));
  }

  buildMailboxTree(list: Mailbox[]): MailboxNode[] {
    return buildMailboxTree(list);
  }

  // ---- accounts ------------------------------------------------------------

  #announce(): void {
    emit(ACCOUNTS_CHANGED, windowLabel()).catch(() => {});
  }

  async addAccount(account: AddAccountRequestInput): Promise<Account> {
    try {
      const created = await invoke('add_account', { account });
      this.accounts = [...this.accounts, created];
      this.#announce();
      return created;
    } catch (err) {
      console.error('Failed to add account:', errorText(err));
      throw err;
    }
  }

  async updateAccount(id: string, updates: AccountInput): Promise<Account> {
    try {
      const updated = await invoke('update_account', { id, updates });
      this.accounts = this.accounts.map((a) => (a.id === id ? updated : a));
      this.#announce();
      return updated;
    } catch (err) {
      console.error('Failed to update account:', errorText(err));
      throw err;
    }
  }

  async removeAccount(id: string): Promise<void> {
    try {
      await invoke('remove_account', { id });
    } catch (err) {
      console.error('Failed to remove account:', errorText(err));
      throw err;
    }
    this.accounts = this.accounts.filter((a) => a.id !== id);
    this.mailboxes = this.mailboxes.filter((m) => m.accountId !== id);
    this.#progress.delete(id);
    this.#backfill.delete(id);
    this.#progress = new Map(this.#progress);
    this.#backfill = new Map(this.#backfill);
    if (this.selectedAccountId === id) this.selectedAccountId = this.accounts[0]?.id ?? null;
    // A selected mailbox of the removed account is gone with it.
    if (this.selectedMailboxId !== null && !this.mailboxes.some((m) => m.id === this.selectedMailboxId))
      this.selectedMailboxId = null;
    this.#announce();
  }

  // Both servers, or the one `side` names.
  testConnection(config: ConnectionConfigInput, side?: 'incoming' | 'outgoing'): Promise<ConnectionTestReport> {
    return invoke('test_connection', side ? { config, side } : { config });
  }
  discoverExchangeSettings(request: DiscoverRequestInput): Promise<ExchangeSettings> {
    return invoke('discover_exchange_settings', { request });
  }
  async setAccountPassword(accountId: string, password: string): Promise<void> {
    await invoke('store_account_password', { accountId, password });
  }
  // The sign-in is bound to the account: its tokens go to no other.
  initiateOAuth2(provider: string, email: string, accountId: string): Promise<SignInStarted> {
    return invoke('initiate_oauth2', { provider, email, accountId });
  }
  completeOAuth2(provider: string, accountId: string, oauthState: string): Promise<SignInOutcome> {
    return invoke('complete_oauth2', { provider, accountId, oauthState });
  }

  // ---- selection -----------------------------------------------------------

  selectAccount(accountId: string): void {
    this.selectedAccountId = accountId;
    const inbox = this.mailboxes.find((m) => m.accountId === accountId && m.type === 'inbox');
    if (inbox) this.selectedMailboxId = inbox.id;
  }

  selectMailbox(mailboxId: string): void {
    this.selectedMailboxId = mailboxId;
    const mailbox = this.mailboxes.find((m) => m.id === mailboxId);
    if (mailbox) this.selectedAccountId = mailbox.accountId;
  }

  // ---- checks --------------------------------------------------------------

  #bump(): void {
    this.syncCounter += 1;
    this.#lastBump = this.now();
  }

  bumpSyncCounter(): void {
    this.#bump();
  }

  async #handOn(accountId: string, summary: NewMailSummary | null): Promise<void> {
    await this.loadMailboxes(accountId);
    this.#bump();
    if (summary && summary.count > 0) this.lastNewMail = { ...summary, accountId };
    try {
      const refreshing = this.refreshFilterMarks?.();
      if (refreshing instanceof Promise) refreshing.catch(() => {});
    } catch {
      // the marks catch up on the next check
    }
    if (summary && Array.isArray(summary.effects) && summary.effects.length > 0)
      this.pendingEffects = { id: ++this.#effectsSequence, effects: summary.effects };
  }

  async syncAccount(accountId: string): Promise<void> {
    if (this.syncing.includes(accountId)) return;
    this.#setProgress(accountId, null);
    this.syncing = [...this.syncing, accountId];
    let failure: string | null = null;
    try {
      const summary: NewMailSummary | null = await invoke('sync_account', { accountId });
      failure = checkFailureText(summary ?? null, currentLocale());
      const incomplete = summary?.incompleteMailboxes ?? [];
      this.#setSyncError(
        accountId,
        incomplete.length > 0 ? t('status.couldNotFinish', { what: incomplete.join(', ') }) : null,
      );
      await this.#handOn(accountId, summary ?? null);
    } catch (err) {
      console.error('Failed to sync account:', errorText(err));
      failure = errorText(err);
      this.#setSyncError(accountId, failure);
      throw err;
    } finally {
      this.syncing = this.syncing.filter((id) => id !== accountId);
      if (failure !== null) {
        const last = this.#progress.get(accountId);
        this.#setProgress(accountId, {
          accountId,
          mailbox: last?.mailbox ?? '',
          done: last?.done ?? 0,
          total: last?.total ?? 0,
          phase: last?.phase ?? 'headers',
          failure,
        });
      } else {
        this.#setProgress(accountId, null);
      }
    }
  }

  async syncAllAccounts(): Promise<void> {
    await Promise.allSettled(this.accounts.filter((a) => a.enabled).map((a) => this.syncAccount(a.id)));
  }

  #setSyncError(accountId: string, text: string | null): void {
    const index = this.accounts.findIndex((a) => a.id === accountId);
    if (index < 0) return;
    const copy = { ...this.accounts[index] };
    copy.syncError = text;
    this.accounts[index] = copy;
  }

  #setProgress(accountId: string, entry: ProgressEntry | null): void {
    const next = new Map(this.#progress);
    if (entry) next.set(accountId, entry);
    else next.delete(accountId);
    this.#progress = next;
  }

  // ---- events --------------------------------------------------------------

  onSyncProgress(payload: SyncProgress): void {
    if (!payload || typeof payload.accountId !== 'string') return;
    const previous = this.#progress.get(payload.accountId);
    if (payload.finished) {
      // A check that succeeded, whoever started it (this window, another,
      // the new-mail watcher), ends the failure an earlier one left shown.
      if (previous && (!previous.failure || payload.failed === false)) this.#setProgress(payload.accountId, null);
      if (payload.failed === false && !this.syncing.includes(payload.accountId)) this.#setSyncError(payload.accountId, null);
      // From now on the saved list holds what the check sent.
      const ended = ++this.#clock;
      for (const live of this.#live.values())
        if (live.accountId === payload.accountId && live.endedAt === undefined) live.endedAt = ended;
      // A check this window did not start (the first one of a new account,
      // a watcher's) is followed by no other word: counts it sent before
      // this page was loaded are only in the list saved at its end.
      if (!this.syncing.includes(payload.accountId)) void this.loadMailboxes(payload.accountId);
      return;
    }
    this.#setProgress(payload.accountId, { ...payload });
    if (!previous || previous.mailbox !== payload.mailbox || this.now() - this.#lastBump >= BUMP_INTERVAL_MS)
      this.#bump();
  }

  onBackfillProgress(payload: BackfillEntry): void {
    if (!payload || typeof payload.accountId !== 'string') return;
    const next = new Map(this.#backfill);
    if (payload.finished) {
      next.delete(payload.accountId);
      this.#backfill = next;
      return;
    }
    next.set(payload.accountId, { ...payload });
    this.#backfill = next;
    if (this.now() - this.#lastBump >= BUMP_INTERVAL_MS) this.#bump();
  }

  onMailboxCounts(payload: { accountId?: string; mailboxId: string; total: number; unread: number }): void {
    if (!payload || typeof payload.mailboxId !== 'string') return;
    const accountId =
      typeof payload.accountId === 'string'
        ? payload.accountId
        : payload.mailboxId.slice(0, Math.max(0, payload.mailboxId.indexOf(':')));
    if (this.#progress.has(accountId) || this.syncing.includes(accountId))
      this.#live.set(payload.mailboxId, { accountId, total: payload.total, unread: payload.unread });
    const mailbox = this.mailboxes.find((m) => m.id === payload.mailboxId);
    if (mailbox) {
      mailbox.totalMessages = payload.total;
      mailbox.unreadMessages = payload.unread;
    } else {
      this.#early.set(payload.mailboxId, { total: payload.total, unread: payload.unread });
    }
  }

  // `new-mail-arrived`: {accountId, summary} from the account's watcher.
  async onNewMail(payload: NewMailArrived): Promise<void> {
    if (!payload || typeof payload.accountId !== 'string') return;
    const summary = payload.summary && typeof payload.summary === 'object' ? payload.summary : null;
    await this.#handOn(payload.accountId, summary);
  }

  async onAccountsChanged(sender: unknown): Promise<void> {
    if (sender === windowLabel()) return;
    await this.loadAccounts();
    await this.loadAllMailboxes();
  }

  watchSyncProgress(): void {
    if (this.#listening) return;
    this.#listening = true;
    const on = <E extends keyof Events>(event: E, handler: (payload: Events[E]) => unknown) =>
      listen(event, (e) => void handler(e.payload)).catch(() => {});
    const onUntyped = <T>(event: string, handler: (payload: T) => unknown) =>
      listen<T>(event, (e) => void handler(e.payload)).catch(() => {});
    on('sync-progress', (p) => this.onSyncProgress(p));
    on('backfill-progress', (p) => this.onBackfillProgress(p));
    on('new-mail-arrived', (p) => this.onNewMail(p));
    on('mailboxes-updated', (id) => typeof id === 'string' && this.loadMailboxes(id));
    onUntyped<unknown>(ACCOUNTS_CHANGED, (sender) => this.onAccountsChanged(sender));
    on('mailbox-counts', (p) => this.onMailboxCounts(p));
  }
}

// The path a rename asks for: the trimmed new name under the mailbox's
// parent. A name that holds a hierarchy separator itself is a whole path.
export function renamedPath(mailbox: Pick<Mailbox, 'path' | 'delimiter'> | undefined, newName: string): string {
  const name = newName.trim();
  if (!mailbox) return name;
  if (name.includes('/') || (mailbox.delimiter && name.includes(mailbox.delimiter))) return name;
  const end = parentPathEnd(mailbox);
  if (end <= 0) return name;
  const separator = mailbox.delimiter || mailbox.path[end];
  return `${mailbox.path.slice(0, end)}${separator}${name}`;
}

export const accounts = new AccountsStore();
