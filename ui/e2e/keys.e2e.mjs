// Keys pressed the way a keyboard presses them, end to end in the real
// program: through the X server (the test extension), so each press passes
// the window's own key handling, the web view, and the page's hand-back of
// keys it did not use. With the focus in the message list, every kind of
// key reaches the page exactly once: one keydown per press, none repeated,
// and the window stays quiet afterwards. A key the page did not use still
// reaches the menu accelerators (Ctrl+Shift+F opens the search).
// Screenshots go to the folder given.
//   node keys.e2e.mjs <program> <xkeys helper> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checks, freshProfile, startProgram } from './driver.mjs';
import { mailstore, makeCa, startKeyring, startPeer, stopKeyring } from './peers.mjs';

const [program, xkeys, shots] = process.argv.slice(2);
if (!program || !xkeys || !shots) {
  console.error('usage: keys.e2e.mjs <program> <xkeys helper> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const LONG = 60000;
const result = checks();
const check = result.check;
const { home, env } = freshProfile('larkwhistle-keys-e2e-');
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-keys-peers-'));
fs.chmodSync(peers, 0o755);
const keyringDir = path.join(peers, 'keyring');

// One press of each kind of key the message list leaves to the page or the
// window: letters with and without Shift, digits, punctuation, the editing
// and moving keys, function keys, and Ctrl or Alt with a letter no menu
// uses. Up and Down are the list's own keys.
const PRESSES = [
  'j', 'shift+j', '5', 'period', 'slash', 'space', 'Escape', 'Return', 'BackSpace',
  'Left', 'Right', 'Up', 'Down', 'Home', 'End', 'Page_Up', 'Page_Down', 'Insert',
  'F7', 'F9', 'ctrl+k', 'ctrl+e', 'alt+z', 'shift+F7',
];

let session;
let dovecot;
try {
  const ca = makeCa(path.join(peers, 'tls'));
  dovecot = await startPeer('dovecot.py', ['--dir', path.join(peers, 'dovecot'), '--tls-dir', path.join(peers, 'tls')]);
  const imaps = Number(dovecot.ports.imaps);
  mailstore(imaps, ca, 'seed');
  env.SSL_CERT_FILE = ca;
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);

  session = await startProgram(program, env, shots);
  const { browser, shot, inPage, invoke } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });
  await browser.$('h1=Larkwhistle is free software').waitForDisplayed({ timeout: LONG });
  await browser.$('button=Continue').click();
  await browser.$('button=Skip for now').waitForDisplayed({ timeout: LONG });
  const added = await invoke('add_account', {
    account: {
      name: 'Test Mail',
      email: 'alice@example.test',
      protocol: 'imap',
      incoming: { host: '127.0.0.1', port: imaps, security: 'tls', auth: 'password', username: 'alice' },
      outgoing: { host: '127.0.0.1', port: 25, security: 'none', auth: 'none', username: '' },
      enabled: true,
      password: 'alice-secret',
    },
  });
  if (!added.ok) throw new Error(`add_account failed: ${added.reason}`);
  const accountId = added.value.id;
  await inPage(() => {
    localStorage.setItem('showWelcomeOnStart', 'false');
    localStorage.setItem('donationSilenced', 'true');
  });
  await browser.url('larkwhistle://localhost/index.html');

  const inbox = await browser.$(`[data-mailbox-id="${accountId}:INBOX"]`);
  await inbox.waitForDisplayed({ timeout: LONG });
  await inbox.click();
  const row = await browser.$('.message-list .message-row .cell-subject');
  await row.waitForDisplayed({ timeout: LONG });
  await row.click();

  // Every key event the page sees, counted before any handler of its own.
  await inPage(() => {
    window.__keys = [];
    for (const type of ['keydown', 'keyup'])
      window.addEventListener(type, (e) => window.__keys.push({ type, key: e.key, repeat: e.repeat }), true);
  });
  const press = (key) => {
    const run = spawnSync(xkeys, ['Larkwhistle', key], { env, encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`xkeys ${key}: ${run.stderr}`);
  };
  const settle = () => new Promise((r) => setTimeout(r, 400));

  for (const key of PRESSES) {
    // Each press starts from the list, as a person's would.
    await inPage(() => {
      document.querySelector('.message-list')?.focus();
      window.__keys.length = 0;
    });
    press(key);
    await settle();
    const seen = await inPage(() => window.__keys.slice(0, 50));
    const total = await inPage(() => window.__keys.length);
    const downs = seen.filter((e) => e.type === 'keydown' && !['Shift', 'Control', 'Alt'].includes(e.key));
    const repeated = seen.filter((e) => e.repeat).length;
    check(
      downs.length === 1 && repeated === 0 && total <= 6,
      `${key}: the page saw one keydown (${downs.length} keydown, ${repeated} repeated, ${total} events in all)`,
    );
    // A key still spinning would keep adding events after the count.
    await settle();
    check((await inPage(() => window.__keys.length)) === total, `${key}: no key events arrive after the press`);
  }
  await shot('keys-after-presses');

  // A key the page leaves alone still reaches the window's menu: Ctrl+Shift+F
  // opens the search window.
  const before = (await browser.getWindowHandles()).length;
  press('ctrl+shift+f');
  const opened = await browser
    .waitUntil(async () => (await browser.getWindowHandles()).length > before, { timeout: 15000, interval: 100 })
    .then(() => true, () => false);
  check(opened, 'Ctrl+Shift+F through the window reaches the menu accelerator (the search window opens)');
} catch (error) {
  console.error(error);
  result.failures += 1;
} finally {
  await session?.stop();
  dovecot?.process.kill('SIGTERM');
  stopKeyring(keyringDir);
  fs.rmSync(peers, { recursive: true, force: true });
  fs.rmSync(home, { recursive: true, force: true });
}
console.log(result.failures === 0 ? 'PASS' : `${result.failures} FAILED`);
process.exit(result.failures === 0 ? 0 : 1);
