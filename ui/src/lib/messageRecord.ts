// One message as get_message returns it, and the one loader of such records:
// the record of a shown message is read once and kept while it is among the
// recently opened (a list and a preview asking for the same message share
// one request).
import { invoke } from './bridge';

export interface MessageAddress {
  name: string | null;
  email: string;
}

export interface Attachment {
  id: string;
  filename: string;
  mimeType: string;
  size: number;
  contentId: string | null;
  inline: boolean;
  inlineData: string | null;
}

export interface SignatureInfo {
  valid: boolean;
  signerEmail: string | null;
  signedAt: string | null;
  identity?: string | null;
  error: string | null;
  unknownKey: boolean;
}

export interface EncryptionInfo {
  encrypted: boolean;
  decrypted: boolean;
  error: string | null;
  lockedKeys: { label: string; fingerprint: string }[];
}

export interface UnsubscribeOffer {
  kind: 'one-click' | 'mailto' | 'browser';
  target: string;
  unsubscribedAt?: string | null;
}

export interface Message {
  id: string;
  messageId: string;
  accountId: string;
  mailboxId: string;
  from: MessageAddress[];
  to: MessageAddress[];
  cc: MessageAddress[];
  bcc: MessageAddress[];
  replyTo: MessageAddress[];
  subject: string;
  date: string;
  textBody: string | null;
  htmlBody: string | null;
  attachments: Attachment[];
  seen: boolean;
  flagged: boolean;
  answered: boolean;
  signatureInfo: SignatureInfo | null;
  encryptionInfo: EncryptionInfo | null;
  unsubscribe: UnsubscribeOffer | null;
}

// The header-row fields the message panes read (a get_message_headers row).
export interface DeliveryHeaders {
  authResults?: string | null;
  returnPath?: string | null;
  listId?: string | null;
}

// One get_message call.
export function fetchMessage(id: string): Promise<Message> {
  return invoke<Message>('get_message', { messageId: id });
}

const LIMIT = 20;
const loaded = new Map<string, Promise<Message>>();

// The message, read once while it stays among the recently opened. A failed
// read is not kept.
export function loadMessage(id: string): Promise<Message> {
  const known = loaded.get(id);
  if (known) {
    loaded.delete(id);
    loaded.set(id, known);
    return known;
  }
  const reading = fetchMessage(id);
  loaded.set(id, reading);
  reading.catch(() => {
    if (loaded.get(id) === reading) loaded.delete(id);
  });
  while (loaded.size > LIMIT) loaded.delete(loaded.keys().next().value as string);
  return reading;
}

// Drops the kept record and reads it again.
export function reloadMessage(id: string): Promise<Message> {
  loaded.delete(id);
  return loadMessage(id);
}

export function forgetMessage(id: string): void {
  loaded.delete(id);
}
