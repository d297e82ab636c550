// Menu actions of the message panes: find in the shown message and the
// source window of the first selected message.
import { errorText, invoke } from '../lib/bridge';
import { t } from '../lib/i18n.svelte';
import { messages } from '../stores/messages.svelte';

export function runMessageViewAction(id: string): boolean {
  switch (id) {
    case 'find':
      window.dispatchEvent(new CustomEvent('find-in-message'));
      return true;
    case 'find-next':
      window.dispatchEvent(new CustomEvent('find-in-message-next'));
      return true;
    case 'view-source': {
      const first = messages.selectedMessages[0] ?? messages.selectedMessageId;
      if (!first) {
        alert(t('messageSource.selectFirst'));
        return true;
      }
      invoke('open_source_window', { messageId: first }).catch((err) =>
        console.error('Could not open the message source:', errorText(err)),
      );
      return true;
    }
    default:
      return false;
  }
}
