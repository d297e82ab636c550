// The program's memory under a long stretch of checks from the page: four
// accounts on one Dovecot on 127.0.0.1, each downloading whole messages,
// new mail delivered all along, the first account's inbox shown, and every
// account checked by the page's own check ("Get Messages", as the main
// window's timer runs it: the syncs, then the mailbox lists, the counts and
// the shown list read again), one check after the other. With "raw" as the
// fourth argument the page sends only the sync_account calls, for comparison.
// The program's resident size is sampled after the first check and then
// every half minute; the run ends with the growth since the first sample
// and per sync. With "quiet" in the fourth argument no mail is delivered:
// only the checks themselves run, so that what they keep stands out from
// what new mail adds ("raw-quiet" for both). The new mail is shaped as
// real mail is: a text part and an attachment of some 60 KB.
// LW_MEMORY_BENCH_WRAPPER names a program the window is started through,
// e.g. a script running heaptrack on <program> (it sees what goes through
// malloc, GLib's and WebKit's among it, not mimalloc's own allocations).
//   tests/gui/run-with-display node bench/ui/sync_memory.bench.mjs <program> [minutes] [accounts] [raw|quiet|raw-quiet]
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freshProfile, startProgram } from '../../ui/e2e/driver.mjs';
import { mailstore, makeCa, startKeyring, startPeer, stopKeyring } from '../../ui/e2e/peers.mjs';

const [program, minutesText, accountsText, mode] = process.argv.slice(2);
const quiet = (mode ?? '').includes('quiet');
const raw = (mode ?? '').includes('raw');
if (!program) {
  console.error('usage: sync_memory.bench.mjs <program> [minutes] [accounts] [raw|quiet|raw-quiet]');
  process.exit(2);
}
const minutes = Number(minutesText ?? 10);
const accountCount = Number(accountsText ?? 4);
const LONG = 600000;
const { home, env } = freshProfile('larkwhistle-memory-bench-');
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-memory-bench-peers-'));
fs.chmodSync(peers, 0o755);
const keyringDir = path.join(peers, 'keyring');

// The program's own process (not the driver's, not a web process): the one
// running `program` with this profile's HOME.
function programPid() {
  const marker = Buffer.from(`\0HOME=${home}\0`);
  const wanted = fs.realpathSync(program);
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.realpathSync(`/proc/${entry}/exe`) !== wanted) continue;
      const environ = Buffer.concat([Buffer.from('\0'), fs.readFileSync(`/proc/${entry}/environ`)]);
      if (environ.includes(marker)) return Number(entry);
    } catch {
      // ended meanwhile, or not ours
    }
  }
  return null;
}
function rssMb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
  return kb / 1024;
}
// One new message as real mail comes: a text and a PDF-sized attachment.
function newMessage(n) {
  const attachment = crypto.randomBytes(45000).toString('base64').replace(/.{76}/g, '$&\r\n');
  const text = `Line ${n} of a message that says a little more than one line would.\r\n`.repeat(40);
  return (
    `From: Sender ${n % 17} <sender${n % 17}@example.test>\r\nTo: alice@example.test\r\n` +
    `Subject: Report ${n}\r\nDate: ${new Date().toUTCString().replace('GMT', '+0000')}\r\n` +
    `Message-ID: <memory.${n}.${process.pid}@example.test>\r\nMIME-Version: 1.0\r\n` +
    'Content-Type: multipart/mixed; boundary="part"\r\n\r\n' +
    `--part\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n${text}\r\n` +
    `--part\r\nContent-Type: application/pdf; name="report-${n}.pdf"\r\nContent-Transfer-Encoding: base64\r\n` +
    `Content-Disposition: attachment; filename="report-${n}.pdf"\r\n\r\n${attachment}\r\n--part--\r\n`
  );
}
const load = () => os.loadavg().map((n) => n.toFixed(2)).join(' ');

