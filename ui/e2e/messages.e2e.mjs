// The message list end to end in the real program through WebKitWebDriver,
// against a Dovecot and a keyring the test starts on 127.0.0.1: a mailbox of
// 120 messages comes in pages of 50, 50 and 20 as the list scrolls; new
// mail delivered to the server shows up without a click and the selection
// stays; marking read, flagging, moving by dragging onto a mailbox and
// deleting reach the server.
// Screenshots go to the folder given.
//   node messages.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checks, freshProfile, startProgram } from './driver.mjs';
import { addDovecotAccount, mailstore, makeCa, serverFlags, startKeyring, startPeer, stopKeyring } from './peers.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: messages.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

// Generous: a loaded two-core machine runs this with everything else.
const LONG = 60000;

const result = checks();
const check = result.check;
const { home, env } = freshProfile('larkwhistle-messages-e2e-');
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-messages-peers-'));
fs.chmodSync(peers, 0o755);
const keyringDir = path.join(peers, 'keyring');

let session;
let dovecot;
try {
  const ca = makeCa(path.join(peers, 'tls'));
  dovecot = await startPeer('dovecot.py', ['--dir', path.join(peers, 'dovecot'), '--tls-dir', path.join(peers, 'tls')]);
  const imaps = Number(dovecot.ports.imaps);
  mailstore(imaps, ca, 'seed');
  mailstore(imaps, ca, 'bulk', 'Big', '120');
  mailstore(imaps, ca, 'bulk', 'Trash', '0');

  env.SSL_CERT_FILE = ca;
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);

  session = await startProgram(program, env, shots);
  const { browser, shot, inPage, invoke } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });
  await browser.$('h1=Larkwhistle is free software').waitForDisplayed({ timeout: LONG });
  await browser.$('button=Continue').click();
  await browser.$('button=Skip for now').waitForDisplayed({ timeout: LONG });

  // The account, added the way the wizard adds it; its first check starts
  // by itself. The page starts again with it, without the welcome card.
  const accountId = await addDovecotAccount(invoke, imaps);
  await inPage(() => {
    localStorage.setItem('showWelcomeOnStart', 'false');
    localStorage.setItem('donationSilenced', 'true');
  });
  await browser.url('larkwhistle://localhost/index.html');

  const box = (p) => `${accountId}:${p}`;
  const mailboxRow = (p) => browser.$(`[data-mailbox-id="${box(p)}"]`);
  // rows held by the list (only those in view are drawn)
  const rowCount = () => inPage(() => Number(document.querySelector('.message-list .rows')?.dataset.rows ?? -1));
  const rowIds = () => inPage(() => [...document.querySelectorAll('.message-list .message-row')].map((r) => r.dataset.messageId));
  const rowOf = (subject) =>
    inPage(
      (s) => [...document.querySelectorAll('.message-list .message-row')].find((r) => r.querySelector('.subject')?.textContent === s)?.dataset.messageId ?? null,
      subject,
    );
  const rowState = (id) =>
    inPage((id) => {
      const r = [...document.querySelectorAll('.message-list .message-row')].find((x) => x.dataset.messageId === id);
      return r ? { unread: r.classList.contains('unread'), selected: r.classList.contains('selected'), flag: r.querySelector('[data-flag-cell]')?.textContent } : null;
    }, id);
  const clickRow = (id, init = {}) =>
    inPage(
      (id, init) => {
        const r = [...document.querySelectorAll('.message-list .message-row')].find((x) => x.dataset.messageId === id);
        r.querySelector('.cell-subject').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ...init }));
      },
      id,
      init,
    );
  const untilServer = async (folder, test, what) => {
    await browser.waitUntil(async () => test(serverFlags(imaps, ca, folder)), { timeout: LONG, interval: 500, timeoutMsg: what });
    check(true, what);
  };

  // The first check has filled the tree; Big has all its 120 messages.
  await (await mailboxRow('Big')).waitForDisplayed({ timeout: LONG });
  const total = async (p) => {
    const listed = await invoke('get_mailboxes', { accountId });
    return listed.ok ? (listed.value.find((m) => m.id === box(p))?.totalMessages ?? 0) : 0;
  };
  await browser.waitUntil(async () => (await total('Big')) === 120, { timeout: LONG, interval: 500, timeoutMsg: 'Big did not reach 120 messages' });

  // Paging: 50, then 50 more, then the last 20, then nothing more.
  await (await mailboxRow('Big')).click();
  await browser.waitUntil(async () => (await rowCount()) === 50, { timeout: LONG, timeoutMsg: 'Big did not show its first 50 rows' });
  check(true, 'choosing Big shows its first 50 rows');
  // The page was loaded while the first check ran: the counts still reach it.
  const statusText = () => inPage(() => document.querySelector('footer.status')?.textContent.trim() ?? '');
  await browser.waitUntil(async () => (await statusText()).startsWith('Big — 120 messages'), {
    timeout: LONG,
    timeoutMsg: 'the status bar does not count the 120 messages of Big',
  });
  check(true, 'the status bar counts the 120 messages of Big');
  const scrollDown = () => inPage(() => {
    const body = document.querySelector('.message-list .rows');
    body.scrollTop = body.scrollHeight;
    body.dispatchEvent(new Event('scroll'));
  });
  for (const expected of [100, 120]) {
    await scrollDown();
    await browser.waitUntil(async () => (await rowCount()) === expected, { timeout: LONG, timeoutMsg: `scrolling did not reach ${expected} rows` });
    check(true, `scrolling to the bottom grows the list to ${expected} rows`);
  }
  await shot('message-list-paged');
  await scrollDown();
  await browser.waitUntil(async () => !(await inPage(() => !!document.querySelector('.message-list .state'))), { timeout: LONG });
  check((await rowCount()) === 120, 'scrolling at the end adds nothing');
  const drawnSubjects = () => inPage(() => [...document.querySelectorAll('.message-list .message-row .subject')].map((s) => s.textContent));
  await browser.waitUntil(async () => (await drawnSubjects()).at(-1) === 'Big item 001', { timeout: LONG, timeoutMsg: 'the bottom of the list is not the oldest row' });
  const atBottom = await drawnSubjects();
  check(new Set(atBottom).size === atBottom.length && atBottom.length < 120, `the bottom shows the oldest row and only the rows near the view (${atBottom.length} drawn)`);
  await inPage(() => {
    const body = document.querySelector('.message-list .rows');
    body.scrollTop = 0;
    body.dispatchEvent(new Event('scroll'));
  });
  await browser.waitUntil(async () => (await drawnSubjects())[0] === 'Big item 120', { timeout: LONG, timeoutMsg: 'the top of the list is not the newest row' });
  check(true, 'back at the top the newest row is first');

  // The inbox: select a read message, then new mail arrives from the server.
  await (await mailboxRow('INBOX')).click();
  await browser.waitUntil(async () => (await rowCount()) === 4, { timeout: LONG, timeoutMsg: 'the inbox did not show 4 rows' });
  const first = await rowOf('INBOX message 1');
  await clickRow(first);
  await browser.waitUntil(async () => (await rowState(first))?.selected, { timeout: LONG });
  mailstore(imaps, ca, 'send', 'INBOX', 'Fresh news');
  await browser.waitUntil(async () => (await rowOf('Fresh news')) !== null, {
    timeout: LONG,
    timeoutMsg: 'the new message did not reach the list without a click',
  });
  check(true, 'new mail delivered to the server shows in the open list without a click');
  const afterNews = await rowIds();
  check(afterNews[0] === (await rowOf('Fresh news')) && afterNews.length === 5, 'the new message is the top row');
  check((await rowState(first)).selected && (await inPage(() => document.querySelectorAll('.message-list .message-row.selected').length)) === 1,
    'the selection stayed on the message it was on');

  // Mark read by opening it; flag it by its flag cell.
  const fresh = await rowOf('Fresh news');
  check((await rowState(fresh)).unread, 'the new message shows unread');
  await clickRow(fresh);
  await browser.waitUntil(async () => !(await rowState(fresh)).unread, { timeout: LONG, timeoutMsg: 'opening did not mark the row read' });
  await untilServer('INBOX', (f) => (f.get('Fresh news') ?? '').includes('\\Seen'), 'opening a message marks it read on the server');
  await inPage((id) => {
    const r = [...document.querySelectorAll('.message-list .message-row')].find((x) => x.dataset.messageId === id);
    r.querySelector('[data-flag-cell]').click();
  }, fresh);
  await browser.waitUntil(async () => (await rowState(fresh)).flag === '⭐', { timeout: LONG });
  await untilServer('INBOX', (f) => (f.get('Fresh news') ?? '').includes('\\Flagged'), 'the flag cell flags the message on the server');
  await shot('message-list-light');

  // The row menu and the column chooser.
  const rightClick = (selector, id) =>
    inPage(
      (selector, id) => {
        const el = id ? [...document.querySelectorAll(selector)].find((x) => x.dataset.messageId === id) : document.querySelector(selector);
        const r = el.getBoundingClientRect();
        el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.x + 60, clientY: r.y + 8 }));
      },
      selector,
      id,
    );
  await rightClick('.message-list .message-row', fresh);
  await browser.$('[data-menu-id="transfer"]').waitForDisplayed({ timeout: LONG });
  // pointing at Transfer opens its submenu (a click would toggle it shut again)
  await browser.$('[data-menu-id="transfer"]').moveTo();
  await browser.$(`[data-menu-id="transfer:${box('Archive')}"]`).waitForDisplayed({ timeout: LONG });
  await shot('message-list-context-menu');
  await browser.keys('Escape');
  await rightClick('.message-list .header');
  await browser.$('[data-menu-id="column:size"]').waitForDisplayed({ timeout: LONG });
  await shot('message-list-column-chooser');
  await browser.keys('Escape');

  // Move by dragging the row onto Archive in the mailbox tree.
  const second = await rowOf('INBOX message 2');
  await inPage(
    (id, target) => {
      const row = [...document.querySelectorAll('.message-list .message-row')].find((x) => x.dataset.messageId === id);
      const drop = document.querySelector(`[data-mailbox-id="${target}"]`);
      const data = new DataTransfer();
      row.dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: data }));
      for (const type of ['dragenter', 'dragover', 'drop'])
        drop.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
      row.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: data }));
    },
    second,
    box('Archive'),
  );
  await browser.waitUntil(async () => (await rowOf('INBOX message 2')) === null, { timeout: LONG, timeoutMsg: 'the dragged row did not leave the inbox' });
  await untilServer('Archive', (f) => f.has('INBOX message 2'), 'dropping a row on Archive moves the message there on the server');
  check(!serverFlags(imaps, ca, 'INBOX').has('INBOX message 2'), 'and it is gone from the inbox on the server');

  // Delete from the row menu: it goes to the Trash.
  const third = await rowOf('INBOX message 3');
  await rightClick('.message-list .message-row', third);
  await browser.$('[data-menu-id="delete"]').waitForDisplayed({ timeout: LONG });
  await browser.$('[data-menu-id="delete"]').click();
  await browser.waitUntil(async () => (await rowOf('INBOX message 3')) === null, { timeout: LONG, timeoutMsg: 'the deleted row stayed' });
  await untilServer('Trash', (f) => f.has('INBOX message 3'), 'Delete moves the message to the Trash on the server');
  check(!serverFlags(imaps, ca, 'INBOX').has('INBOX message 3'), 'and it is gone from the inbox on the server');

  // Dark.
  await browser.$('button[aria-label="Toggle theme"]').click();
  await browser.waitUntil(async () => await inPage(() => document.documentElement.classList.contains('dark')), { timeout: LONG });
  await shot('message-list-dark');
  await browser.$('button[aria-label="Toggle theme"]').click();
  await browser.waitUntil(async () => !(await inPage(() => document.documentElement.classList.contains('dark'))), { timeout: LONG });
} catch (err) {
  result.failures += 1;
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
} finally {
  if (session) await session.stop();
  dovecot?.process.kill('SIGTERM');
  stopKeyring(keyringDir);
  if (result.failures === 0) {
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(peers, { recursive: true, force: true });
  } else console.log(`profile kept in ${home}`);
}
console.log(result.failures === 0 ? 'all passed' : `${result.failures} failed`);
process.exit(result.failures === 0 ? 0 : 1);
