// Marks the window's first painted frame (the start-up benchmark reads it),
// then starts the front end. In the built page its entry module is only
// preloaded (see vite.config.ts), so that the loading ring is drawn before
// the module is run; the dev server's page runs its module by itself. A
// window made hidden, ahead of time, draws no frame: it starts at once.
(() => {
  const start = () => {
    const entry = document.querySelector('link[rel="modulepreload"][data-entry]');
    if (entry) setTimeout(() => void import(entry.href));
  };
  if (document.visibilityState === 'hidden') return start();
  requestAnimationFrame(() => {
    performance.mark('larkwhistle-first-frame');
    start();
  });
})();
