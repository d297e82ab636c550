// Native menu items, as the back end hands them to this window.
import { onMount } from 'svelte';
import { errorText, invoke, listen } from '../lib/bridge';
import { DOCUMENTATION_URL } from '../lib/links';
import { license } from '../stores/license.svelte';
import { threading } from '../stores/threading.svelte';
import { welcome } from '../stores/welcome.svelte';
import { openSearch, openSettings } from './windows.svelte';

const TOOL_ROUTES: Record<string, string> = {
  settings: '/settings',
  'address-book': '/contacts',
  signatures: '/signatures',
  stationery: '/stationery',
  filters: '/filters',
  labels: '/labels',
  statistics: '/statistics',
  'link-history': '/links',
};

export function runMenuAction(id: string): boolean {
  if (id in TOOL_ROUTES) {
    void openSettings(TOOL_ROUTES[id]);
    return true;
  }
  switch (id) {
    case 'about':
      window.dispatchEvent(new CustomEvent('show-about'));
      return true;
    case 'help-license':
      license.show();
      return true;
    case 'donate':
      welcome.showFromMenu();
      return true;
    case 'search-mailboxes':
      void openSearch();
      return true;
    case 'thread-messages':
      void threading.toggleMode();
      return true;
    case 'help-docs':
      invoke('open_link', { url: DOCUMENTATION_URL }).catch((err) =>
        console.error('Failed to open documentation:', errorText(err)),
      );
      return true;
    default:
      return false;
  }
}

export function useMenuActions(): void {
  onMount(() => {
    let stop: (() => void) | null = null;
    let unmounted = false;
    listen<string>('menu-action', (event) => {
      if (typeof event.payload === 'string') runMenuAction(event.payload);
    })
      .then((unlisten) => (unmounted ? unlisten() : (stop = unlisten)))
      .catch(() => {});
    return () => {
      unmounted = true;
      stop?.();
    };
  });
}
