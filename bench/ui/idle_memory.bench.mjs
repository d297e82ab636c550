// The program's memory while it rests with a synced 100,000-message inbox
// shown, beside the same shell showing a blank page, in the same run: the
// program's own process and its web processes (WebKitWebProcess, one per
// page process, WebKitNetworkProcess, a GPU process if any), as PSS (shared
// pages counted once, split between the processes that map them) and RSS,
// sampled every two seconds once the window has rested. In order: the main
// window on about:blank before any account (the blank page), the main page
// with the inbox shown and at rest, and about:blank again after it (what the
// processes keep of the page). The page's DOM nodes are counted too.
// The compose window made ahead of time is made as it is for a person
// (LARKWHISTLE_AUTOMATION_COMPOSE_SPARE=1); "nospare" as the third argument
// leaves it out.
//   tests/gui/run-with-display node bench/ui/idle_memory.bench.mjs <program> [samples] [nospare]
// Pin it: taskset -c <cores> ... and LW_PEER_CPUS=<core> for the server.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freshProfile, startProgram } from '../../ui/e2e/driver.mjs';
import { startKeyring, stopKeyring } from '../../ui/e2e/peers.mjs';
import { startFilledDovecot, syncFilledAccount } from './filled_inbox.mjs';

const [program, samplesText, mode] = process.argv.slice(2);
if (!program) {
  console.error('usage: idle_memory.bench.mjs <program> [samples] [nospare]');
  process.exit(2);
}
const samples = Number(samplesText ?? 5);
const spare = mode !== 'nospare';
const count = Number(process.env.LW_IMAP_BENCH_MESSAGES ?? 100000);
const LONG = 1800000;
const REST_MS = 15000;
const TARGET_MIB = 350;
const { home, env } = freshProfile('larkwhistle-idle-memory-bench-');
if (spare) env.LARKWHISTLE_AUTOMATION_COMPOSE_SPARE = '1';
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-idle-memory-bench-peers-'));
const keyringDir = path.join(peers, 'keyring');

const sorted = (list) => [...list].sort((x, y) => x - y);
const median = (list) => sorted(list)[Math.floor(list.length / 2)];
const load = () => os.loadavg().map((n) => n.toFixed(2)).join(' ');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mib = (kb) => kb / 1024;

// The processes of this profile (they inherit its HOME) that are the
// program or one of WebKit's: { pid, name, pss, rss } in KiB.
function processes() {
  const marker = Buffer.from(`\0HOME=${home}\0`);
  const wanted = fs.realpathSync(program);
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = Buffer.concat([Buffer.from('\0'), fs.readFileSync(`/proc/${entry}/environ`)]);
      if (!environ.includes(marker)) continue;
      const exe = fs.realpathSync(`/proc/${entry}/exe`);
      const name = exe === wanted ? 'program' : path.basename(exe);
      if (name !== 'program' && !/^WebKit(Web|Network|GPU)Process$/.test(name)) continue;
      const rollup = fs.readFileSync(`/proc/${entry}/smaps_rollup`, 'utf8');
      const field = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0);
      found.push({ pid: Number(entry), name, pss: field('Pss'), rss: field('Rss') });
    } catch {
      // ended meanwhile, or not ours
    }
  }
  return found;
}

// `samples` samples two seconds apart after REST_MS at rest.
async function measure(what, page) {
  await sleep(REST_MS);
  const taken = [];
  for (let i = 0; i < samples; i++) {
    if (i > 0) await sleep(2000);
    taken.push(processes());
  }
  const sum = (list, key, web) => list.filter((p) => (p.name === 'program') !== web).reduce((a, p) => a + p[key], 0);
  const web = taken.map((list) => mib(sum(list, 'pss', true)));
  const own = taken.map((list) => mib(sum(list, 'pss', false)));
  const webRss = taken.map((list) => mib(sum(list, 'rss', true)));
  const last = taken[taken.length - 1];
  const nodes = page ? await page() : null;
  console.log(
    `  ${what.padEnd(22)} web processes PSS median ${median(web).toFixed(1)} MiB best ${Math.min(...web).toFixed(1)}` +
      ` (RSS median ${median(webRss).toFixed(1)})   program PSS median ${median(own).toFixed(1)} MiB best ${Math.min(...own).toFixed(1)}` +
      (nodes === null ? '' : `   page: ${nodes} DOM nodes`),
  );
  console.log(`    ${last.map((p) => `${p.name}[${p.pid}] ${mib(p.pss).toFixed(1)}/${mib(p.rss).toFixed(1)}`).join('  ')}  (PSS/RSS MiB)`);
  return { web: median(web), own: median(own) };
}

let session;
let dovecot;
try {
  let started = Date.now();
  dovecot = await startFilledDovecot(program, count);
  console.log(`filled Dovecot with ${count} messages in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);
  const shots = path.join(path.dirname(program), '..', 'tests', 'screenshots');
  fs.mkdirSync(shots, { recursive: true });
  session = await startProgram(program, env, shots);
  const { browser, inPage } = session;
  await browser.setTimeout({ script: LONG });
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });
  const nodes = () => inPage(() => document.getElementsByTagName('*').length);

  console.log(`the program at rest, ${samples} samples each${spare ? ', the compose window made ahead of time included' : ''}; load average ${load()}`);
  await browser.url('about:blank');
  const blank = await measure('blank page');

  await browser.url('larkwhistle://localhost/index.html');
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });
  const synced = await syncFilledAccount(session, dovecot.port, count, LONG);
  await browser.$(`[data-mailbox-id="${synced.inbox}"]`).click();
  await browser.$('.message-list .message-row').waitForDisplayed({ timeout: LONG });
  await session.shot('idle-memory-inbox');
  const shown = await measure(`inbox of ${count} shown`, nodes);
  await browser.url('about:blank');
  await measure('blank page after it');

  console.log(
    `the web view's part: ${shown.web.toFixed(1)} MiB with the inbox shown, ${blank.web.toFixed(1)} MiB on the blank page ` +
      `(+${(shown.web - blank.web).toFixed(1)}); load average ${load()}`,
  );
  console.log(shown.web <= TARGET_MIB ? `target ≤ ${TARGET_MIB} MiB: met` : `target ≤ ${TARGET_MIB} MiB: NOT met`);
} finally {
  if (session) await session.stop();
  dovecot?.stop();
  stopKeyring(keyringDir);
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(peers, { recursive: true, force: true });
}
