// Message templates and how one is laid over a message being written.
// Anything a template leaves blank is not applied, so a template may supply
// only a body or a whole pre-addressed message.
import { parseAddressList, type Address } from '../addresses';
import type { BodyType, DraftInput } from './drafts';
import type { Mode } from './bodyText';
import type { Stationery as IpcStationery } from '../../generated/ipc';

export type StationeryBodyType = '' | 'text' | 'markdown' | 'html';

// The back end's record; the body type is one of the four it stores.
export interface Stationery extends IpcStationery {
  bodyType: StationeryBodyType;
}

export function newStationery(): Stationery {
  return { id: crypto.randomUUID(), name: '', subject: '', body: '', bodyType: '', to: '', cc: '', bcc: '', priority: null };
}

// The back end writes an absent priority as null and may leave out texts it
// never stored.
export function normalizeStationery(raw: Partial<IpcStationery> & { id: string }): Stationery {
  const out: Stationery = {
    id: raw.id,
    name: raw.name ?? '',
    subject: raw.subject ?? '',
    body: raw.body ?? '',
    bodyType: (['', 'text', 'markdown', 'html'] as const).includes(raw.bodyType as StationeryBodyType)
      ? (raw.bodyType as StationeryBodyType)
      : '',
    to: raw.to ?? '',
    cc: raw.cc ?? '',
    bcc: raw.bcc ?? '',
    priority: typeof raw.priority === 'number' ? raw.priority : null,
  };
  return out;
}

interface WithStationery {
  id: string;
  stationeryId?: unknown;
  identities?: unknown;
}

function idOf(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

// The template a new message of this account or identity starts from. An
// identity speaks for itself: without its own template it gets none, even
// when its account has one.
export function defaultStationeryId(account: WithStationery | null | undefined, identityId?: string | null): string | null {
  if (!account) return null;
  if (identityId) {
    const identities = Array.isArray(account.identities) ? (account.identities as WithStationery[]) : [];
    return idOf(identities.find((i) => i && i.id === identityId)?.stationeryId);
  }
  return idOf(account.stationeryId);
}

export interface ApplyOptions {
  // Only fill what is blank (subject and recipients); priority, mode and
  // body are applied all the same.
  fillOnly?: boolean;
}

export interface StationeryFields {
  subject: string;
  to: string;
  cc: string;
  bcc: string;
  body: string;
  compositionMode: Mode;
  priority: number;
}

const blank = (text: string | null | undefined) => (text ?? '').trim() === '';

function modeOfBodyType(bodyType: StationeryBodyType): Mode | null {
  if (bodyType === 'text') return 'plaintext';
  if (bodyType === 'markdown' || bodyType === 'html') return bodyType;
  return null;
}

function joinedBody(present: string, template: string): string {
  if (template === '') return present;
  return blank(present) ? template : `${template}\n\n${present}`;
}

// The composer's own fields with the template applied.
export function applyStationeryToFields(
  fields: StationeryFields,
  template: Stationery,
  options: ApplyOptions = {},
): StationeryFields {
  const fillOnly = options.fillOnly ?? false;
  const replaceable = (present: string) => !fillOnly || blank(present);
  const out = { ...fields };
  if (!blank(template.subject) && replaceable(fields.subject)) out.subject = template.subject;
  for (const key of ['to', 'cc', 'bcc'] as const) {
    if (!blank(template[key]) && replaceable(fields[key])) out[key] = template[key];
  }
  if (typeof template.priority === 'number') out.priority = template.priority;
  out.compositionMode = modeOfBodyType(template.bodyType) ?? fields.compositionMode;
  out.body = joinedBody(fields.body, template.body ?? '');
  return out;
}

// A draft record with the template applied, before a composer opens on it.
export function applyStationeryToDraft(draft: DraftInput, template: Stationery, options: ApplyOptions = {}): DraftInput {
  const fillOnly = options.fillOnly ?? false;
  const out: DraftInput = { ...draft, to: [...draft.to], cc: [...draft.cc], bcc: [...draft.bcc] };
  if (!blank(template.subject) && (!fillOnly || blank(draft.subject))) out.subject = template.subject;
  for (const key of ['to', 'cc', 'bcc'] as const) {
    const list: Address[] = draft[key] ?? [];
    if (!blank(template[key]) && (!fillOnly || list.length === 0)) out[key] = parseAddressList(template[key]);
  }
  if (typeof template.priority === 'number') out.priority = template.priority;
  if (template.bodyType !== '') out.bodyType = template.bodyType as BodyType;
  out.body = joinedBody(draft.body ?? '', template.body ?? '');
  return out;
}

// The template the chosen sender starts a message from, or none.
export function senderStationery(
  accounts: readonly WithStationery[],
  sender: { accountId: string; identityId?: string },
  templates: readonly Stationery[],
): Stationery | null {
  const account = accounts.find((a) => a.id === sender.accountId);
  const id = defaultStationeryId(account, sender.identityId);
  return id ? (templates.find((s) => s.id === id) ?? null) : null;
}

// Only a blank new message starts from its sender's template: not a reply,
// forward or redirect, nor an outbox entry reopened.
export function startsFromStationery(opening: {
  redirect: boolean;
  queued: boolean;
  replyToMessageId?: string;
  forwardMessageId?: string;
  subject: string;
  body: string;
}): boolean {
  if (opening.redirect || opening.queued || opening.replyToMessageId || opening.forwardMessageId) return false;
  return opening.body.trim() === '' && opening.subject.trim() === '';
}
