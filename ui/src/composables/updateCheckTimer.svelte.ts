// The automatic update check: in the main window only, five seconds after
// start and then once a day. A failed check is only logged; the next one
// comes a day later.
import { onMount } from 'svelte';
import { isMainWindow } from '../lib/bridge';
import { updateCheck, type UpdateCheckStore } from '../stores/updateCheck.svelte';

export const FIRST_UPDATE_CHECK_MS = 5000;
export const UPDATE_CHECK_PERIOD_MS = 86_400_000;

// Arms both timers; the function returned cancels them.
export function armUpdateChecks(store: UpdateCheckStore): () => void {
  const run = () => void store.check(false);
  const first = setTimeout(run, FIRST_UPDATE_CHECK_MS);
  const daily = setInterval(run, UPDATE_CHECK_PERIOD_MS);
  return () => {
    clearTimeout(first);
    clearInterval(daily);
  };
}

export function useUpdateCheckTimer(store: UpdateCheckStore = updateCheck): void {
  onMount(() => (isMainWindow() ? armUpdateChecks(store) : undefined));
}
