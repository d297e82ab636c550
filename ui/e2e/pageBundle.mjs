// Bundles one module (and what it imports) into a single script that a test
// or benchmark hands to the program's page through WebDriver.
import { build } from 'vite';

export async function bundleForPage(entry) {
  const output = await build({
    configFile: false,
    logLevel: 'silent',
    resolve: { conditions: ['browser'] },
    build: {
      write: false,
      minify: false,
      target: 'es2022',
      lib: { entry, formats: ['iife'], name: 'lwPageBundle', fileName: () => 'bundle.js' },
    },
  });
  const outputs = Array.isArray(output) ? output : [output];
  for (const result of outputs) for (const chunk of result.output) if (chunk.type === 'chunk') return chunk.code;
  throw new Error(`nothing was bundled from ${entry}`);
}
