// The draft record the composer edits and the back end sends, stores and
// queues, and the builders that start one: a new message, a reply (to the
// sender or to all), a forward and a redirect.
import type { DraftInput as SentDraft } from '../../generated/ipc';
import type { Address } from '../addresses';
import type { Message, MessageAddress } from '../messageRecord';
import { escapeHtml } from '../messageDisplay/links';
import { inlineCidImages, neutralizeTrackers } from '../messageDisplay/sanitize';

export type BodyType = 'text' | 'markdown' | 'html';

// The composer's draft: the record the back end reads (and the outbox
// answers with, whose attachments may be null).
export interface DraftInput extends SentDraft {
  // Front end only: who sent the redirected message, for the From choice.
  redirectOriginalFrom?: Address;
}

export interface Identity {
  id: string;
  name: string;
  email: string;
}

// What a builder needs to know beyond the message.
export interface BuildContext {
  // The identities of the message's account, in the account's order.
  identities: readonly Identity[];
  // Every address of the person: each account's address and identity.
  ownAddresses: readonly string[];
  // A message date in the local date-and-time format.
  formatDate: (iso: string) => string;
  // The identity a filter chose for this message, when one did.
  personality?: string | null;
}

export function newDraft(accountId: string, bodyType: BodyType = 'markdown'): DraftInput {
  return {
    accountId,
    to: [],
    cc: [],
    bcc: [],
    subject: '',
    body: '',
    bodyType,
    attachments: [],
    signMessage: false,
    encryptMessage: false,
  };
}

const fold = (address: string | null | undefined) => (address ?? '').trim().toLowerCase();

function plain(list: readonly MessageAddress[] | null | undefined): Address[] {
  return (list ?? []).map((a) => (a.name ? { name: a.name, email: a.email } : { email: a.email }));
}

export function replyIdentity(message: Pick<Message, 'id' | 'to' | 'cc'>, context: BuildContext): string | undefined {
  const { identities } = context;
  if (identities.length === 0) return undefined;
  if (context.personality && identities.some((i) => i.id === context.personality)) return context.personality;
  const addressed = new Set([...(message.to ?? []), ...(message.cc ?? [])].map((a) => fold(a.email)));
  return identities.find((i) => addressed.has(fold(i.email)))?.id;
}

export function replySubject(subject: string | null | undefined): string {
  const s = subject ?? '';
  return s.startsWith('Re:') ? s : `Re: ${s}`;
}

export function forwardSubject(subject: string | null | undefined): string {
  const s = subject ?? '';
  return s.startsWith('Fwd:') ? s : `Fwd: ${s}`;
}

// The content of the body element of a received HTML message, its trackers
// neutralised and its cid: images inlined from the message's attachments.
export function quotedHtml(message: Pick<Message, 'htmlBody' | 'attachments'>, inlineImages = true): string {
  const html = message.htmlBody ?? '';
  const body = /<body\b[^>]*>([\s\S]*?)<\/body\s*>/i.exec(html);
  let inner = body
    ? body[1].trim()
    : html
        .replace(/<!doctype[^>]*>/gi, '')
        .replace(/<head\b[\s\S]*?<\/head\s*>/gi, '')
        .replace(/<\/?html\b[^>]*>/gi, '')
        .trim();
  inner = neutralizeTrackers(inner).html;
  if (inlineImages) inner = inlineCidImages(inner, message.attachments).html;
  return inner;
}

const QUOTE_STYLE = 'margin:0 0 0 .8ex;border-left:1px #ccc solid;padding-left:1ex';

function senderOf(message: Pick<Message, 'from'>): string {
  return message.from?.[0]?.email || 'Unknown';
}

function hasHtml(message: Pick<Message, 'htmlBody'>): boolean {
  return typeof message.htmlBody === 'string' && message.htmlBody.trim() !== '';
}

