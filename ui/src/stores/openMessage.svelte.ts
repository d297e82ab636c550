// The message a reading pane shows: its id, its record once read, and (when
// a message list has its header row) the delivery headers of that row.
import { errorText } from '../lib/bridge';
import { loadMessage, reloadMessage, type DeliveryHeaders, type Message } from '../lib/messageRecord';

export class OpenMessageStore {
  id: string | null = $state(null);
  header: DeliveryHeaders | null = $state(null);
  message: Message | null = $state(null);
  loading = $state(false);
  error: string | null = $state(null);
  #request = 0;

  async show(id: string | null, header: DeliveryHeaders | null = null): Promise<void> {
    this.id = id;
    this.header = header;
    await this.#read(id, loadMessage);
  }

  async reload(id: string): Promise<void> {
    if (id === this.id) await this.#read(id, reloadMessage);
  }

  async #read(id: string | null, read: (id: string) => Promise<Message>): Promise<void> {
    const mine = ++this.#request;
    if (!id) {
      this.message = null;
      this.loading = false;
      this.error = null;
      return;
    }
    this.loading = this.message?.id !== id;
    this.error = null;
    try {
      const message = await read(id);
      if (mine !== this.#request) return;
      this.message = message;
    } catch (err) {
      if (mine !== this.#request) return;
      this.message = null;
      this.error = errorText(err);
      console.error('Could not open the message:', this.error);
    } finally {
      if (mine === this.#request) this.loading = false;
    }
  }
}

export const openMessage = new OpenMessageStore();
