// How long sanitising a 500 KB newsletter takes in the real program's web
// view (WebKitGTK), beside a raw reference in the same page and run: the
// same HTML parsed with DOMParser and serialised once, which the pipeline
// has to do at least. Timed: the blocked variant (what a message shows
// first), the variant with remote images through the proxy, the blocked
// variant with the link pass a pane runs after it, the allow-list cleaner
// alone handing over its tree, and DOMPurify with its default settings doing
// the same cleaning (what the pipeline ran before) as a second reference.
// Before timing, the page checks that both cleaners leave the same tree.
//   tests/gui/run-with-display node bench/ui/sanitize.bench.mjs <program> [rounds]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freshProfile, startProgram } from '../../ui/e2e/driver.mjs';
import { bundleForPage } from '../../ui/e2e/pageBundle.mjs';
import { newsletter } from '../../ui/e2e/fixtures/newsletter.mjs';

const [program, roundsText] = process.argv.slice(2);
if (!program) {
  console.error('usage: sanitize.bench.mjs <program> [rounds]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 20);
const here = path.dirname(fileURLToPath(import.meta.url));
const { home, env } = freshProfile('larkwhistle-sanitize-bench-');

let session;
try {
  const html = newsletter(500 * 1024);
  const bundle = await bundleForPage(path.join(here, 'sanitize_page.ts'));
  session = await startProgram(program, env, home);
  const { browser, inPage } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25 });
  await inPage(bundle);
  const ready = await inPage(() => typeof window.__lwSanitizeBench?.sanitizeMessageHtml === 'function');
  if (!ready) throw new Error('the pipeline did not load into the page');
  await inPage((html) => {
    window.__lwBenchHtml = html;
  }, html);

  const timeOne = (kind) =>
    inPage((kind) => {
      const { sanitizeMessageHtml, sanitizeWithRemoteImages, decorateTree, cleanBody, purifiedBody } = window.__lwSanitizeBench;
      const input = window.__lwBenchHtml;
      const start = performance.now();
      let out;
      if (kind === 'blocked') out = sanitizeMessageHtml(input, { allowRemote: false }).html;
      else if (kind === 'remote') out = sanitizeWithRemoteImages(input).html;
      else if (kind === 'purify') out = purifiedBody(input) ? '' : null;
      else if (kind === 'clean') out = cleanBody(input) ? '' : null;
      else if (kind === 'shown') {
        const links = { messageId: 'm', subject: 's' };
        out = sanitizeMessageHtml(input, { allowRemote: false, finish: (body) => decorateTree(body, links) }).html;
      }
      else out = new DOMParser().parseFromString(input, 'text/html').body.innerHTML;
      return { ms: performance.now() - start, length: out.length };
    }, kind);

  const same = await inPage(() => {
    const { cleanBody, purifiedBody } = window.__lwSanitizeBench;
    return cleanBody(window.__lwBenchHtml).innerHTML === purifiedBody(window.__lwBenchHtml).innerHTML;
  });
  if (!same) throw new Error('the cleaner and DOMPurify left different trees');
  const kinds = ['reference', 'purify', 'clean', 'blocked', 'remote', 'shown'];
  const times = Object.fromEntries(kinds.map((k) => [k, []]));
  const lengths = {};
  for (const kind of kinds) await timeOne(kind); // warm-up
  const loadBefore = os.loadavg()[0];
  for (let i = 0; i < rounds; i++) {
    for (const kind of kinds) {
      const { ms, length } = await timeOne(kind);
      times[kind].push(ms);
      lengths[kind] = length;
    }
  }
  const loadAfter = os.loadavg()[0];
  const median = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length / 2)];
  const p90 = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length * 0.9)];
  const fmt = (n) => n.toFixed(1);
  console.log(`sanitising a ${(html.length / 1024).toFixed(0)} KB newsletter in the program's web view, ${rounds} rounds`);
  console.log(`  load average (1 min) ${loadBefore.toFixed(1)} before, ${loadAfter.toFixed(1)} after, on ${os.cpus().length} cores`);
  const labels = {
    reference: 'reference: DOMParser parse + serialise',
    purify: 'reference: DOMPurify alone (its tree)',
    clean: 'of it the cleaner alone (its tree)',
    blocked: 'sanitise, remote content blocked',
    remote: 'sanitise, remote images through the proxy',
    shown: 'sanitise blocked + links (all a pane does)',
  };
  for (const kind of kinds)
    console.log(
      `  ${labels[kind].padEnd(44)} median ${fmt(median(times[kind]))} ms   p90 ${fmt(p90(times[kind]))} ms   (${(lengths[kind] / 1024).toFixed(0)} KB out)`,
    );
  console.log(median(times.blocked) < 150 ? 'target < 150 ms (blocked): met' : 'target < 150 ms (blocked): NOT met');
} finally {
  if (session) await session.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
