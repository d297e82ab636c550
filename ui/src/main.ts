// Start-up of every window: the log forwarding first, then the language
// (before anything is drawn), the router and the root component.
import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { installConsoleForwarding } from './lib/consoleForwarding';
import { startLocale } from './lib/i18n.svelte';
import { router } from './lib/router.svelte';

installConsoleForwarding();

async function start() {
  await startLocale();
  router.start();
  const target = document.getElementById('app');
  if (target) mount(App, { target });
  // The first painted frame, for the start-up benchmark.
  requestAnimationFrame(() => performance.mark('larkwhistle-first-frame'));
}

void start();
