// Start-up of every window: the log forwarding first, then the language
// (before anything is drawn), the router and the root component, which
// takes the place of the page's own loading ring.
import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { installConsoleForwarding } from './lib/consoleForwarding';
import { startLocale } from './lib/i18n.svelte';
import { router } from './lib/router.svelte';

// After the loading ring's first frame (see public/first-frame.js).
performance.mark('larkwhistle-start');
installConsoleForwarding();

async function start() {
  await startLocale();
  performance.mark('larkwhistle-locale');
  router.start();
  const target = document.getElementById('app');
  if (target) mount(App, { target });
  performance.mark('larkwhistle-mounted');
  document.getElementById('boot')?.remove();
}

void start();
