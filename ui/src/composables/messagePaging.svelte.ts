// Further pages of a mailbox as the person scrolls one message list. Each
// list keeps its own marks of the mailboxes whose end it has reached.
import { messages as messagesStore, PAGE_SIZE, type MessagesStore } from '../stores/messages.svelte';

// A further page is asked for this close to the bottom.
export const NEAR_BOTTOM_PX = 200;

export function useMessagePaging(current: () => string | null, store: MessagesStore = messagesStore) {
  let loadingMore = $state(false);
  const ended = new Set<string>();

  async function loadMore(): Promise<void> {
    const mailboxId = current();
    if (mailboxId === null || loadingMore || ended.has(mailboxId)) return;
    if (store.getMailboxMessages(mailboxId).length === 0) return;
    loadingMore = true;
    try {
      const { ended: atEnd } = await store.loadNextPage(mailboxId, PAGE_SIZE);
      if (atEnd) ended.add(mailboxId);
    } finally {
      loadingMore = false;
    }
  }

  function onScroll(event: Event): void {
    const body = event.currentTarget as HTMLElement | null;
    if (!body) return;
    if (body.scrollHeight - body.scrollTop - body.clientHeight <= NEAR_BOTTOM_PX) void loadMore();
  }

  // Reads again as many rows as are held (at least a page), in one request.
  async function refresh(mailboxId: string): Promise<void> {
    ended.delete(mailboxId);
    const held = store.getMailboxMessages(mailboxId).length;
    const wanted = Math.max(PAGE_SIZE, held);
    await store.loadMessages(mailboxId, 0, wanted);
  }

  function clearEnd(mailboxId: string): void {
    ended.delete(mailboxId);
  }

  return {
    onScroll,
    loadMore,
    refresh,
    clearEnd,
    hasEnded: (mailboxId: string) => ended.has(mailboxId),
    get loadingMore() {
      return loadingMore;
    },
  };
}
