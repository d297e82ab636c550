// The accessibility rules of WCAG 2.1 A and AA (axe-core) over every view of
// the real program, in light and in dark, against Dovecot and a keyring the
// test starts on 127.0.0.1: the licence notice, the set-up wizard, the
// three-pane window with a message open, the composer, the search window, the
// address book with the contact dialog open, every category of the
// preferences and the OpenPGP keys panel among them, and the classic layout
// with its tree, mailbox and message windows. A violation of weight serious
// or critical fails; the lighter ones are counted. Each view's report
// (a11y-<view>-<theme>.json) and picture go to the folder given.
//   node accessibility.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { axeCheck } from './axe.mjs';
import { checks, freshProfile, startProgram } from './driver.mjs';
import { addDovecotAccount, mailstore, makeCa, startKeyring, startPeer, stopKeyring } from './peers.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: accessibility.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const LONG = 60000;
const THEMES = ['light', 'dark'];
const result = checks();
const check = result.check;
const { home, env } = freshProfile('larkwhistle-a11y-e2e-');
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-a11y-peers-'));
fs.chmodSync(peers, 0o755);
const keyringDir = path.join(peers, 'keyring');

let session;
let dovecot;
const lighter = [];
try {
  const ca = makeCa(path.join(peers, 'tls'));
  dovecot = await startPeer('dovecot.py', ['--dir', path.join(peers, 'dovecot'), '--tls-dir', path.join(peers, 'tls')]);
  const imaps = Number(dovecot.ports.imaps);
  mailstore(imaps, ca, 'seed');
  env.SSL_CERT_FILE = ca;
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);

  session = await startProgram(program, env, shots);
  const { browser, shot, inPage, invoke, switchTo } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });

  let theme = 'light';
  // Checks the view as it is now, keeps its report and takes its picture.
  async function audit(view) {
    await session.painted();
    const counts = await axeCheck(browser, check, shots, `${view}-${theme}`);
    lighter.push({ view: `${view}-${theme}`, ...counts });
    await shot(`a11y-${view}-${theme}`);
  }
  async function useTheme(next) {
    theme = next;
    check((await invoke('update_ui_preferences', { changes: { theme: next } })).ok, `the ${next} theme is chosen`);
  }
  const inTheme = () =>
    browser.waitUntil(async () => (await inPage(() => document.documentElement.classList.contains('dark'))) === (theme === 'dark'), {
      timeout: LONG,
      timeoutMsg: `the window is not ${theme}`,
    });
  const byText = (tag, text) => browser.$(`${tag}=${text}`);
  const windowCount = async () => (await browser.getWindowHandles()).length;
  const closeWindow = async () => {
    await invoke('plugin:window|close');
    await switchTo('main');
  };

  // ---- before any account: the licence notice and the wizard ---------------

  for (const next of THEMES) {
    await useTheme(next);
    await inPage(() => localStorage.removeItem('licenseSeenVersion'));
    await browser.url('larkwhistle://localhost/index.html');
    await inTheme();
    await (await byText('h1', 'Larkwhistle is free software')).waitForDisplayed({ timeout: LONG });
    await audit('licence');
    await (await byText('button', 'Continue')).click();
    await (await byText('button', 'Skip for now')).waitForDisplayed({ timeout: LONG });
    await audit('wizard');
    await (await byText('button*', 'Other')).click();
    await (await byText('button', 'Continue')).click();
    await browser.$('input[name="email"]').waitForDisplayed({ timeout: LONG });
    await audit('wizard-sign-in');
  }

  // ---- with the account ---------------------------------------------------

  const accountId = await addDovecotAccount(invoke, imaps);
  await inPage(() => {
    localStorage.setItem('showWelcomeOnStart', 'false');
    localStorage.setItem('donationSilenced', 'true');
  });
  const inbox = `[data-mailbox-id="${accountId}:INBOX"]`;

  for (const next of THEMES) {
    await useTheme(next);
    await invoke('update_ui_preferences', { changes: { layoutMode: 'modern' } });
    await browser.url('larkwhistle://localhost/index.html');
    await inTheme();

    // The three panes with a message open.
    await browser.$(inbox).waitForDisplayed({ timeout: LONG });
    await (await browser.$(inbox)).click();
    const row = await browser.$('.message-list .message-row .cell-subject');
    await row.waitForDisplayed({ timeout: LONG });
    await row.click();
    await browser.$('h2.subject').waitForDisplayed({ timeout: LONG });
    await audit('main');

    // The composer.
    const before = await windowCount();
    await (await (await browser.$('.toolbar')).$('button*=Write')).click();
    await browser.waitUntil(async () => (await windowCount()) > before, { timeout: LONG, timeoutMsg: 'no compose window' });
    await switchTo('compose');
    await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), {
      timeout: LONG,
      timeoutMsg: 'the composer did not load',
    });
    await inTheme();
    await audit('composer');
    await closeWindow();

    // The search window with its hits.
    const field = await browser.$('.toolbar .search input');
    await field.setValue('message');
    await browser.keys('Enter');
    await switchTo('search');
    await inTheme();
    await browser.waitUntil(() => inPage(() => document.querySelectorAll('.search-view .result').length > 0), {
      timeout: LONG,
      timeoutMsg: 'the search listed no hit',
    });
    await audit('search');
    await closeWindow();

    // The address book with the contact dialog open.
    check((await invoke('open_settings_window', { path: '/contacts' })).ok, 'the address book opens');
    await switchTo('settings');
    await inTheme();
    await (await byText('button', '+ Add Contact')).click();
    await browser.$('[role="dialog"]').waitForDisplayed({ timeout: LONG });
    await audit('contact-dialog');
    await (await browser.$('[role="dialog"]').$('button=Cancel')).click();

    // Every category of the preferences; the keys panel is under Security.
    await browser.url('larkwhistle://localhost/settings?standalone=true');
    for (const [category, view] of [
      ['General', 'settings-general'],
      ['Appearance', 'settings-appearance'],
      ['Checking Mail', 'settings-checking'],
      ['Viewing', 'settings-viewing'],
      ['Composing', 'settings-composing'],
      ['Security', 'settings-security-keys'],
    ]) {
      await (await byText('button*', category)).click();
      await session.painted();
      await audit(view);
    }
    await closeWindow();

    // The classic desk with its tree, a mailbox window and the message window.
    await invoke('update_ui_preferences', { changes: { layoutMode: 'classic' } });
    await browser.url('larkwhistle://localhost/index.html');
    await inTheme();
    await browser.waitUntil(() => inPage(() => !!document.querySelector('.classic-layout')), { timeout: LONG });
    await (await browser.$(`.classic-window[data-window-id="mailbox"] ${inbox}`)).click();
    const classicRow = await browser.$('.classic-list .message-row .cell-subject');
    await classicRow.waitForDisplayed({ timeout: LONG });
    await new Promise((r) => setTimeout(r, 600));
    await classicRow.doubleClick();
    await browser.$('.classic-window[data-window-id="messageView"]').waitForDisplayed({ timeout: LONG });
    await audit('classic');
  }
  await invoke('update_ui_preferences', { changes: { layoutMode: 'modern', theme: 'light' } });

  const total = lighter.reduce((sum, v) => ({ moderate: sum.moderate + v.moderate, minor: sum.minor + v.minor }), { moderate: 0, minor: 0 });
  console.log(`     lighter violations left: ${total.moderate} moderate, ${total.minor} minor nodes over ${lighter.length} views`);
  for (const v of lighter) if (v.rules.length) console.log(`       ${v.view}: ${v.rules.join(', ')}`);
} catch (err) {
  result.failures += 1;
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
} finally {
  if (session) await session.stop();
  if (dovecot) dovecot.process.kill('SIGTERM');
  stopKeyring(keyringDir);
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(peers, { recursive: true, force: true });
}
console.log(result.failures === 0 ? 'PASS' : `${result.failures} FAILED`);
process.exit(result.failures === 0 ? 0 : 1);
