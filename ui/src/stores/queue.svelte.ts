// The outbox as this window knows it: the back end keeps the entries in
// queue.json and sends them; every window holds its own copy and reloads it
// when the back end announces a change.
import { errorText, invoke } from '../lib/bridge';
import type { DraftInput } from '../lib/compose/drafts';
import { heldEntries } from '../lib/compose/heldEntries';
import { sendQueuedHook } from '../composables/mailCheck.svelte';
import type { SendResult } from '../lib/schedule';
import type { QueuedMessage } from '../generated/ipc';

export type { QueuedMessage } from '../generated/ipc';

// The entries a pass must leave alone: those open in a composer.
function held(): string[] {
  try {
    return heldEntries(window.localStorage, Date.now());
  } catch {
    return [];
  }
}

export class QueueStore {
  messages: QueuedMessage[] = $state.raw([]);
  loading = $state(false);
  sending = $state(false);

  count = $derived(this.messages.length);
  hasScheduled = $derived(this.messages.some((m) => typeof m.sendAfter === 'string' && m.sendAfter !== ''));

  async load(): Promise<void> {
    this.loading = true;
    try {
      const list = await invoke('get_queued_messages');
      this.messages = Array.isArray(list) ? list : [];
    } catch (err) {
      console.error('Failed to load the outgoing queue:', errorText(err));
      this.messages = [];
    } finally {
      this.loading = false;
    }
  }

  async queueMessage(draft: DraftInput, sendAfter?: string): Promise<QueuedMessage> {
    const entry = await invoke('queue_message', { draft, ...(sendAfter ? { sendAfter } : {}) });
    this.messages = [...this.messages, entry];
    return entry;
  }

  async updateMessage(id: string, draft: DraftInput, sendAfter?: string): Promise<QueuedMessage> {
    const entry = await invoke('update_queued_message', { id, draft, ...(sendAfter ? { sendAfter } : {}) });
    this.messages = this.messages.map((m) => (m.id === id ? entry : m));
    return entry;
  }

  async removeMessage(id: string): Promise<void> {
    await invoke('remove_queued_message', { id });
    this.messages = this.messages.filter((m) => m.id !== id);
  }

  async sendNow(id: string): Promise<SendResult> {
    const result = await invoke('send_queued_message_now', { id });
    await this.load();
    return result;
  }

  async sendAll(): Promise<SendResult | undefined> {
    if (this.sending) return undefined;
    this.sending = true;
    try {
      const result = await invoke('send_queued_messages', { held: held() });
      await this.load();
      return result;
    } catch (err) {
      console.error('Failed to send queued messages:', errorText(err));
      throw err;
    } finally {
      this.sending = false;
    }
  }

  async sendDue(): Promise<SendResult | undefined> {
    if (this.sending) return undefined;
    this.sending = true;
    try {
      const result = await invoke('send_scheduled_messages', { held: held() });
      if (result && (result.sent > 0 || result.failed > 0)) await this.load();
      return result;
    } catch (err) {
      console.error('Failed to send scheduled messages:', errorText(err));
      return undefined;
    } finally {
      this.sending = false;
    }
  }
}

export const queue = new QueueStore();
// A mail check sends the queue first when the person asked for that.
sendQueuedHook.sendAll = () => queue.sendAll();
