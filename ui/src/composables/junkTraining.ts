// "Mark as Junk" and "Not Junk" on one message row: the junk word model
// learns from the row, and a row marked as junk goes to its account's Spam
// mailbox when it has one and the row is not in it already.
import { errorText, invoke } from '../lib/bridge';
import { junkTrainingText } from '../lib/messageMenu';
import type { MessageHeader } from '../lib/messageRows';
import { accounts } from '../stores/accounts.svelte';
import { messages } from '../stores/messages.svelte';

export type JunkOutcome = 'skipped' | 'trained' | 'moved';

export async function trainJunk(row: MessageHeader, isSpam: boolean): Promise<JunkOutcome> {
  try {
    await invoke('train_spam', { text: junkTrainingText(row), isSpam });
  } catch (err) {
    console.error('Could not train the junk filter:', errorText(err));
    return 'skipped';
  }
  if (!isSpam) return 'trained';
  const spam = accounts.mailboxes.find((m) => m.accountId === row.accountId && m.type === 'spam');
  if (!spam || spam.id === row.mailboxId) return 'trained';
  try {
    await messages.moveMessage(row.id, spam.id);
    return 'moved';
  } catch (err) {
    console.error('Could not move the message to Spam:', errorText(err));
    return 'trained';
  }
}
