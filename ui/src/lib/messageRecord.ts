// One message as get_message returns it (the messages store keeps the
// records it reads).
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
  // A good signature that does not count: it covers only part of the
  // message, or its key does not carry every sender the message names.
  partial?: boolean;
  notSender?: boolean;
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
  // The message's own plain text: null for a message in HTML alone.
  textBody: string | null;
  // Made from the text when the message has no HTML.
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
