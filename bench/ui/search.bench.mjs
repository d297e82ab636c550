// The search window in the real program's web view over 100,000 indexed
// messages: a query typed into its field, from the Enter that runs it to its
// first results laid out, the back end's search included. Beside it, in the
// same page and run, the raw reference: the same search_messages call over
// the bridge, and as many of its rows as the view drew drawn as plain
// elements; and the call's answer alone.
// The messages are the benchmarks' seeded real-shaped corpus in a Dovecot on
// 127.0.0.1 (larkwhistle_filled_dovecot), synced and indexed by the program
// before anything is timed.
//   tests/gui/run-with-display node bench/ui/search.bench.mjs <program> [rounds] [filled dovecot program]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freshProfile, startProgram } from '../../ui/e2e/driver.mjs';
import { startKeyring, stopKeyring } from '../../ui/e2e/peers.mjs';
import { startFilledDovecot, syncFilledAccount } from './filled_inbox.mjs';

const [program, roundsText, fillerArg] = process.argv.slice(2);
if (!program) {
  console.error('usage: search.bench.mjs <program> [rounds] [filled dovecot program]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 15);
const filler = fillerArg ?? path.join(path.dirname(program), '..', 'bench', 'larkwhistle_filled_dovecot');
const count = Number(process.env.LW_IMAP_BENCH_MESSAGES ?? 100000);
const LONG = 1800000;
const TARGET_MS = 150;
const { home, env } = freshProfile('larkwhistle-search-bench-');
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-search-bench-peers-'));
const keyringDir = path.join(peers, 'keyring');

const sorted = (list) => [...list].sort((x, y) => x - y);
const median = (list) => sorted(list)[Math.floor(list.length / 2)];
const p90 = (list) => sorted(list)[Math.floor(list.length * 0.9)];
const fmt = (n) => n.toFixed(1);

// What is typed, and what the view sends for it (the reference sends the
// same). Message i of the corpus ends its subject in "part {i}", comes from
// sender{i}@example.com and was sent on 14 Dec 2026; three in five of the
// subjects say "quarterly".
const rare = Math.max(1, Math.floor(count * 0.77777));
const sender = Math.max(1, Math.floor(count * 0.04242));
const QUERIES = [
  { name: 'common word', typed: 'quarterly', query: 'quarterly', filters: {} },
  { name: 'rare phrase', typed: `"part ${rare}"`, query: `"part ${rare}"`, filters: {} },
  { name: 'sender', typed: `from:sender${sender}`, query: '', filters: { from: `sender${sender}` } },
];

let session;
let dovecot;
try {
  let started = Date.now();
  dovecot = await startFilledDovecot(program, count, filler);
  const port = dovecot.port;
  console.log(`filled Dovecot with ${count} messages in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);

  session = await startProgram(program, env, home);
  const { browser, inPage, invoke } = session;
  await browser.setTimeout({ script: LONG });
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });
  started = Date.now();
  await syncFilledAccount(session, port, count, LONG);
  console.log(`synced ${count} messages, first check ended, in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  // Every message in the index: the day they were all sent on matches them all.
  const indexed = async () => {
    const found = await invoke('search_messages', { query: '', filters: { dateFrom: '2026-12-13', dateTo: '2026-12-15' }, limit: 1 });
    return found.ok ? found.value.total : -1;
  };
  await browser.waitUntil(async () => (await indexed()) === count, {
    timeout: LONG,
    interval: 1000,
    timeoutMsg: `the index did not come to hold ${count} messages`,
  });
  console.log(`synced and indexed ${count} messages in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  await browser.url('larkwhistle://localhost/search?standalone=true');
  const input = await browser.$('.search-view .query input');
  await input.waitForDisplayed({ timeout: LONG });
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('.search-view .mailbox').length)) > 0, {
    timeout: LONG,
    timeoutMsg: 'the search window listed no mailbox',
  });

  // The view: the text typed with keys, then Enter; timed in the page from
  // the Enter's key press to the first result row laid out.
  async function typed(text) {
    await inPage(() => {
      const field = document.querySelector('.search-view .query input');
      field.value = '';
      field.dispatchEvent(new Event('input', { bubbles: true }));
      field.form.requestSubmit();
    });
    await browser.waitUntil(async () => (await inPage(() => document.querySelector('.search-view .result'))) === null, {
      timeout: LONG,
    });
    await input.click();
    await browser.keys([...text]);
    await inPage(() => {
      window.__searchBench = new Promise((resolve) => {
        let start = 0;
        const field = document.querySelector('.search-view .query input');
        field.addEventListener('keydown', (e) => {
          if (e.key !== 'Enter') return;
          start = performance.now();
          const observer = new MutationObserver(() => {
            const first = document.querySelector('.search-view .result');
            // a search that finds nothing ends the round too, and fails it
            const none = document.querySelector('.search-view .result-list .note p');
            if (!first && !none) return;
            observer.disconnect();
            (first ?? none).getBoundingClientRect();
            resolve({
              ms: performance.now() - start,
              rows: Number(document.querySelector('.search-view .result-list').dataset.rows),
              drawn: document.querySelectorAll('.search-view .result').length,
            });
          });
          observer.observe(document.querySelector('.search-view .result-list'), { childList: true, subtree: true });
        }, { capture: true, once: true });
      });
    });
    await browser.keys(['Enter']);
    return browser.executeAsync((done) => window.__searchBench.then(done));
  }

  // The reference: the same command over the bridge, for the first page
  // the view asks for, as many of its rows as the view drew drawn as plain
  // elements in the same list.
  const reference = (query, filters, drawn) =>
    browser.executeAsync(
      (query, filters, drawn, done) => {
        const start = performance.now();
        const page = { limit: 100, offset: 0, order: 'relevance' };
        window.__LARKWHISTLE__.invoke('search_messages', { query, filters, ...page }).then((answer) => {
          const answered = performance.now() - start;
          const host = document.querySelector('.search-view .result-list');
          const box = document.createElement('div');
          for (const r of answer.headers.slice(0, drawn)) {
            const row = document.createElement('div');
            for (const text of [r.from[0]?.name || r.from[0]?.email || '', r.date, r.subject, r.mailboxId, r.snippet ?? '']) {
              const cell = document.createElement('div');
              cell.textContent = text;
              row.append(cell);
            }
            box.append(row);
          }
          host.prepend(box);
          box.firstElementChild?.getBoundingClientRect();
          const ms = performance.now() - start;
          box.remove();
          done({ ms, answered, rows: answer.headers.length, total: answer.total });
        });
      },
      query,
      filters,
      drawn,
    );

  // One untimed round of each warms the page's code and the index's files.
  for (const q of QUERIES) {
    const warm = await typed(q.typed);
    await reference(q.query, q.filters, warm.drawn);
  }
  const all = { view: [], raw: [] };
  console.log(`typing a query in the search window over ${count} indexed messages, ${rounds} rounds each (Enter to the first result row laid out)`);
  for (const q of QUERIES) {
    const view = [];
    const raw = [];
    const answered = [];
    let rows = 0;
    let drawn = 0;
    let total = 0;
    for (let i = 0; i < rounds; i++) {
      const a = await typed(q.typed);
      const b = await reference(q.query, q.filters, a.drawn);
      if (a.rows !== b.rows || a.rows === 0) throw new Error(`"${q.typed}": the view showed ${a.rows} rows, the reference ${b.rows}`);
      view.push(a.ms);
      raw.push(b.ms);
      answered.push(b.answered);
      rows = b.rows;
      drawn = a.drawn;
      total = b.total;
    }
    all.view.push(...view);
    all.raw.push(...raw);
    console.log(`  ${q.name} (${q.typed}): ${rows} listed of ${total}, ${drawn} rows drawn`);
    console.log(`    view       median ${fmt(median(view))} ms   p90 ${fmt(p90(view))} ms   min ${fmt(Math.min(...view))} ms   max ${fmt(Math.max(...view))} ms`);
    console.log(`    reference  median ${fmt(median(raw))} ms   p90 ${fmt(p90(raw))} ms   min ${fmt(Math.min(...raw))} ms   max ${fmt(Math.max(...raw))} ms  (search_messages over the bridge + as many plain rows)`);
    console.log(`      of which the answer  median ${fmt(median(answered))} ms   p90 ${fmt(p90(answered))} ms  (search_messages over the bridge alone)`);
  }
  const worst = Math.max(...QUERIES.map((_, k) => median(all.view.slice(k * rounds, (k + 1) * rounds))));
  console.log(`  all        view median ${fmt(median(all.view))} ms, reference median ${fmt(median(all.raw))} ms`);
  console.log(worst < TARGET_MS ? `target < ${TARGET_MS} ms (every query's median): met` : `target < ${TARGET_MS} ms (every query's median): NOT met`);
} finally {
  if (session) await session.stop();
  dovecot?.stop();
  stopKeyring(keyringDir);
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(peers, { recursive: true, force: true });
}
