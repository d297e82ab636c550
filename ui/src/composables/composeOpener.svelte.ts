// Every way of starting a message ends here: a draft is built in the window
// where the person acted and handed to a composer, in a window of its own
// or in place of the mail view. The hand-over goes through local storage
// (shared by every window) under a key the composer is given in its address.
// The composer's side of it is composerHandOver.svelte.ts.
import { onMount } from 'svelte';
import type { MailtoRequest } from '../generated/ipc';
import { parseAddressList } from '../lib/addresses';
import { errorText, invoke, listen } from '../lib/bridge';
import { pushPendingCompose, replyDraft, type BodyType, type BuildContext, type DraftInput } from '../lib/compose/drafts';
import { identitiesOf as identitiesOfAccount } from '../lib/compose/sender';
import { applyStationeryToDraft, type Stationery } from '../lib/compose/stationery';
import { locale, t } from '../lib/i18n.svelte';
import type { Message as MessageRecord } from '../lib/messageRecord';
import { router } from '../lib/router.svelte';
import { accounts } from '../stores/accounts.svelte';
import { filters } from '../stores/filters.svelte';
import { messages } from '../stores/messages.svelte';
import { stationery } from '../stores/stationery.svelte';
import { ui } from '../stores/ui.svelte';

export const HANDOVER_QUERY = 'handover';
// The address of a compose window made ahead of time carries `spare=true`;
// it waits for this event, which names its hand-over key.
export const SPARE_QUERY = 'spare';
export const COMPOSE_TAKEN = 'compose-taken';

export function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function bodyTypeOfMode(mode: string): BodyType {
  if (mode === 'plaintext' || mode === 'text') return 'text';
  return mode === 'html' ? 'html' : 'markdown';
}

function identitiesOf(accountId: string) {
  return identitiesOfAccount(accounts.accounts.find((a) => a.id === accountId));
}

// Everything the builders need to know of the person's accounts, and of
// the message answered: the identity a filter chose for it.
export function buildContext(accountId: string, messageId?: string): BuildContext {
  const own: string[] = [];
  for (const account of accounts.accounts) {
    if (account.email) own.push(account.email);
    for (const identity of identitiesOf(account.id)) if (identity.email) own.push(identity.email);
  }
  return {
    identities: identitiesOf(accountId),
    ownAddresses: own,
    personality: messageId ? (filters.messagePersonalities[messageId] ?? null) : null,
    formatDate: (iso) => {
      const date = new Date(iso);
      return Number.isNaN(date.getTime()) ? iso : date.toLocaleString(locale());
    },
  };
}

async function openComposeWindow(key: string | null): Promise<void> {
  const size = ui.composeWindowSize ?? { width: 700, height: 600 };
  try {
    await invoke('open_compose_window', {
      width: size.width || 700,
      height: size.height || 600,
      ...(key ? { handover: key } : {}),
    });
    performance.mark?.('compose-window-opened');
  } catch (err) {
    console.error('Failed to create compose window:', errorText(err));
    router.push('/compose', key ? { [HANDOVER_QUERY]: key } : {});
  }
}

export async function openComposeWithDraft(options: { draft?: DraftInput; queuedMessageId?: string } = {}): Promise<void> {
  const draft = options.draft ?? messages.drafts[messages.drafts.length - 1];
  let key: string | null = null;
  const store = storage();
  if (draft && store) {
    const entry = options.queuedMessageId ? { draft, queuedMessageId: options.queuedMessageId } : { draft };
    key = pushPendingCompose(store, $state.snapshot(entry) as typeof entry);
  }
  performance.mark?.('compose-handed-over');
  if (ui.layoutMode === 'classic' || ui.composeWindowMode === 'standalone') await openComposeWindow(key);
  else router.push('/compose', key ? { [HANDOVER_QUERY]: key } : {});
}

