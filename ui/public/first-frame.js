// Marks the window's first painted frame (the start-up benchmark reads it),
// then starts the front end. In the built page its entry module is only
// preloaded (see vite.config.ts), so that the loading ring is drawn before
// the module is run; the dev server's page runs its module by itself.
requestAnimationFrame(() => {
  performance.mark('larkwhistle-first-frame');
  const entry = document.querySelector('link[rel="modulepreload"][data-entry]');
  if (entry) setTimeout(() => void import(entry.href));
});
