// What the message lists have selected and how messages move, as the
// messages store hands it to the mailbox trees and the transfer picker.
// Until a message list fills it in, nothing is selected.
export interface MessageSelection {
  selectedMessageId: () => string | null;
  selectedMessageIds: () => string[];
  moveMessage: (messageId: string, mailboxId: string) => Promise<unknown>;
  moveSelectedMessages: (mailboxId: string) => Promise<unknown>;
  clearSelection?: () => void;
}

export const messageSelection: { current: MessageSelection | null } = { current: null };

export const MESSAGE_ID_TYPE = 'application/x-message-id';
export const MESSAGE_IDS_TYPE = 'application/x-message-ids';

// Messages dropped on the mailbox `mailboxId`: the dragged list one by one
// (then the selection is cleared), else the message under the pointer.
// Nothing happens on the selected mailbox; a failure stops the run.
export async function dropMessages(
  data: Pick<DataTransfer, 'getData'>,
  mailboxId: string,
  selectedMailboxId: string | null,
): Promise<void> {
  const list = data.getData(MESSAGE_IDS_TYPE);
  const one = data.getData(MESSAGE_ID_TYPE);
  const selection = messageSelection.current;
  if ((!list && !one) || mailboxId === selectedMailboxId || !selection) return;
  try {
    if (list.includes(',')) {
      for (const id of list.split(',')) if (id) await selection.moveMessage(id, mailboxId);
      selection.clearSelection?.();
    } else {
      await selection.moveMessage(one || list, mailboxId);
    }
  } catch (err) {
    console.error('Failed to move message:', err instanceof Error ? err.message : String(err));
  }
}
