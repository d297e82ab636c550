// The window's model of the mail it shows: the header rows of the mailboxes
// opened so far, the whole messages opened so far, the selection and the
// open message, and the changes a person makes to messages. Changes are
// shown at once and then sent to the back end; a read, status or flag
// change the back end refuses is put back and reported in `notice`.
import { t } from '../lib/i18n.svelte';
import { errorText, invoke, listen } from '../lib/bridge';
import { fetchMessage } from '../lib/messageRecord';
import { messageSelection } from '../lib/messageSelection';
import { markMailboxReadHook } from '../composables/mailboxMenu.svelte';
import { SCHEDULED_PREFIX, type MessageHeader } from '../lib/messageRows';
import { accounts as accountsStore, type AccountsStore } from './accounts.svelte';
import {
  forwardDraft,
  newDraft,
  redirectDraft,
  replyDraft,
  type BuildContext,
  type DraftInput,
} from '../lib/compose/drafts';
import type { Message as MessageRecord } from '../lib/messageRecord';

export type { MessageHeader } from '../lib/messageRows';

// A whole message as `get_message` gives it. The fields the list side
// reads are named; the reading side narrows the rest.
export interface Message {
  id: string;
  accountId: string;
  mailboxId?: string;
  seen: boolean;
  flagged: boolean;
  answered?: boolean;
  forwarded?: boolean;
  redirected?: boolean;
  [key: string]: unknown;
}

export const PAGE_SIZE = 50;
// Rows of the previous page asked for again with the next one, to find
// where the previous page ended after messages came or went in between.
export const PAGE_OVERLAP = 10;

export type StatusField = 'seen' | 'answered' | 'forwarded' | 'redirected';
export type StatusChanges = Partial<Record<StatusField, boolean>>;

export interface Modifiers {
  shiftKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

export interface MoveResult {
  moved: string[];
  failed: { id: string; error: string }[];
}

type Counts = Pick<AccountsStore, 'adjustMailboxCounts' | 'updateMailboxUnreadCount' | 'syncAccount' | 'mailboxes'>;

export class MessagesStore {
  messageHeaders: Map<string, MessageHeader[]> = $state.raw(new Map());
  messages: Map<string, Message> = $state.raw(new Map());
  selectedMessageId: string | null = $state(null);
  selectedMessageIds: Set<string> = $state.raw(new Set());
  loading = $state(false);
  loadingMessage: string | null = $state(null);
  // Why the last full record asked for could not be read, while it is the
  // one asked for last.
  loadError: { id: string; error: string } | null = $state(null);
  // The last change the back end refused, as shown to the person; null
  // once dismissed.
  notice: string | null = $state(null);
  lastReadByMailbox = new Map<string, string>();

  #anchor: string | null = null;
  // The moving end of a selection, which the lists show as the keyboard's row.
  #focus: string | null = $state(null);
  #displayOrder = new Map<string, string[]>();
  #counts: Counts;

  selectedMessage: Message | null = $derived(
    this.selectedMessageId === null ? null : (this.messages.get(this.selectedMessageId) ?? null),
  );
  selectedMessages: string[] = $derived([...this.selectedMessageIds]);

  constructor(counts: Counts = accountsStore) {
    this.#counts = counts;
  }

  get anchor(): string | null {
    return this.#anchor;
  }
  get focus(): string | null {
    return this.#focus;
  }

  // ---- drafts ----------------------------------------------------------------

  // The drafts started in this window, in the order they were started; a
  // send removes the one sent.
  drafts: DraftInput[] = [];

  createDraft(accountId: string): DraftInput {
    const draft = newDraft(accountId);
    this.drafts.push(draft);
    return draft;
  }

  createReplyDraft(message: MessageRecord, replyAll: boolean, context: BuildContext): DraftInput {
    const draft = replyDraft(message, replyAll, context);
    this.drafts.push(draft);
    return draft;
  }

  createForwardDraft(message: MessageRecord, context: BuildContext): DraftInput {
    const draft = forwardDraft(message, context);
    this.drafts.push(draft);
    return draft;
  }

