// The message list of a 10,000-message mailbox in the real program's web
// view, beside raw references measured in the same page and run:
//  1. choosing the mailbox until its first rows are laid out, against the
//     same header page asked for over the bridge and drawn as 50 plain rows;
//  2. scrolling through all 10,000 loaded rows frame by frame, against the
//     same scroll over 10,000 plain rows: frames longer than 1.5 × the
//     display's frame time count as dropped.
// The mailbox lives in a Dovecot on 127.0.0.1 filled by the bench itself.
//   tests/gui/run-with-display node bench/ui/message_list.bench.mjs <program> [rounds] [messages]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freshProfile, startProgram } from '../../ui/e2e/driver.mjs';
import { mailstore, makeCa, startKeyring, startPeer, stopKeyring } from '../../ui/e2e/peers.mjs';

const [program, roundsText, countText] = process.argv.slice(2);
if (!program) {
  console.error('usage: message_list.bench.mjs <program> [rounds] [messages]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 20);
const count = Number(countText ?? 10000);
const LONG = 600000;
const { home, env } = freshProfile('larkwhistle-list-bench-');
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-list-bench-peers-'));
fs.chmodSync(peers, 0o755);
const keyringDir = path.join(peers, 'keyring');

const median = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length / 2)];
const p90 = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length * 0.9)];
const fmt = (n) => n.toFixed(1);

