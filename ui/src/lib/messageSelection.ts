// What the message lists have selected and how messages move, as the
// messages store hands it to the mailbox trees and the transfer picker.
// Until a message list fills it in, nothing is selected.
export interface MessageSelection {
  selectedMessageId: () => string | null;
  selectedMessageIds: () => string[];
  moveMessage: (messageId: string, mailboxId: string) => Promise<unknown>;
  moveSelectedMessages: (mailboxId: string) => Promise<unknown>;
}

export const messageSelection: { current: MessageSelection | null } = { current: null };