export async function openCompose(): Promise<void> {
  const accountId = accounts.selectedAccountId;
  if (!accountId) return;
  performance.mark?.('compose-asked');
  const draft = messages.createDraft(accountId);
  draft.bodyType = bodyTypeOfMode(ui.compositionMode);
  performance.mark?.('compose-draft-built');
  await openComposeWithDraft({ draft });
}

// The template a menu names, once the list is read; a template that has
// gone since the menu was built is said so.
async function namedStationery(id: string): Promise<Stationery | null> {
  await stationery.initialize();
  const template = stationery.find(id);
  if (!template) window.alert(t('stationery.gone'));
  return template;
}

// A new message from a template ("new-with:" in the menu).
export async function openComposeWithStationery(stationeryId: string): Promise<void> {
  const accountId = accounts.selectedAccountId ?? accounts.accounts[0]?.id;
  if (!accountId) {
    window.alert(t('stationery.noAccount'));
    return;
  }
  const template = await namedStationery(stationeryId);
  if (!template) return;
  const draft = messages.createDraft(accountId);
  draft.bodyType = bodyTypeOfMode(ui.compositionMode);
  Object.assign(draft, applyStationeryToDraft(draft, template));
  await openComposeWithDraft({ draft });
}

// A reply to the selected message on a template ("reply-with:"): the
// template fills only what the reply leaves blank.
export async function replyWithStationery(stationeryId: string): Promise<void> {
  const messageId = messages.selectedMessageId;
  if (!messageId) {
    window.alert(t('stationery.noMessage'));
    return;
  }
  const template = await namedStationery(stationeryId);
  if (!template) return;
  let message: MessageRecord;
  try {
    message = (await messages.loadMessage(messageId)) as unknown as MessageRecord;
  } catch (err) {
    console.error('Could not load the message to answer:', errorText(err));
    return;
  }
  await filters.ensurePersonalities();
  const draft = messages.createReplyDraft(message, false, buildContext(message.accountId, message.id));
  Object.assign(draft, applyStationeryToDraft(draft, template, { fillOnly: true }));
  await openComposeWithDraft({ draft });
}

export async function openSavedDraft(messageId: string): Promise<void> {
  const draft = await messages.loadDraft(messageId);
  await openComposeWithDraft({ draft });
}

export type ReplyKind = 'reply' | 'reply-all' | 'forward' | 'redirect';

// A reply, forward or redirect of one message.
export async function openResponse(kind: ReplyKind, messageId: string): Promise<void> {
  performance.mark?.('compose-asked');
  let message: MessageRecord;
  try {
    message = (await messages.loadMessage(messageId)) as unknown as MessageRecord;
  } catch (err) {
    console.error('Could not load the message to answer:', errorText(err));
    return;
  }
  if (kind === 'reply' || kind === 'reply-all') await filters.ensurePersonalities();
  const context = buildContext(message.accountId, message.id);
  const draft =
    kind === 'redirect'
      ? messages.createRedirectDraft(message)
      : kind === 'forward'
        ? messages.createForwardDraft(message, context)
        : messages.createReplyDraft(message, kind === 'reply-all', context);
  if (kind === 'forward') await attachOriginals(message, draft);
  performance.mark?.('compose-draft-built');
  await openComposeWithDraft({ draft });
}

// A forward takes the original's attachments along (those not shown inside
// its body), in a folder of its own that goes when it is sent or thrown
// away, never into the folder where the person keeps what they saved; one
// that cannot be fetched is named in the composer.
async function attachOriginals(message: MessageRecord, draft: DraftInput): Promise<void> {
  const problems: string[] = [];
  const forward = crypto.randomUUID();
  for (const attachment of message.attachments ?? []) {
    if (attachment.inline && attachment.contentId) continue;
    try {
      const path = await invoke('download_attachment', { messageId: message.id, attachmentId: attachment.id, forward });
      (draft.attachments ??= []).push({ name: attachment.filename || 'attachment', path });
    } catch (err) {
      problems.push(t('compose.attachmentNotForwarded', { name: attachment.filename, error: errorText(err) }));
    }
  }
  if (problems.length > 0) (draft as DraftInput & { attachmentProblems?: string[] }).attachmentProblems = problems;
}