let session;
let dovecot;
try {
  const ca = makeCa(path.join(peers, 'tls'));
  dovecot = await startPeer('dovecot.py', ['--dir', path.join(peers, 'dovecot'), '--tls-dir', path.join(peers, 'tls')]);
  const imaps = Number(dovecot.ports.imaps);
  let started = Date.now();
  mailstore(imaps, ca, 'seed');
  mailstore(imaps, ca, 'bulk', 'Big', String(count));
  console.log(`filled Dovecot with ${count} messages in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  env.SSL_CERT_FILE = ca;
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);

  session = await startProgram(program, env, home);
  const { browser, inPage, invoke } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });
  await inPage(() => {
    localStorage.setItem('licenseSeenVersion', 'gpl-3.0');
    localStorage.setItem('showWelcomeOnStart', 'false');
  });
  const added = await invoke('add_account', {
    account: {
      name: 'Bench',
      email: 'alice@example.test',
      protocol: 'imap',
      incoming: { host: '127.0.0.1', port: imaps, security: 'tls', auth: 'password', username: 'alice' },
      outgoing: { host: '127.0.0.1', port: 9, security: 'tls', auth: 'password' },
      enabled: true,
      password: 'alice-secret',
    },
  });
  if (!added.ok) throw new Error(`add_account: ${added.reason}`);
  const big = `${added.value.id}:Big`;
  const inbox = `${added.value.id}:INBOX`;
  started = Date.now();
  await browser.url('larkwhistle://localhost/index.html');
  const total = async () => {
    const listed = await invoke('get_mailboxes', { accountId: added.value.id });
    return listed.ok ? (listed.value.find((m) => m.id === big)?.totalMessages ?? 0) : 0;
  };
  await browser.waitUntil(async () => (await total()) === count, {
    timeout: LONG,
    interval: 500,
    timeoutMsg: `Big did not reach ${count} messages`,
  });
  await browser.$(`[data-mailbox-id="${big}"]`).waitForDisplayed({ timeout: LONG });
  // the first check runs on in the background: wait for it to end
  await browser.waitUntil(async () => !(await inPage(() => !!document.querySelector('[role="progressbar"]'))), { timeout: LONG, interval: 500 });
  console.log(`first check of the account took ${((Date.now() - started) / 1000).toFixed(1)} s`);

  // 1. Choosing the mailbox: from the click on its row to its first rows
  // laid out. Between rounds the inbox is chosen, so each round loads Big
  // again from its first page.
  const choose = (id) =>
    browser.executeAsync((id, done) => {
      const list = () => document.querySelectorAll('.message-list .message-row');
      const isShown = () => list().length > 0 && list()[0].dataset.messageId.startsWith(`${id}:`);
      if (isShown()) {
        done({ ms: 0, rows: Number(document.querySelector('.message-list .rows').dataset.rows) });
        return;
      }
      const start = performance.now();
      const observer = new MutationObserver(() => {
        if (!isShown()) return;
        observer.disconnect();
        list()[list().length - 1].getBoundingClientRect();
        const ms = performance.now() - start;
        done({ ms, rows: Number(document.querySelector('.message-list .rows').dataset.rows) });
      });
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
      document.querySelector(`[data-mailbox-id="${id}"]`).click();
    }, id);
  const reference = (id) =>
    browser.executeAsync((id, done) => {
      const start = performance.now();
      window.__LARKWHISTLE__.invoke('get_message_headers', { mailboxId: id, offset: 0, limit: 50 }).then((rows) => {
        const host = document.querySelector('.message-list .rows');
        const box = document.createElement('div');
        for (const r of rows) {
          const row = document.createElement('div');
          row.className = 'message-row';
          for (const text of [r.flagged ? '⭐' : '☆', '', '', '', r.from[0]?.name || r.from[0]?.email || '', r.subject, r.date, String(r.size ?? '')]) {
            const cell = document.createElement('div');
            cell.className = 'cell';
            cell.textContent = text;
            row.append(cell);
          }
          box.append(row);
        }
        host.prepend(box);
        box.lastElementChild.getBoundingClientRect();
        const ms = performance.now() - start;
        box.remove();
        done({ ms, rows: rows.length });
      });
    }, id);

  const shown = [];
  const raw = [];
  for (let i = 0; i < rounds; i++) {
    const back = await choose(inbox);
    if (back.rows < 1) throw new Error('the inbox showed no rows');
    const a = await choose(big);
    if (a.rows !== 50) throw new Error(`Big showed ${a.rows} rows at first`);
    shown.push(a.ms);
    raw.push((await reference(big)).ms);
  }
  console.log(`choosing a ${count}-message mailbox, ${rounds} rounds (click to the first 50 rows laid out)`);
  console.log(`  list       median ${fmt(median(shown))} ms   p90 ${fmt(p90(shown))} ms   max ${fmt(Math.max(...shown))} ms`);
  console.log(`  reference  median ${fmt(median(raw))} ms   p90 ${fmt(p90(raw))} ms   max ${fmt(Math.max(...raw))} ms  (same page over the bridge + 50 plain rows)`);
  console.log(median(shown) < 200 ? 'target < 200 ms: met' : 'target < 200 ms: NOT met');

  // 2. Every page loaded by scrolling to the bottom again and again.
  started = Date.now();
  await browser.waitUntil(
    async () =>
      (await inPage(() => {
        const body = document.querySelector('.message-list .rows');
        body.scrollTop = body.scrollHeight;
        body.dispatchEvent(new Event('scroll'));
        return Number(document.querySelector('.message-list .rows').dataset.rows);
      })) >= count,
    { timeout: LONG, interval: 50, timeoutMsg: `scrolling did not load all ${count} rows` },
  );
  console.log(`loading all ${count} rows by scrolling took ${((Date.now() - started) / 1000).toFixed(1)} s`);

  // Scroll from the top, 120 px a frame, for 300 frames; frame times from
  // requestAnimationFrame. The reference scrolls 10,000 plain rows of the
  // same height in an element of the same size in the same page.
  const scroll = (selector, build) =>
    browser.executeAsync(
      (selector, build, count, done) => {
        let body = document.querySelector(selector);
        let made = null;
        if (build) {
          const host = document.querySelector('.message-list .rows');
          const sample = host.querySelector('.message-row');
          made = document.createElement('div');
          made.style.cssText = `position:fixed;left:${host.getBoundingClientRect().left}px;top:${host.getBoundingClientRect().top}px;width:${host.clientWidth}px;height:${host.clientHeight}px;overflow-y:auto;background:var(--color-background);z-index:5`;
          for (let i = 0; i < count; i++) {
            const row = document.createElement('div');
            row.style.cssText = `height:${sample.offsetHeight}px;display:flex;gap:8px;padding:0 12px;align-items:center;border-bottom:1px solid #ddd;white-space:nowrap;overflow:hidden`;
            row.textContent = `Bulk Sender — Big item ${i} — 1 Dec 2026`;
            made.append(row);
          }
          document.body.append(made);
          body = made;
        }
        body.scrollTop = 0;
        const frames = [];
        let last = 0;
        let n = 0;
        const step = (t) => {
          if (last) frames.push(t - last);
          last = t;
          if (n++ >= 300) {
            made?.remove();
            done(frames);
            return;
          }
          body.scrollTop += 120;
          requestAnimationFrame(step);
        };
        requestAnimationFrame((t) => {
          last = t;
          requestAnimationFrame(step);
        });
      },
      selector,
      build,
      count,
    );
  await browser.setTimeout({ script: LONG });
  const listFrames = await scroll('.message-list .rows', false);
  const refFrames = await scroll(null, true);
  const frameTime = median(refFrames);
  const dropped = (frames) => frames.filter((f) => f > frameTime * 1.5).length;
  console.log(`scrolling ${count} loaded rows, 300 frames of 120 px (display frame ${fmt(frameTime)} ms from the reference's median)`);
  console.log(`  list       median ${fmt(median(listFrames))} ms   p90 ${fmt(p90(listFrames))} ms   max ${fmt(Math.max(...listFrames))} ms   dropped ${dropped(listFrames)}`);
  console.log(`  reference  median ${fmt(median(refFrames))} ms   p90 ${fmt(p90(refFrames))} ms   max ${fmt(Math.max(...refFrames))} ms   dropped ${dropped(refFrames)}  (${count} plain rows)`);
} finally {
  if (session) await session.stop();
  dovecot?.process.kill('SIGTERM');
  stopKeyring(keyringDir);
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(peers, { recursive: true, force: true });
}
