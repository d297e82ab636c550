// The route table: every view is its own module, loaded when a window first
// shows it. An address that matches no route (the main window's entry page)
// has no name, and the root component shows the layout for it.
import type { Component } from 'svelte';

export type ViewModule = { default: Component<any> };

export interface RouteDef {
  path: string;
  name: string;
  load: () => Promise<ViewModule>;
}

export const routes: RouteDef[] = [
  { path: '/', name: 'home', load: () => import('../views/HomeView.svelte') },
  { path: '/settings', name: 'settings', load: () => import('../views/SettingsView.svelte') },
  { path: '/accounts', name: 'accounts', load: () => import('../views/AccountsView.svelte') },
  { path: '/contacts', name: 'contacts', load: () => import('../views/ContactsView.svelte') },
  { path: '/signatures', name: 'signatures', load: () => import('../views/SignaturesView.svelte') },
  { path: '/filters', name: 'filters', load: () => import('../views/FiltersView.svelte') },
  { path: '/labels', name: 'labels', load: () => import('../views/LabelsView.svelte') },
  { path: '/stationery', name: 'stationery', load: () => import('../views/StationeryView.svelte') },
  { path: '/statistics', name: 'statistics', load: () => import('../views/StatisticsView.svelte') },
  { path: '/links', name: 'links', load: () => import('../views/LinkHistoryView.svelte') },
  { path: '/outbox', name: 'outbox', load: () => import('../views/OutboxView.svelte') },
  { path: '/search', name: 'search', load: () => import('../views/SearchView.svelte') },
  { path: '/compose', name: 'compose', load: () => import('../views/ComposeView.svelte') },
  { path: '/message/:id', name: 'message', load: () => import('../views/MessageView.svelte') },
  { path: '/source', name: 'source', load: () => import('../views/MessageSourceView.svelte') },
];

export interface Match {
  route: RouteDef;
  params: Record<string, string>;
}

export function matchRoute(path: string, table: RouteDef[] = routes): Match | null {
  const parts = path.split('/');
  for (const route of table) {
    const pattern = route.path.split('/');
    if (pattern.length !== parts.length) continue;
    const params: Record<string, string> = {};
    let ok = true;
    for (let i = 0; i < pattern.length && ok; i++) {
      if (pattern[i].startsWith(':')) {
        if (parts[i] === '') ok = false;
        else params[pattern[i].slice(1)] = decodeURIComponent(parts[i]);
      } else if (pattern[i] !== parts[i]) {
        ok = false;
      }
    }
    if (ok) return { route, params };
  }
  return null;
}
