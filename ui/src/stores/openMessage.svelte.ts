// The message the reading pane of this window shows: its id and, when the
// message list has its header row, the delivery headers of that row. The
// message list sets it; the pane reads it.
import type { DeliveryHeaders } from '../lib/messageRecord';

class OpenMessageStore {
  id: string | null = $state(null);
  header: DeliveryHeaders | null = $state(null);

  show(id: string | null, header: DeliveryHeaders | null = null): void {
    this.id = id;
    this.header = header;
  }
}

export const openMessage = new OpenMessageStore();