  createRedirectDraft(message: MessageRecord): DraftInput {
    const draft = redirectDraft(message);
    this.drafts.push(draft);
    return draft;
  }

  // `queuedMessageId`: the outbox entry the draft was opened from, which the
  // back end takes out of the outbox with the send.
  async sendDraft(draft: DraftInput, queuedMessageId?: string): Promise<void> {
    try {
      await invoke('send_message', queuedMessageId ? { draft, queuedMessageId } : { draft });
    } catch (err) {
      console.error('Failed to send message:', errorText(err));
      throw err;
    }
    const at = this.drafts.indexOf(draft);
    if (at >= 0) this.drafts.splice(at, 1);
  }

  async saveDraft(draft: DraftInput): Promise<string> {
    try {
      const id = await invoke('save_draft', { draft });
      draft.id = id;
      return id;
    } catch (err) {
      console.error('Failed to save draft:', errorText(err));
      throw err;
    }
  }

  async loadDraft(messageId: string): Promise<DraftInput> {
    const loaded = await invoke('load_draft', { messageId });
    const draft: DraftInput = { ...newDraft(loaded.accountId), ...loaded };
    for (const key of Object.keys(draft) as (keyof DraftInput)[]) if (draft[key] === null) delete draft[key];
    if (!draft.id) draft.id = crypto.randomUUID();
    return draft;
  }

  // ---- loading -------------------------------------------------------------

  async loadMessages(mailboxId: string, offset = 0, limit = PAGE_SIZE): Promise<MessageHeader[]> {
    this.loading = true;
    try {
      const page = await this.#fetchPage(mailboxId, offset, limit);
      const held = offset === 0 ? [] : (this.messageHeaders.get(mailboxId) ?? []);
      this.#setRows(mailboxId, [...held, ...page]);
      return page;
    } catch (err) {
      console.error('Failed to load messages:', errorText(err));
      return [];
    } finally {
      this.loading = false;
    }
  }

  // The rows after the last one held: asked for with a few rows of overlap
  // and joined where the last held row is found in the answer, so rows that
  // came or went above it since the previous page are neither skipped nor
  // repeated. When it is not found (it went, or too much changed) the list
  // is read again from the top in one request. `ended`: the mailbox has
  // nothing after what is now held. A failure ends paging too.
  async loadNextPage(mailboxId: string, limit = PAGE_SIZE): Promise<{ added: number; ended: boolean }> {
    const held = this.messageHeaders.get(mailboxId) ?? [];
    if (held.length === 0) return { added: 0, ended: false };
    const overlap = Math.min(PAGE_OVERLAP, held.length);
    this.loading = true;
    try {
      const page = await this.#fetchPage(mailboxId, held.length - overlap, limit + overlap);
      const current = this.messageHeaders.get(mailboxId) ?? [];
      const last = current[current.length - 1];
      const at = last ? page.findIndex((row) => row.id === last.id) : -1;
      if (at >= 0) {
        const have = new Set(current.map((row) => row.id));
        const fresh = page.slice(at + 1).filter((row) => !have.has(row.id));
        if (fresh.length > 0) this.#setRows(mailboxId, [...current, ...fresh]);
        return { added: fresh.length, ended: page.length < limit + overlap };
      }
      const wanted = current.length + limit;
      const whole = await this.#fetchPage(mailboxId, 0, wanted);
      this.#setRows(mailboxId, whole);
      return { added: whole.length - current.length, ended: whole.length < wanted };
    } catch (err) {
      console.error('Failed to load messages:', errorText(err));
      return { added: 0, ended: true };
    } finally {
      this.loading = false;
    }
  }

  async #fetchPage(mailboxId: string, offset: number, limit: number): Promise<MessageHeader[]> {
    const page = await invoke('get_message_headers', { mailboxId, offset, limit });
    return Array.isArray(page) ? page : [];
  }

