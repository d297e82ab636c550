// End to end in the real program through WebKitWebDriver, against a Dovecot,
// an SMTP server and a keyring the test starts on 127.0.0.1: a fresh profile
// goes through the set-up wizard, the first check fills the mailbox tree
// with the seeded folders and their counts, the mailbox dialogs create,
// rename, delete and import (the file chooser answered through the
// automation hook), and the accounts view changes the password and removes
// the account.
// Screenshots go to the folder given.
//   node accounts.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checks, freshProfile, startProgram } from './driver.mjs';
import { mailstore, makeCa, startKeyring, startPeer, stopKeyring } from './peers.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: accounts.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;
const { home, env } = freshProfile('larkwhistle-accounts-e2e-');
// Dovecot's own users must reach its folder: not inside the private profile.
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-accounts-peers-'));
fs.chmodSync(peers, 0o755);
const keyringDir = path.join(peers, 'keyring');
const answers = path.join(home, 'dialog-answers.txt');

let session;
let dovecot;
let smtp;
try {
  const ca = makeCa(path.join(peers, 'tls'));
  dovecot = await startPeer('dovecot.py', ['--dir', path.join(peers, 'dovecot'), '--tls-dir', path.join(peers, 'tls')]);
  smtp = await startPeer('smtpd.py', ['--dir', path.join(peers, 'smtp'), '--tls-dir', path.join(peers, 'tls')]);
  const imaps = Number(dovecot.ports.imaps);
  const smtpPort = Number(smtp.ports.smtp);
  mailstore(imaps, ca, 'seed');

  env.SSL_CERT_FILE = ca;
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);
  env.LARKWHISTLE_AUTOMATION_DIALOG_ANSWERS = answers;

  session = await startProgram(program, env, shots);
  const { browser, shot, inPage, invoke } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25 });
  await browser.$('h1=Larkwhistle is free software').waitForDisplayed({ timeout: 30000 });
  await browser.$('button=Continue').click();

  // A fresh profile offers the set-up wizard: the custom provider, the
  // credentials, the servers with a connection test, and the summary.
  await browser.$('h2=Welcome to Larkwhistle').waitForDisplayed({ timeout: 30000 });
  await shot('wizard-1-provider');
  await browser.$('button*=Other').click();
  await browser.$('button=Continue').click();
  await browser.$('input[name="email"]').setValue('alice@example.test');
  await browser.$('input[name="password"]').setValue('alice-secret');
  await browser.$('input[name="username"]').setValue('alice');
  await browser.$('input[name="account-name"]').setValue('Test Mail');
  await shot('wizard-2-credentials');
  await browser.$('button=Continue').click();
  await browser.$('input[name="incoming-host"]').setValue('127.0.0.1');
  await browser.$('input[name="incoming-port"]').setValue(String(imaps));
  await browser.$('input[name="outgoing-host"]').setValue('127.0.0.1');
  await browser.$('input[name="outgoing-port"]').setValue(String(smtpPort));
  check(!(await browser.$('button=Continue').isEnabled()), 'Continue waits for a connection test');
  await browser.$('button=Test Connection').click();
  await browser.waitUntil(
    async () => (await inPage(() => [...document.querySelectorAll('.side-status')].map((e) => e.textContent.trim()))).join('|') === '✓ Signed in|✓ Signed in',
    { timeout: 30000, timeoutMsg: 'the connection test did not sign in on both sides' },
  );
  check(true, 'the connection test signed in to IMAP and SMTP');
  await shot('wizard-3-servers');
  await browser.$('button=Continue').click();
  await browser.$('h3=Ready to go').waitForDisplayed({ timeout: 30000 });
  await shot('wizard-4-confirm');
  // Record whether a progress row ever shows while the first check runs.
  await inPage(() => {
    window.__sawProgress = false;
    new MutationObserver(() => {
      if (document.querySelector('[role="progressbar"]')) window.__sawProgress = true;
    }).observe(document.body, { childList: true, subtree: true });
  });
  await browser.$('button=Add Account').click();
  await browser.$('h2=Welcome to Larkwhistle').waitForDisplayed({ reverse: true, timeout: 30000 });
  const listed = await invoke('get_accounts');
  check(listed.ok && listed.value.length === 1 && listed.value[0].name === 'Test Mail', 'one account was created');
  const accountId = listed.value[0].id;
  await browser.$(`[data-account-id="${accountId}"]`).waitForDisplayed({ timeout: 30000 });

  // The first check fills the tree.
  const row = (path) => browser.$(`[data-mailbox-id="${accountId}:${path}"]`);
  await inPage((id) => {
    const section = document.querySelector(`[data-account-id="${id}"] .sync`);
    section?.click();
  }, accountId);
  await (await row('Projects')).waitForDisplayed({ timeout: 30000 });
  check(await inPage(() => window.__sawProgress), 'sync progress was shown while the account was checked');
  await browser.waitUntil(
    async () =>
      (await inPage((id) => document.querySelector(`[data-mailbox-id="${id}:INBOX"] .unread`)?.textContent ?? '', accountId)) === '3',
    { timeout: 30000, timeoutMsg: 'the inbox did not show 3 unread' },
  );
  // Each mailbox's counts arrive on their own: Projects' may follow the inbox's.
  await browser
    .waitUntil(
      async () =>
        (await inPage((id) => document.querySelector(`[data-mailbox-id="${id}:Projects"] .unread`)?.textContent ?? '', accountId)) === '2',
      { timeout: 30000 },
    )
    .catch(() => {});
  const texts = await inPage(
    (id) =>
      [...document.querySelectorAll(`[data-account-id="${id}"] [data-mailbox-id]`)].map((el) => ({
        id: el.getAttribute('data-mailbox-id'),
        name: el.querySelector('.name').textContent,
        unread: el.querySelector('.unread')?.textContent ?? '',
        total: el.querySelector('.total')?.getAttribute('title') ?? '',
      })),
    accountId,
  );
  const find = (p) => texts.find((t) => t.id === `${accountId}:${p}`);
  check(find('INBOX') && find('INBOX').total === '4 messages', 'the inbox shows its 4 messages');
  check(find('Projects') && find('Projects').unread === '2', 'Projects shows 2 unread');
  check(find('Archive') && find('Archive').unread === '', 'Archive has nothing unread');

  // New mail delivered to the server reaches the inbox count without a
  // click: the account's watcher hears of it (no timer runs: the check
  // interval is "never").
  mailstore(imaps, ca, 'deliver');
  await browser.waitUntil(
    async () =>
      (await inPage((id) => document.querySelector(`[data-mailbox-id="${id}:INBOX"] .unread`)?.textContent ?? '', accountId)) === '4',
    { timeout: 30000, timeoutMsg: 'the new message did not reach the inbox count without a click' },
  );
  check(true, 'new mail delivered to the server shows in the inbox count without a click');
  await (await row('Projects')).click();
  await browser.waitUntil(
    async () => (await inPage((id) => document.querySelector(`[data-mailbox-id="${id}:Projects"] .total`)?.getAttribute('title'), accountId)) === '3 messages',
    { timeout: 30000, timeoutMsg: 'the selected mailbox did not show its total' },
  );
  check(true, 'the selected mailbox shows its total');
  const expander = await inPage((id) => !!document.querySelector(`[data-mailbox-id="${id}:Projects"] .expander`), accountId);
  check(expander, 'Projects has an expander for Projects/Alpha');
  await inPage((id) => document.querySelector(`[data-mailbox-id="${id}:Projects"] .expander`).click(), accountId);
  await (await row('Projects/Alpha')).waitForDisplayed({ timeout: 30000 });
  check(true, 'expanding Projects shows Alpha under it');
  await shot('main-tree-light');

  const contextMenu = (path) =>
    inPage(
      (id) => {
        const el = document.querySelector(`[data-mailbox-id="${id}"]`);
        const box = el.getBoundingClientRect();
        el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.x + 20, clientY: box.y + 5 }));
      },
      `${accountId}:${path}`,
    );
  const menuItem = (label) => browser.$(`button[role="menuitem"]=${label}`);

  // The inbox cannot be renamed or deleted.
  await contextMenu('INBOX');
  check(!(await (await menuItem('Rename Mailbox…')).isEnabled()), "the inbox's Rename is disabled");
  await browser.keys('Escape');

  // Create "Projekte/2025".
  await contextMenu('Projects');
  await (await menuItem('New Mailbox…')).click();
  const nameField = await browser.$('input[placeholder="e.g. Projects"]');
  await nameField.waitForDisplayed({ timeout: 30000 });
  await nameField.setValue('Projekte/2025');
  await shot('dialog-new-mailbox');
  await browser.$('button=Create').click();
  await (await row('Projekte/2025')).waitForExist({ timeout: 30000 });
  await browser.$('h2=New Mailbox').waitForDisplayed({ reverse: true, timeout: 30000 });
  check(true, 'Projekte/2025 was created and listed');

  // Rename it: it stays under Projekte.
  await contextMenu('Projekte/2025');
  await (await menuItem('Rename Mailbox…')).click();
  const renameField = await browser.$('input[placeholder="e.g. Projects"]');
  await renameField.waitForDisplayed({ timeout: 30000 });
  const shownName = (p) => inPage((id) => document.querySelector(`[data-mailbox-id="${id}"] .name`).textContent, `${accountId}:${p}`);
  const before = await shownName('Projekte/2025');
  check((await renameField.getValue()) === before, `the rename field starts with the name shown (${before})`);
  await renameField.setValue('2026');
  await browser.$('button=Rename').click();
  await (await row('Projekte/2026')).waitForExist({ timeout: 30000 });
  check(!(await (await row('Projekte/2025')).isExisting()), 'the old name is gone and the new one is under Projekte');

  // Delete it.
  const renamed = await shownName('Projekte/2026');
  await contextMenu('Projekte/2026');
  await (await menuItem('Delete Mailbox…')).click();
  await browser.$(`h2=Delete “${renamed}”?`).waitForDisplayed({ timeout: 30000 });
  await shot('dialog-delete-mailbox');
  await (await browser.$('[role="dialog"]').$('button=Delete')).click();
  await (await row('Projekte/2026')).waitForExist({ reverse: true, timeout: 30000 });
  check(true, 'Projekte/2026 was deleted');

  // Import a three-message mbox into Archive; the chooser is answered by the hook.
  const mbox = path.join(home, 'three.mbox');
  mailstore(imaps, ca, 'mbox', mbox);
  fs.writeFileSync(answers, `${mbox}\n`);
  await inPage(() => window.dispatchEvent(new CustomEvent('show-import-mailbox')));
  await browser.$('h2=Import Mailbox').waitForDisplayed({ timeout: 30000 });
  const into = await browser.$('//span[text()="Import into"]/following-sibling::select');
  await into.selectByAttribute('value', 'Archive');
  await browser.$('button=Import').click();
  await browser.$('p=Imported 3 messages.').waitForDisplayed({ timeout: 30000 });
  await shot('dialog-import-mailbox');
  check(true, 'the import reports three messages');
  await browser.keys('Escape');
  await (await row('Archive')).click();
  await browser.waitUntil(
    async () => (await inPage((id) => document.querySelector(`[data-mailbox-id="${id}:Archive"] .total`)?.getAttribute('title'), accountId)) === '5 messages',
    { timeout: 30000, timeoutMsg: 'Archive did not grow to 5 messages after the import' },
  );
  check(true, 'after the import and its check Archive holds 5 messages');

  // A cancelled chooser leaves the dialog open without a status.
  fs.writeFileSync(answers, '');
  await inPage(() => window.dispatchEvent(new CustomEvent('show-import-mailbox')));
  await into.waitForDisplayed({ timeout: 30000 });
  await (await browser.$('//span[text()="Import into"]/following-sibling::select')).selectByAttribute('value', 'Archive');
  await browser.$('button=Import').click();
  await browser.waitUntil(async () => await (await browser.$('button=Import')).isEnabled(), { timeout: 30000 });
  check(!(await browser.$('p[role="status"]').isExisting()), 'a cancelled chooser leaves no status');
  await browser.keys('Escape');

  // Dark.
  await browser.$('button[aria-label="Toggle theme"]').click();
  await browser.waitUntil(async () => await inPage(() => document.documentElement.classList.contains('dark')), {
    timeout: 30000,
  });
  await shot('main-tree-dark');
  check(true, 'the tree in dark');
  await browser.$('button[aria-label="Toggle theme"]').click();
  await browser.waitUntil(async () => !(await inPage(() => document.documentElement.classList.contains('dark'))), {
    timeout: 30000,
  });

  // The accounts view: a wrong password stored through the edit dialog
  // makes the test fail, the right one makes it sign in again.
  await browser.url('larkwhistle://localhost/accounts');
  // The list draws its cards again when an account is saved: each step
  // looks its card up afresh rather than holding one that may be gone.
  const cardSelector = `[data-account-card="${accountId}"]`;
  const card = () => browser.$(cardSelector);
  // Clicks a button of the card, again when the card was drawn anew
  // between finding the button and clicking it.
  async function clickInCard(label) {
    await browser.waitUntil(
      async () => {
        try {
          await (await card().$(`button=${label}`)).click();
          return true;
        } catch (error) {
          if (/stale element/i.test(String(error))) return false;
          throw error;
        }
      },
      { timeout: 30000, interval: 100 },
    );
  }
  await card().waitForDisplayed({ timeout: 30000 });
  await shot('accounts-view');
  async function setPasswordAndTest(password) {
    await clickInCard('Edit');
    const field = await browser.$('input[name="password"]');
    await field.waitForDisplayed({ timeout: 30000 });
    await field.setValue(password);
    await browser.$('button=Save Changes').click();
    await browser.$('h2=Edit Account').waitForDisplayed({ reverse: true, timeout: 30000 });
    await clickInCard('Edit');
    await browser.$('button=Test Connection').click();
    const outcome = await browser.$('p.outcome');
    await outcome.waitForDisplayed({ timeout: 30000 });
    const text = await outcome.getText();
    await shot(`accounts-edit-${password === 'alice-secret' ? 'right' : 'wrong'}-password`);
    await browser.$('button=Cancel').click();
    return text;
  }
  const wrong = await setPasswordAndTest('not-the-password');
  check(/Incoming/.test(wrong), `a wrong stored password fails the test (${wrong})`);
  const right = await setPasswordAndTest('alice-secret');
  check(right === 'Signed in successfully.', `the right stored password signs in (${right})`);

  // Remove the account: the list is empty and the tree follows.
  await clickInCard('Remove');
  const confirm = await browser.$('[role="alertdialog"]');
  await confirm.waitForDisplayed({ timeout: 30000 });
  check((await (await confirm.$('h2')).getText()) === 'Remove "Test Mail"?', 'removing asks first, by name');
  await shot('accounts-remove-confirm');
  await (await confirm.$('button=Remove')).click();
  await browser.$('p=No email accounts yet.').waitForDisplayed({ timeout: 30000 });
  const after = await invoke('get_accounts');
  check(after.ok && after.value.length === 0, 'the account is gone');
  await browser.url('larkwhistle://localhost/index.html');
  await browser.$('button=Skip for now').waitForDisplayed({ timeout: 30000 });
  check(true, 'with the account gone the next start offers the wizard again');
} catch (err) {
  result.failures += 1;
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
} finally {
  if (session) await session.stop();
  for (const peer of [dovecot, smtp]) peer?.process.kill('SIGTERM');
  stopKeyring(keyringDir);
  if (result.failures === 0) {
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(peers, { recursive: true, force: true });
  }
  else console.log(`profile kept in ${home}`);
}
console.log(result.failures === 0 ? 'all passed' : `${result.failures} failed`);
process.exit(result.failures === 0 ? 0 : 1);
