// How long sanitising a 500 KB newsletter takes in the real program's web
// view (WebKitGTK), beside a raw reference in the same page and run: the
// same HTML parsed with DOMParser and serialised once, which the pipeline
// has to do at least. Timed: the blocked variant (what a message shows
// first), the variant with remote images through the proxy, and the blocked
// variant with the link pass a pane runs after it.
//   tests/gui/run-with-display node bench/ui/sanitize.bench.mjs <program> [rounds]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freshProfile, startProgram } from '../../ui/e2e/driver.mjs';
import { bundleForPage } from '../../ui/e2e/pageBundle.mjs';

const [program, roundsText] = process.argv.slice(2);
if (!program) {
  console.error('usage: sanitize.bench.mjs <program> [rounds]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 20);
const here = path.dirname(fileURLToPath(import.meta.url));
const { home, env } = freshProfile('larkwhistle-sanitize-bench-');

// A newsletter of about 500 KB as mailing tools write them: nested layout
// tables with inline styles, a style element, remote images and tracking
// pixels, many links, and text.
function newsletter(bytes) {
  const parts = [
    '<html><head><style>body{margin:0}.x{color:#333}</style></head><body>',
    '<style>.card{background:url(https://cdn.shop.test/bg.png);font-family:Arial}</style>',
  ];
  let n = 0;
  while (parts.join('').length < bytes) {
    n++;
    parts.push(
      `<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="max-width:600px;margin:0 auto;background-color:#ffffff">` +
        `<tr><td class="card" style="padding:16px 24px;font-family:Helvetica,Arial,sans-serif;font-size:15px;line-height:22px;color:#222222;background-image:url('https://cdn.shop.test/section-${n}.jpg')">` +
        `<a href="https://shop.test/p/${n}?utm_source=news&amp;utm_medium=email&amp;utm_campaign=winter" target="_blank" style="text-decoration:none;color:#0a66c2">` +
        `<img src="https://cdn.shop.test/products/${n}.jpg" srcset="https://cdn.shop.test/products/${n}.jpg 1x, https://cdn.shop.test/products/${n}@2x.jpg 2x" width="552" height="300" alt="Product ${n}" style="display:block;width:100%;height:auto;border:0"></a>` +
        `<h2 style="margin:12px 0 4px;font-size:20px">Winter offer number ${n}</h2>` +
        `<p style="margin:0 0 12px">Everything you need for the cold months, from warm socks to snow shovels. Order before Friday and delivery is free; see www.shop.test/delivery for details, or write to help@shop.test.</p>` +
        `<table role="presentation" cellpadding="0" cellspacing="0"><tr><td style="border-radius:4px;background:#0a66c2"><a href="https://shop.test/buy/${n}" style="display:inline-block;padding:10px 18px;color:#ffffff;font-weight:bold">Buy now</a></td></tr></table>` +
        `<img src="https://track.shop.test/open/${n}.gif" width="1" height="1" alt="" style="display:block">` +
        `</td></tr></table>`,
    );
  }
  parts.push('<p style="font-size:11px;color:#888">You get this because you subscribed. <a href="https://shop.test/unsubscribe">Unsubscribe</a></p></body></html>');
  return parts.join('');
}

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
      const { sanitizeMessageHtml, sanitizeWithRemoteImages, decorateBody } = window.__lwSanitizeBench;
      const input = window.__lwBenchHtml;
      const start = performance.now();
      let out;
      if (kind === 'blocked') out = sanitizeMessageHtml(input, { allowRemote: false }).html;
      else if (kind === 'remote') out = sanitizeWithRemoteImages(input).html;
      else if (kind === 'shown') out = decorateBody(sanitizeMessageHtml(input, { allowRemote: false }).html, { messageId: 'm', subject: 's' });
      else out = new DOMParser().parseFromString(input, 'text/html').body.innerHTML;
      return { ms: performance.now() - start, length: out.length };
    }, kind);

  const kinds = ['reference', 'blocked', 'remote', 'shown'];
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
