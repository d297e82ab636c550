// The main window sends queued messages whose time has come: at start, after
// every change of the outbox and once a minute while something waits for a
// time. Other windows leave it to the main window.
import { onMount } from 'svelte';
import { isMainWindow, listenUntilStopped } from '../lib/bridge';
import { queue, type QueueStore } from '../stores/queue.svelte';

export const SCHEDULED_SEND_PERIOD_MS = 60_000;

export function scheduledSending(store: QueueStore = queue) {
  let timer: ReturnType<typeof setInterval> | null = null;
  const sendDue = () => void store.sendDue().catch(() => {});
  const reload = async () => {
    await store.load().catch(() => {});
    await store.sendDue().catch(() => {});
  };
  return {
    reload,
    // Starts or stops the timer for whether something has a time.
    follow(scheduled: boolean) {
      if (scheduled && timer === null) timer = setInterval(sendDue, SCHEDULED_SEND_PERIOD_MS);
      else if (!scheduled && timer !== null) {
        clearInterval(timer);
        timer = null;
      }
    },
    stop() {
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
  };
}

export function useScheduledSending(store: QueueStore = queue): void {
  if (!isMainWindow()) return;
  const sending = scheduledSending(store);
  $effect(() => sending.follow(store.hasScheduled));
  onMount(() => {
    void sending.reload();
    const stop = listenUntilStopped('queue-changed', () => void sending.reload());
    return () => {
      stop();
      sending.stop();
    };
  });
}
