// An entry chosen in a message row's menu, carried out on the row (or on
// the selection the row belongs to).
import { errorText, invoke } from '../lib/bridge';
import { parseStatusChoice } from '../lib/messageMenu';
import type { MessageHeader } from '../lib/messageRows';
import { messages } from '../stores/messages.svelte';
import { openResponse } from './composeOpener.svelte';
import { trainJunk } from './junkTraining';

export async function runMessageRowAction(id: string, target: MessageHeader, targets: string[]): Promise<void> {
  const change = parseStatusChoice(id);
  if (change) {
    await messages.setStatus(targets, change);
    return;
  }
  if (id.startsWith('transfer:')) {
    const to = id.slice('transfer:'.length);
    try {
      if (targets.length > 1) await messages.moveSelectedMessages(to, targets);
      else await messages.moveMessage(target.id, to);
    } catch (err) {
      console.error('Failed to transfer message:', errorText(err));
    }
    return;
  }
  switch (id) {
    case 'open':
      await invoke('open_message_window', { messageId: target.id });
      break;
    case 'reply':
    case 'reply-all':
    case 'forward':
    case 'redirect':
      await openResponse(id, target.id);
      break;
    case 'toggle-flag':
      await messages.toggleFlag(target.id);
      break;
    case 'mark-junk':
    case 'mark-not-junk':
      await trainJunk(target, id === 'mark-junk');
      break;
    case 'delete':
      await messages.deleteMessages(targets);
      break;
  }
}
