/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The built entry page draws its loading ring before the front end's code
// runs: WebKit runs a page's module scripts as soon as the page is parsed,
// before its first frame, and paints a short page only after that. So the
// entry module is only preloaded by the page; /first-frame.js starts it
// once the first frame is drawn. The dev server keeps the plain tag.
export function startAfterFirstFrame(): Plugin {
  const entry = /<script type="module" crossorigin src="([^"]+)"><\/script>/;
  return {
    name: 'larkwhistle-start-after-first-frame',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        if (!entry.test(html)) throw new Error('index.html: no entry module script to defer');
        return html.replace(entry, '<link rel="modulepreload" crossorigin href="$1" data-entry>');
      },
    },
  };
}

export default defineConfig({
  plugins: [svelte(), startAfterFirstFrame()],
  // The window shell serves the build from its own origin; nothing inline.
  build: {
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { port: 1420, strictPort: true },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    // The first dynamic import of a large module can take seconds on a
    // loaded two-core machine; a slow machine is not a failure.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
