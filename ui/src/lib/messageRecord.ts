// One message as get_message returns it (the messages store keeps the
// records it reads).
import type { Address, Message } from '../generated/ipc';
import { invoke } from './bridge';

export type { Attachment, EncryptionInfo, Message, SignatureInfo, UnsubscribeOffer } from '../generated/ipc';
export type MessageAddress = Address;

// The header-row fields the message panes read (a get_message_headers row).
export interface DeliveryHeaders {
  authResults?: string | null;
  returnPath?: string | null;
  listId?: string | null;
}

// One get_message call.
export function fetchMessage(id: string): Promise<Message> {
  return invoke('get_message', { messageId: id });
}
