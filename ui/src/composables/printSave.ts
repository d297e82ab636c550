// The menu actions that print the selected message and save the selected
// messages to a file.
import { errorText } from '../lib/bridge';
import type { Message } from '../lib/messageRecord';
import { printMessage } from '../lib/printing';
import { saveMessagesToFile, type SaveFormat } from '../lib/saving';
import { messages } from '../stores/messages.svelte';
import { remoteContent } from '../stores/remoteContent.svelte';

// Remote images are printed when they would be shown: a trusted sender, or
// images the user loaded for this message in this window.
export async function printSelectedMessage(): Promise<void> {
  const id = messages.selectedMessageId;
  if (!id) return;
  try {
    const message = (await messages.loadMessage(id)) as unknown as Message;
    const allowRemote = remoteContent.isTrusted(message.from?.[0]?.email) || remoteContent.wasLoadedThisSession(id);
    await printMessage(message, allowRemote);
  } catch (err) {
    console.error('Failed to print message:', errorText(err));
  }
}

export async function saveSelectedMessages(): Promise<void> {
  const ids = messages.selectionForAction();
  if (ids.length === 0) return;
  try {
    const subject = ids.length === 1 ? ((await messages.loadMessage(ids[0])) as unknown as Message).subject : null;
    await saveMessagesToFile(ids, 'text', subject);
  } catch (err) {
    console.error('Failed to save the message to a file:', errorText(err));
  }
}

// A save-as entry of a message menu: `subject` names the file of one message.
export async function saveFromMenu(ids: readonly string[], format: SaveFormat, subject: string | null): Promise<void> {
  try {
    await saveMessagesToFile(ids, format, ids.length === 1 ? subject : null);
  } catch (err) {
    console.error('Failed to save to a file:', errorText(err));
  }
}
