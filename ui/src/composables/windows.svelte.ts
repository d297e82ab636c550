// Window helpers shared by the layouts, the tools and the menu actions.
import { t } from '../lib/i18n.svelte';
import { onMount } from 'svelte';
import { closeWindow, errorText, invoke, listenUntilStopped, setWindowTitle } from '../lib/bridge';
import { router } from '../lib/router.svelte';
import { writeStored } from '../lib/storage';

export const SEARCH_LAUNCH_KEY = 'searchLaunch';

// Opens the preferences window at `path`, or shows the route here when the
// back end cannot open it.
export async function openSettings(path = '/settings'): Promise<void> {
  try {
    await invoke('open_settings_window', { path });
  } catch {
    router.push(path);
  }
}

export function useSettingsWindow() {
  return { openSettings };
}

// Hands a search to the search window through local storage and opens it.
export async function openSearch(query?: string, mailboxId: string | null = null): Promise<void> {
  const record = { query: (query ?? '').trim(), mailboxId, at: Date.now() };
  if (!writeStored(SEARCH_LAUNCH_KEY, JSON.stringify(record))) throw new Error('Could not hand the search over');
  try {
    await invoke('open_search_window');
  } catch (err) {
    console.error('Failed to open search window:', errorText(err));
    router.push('/search');
  }
}

export function useSearchWindow(selectedMailbox: () => string | null = () => null) {
  return { openSearch: (query?: string) => openSearch(query, selectedMailbox()) };
}

export interface InnerWindow {
  id: string;
  title: string;
}

// Announces the panes of the main window to the native Window menu.
export function useInnerWindows(list: () => InnerWindow[]): void {
  $effect(() => {
    const windows = $state.snapshot(list());
    invoke('set_inner_windows', { windows }).catch(() => {});
  });
}

// `navigate-to` from the back end moves the preferences window to a tool.
export function navigateToTarget(payload: unknown): string | null {
  return typeof payload === 'string' && payload.startsWith('/') ? payload : null;
}

export function useNavigateTo(): void {
  onMount(() =>
    listenUntilStopped('navigate-to', (event) => {
      const path = navigateToTarget(event.payload);
      if (path) router.push(path, { standalone: 'true' });
    }),
  );
}

export function backLabel(canGoBack: boolean, standalone: boolean): string {
  return t(canGoBack || !standalone ? 'common.goBack' : 'common.closeWindow');
}

// A tool view's window: its title when standalone (given as a function, so
// that it follows the window's language), and the way back or out.
export function useToolWindow(title: () => string) {
  const isStandalone = $derived(router.query.standalone === 'true');
  const canGoBack = $derived(router.canGoBack);

  $effect(() => {
    void router.fullPath;
    if (!isStandalone) return;
    const text = title();
    (async () => {
      try {
        await setWindowTitle(text);
        await invoke('refresh_menu');
      } catch {
        // a title or menu that did not follow is not worth a word
      }
    })();
  });

  async function goBack() {
    if (canGoBack) return router.back();
    if (isStandalone) {
      try {
        await closeWindow();
      } catch {
        router.back();
      }
      return;
    }
    router.back();
  }

  return {
    get isStandalone() {
      return isStandalone;
    },
    get canGoBack() {
      return canGoBack;
    },
    get backLabel() {
      return backLabel(canGoBack, isStandalone);
    },
    goBack,
  };
}
