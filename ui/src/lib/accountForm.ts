// The accounts view's form: its initial values, how an account fills it,
// and the records it sends when adding and when saving an edit.
import type { AccountInput, AddAccountRequestInput } from '../generated/ipc';
import { type ServerSettings, usesOAuth2 } from './providers';

export interface PopOptions {
  leaveOnServer: boolean;
  deleteAfterDays: number;
  skipOverKb: number;
  [key: string]: unknown;
}

export interface IdentityRow {
  id: string;
  name: string;
  email: string;
  displayName?: string | null;
  replyTo?: string | null;
  stationeryId?: string | null;
  [key: string]: unknown;
}

export interface AccountForm {
  name: string;
  displayName: string;
  email: string;
  password: string;
  protocol: string;
  incoming: ServerSettings;
  outgoing: ServerSettings;
  identities: IdentityRow[];
  pop: PopOptions;
  stationeryId: string;
  downloadFullMessages: boolean;
  watchForNewMail: boolean;
  messagesPerConnection: string | number | null;
}

export const defaultPopOptions = (): PopOptions => ({ leaveOnServer: true, deleteAfterDays: 0, skipOverKb: 0 });

export function emptyForm(): AccountForm {
  return {
    name: '',
    displayName: '',
    email: '',
    password: '',
    protocol: 'imap',
    incoming: { host: '', port: 993, security: 'tls', auth: 'password', username: '' },
    outgoing: { host: '', port: 587, security: 'starttls', auth: 'password', username: '' },
    identities: [],
    pop: defaultPopOptions(),
    stationeryId: '',
    downloadFullMessages: false,
    watchForNewMail: true,
    messagesPerConnection: '',
  };
}

export function formFromAccount(account: Record<string, any>): AccountForm {
  return {
    name: account.name ?? '',
    displayName: account.displayName ?? '',
    email: account.email ?? '',
    password: '',
    protocol: account.protocol ?? 'imap',
    incoming: { ...emptyForm().incoming, ...(account.incoming ?? {}), username: account.incoming?.username ?? '' },
    outgoing: { ...emptyForm().outgoing, ...(account.outgoing ?? {}), username: account.outgoing?.username ?? '' },
    identities: (account.identities ?? []).map((i: IdentityRow) => ({ ...i })),
    pop: { ...defaultPopOptions(), ...(account.pop ?? {}) },
    stationeryId: account.stationeryId ?? '',
    downloadFullMessages: account.downloadFullMessages ?? false,
    watchForNewMail: account.watchForNewMail ?? true,
    messagesPerConnection: account.messagesPerConnection ?? '',
  };
}

// A finite number above 0, rounded down; anything else means automatic.
export function messagesPerConnection(value: unknown): number | undefined {
  if (value === '' || value === null || value === undefined) return undefined;
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : undefined;
}

function trimmedOrNothing(value: unknown): string | undefined {
  const text = typeof value === 'string' ? value.trim() : '';
  return text === '' ? undefined : text;
}

export function identitiesToSave(rows: IdentityRow[]): IdentityRow[] {
  const out: IdentityRow[] = [];
  for (const row of rows) {
    const email = typeof row.email === 'string' ? row.email.trim() : '';
    if (!email) continue;
    const { displayName, replyTo, stationeryId, ...rest } = row;
    const saved: IdentityRow = { ...rest, name: (typeof row.name === 'string' ? row.name.trim() : '') || email, email };
    const shown = trimmedOrNothing(displayName);
    const reply = trimmedOrNothing(replyTo);
    if (shown !== undefined) saved.displayName = shown;
    if (reply !== undefined) saved.replyTo = reply;
    if (stationeryId) saved.stationeryId = stationeryId;
    out.push(saved);
  }
  return out;
}

export function updatePayload(form: AccountForm): AccountInput {
  const updates: AccountInput = {
    name: form.name,
    email: form.email,
    protocol: form.protocol,
    incoming: { ...form.incoming },
    outgoing: { ...form.outgoing },
    identities: identitiesToSave(form.identities),
    pop: { ...form.pop },
    downloadFullMessages: form.downloadFullMessages,
    watchForNewMail: form.watchForNewMail,
  };
  if (form.displayName) updates.displayName = form.displayName;
  if (form.stationeryId) updates.stationeryId = form.stationeryId;
  const limit = messagesPerConnection(form.messagesPerConnection);
  if (limit !== undefined) updates.messagesPerConnection = limit;
  return updates;
}

export function addPayload(form: AccountForm): AddAccountRequestInput {
  const account: AddAccountRequestInput = {
    name: form.name,
    email: form.email,
    protocol: form.protocol,
    incoming: { ...form.incoming },
    outgoing: { ...form.outgoing },
    enabled: true,
    downloadFullMessages: form.downloadFullMessages,
  };
  if (form.displayName) account.displayName = form.displayName;
  if (!usesOAuth2(form.incoming.auth)) account.password = form.password;
  return account;
}

export function newIdentityRow(): IdentityRow {
  return { id: crypto.randomUUID(), name: '', email: '', displayName: '', replyTo: '' };
}