let session;
let dovecot;
try {
  const ca = makeCa(path.join(peers, 'tls'));
  dovecot = await startPeer('dovecot.py', ['--dir', path.join(peers, 'dovecot'), '--tls-dir', path.join(peers, 'tls')]);
  const imaps = Number(dovecot.ports.imaps);
  mailstore(imaps, ca, 'seed');
  env.SSL_CERT_FILE = ca;
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);

  session = await startProgram(process.env.LW_MEMORY_BENCH_WRAPPER || program, env, home);
  const { browser, inPage, invoke } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });
  await browser.setTimeout({ script: LONG });
  await inPage(() => {
    localStorage.setItem('licenseSeenVersion', 'gpl-3.0');
    localStorage.setItem('showWelcomeOnStart', 'false');
  });
  const ids = [];
  for (let n = 1; n <= accountCount; n++) {
    const added = await invoke('add_account', {
      account: {
        name: `Memory ${n}`,
        email: 'alice@example.test',
        protocol: 'imap',
        incoming: { host: '127.0.0.1', port: imaps, security: 'tls', auth: 'password', username: 'alice' },
        outgoing: { host: '127.0.0.1', port: 9, security: 'tls', auth: 'password' },
        enabled: true,
        downloadFullMessages: true,
        password: 'alice-secret',
      },
    });
    if (!added.ok) throw new Error(`add_account: ${added.reason}`);
    ids.push(added.value.id);
  }
  await browser.url('larkwhistle://localhost/index.html');
  const pid = await browser.waitUntil(async () => programPid(), { timeout: LONG, interval: 200 });
  // The first account's inbox is shown, so that each check reads its list again.
  const inbox = await browser.$(`[data-mailbox-id="${ids[0]}:INBOX"]`);
  await inbox.waitForDisplayed({ timeout: LONG });
  await inbox.click();
  // The page's check: the toolbar's button, then until nothing runs any more.
  const pageCheck = () =>
    browser.executeAsync((done) => {
      const button = [...document.querySelectorAll('button.tb')].find((b) => b.title === 'Get Messages');
      if (!button) return done(['no Get Messages button']);
      const running = () => document.querySelector('button.tb .ico.spinning') !== null;
      button.click();
      let idle = 0;
      let waited = 0;
      const poll = () => {
        waited += 20;
        idle = running() ? 0 : idle + 1;
        // Idle for a while after the click: the check ran and ended (a quiet one may end before the first look).
        if (idle >= 5 && waited >= 100) return done([]);
        setTimeout(poll, 20);
      };
      setTimeout(poll, 20);
    });
  const rawCheck = () =>
    browser.executeAsync(
      (ids, done) =>
        Promise.allSettled(ids.map((id) => window.__LARKWHISTLE__.invoke('sync_account', { accountId: id }))).then(
          (all) => done(all.filter((r) => r.status === 'rejected').map((r) => String(r.reason))),
        ),
      ids,
    );
  const checkAll = raw ? rawCheck : pageCheck;
  const failedFirst = await checkAll();
  if (failedFirst.length > 0) console.log(`first checks failed: ${failedFirst.join('; ')}`);
  const baseline = rssMb(pid);
  console.log(`load average ${load()} (the machine is shared); ${accountCount} accounts, ${raw ? 'raw calls' : "the page's check"}${quiet ? ', no new mail' : ''}; after the first check ${baseline.toFixed(1)} MB`);
  console.log('minute\tRSS MB\tsyncs\tdelivered');

  const started = Date.now();
  const until = started + minutes * 60000;
  let checks = 0;
  let delivered = 0;
  let nextSample = started + 30000;
  const samples = [[0, baseline]];
  while (Date.now() < until) {
    // Four new messages before each round of checks.
    if (!quiet) {
      const files = [];
      for (let i = 0; i < 4; i++) {
        const file = path.join(peers, `new-${i}.eml`);
        fs.writeFileSync(file, newMessage(++delivered));
        files.push(file);
      }
      mailstore(imaps, ca, 'append', 'INBOX', ...files);
    }
    const failed = await checkAll();
    checks += ids.length;
    if (failed.length > 0) console.log(`checks failed: ${failed.join('; ')}`);
    if (Date.now() >= nextSample) {
      const rss = rssMb(pid);
      const minute = (Date.now() - started) / 60000;
      samples.push([minute, rss]);
      console.log(`${minute.toFixed(1)}\t${rss.toFixed(1)}\t${checks}\t${delivered}`);
      nextSample += 30000;
    }
  }
  const end = rssMb(pid);
  const grown = end - baseline;
  console.log(
    `after ${minutes} minutes: ${end.toFixed(1)} MB, ${grown >= 0 ? '+' : ''}${grown.toFixed(1)} MB since the first check ` +
      `(${((grown * 1024 * 1024) / Math.max(1, checks)).toFixed(0)} bytes per sync, ${checks} syncs, ${delivered} messages); ` +
      `load average ${load()}`,
  );
} finally {
  if (session) await session.stop();
  dovecot?.process.kill('SIGTERM');
  stopKeyring(keyringDir);
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(peers, { recursive: true, force: true });
}
