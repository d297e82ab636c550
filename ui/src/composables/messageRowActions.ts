// An entry chosen in a message row's menu, carried out on the row (or on
// the selection the row belongs to). The modern and the classic message
// lists share it.
import { errorText, invoke } from '../lib/bridge';
import { parseLabelChoice, parseStatusChoice } from '../lib/messageMenu';
import type { MessageHeader } from '../lib/messageRows';
import { isSaveFormat } from '../lib/saving';
import { filters } from '../stores/filters.svelte';
import { messages } from '../stores/messages.svelte';
import { openResponse } from './composeOpener.svelte';
import { runManualFilters, SHOW_MAKE_FILTER } from './filterRuns.svelte';
import { trainJunk } from './junkTraining';
import { saveFromMenu } from './printSave';

export async function runMessageRowAction(id: string, target: MessageHeader, targets: string[]): Promise<void> {
  const change = parseStatusChoice(id);
  if (change) {
    await messages.setStatus(targets, change);
    return;
  }
  const label = parseLabelChoice(id);
  if (label !== undefined) {
    await filters.setMessageLabel(target.id, label);
    return;
  }
  if (id.startsWith('save-as:')) {
    const format = id.slice('save-as:'.length);
    if (isSaveFormat(format)) await saveFromMenu(targets, format, target.subject ?? null);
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
    case 'make-filter':
      window.dispatchEvent(new CustomEvent(SHOW_MAKE_FILTER, { detail: { messageId: target.id } }));
      break;
    case 'run-filters':
      await runManualFilters(targets);
      break;
    case 'delete':
      await messages.deleteMessages(targets);
      break;
  }
}