// The selected message's response, for the menus and the toolbar.
export function respondToSelected(kind: ReplyKind): boolean {
  const id = messages.selectedMessageId;
  if (!id) return false;
  void openResponse(kind, id);
  return true;
}

export type { MailtoRequest } from '../generated/ipc';

export async function openMailto(request: MailtoRequest): Promise<void> {
  const accountId = accounts.selectedAccountId ?? accounts.accounts[0]?.id;
  if (!accountId) return;
  const draft = messages.createDraft(accountId);
  draft.to = parseAddressList(request.to ?? '');
  draft.cc = parseAddressList(request.cc ?? '');
  draft.bcc = parseAddressList(request.bcc ?? '');
  draft.subject = request.subject ?? '';
  draft.body = request.body ?? '';
  await openComposeWithDraft({ draft });
}

// `mailto-requested` from the back end (it sends it to "main" only).
export function useMailtoRequests(): void {
  onMount(() => {
    let stop: (() => void) | null = null;
    let unmounted = false;
    listen('mailto-requested', (event) => {
      if (event.payload && typeof event.payload === 'object') void openMailto(event.payload);
    })
      .then((unlisten) => (unmounted ? unlisten() : (stop = unlisten)))
      .catch(() => {});
    return () => {
      unmounted = true;
      stop?.();
    };
  });
}

// A reply to the message being read is likely. When that reply quotes a
// long HTML body, it is built at a quiet moment and left under this key for
// the compose window waiting in the background, which cleans and lays out
// the quote before it is asked for (see composerHandOver.svelte.ts). The
// opener still hands over its own draft; the waiting window only reuses its
// work for the very same body.
export const REPLY_AHEAD_KEY = 'replyAhead';
export const REPLY_AHEAD_MIN_LENGTH = 50_000;
const REPLY_AHEAD_QUIET_MS = 400;

export interface ReplyAhead {
  messageId: string;
  accountId: string;
  body: string;
}

export function replyAheadOf(message: MessageRecord): ReplyAhead | null {
  // The key lives in the web view's storage, which is kept on disk: the
  // decrypted text of an encrypted message never goes there unasked.
  if (message.encryptionInfo?.encrypted) return null;
  const draft = replyDraft(message, false, buildContext(message.accountId, message.id));
  if (draft.bodyType !== 'html' || draft.body.length < REPLY_AHEAD_MIN_LENGTH) return null;
  return { messageId: message.id, accountId: draft.accountId, body: draft.body };
}

export function useReplyReadAhead(): void {
  $effect(() => {
    const id = messages.selectedMessageId;
    const message = id ? messages.messages.get(id) : undefined;
    // Only composers in windows of their own are opened in a waiting window.
    const inWindows = ui.layoutMode === 'classic' || ui.composeWindowMode === 'standalone';
    if (!message || !inWindows) return;
    const timer = setTimeout(() => {
      const store = storage();
      if (!store) return;
      let ahead: ReplyAhead | null = null;
      try {
        ahead = replyAheadOf(message as unknown as MessageRecord);
      } catch (err) {
        console.warn('Could not build the reply ahead:', errorText(err));
      }
      try {
        const text = ahead ? JSON.stringify(ahead) : null;
        if (text === null) store.removeItem(REPLY_AHEAD_KEY);
        else if (store.getItem(REPLY_AHEAD_KEY) !== text) store.setItem(REPLY_AHEAD_KEY, text);
      } catch {
        // a full storage only means the reply is cleaned when asked for
      }
    }, REPLY_AHEAD_QUIET_MS);
    return () => clearTimeout(timer);
  });
}

export function useComposeOpener() {
  return { openCompose, openComposeWithDraft, openSavedDraft, openComposeWindow };
}