  #setRows(mailboxId: string, rows: MessageHeader[]): void {
    const next = new Map(this.messageHeaders);
    next.set(mailboxId, rows);
    this.messageHeaders = next;
  }

  async loadMessage(messageId: string): Promise<Message> {
    const cached = this.messages.get(messageId);
    if (cached) return cached;
    this.loadingMessage = messageId;
    if (this.loadError?.id === messageId) this.loadError = null;
    try {
      const message = (await fetchMessage(messageId)) as unknown as Message;
      const next = new Map(this.messages);
      next.set(messageId, message);
      this.messages = next;
      return message;
    } catch (err) {
      console.error('Failed to load message:', errorText(err));
      this.loadError = { id: messageId, error: errorText(err) };
      throw err;
    } finally {
      this.loadingMessage = null;
    }
  }

  reloadMessage(messageId: string): Promise<Message> {
    this.#dropCached([messageId]);
    return this.loadMessage(messageId);
  }

  getMailboxMessages(mailboxId: string | null | undefined): MessageHeader[] {
    return (mailboxId ? this.messageHeaders.get(mailboxId) : undefined) ?? [];
  }

  findHeader(messageId: string): MessageHeader | null {
    for (const rows of this.messageHeaders.values()) {
      const row = rows.find((r) => r.id === messageId);
      if (row) return row;
    }
    return null;
  }

  // The mailbox whose list holds the id first.
  mailboxOf(messageId: string): string | null {
    for (const [mailboxId, rows] of this.messageHeaders) if (rows.some((r) => r.id === messageId)) return mailboxId;
    return null;
  }

  setVisibleOrder(mailboxId: string, ids: string[]): void {
    this.#displayOrder.set(mailboxId, ids);
  }

  orderedIds(mailboxId: string): string[] {
    const shown = this.#displayOrder.get(mailboxId);
    if (shown && shown.length > 0) return shown;
    return this.getMailboxMessages(mailboxId).map((r) => r.id);
  }

  #rangeOrder(mailboxId: string): string[] {
    return this.orderedIds(mailboxId).filter((id) => !id.startsWith(SCHEDULED_PREFIX));
  }

  // ---- selection -----------------------------------------------------------

  // Settles once the record has come (or could not be read).
  selectMessage(messageId: string | null): Promise<void> {
    this.selectedMessageId = messageId;
    this.selectedMessageIds = new Set(messageId === null ? [] : [messageId]);
    this.#anchor = messageId;
    this.#focus = messageId;
    if (messageId === null) return Promise.resolve();
    const loaded = this.loadMessage(messageId).then(
      () => {},
      () => {},
    );
    const mailboxId = this.mailboxOf(messageId);
    if (mailboxId) this.lastReadByMailbox.set(mailboxId, messageId);
    return loaded;
  }

  handleMessageSelect(messageId: string, mailboxId: string, modifiers: Modifiers = {}): void {
    const toggle = !!(modifiers.ctrlKey || modifiers.metaKey);
    if (modifiers.shiftKey && this.#anchor !== null) {
      const order = this.#rangeOrder(mailboxId);
      const from = order.indexOf(this.#anchor);
      const to = order.indexOf(messageId);
      if (from >= 0 && to >= 0) {
        const next = new Set(this.selectedMessageIds);
        for (let i = Math.min(from, to); i <= Math.max(from, to); i++) next.add(order[i]);
        this.selectedMessageIds = next;
        this.#focus = messageId;
      }
    } else if (toggle) {
      const next = new Set(this.selectedMessageIds);
      if (!next.delete(messageId)) next.add(messageId);
      this.selectedMessageIds = next;
      this.#anchor = messageId;
      this.#focus = messageId;
    } else {
      this.selectedMessageIds = new Set([messageId]);
      this.#anchor = messageId;
      this.#focus = messageId;
    }
    this.selectedMessageId = messageId;
  }

  // Moves the selection's far end by `step` rows (stopping at either end of
  // the list) and selects from the anchor to there.
  extendSelection(mailboxId: string, step: number): string | null {
    const order = this.#rangeOrder(mailboxId);
    if (order.length === 0) return null;
    const start = this.#anchor ?? this.selectedMessageId;
    const moving = this.#focus ?? this.selectedMessageId;
    const from = start === null ? -1 : order.indexOf(start);
    const at = moving === null ? -1 : order.indexOf(moving);
    if (from < 0 || at < 0) return null;
    const to = Math.min(order.length - 1, Math.max(0, at + step));
    if (to === at) return null;
    this.selectedMessageIds = new Set(order.slice(Math.min(from, to), Math.max(from, to) + 1));
    this.#focus = order[to];
    return order[to];
  }

  selectAllMessages(mailboxId: string): void {
    const rows = this.getMailboxMessages(mailboxId);
    this.selectedMessageIds = new Set(rows.map((r) => r.id));
    if (rows.length === 0) return;
    this.selectedMessageId = rows[0].id;
    this.#anchor = rows[0].id;
    this.#focus = rows[0].id;
  }

  clearSelection(): void {
    this.selectedMessageIds = new Set();
    this.selectedMessageId = null;
    this.#anchor = null;
    this.#focus = null;
  }

  restoreSelection(mailboxId: string, rows: readonly { id: string }[]): void {
    if (rows.length === 0) {
      this.clearSelection();
      return;
    }
    const remembered = this.lastReadByMailbox.get(mailboxId);
    const target = remembered !== undefined && rows.some((r) => r.id === remembered) ? remembered : rows[0].id;
    this.handleMessageSelect(target, mailboxId);
    this.selectMessage(target);
  }

  isMessageSelected(messageId: string): boolean {
    return this.selectedMessageIds.has(messageId);
  }

  actionTargets(messageId: string): string[] {
    if (this.selectedMessageIds.size > 1 && this.selectedMessageIds.has(messageId)) return [...this.selectedMessageIds];
    return [messageId];
  }

  selectionForAction(): string[] {
    if (this.selectedMessageIds.size > 0) return [...this.selectedMessageIds];
    return this.selectedMessageId === null ? [] : [this.selectedMessageId];
  }

  // ---- writing fields ------------------------------------------------------

  // Writes `fields` on the cached message and on the row in the first list
  // holding the id; returns what they were before.
  #write(messageId: string, fields: Record<string, unknown>): {
    row: Record<string, unknown> | null;
    cached: Record<string, unknown> | null;
  } {
    const before: { row: Record<string, unknown> | null; cached: Record<string, unknown> | null } = {
      row: null,
      cached: null,
    };
    const cached = this.messages.get(messageId);
    if (cached) {
      before.cached = Object.fromEntries(Object.keys(fields).map((k) => [k, cached[k]]));
      const next = new Map(this.messages);
      next.set(messageId, { ...cached, ...fields });
      this.messages = next;
    }
    for (const [mailboxId, rows] of this.messageHeaders) {
      const index = rows.findIndex((r) => r.id === messageId);
      if (index < 0) continue;
      // The row's fields by name (a copy: a record has no index by any text).
      const row: Record<string, unknown> = { ...rows[index] };
      before.row = Object.fromEntries(Object.keys(fields).map((k) => [k, row[k]]));
      const copy = [...rows];
      copy[index] = { ...rows[index], ...fields } as MessageHeader;
      this.#setRows(mailboxId, copy);
      break;
    }
    return before;
  }

  // Puts back the fields `before` names, where they still hold `written`.
  #undo(
    messageId: string,
    before: { row: Record<string, unknown> | null; cached: Record<string, unknown> | null },
    written: Record<string, unknown>,
  ): void {
    const unchanged = (now: Record<string, unknown>) => Object.keys(written).every((k) => now[k] === written[k]);
    const cached = this.messages.get(messageId);
    if (before.cached && cached && unchanged(cached)) {
      const next = new Map(this.messages);
      next.set(messageId, { ...cached, ...before.cached });
      this.messages = next;
    }
    if (!before.row) return;
    for (const [mailboxId, rows] of this.messageHeaders) {
      const index = rows.findIndex((r) => r.id === messageId);
      if (index < 0) continue;
      if (unchanged({ ...rows[index] })) {
        const copy = [...rows];
        copy[index] = { ...rows[index], ...before.row } as MessageHeader;
        this.#setRows(mailboxId, copy);
      }
      return;
    }
  }

  #isUnread(messageId: string): boolean | null {
    const row = this.findHeader(messageId);
    if (row) return !row.seen;
    const cached = this.messages.get(messageId);
    return cached ? !cached.seen : null;
  }

  // A refused change, told to the person where the store's notice is shown;
  // `failure` is the catalog key of the notice, which takes the error.
  report(failure: string, err: unknown): void {
    this.#say(failure, err);
  }

  #say(failure: string, err: unknown): void {
    const text = t(failure, { error: errorText(err) });
    console.error(text);
    this.notice = text;
  }

  dismissNotice(): void {
    this.notice = null;
  }

  // ---- read, status, flag --------------------------------------------------

  async #setSeen(messageId: string, seen: boolean, failure: string): Promise<boolean> {
    const wasUnread = this.#isUnread(messageId);
    const mailboxId = this.mailboxOf(messageId);
    const changes = wasUnread === seen;
    const before = this.#write(messageId, { seen });
    if (changes && mailboxId) this.#counts.updateMailboxUnreadCount(mailboxId, seen ? -1 : 1);
    try {
      await invoke('mark_message_read', { messageId, read: seen });
      return true;
    } catch (err) {
      this.#undo(messageId, before, { seen });
      if (changes && mailboxId) this.#counts.updateMailboxUnreadCount(mailboxId, seen ? 1 : -1);
      this.#say(failure, err);
      return false;
    }
  }

  markAsRead(messageId: string): Promise<boolean> {
    return this.#setSeen(messageId, true, 'messageList.markReadFailed');
  }

  markAsUnread(messageId: string): Promise<boolean> {
    return this.#setSeen(messageId, false, 'messageList.markUnreadFailed');
  }

  async markMailboxRead(mailboxId: string): Promise<unknown> {
    const rows = this.getMailboxMessages(mailboxId);
    for (const row of rows) if (!row.seen || this.messages.get(row.id)?.seen === false) this.#write(row.id, { seen: true });
    try {
      const result = await invoke('mark_mailbox_read', { mailboxId });
      const mailbox = this.#counts.mailboxes.find((m) => m.id === mailboxId);
      if (mailbox) this.#counts.updateMailboxUnreadCount(mailboxId, -mailbox.unreadMessages);
      return result;
    } catch (err) {
      this.#say('messageList.markAllReadFailed', err);
      await this.loadMessages(mailboxId, 0, Math.max(PAGE_SIZE, rows.length)).catch(() => []);
      throw err;
    }
  }

  async setStatus(messageIds: string[], changes: StatusChanges): Promise<void> {
    const fields = Object.fromEntries(
      Object.entries(changes).filter(([k, v]) => ['seen', 'answered', 'forwarded', 'redirected'].includes(k) && typeof v === 'boolean'),
    ) as StatusChanges;
    if (Object.keys(fields).length === 0) return;
    for (const messageId of messageIds) {
      const wasUnread = this.#isUnread(messageId);
      const mailboxId = this.mailboxOf(messageId);
      const delta = fields.seen === undefined || wasUnread !== fields.seen ? 0 : fields.seen ? -1 : 1;
      const before = this.#write(messageId, fields);
      if (delta !== 0 && mailboxId) this.#counts.updateMailboxUnreadCount(mailboxId, delta);
      try {
        await invoke('set_message_status', { messageId, ...fields });
      } catch (err) {
        this.#undo(messageId, before, fields);
        if (delta !== 0 && mailboxId) this.#counts.updateMailboxUnreadCount(mailboxId, -delta);
        this.#say('messageList.statusFailed', err);
      }
    }
  }

  // `shownFlagged`: how the caller shows the message, for a message this
  // store holds no row or record of (a search result).
  async toggleFlag(messageId: string, shownFlagged?: boolean): Promise<void> {
    const cached = this.messages.get(messageId);
    const row = this.findHeader(messageId);
    const flagged = cached ? !cached.flagged : row ? !row.flagged : !shownFlagged;
    const before = this.#write(messageId, { flagged });
    try {
      await invoke('toggle_message_flag', { messageId, flagged });
    } catch (err) {
      this.#undo(messageId, before, { flagged });
      this.#say('messageList.flagFailed', err);
      throw err;
    }
  }

  // ---- delete and move -----------------------------------------------------

  #dropCached(ids: Iterable<string>): void {
    const next = new Map(this.messages);
    let changed = false;
    for (const id of ids) changed = next.delete(id) || changed;
    if (changed) this.messages = next;
  }

  #removeRows(ids: ReadonlySet<string>, onlyMailbox?: string): void {
    const next = new Map(this.messageHeaders);
    let changed = false;
    for (const [mailboxId, rows] of this.messageHeaders) {
      if (onlyMailbox !== undefined && mailboxId !== onlyMailbox) continue;
      const kept = rows.filter((r) => !ids.has(r.id));
      if (kept.length !== rows.length) {
        next.set(mailboxId, kept);
        changed = true;
      }
    }
    if (changed) this.messageHeaders = next;
    const selection = new Set([...this.selectedMessageIds].filter((id) => !ids.has(id)));
    if (selection.size !== this.selectedMessageIds.size) this.selectedMessageIds = selection;
  }

  // The open message has left its list: the row after it opens (or the one
  // before, at the end), and is marked read as opening it by hand would.
  #openNextAfter(open: string, order: readonly string[], gone: ReadonlySet<string>): void {
    this.selectedMessageId = null;
    const at = order.indexOf(open);
    let next: string | null = null;
    for (let i = at + 1; at >= 0 && i < order.length && next === null; i++) if (!gone.has(order[i])) next = order[i];
    for (let i = at - 1; at >= 0 && i >= 0 && next === null; i--) if (!gone.has(order[i])) next = order[i];
    if (next === null) return;
    const unread = this.findHeader(next)?.seen === false;
    this.selectMessage(next);
    if (unread) void this.markAsRead(next);
  }

  async deleteMessages(messageIds: string[], permanent = false): Promise<void> {
    if (messageIds.length === 0) return;
    const open = this.selectedMessageId;
    const openMailbox = open === null ? null : this.mailboxOf(open);
    const order = openMailbox === null ? [] : [...this.orderedIds(openMailbox)];
    const groups = new Map<string, { id: string; unread: boolean }[]>();
    for (const id of messageIds) {
      const mailboxId = this.mailboxOf(id);
      if (mailboxId === null) continue;
      const row = this.findHeader(id);
      const list = groups.get(mailboxId) ?? [];
      list.push({ id, unread: !!row && !row.seen });
      groups.set(mailboxId, list);
    }
    const deleted = new Set<string>();
    let firstError: unknown = null;
    for (const messageId of messageIds) {
      try {
        await invoke('delete_message', { messageId, permanent });
        deleted.add(messageId);
      } catch (err) {
        console.error('Failed to delete message:', errorText(err));
        if (firstError === null) firstError = err;
      }
    }
    if (deleted.size > 0) {
      this.#dropCached(deleted);
      this.#removeRows(deleted);
      if (this.#focus !== null && deleted.has(this.#focus)) this.#focus = null;
      if (this.#anchor !== null && deleted.has(this.#anchor)) this.#anchor = null;
      if (open !== null && deleted.has(open)) this.#openNextAfter(open, order, deleted);
      for (const [mailboxId, list] of groups) {
        const gone = list.filter((e) => deleted.has(e.id));
        if (gone.length === 0) continue;
        this.#counts.adjustMailboxCounts(mailboxId, {
          total: -gone.length,
          unread: -gone.filter((e) => e.unread).length,
        });
      }
    }
    if (firstError !== null) throw firstError;
  }

  deleteMessage(messageId: string, permanent = false): Promise<void> {
    return this.deleteMessages([messageId], permanent);
  }

  async moveMessages(messageIds: string[], targetMailboxId: string): Promise<MoveResult> {
    const result: MoveResult = { moved: [], failed: [] };
    if (messageIds.length === 0) return result;
    let source: string | null = null;
    for (const [mailboxId, rows] of this.messageHeaders)
      if (rows.some((r) => messageIds.includes(r.id))) {
        source = mailboxId;
        break;
      }
    if (source === targetMailboxId) return result;
    const open = this.selectedMessageId;
    const order = source === null ? [] : [...this.orderedIds(source)];
    const unread = new Set(messageIds.filter((id) => this.findHeader(id)?.seen === false));
    for (const messageId of messageIds) {
      try {
        await invoke('move_message', { messageId, targetMailboxId });
        result.moved.push(messageId);
      } catch (err) {
        result.failed.push({ id: messageId, error: errorText(err) });
      }
    }
    if (result.moved.length > 0) {
      const moved = new Set(result.moved);
      this.#dropCached(moved);
      const selection = new Set([...this.selectedMessageIds].filter((id) => !moved.has(id)));
      if (selection.size !== this.selectedMessageIds.size) this.selectedMessageIds = selection;
      if (source !== null) this.#removeRows(moved, source);
      if (open !== null && moved.has(open)) this.#openNextAfter(open, order, moved);
      if (source !== null) {
        this.#counts.adjustMailboxCounts(source, {
          total: -moved.size,
          unread: -result.moved.filter((id) => unread.has(id)).length,
        });
      }
      const target = this.#counts.mailboxes.find((m) => m.id === targetMailboxId);
      if (target) {
        await this.#counts.syncAccount(target.accountId);
        await this.loadMessages(targetMailboxId, 0, PAGE_SIZE);
      }
    }
    if (result.failed.length > 0)
      console.error(
        `Moved ${result.moved.length} of ${messageIds.length} messages; failed:`,
        result.failed.map((f) => `${f.id}: ${f.error}`).join('; '),
      );
    return result;
  }

  async moveMessage(messageId: string, targetMailboxId: string): Promise<void> {
    const result = await this.moveMessages([messageId], targetMailboxId);
    if (result.failed.length > 0) throw new Error(result.failed[0].error);
  }

  moveSelectedMessages(targetMailboxId: string, ids?: string[]): Promise<MoveResult> {
    return this.moveMessages(ids ?? this.selectionForAction(), targetMailboxId);
  }

  async downloadAttachment(messageId: string, attachmentId: string): Promise<string> {
    try {
      return await invoke('download_attachment', { messageId, attachmentId });
    } catch (err) {
      console.error('Failed to download attachment:', errorText(err));
      throw err;
    }
  }

  // ---- events --------------------------------------------------------------

  onFlagsChanged(payload: { messageId?: unknown; answered?: unknown; forwarded?: unknown; redirected?: unknown }): void {
    if (!payload || typeof payload.messageId !== 'string') return;
    const fields: Record<string, boolean> = {};
    for (const key of ['answered', 'forwarded', 'redirected'] as const) if (payload[key] === true) fields[key] = true;
    if (Object.keys(fields).length === 0) return;
    this.#write(payload.messageId, fields);
  }

  #watching = false;
  watchMessageFlags(): void {
    if (this.#watching) return;
    this.#watching = true;
    try {
      listen('message-flags-changed', (e) => this.onFlagsChanged(e.payload)).catch(() => {});
    } catch {
      // outside the shell there is nothing to hear
    }
  }

  // The mailbox trees and the transfer picker reach the selection and
  // moving through this hook.
  publishSelection(): void {
    messageSelection.current = {
      selectedMessageId: () => this.selectedMessageId,
      selectedMessageIds: () => [...this.selectedMessageIds],
      moveMessage: (id, mailboxId) => this.moveMessage(id, mailboxId),
      moveSelectedMessages: (mailboxId) => this.moveSelectedMessages(mailboxId),
      clearSelection: () => this.clearSelection(),
    };
    markMailboxReadHook.run = (mailboxId) => this.markMailboxRead(mailboxId);
  }
}

export const messages = new MessagesStore();
