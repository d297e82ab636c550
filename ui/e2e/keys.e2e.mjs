// Keys pressed the way a keyboard presses them, end to end in the real
// program: through the X server (the test extension), so each press passes
// the window's own key handling, the web view, and the page's hand-back of
// keys it did not use. With the focus in the message list, every kind of
// key reaches the page exactly once: one keydown per press, none repeated,
// and the window stays quiet afterwards. A key the page did not use still
// reaches the menu accelerators: Ctrl+Shift+L, Ctrl+M and Ctrl+T come to the
// page as their menu actions, Ctrl+Shift+F opens the search.
// Screenshots go to the folder given.
//   node keys.e2e.mjs <program> <xkeys helper> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { checks } from './driver.mjs';
import { mailstore } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, xkeys, shots] = process.argv.slice(2);
if (!program || !xkeys || !shots) {
  console.error('usage: keys.e2e.mjs <program> <xkeys helper> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;

// One press of each kind of key the message list leaves to the page or the
// window: letters with and without Shift, digits, punctuation, the editing
// and moving keys, function keys, and Ctrl or Alt with a letter no menu
// uses. Up and Down are the list's own keys.
const PRESSES = [
  'j', 'shift+j', '5', 'period', 'slash', 'space', 'Escape', 'Return', 'BackSpace',
  'Left', 'Right', 'Up', 'Down', 'Home', 'End', 'Page_Up', 'Page_Down', 'Insert',
  'F7', 'F9', 'ctrl+k', 'ctrl+e', 'alt+z', 'shift+F7',
];

let started;
try {
  started = await startWithAccount(program, shots, 'keys', (imaps, ca) => mailstore(imaps, ca, 'seed'));
  const { session, env, accountId } = started;
  const { browser, shot, inPage } = session;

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

  // A menu's shortcut pressed in the window reaches the page as that item's
  // menu action, once.
  await inPage(async () => {
    window.__menuActions = [];
    await window.__LARKWHISTLE__.listen('menu-action', (event) => window.__menuActions.push(event.payload));
  });
  for (const [key, action] of [
    ['ctrl+shift+l', 'toggle-flag'],
    ['ctrl+m', 'check-mail'],
    ['ctrl+t', 'send-queued'],
  ]) {
    await inPage(() => {
      document.querySelector('.message-list')?.focus();
      window.__menuActions.length = 0;
    });
    press(key);
    await settle();
    const actions = await inPage(() => window.__menuActions.slice());
    check(
      actions.length === 1 && actions[0] === action,
      `${key} through the window reaches the page as the menu action ${action} (got ${JSON.stringify(actions)})`,
    );
  }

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
  await started?.stop();
}
console.log(result.failures === 0 ? 'PASS' : `${result.failures} FAILED`);
process.exit(result.failures === 0 ? 0 : 1);