export function replyDraft(message: Message, replyAll: boolean, context: BuildContext): DraftInput {
  const draft = newDraft(message.accountId);
  draft.replyToMessageId = message.id;
  const identityId = replyIdentity(message, context);
  if (identityId) draft.identityId = identityId;
  draft.subject = replySubject(message.subject);
  draft.to = plain(message.replyTo?.length ? message.replyTo : message.from);
  if (replyAll) {
    // The person's own addresses never go back to them; nor does anyone
    // already on To.
    const own = new Set(context.ownAddresses.map(fold));
    const seen = new Set(draft.to.map((a) => fold(a.email)));
    draft.cc = plain([...(message.to ?? []), ...(message.cc ?? [])]).filter((a) => {
      const key = fold(a.email);
      if (own.has(key) || seen.has(key)) return false;
      seen.add(key);
      return true;
    });
  }
  const date = context.formatDate(message.date);
  const sender = senderOf(message);
  if (hasHtml(message)) {
    draft.bodyType = 'html';
    draft.body =
      `<br><br><div>On ${escapeHtml(date)}, ${escapeHtml(sender)} wrote:</div>` +
      `<blockquote style="${QUOTE_STYLE}">${quotedHtml(message)}</blockquote>`;
  } else {
    draft.bodyType = 'text';
    const quoted = (message.textBody ?? '')
      .split('\n')
      .map((line) => `> ${line}`)
      .join('\n');
    draft.body = `\n\nOn ${date}, ${sender} wrote:\n${quoted}`;
  }
  return draft;
}

export function forwardDraft(message: Message, context: BuildContext): DraftInput {
  const draft = newDraft(message.accountId);
  draft.forwardMessageId = message.id;
  draft.subject = forwardSubject(message.subject);
  const date = context.formatDate(message.date);
  const sender = senderOf(message);
  const recipients = (message.to ?? []).map((a) => a.email).join(', ');
  const header = [
    '---------- Forwarded message ---------',
    `From: ${sender}`,
    `Date: ${date}`,
    `Subject: ${message.subject ?? ''}`,
    `To: ${recipients}`,
  ];
  if (hasHtml(message)) {
    draft.bodyType = 'html';
    draft.body =
      '<br><br>' + header.map((line) => `<div>${escapeHtml(line)}</div>`).join('') + '<br>' + `<div>${quotedHtml(message)}</div>`;
  } else {
    draft.bodyType = 'text';
    draft.body = `\n\n${header.join('\n')}\n\n${message.textBody ?? ''}`;
  }
  return draft;
}

export function redirectDraft(message: Message): DraftInput {
  const draft = newDraft(message.accountId);
  draft.redirectMessageId = message.id;
  const from = message.from?.[0];
  if (from) draft.redirectOriginalFrom = from.name ? { name: from.name, email: from.email } : { email: from.email };
  draft.subject = message.subject ?? '';
  if (hasHtml(message)) {
    draft.bodyType = 'html';
    draft.body = quotedHtml(message, false);
  } else {
    draft.bodyType = 'text';
    draft.body = message.textBody ?? '';
  }
  return draft;
}

// ---- the hand-over to a new composer ------------------------------------

export const PENDING_COMPOSE_KEY = 'pendingCompose';
export const PENDING_LIMIT = 20;

export interface HandOver {
  key: string;
  draft: DraftInput;
  queuedMessageId?: string;
}

interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function readEntries(storage: StorageLike): HandOver[] {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(PENDING_COMPOSE_KEY) ?? '[]');
    return Array.isArray(parsed) ? (parsed as HandOver[]) : [];
  } catch {
    return [];
  }
}

function writeEntries(storage: StorageLike, entries: HandOver[]): void {
  try {
    storage.setItem(PENDING_COMPOSE_KEY, JSON.stringify(entries));
  } catch {
    // a hand-over that cannot be written leaves the composer its fallbacks
  }
}

// Adds an entry under a new key and returns the key; the composer that is
// given the key takes exactly this entry, whatever else is pending.
export function pushPendingCompose(
  storage: StorageLike,
  entry: Omit<HandOver, 'key'>,
  key: string = crypto.randomUUID(),
): string {
  const entries = [...readEntries(storage), { ...entry, key }];
  writeEntries(storage, entries.slice(-PENDING_LIMIT));
  return key;
}

// The entries waiting for a composer, oldest first.
export function pendingComposeEntries(storage: StorageLike): HandOver[] {
  return readEntries(storage).filter((e): e is HandOver => !!e && typeof e.key === 'string');
}

export function takePendingCompose(storage: StorageLike, key: string | null | undefined): HandOver | null {
  if (!key) return null;
  const entries = readEntries(storage);
  const at = entries.findIndex((e) => e && e.key === key);
  if (at < 0) return null;
  const [entry] = entries.splice(at, 1);
  writeEntries(storage, entries);
  return entry;
}
