// Every view of the real program in German and in Japanese, against a
// Dovecot and a keyring the test starts on 127.0.0.1: the licence notice,
// the set-up wizard, the welcome card, the main window with its message
// list, reading pane, attachment bar and menus, the dialogs, the message
// window, the preferences with every category and tool, the accounts view and
// its form. On each, no visible text (nor title, placeholder or label) may be
// an English catalog text, apart from the few words both languages write
// alike, and the page says its language in <html lang>. Screenshots of each
// view in light and dark go to the folder given.
//   node languages.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checks, freshProfile, startProgram } from './driver.mjs';
import { addDovecotAccount, mailstore, makeCa, startKeyring, startPeer, stopKeyring } from './peers.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: languages.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const LONG = 60000;
const locales = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'locales');
const catalog = (code) => JSON.parse(fs.readFileSync(path.join(locales, `${code}.json`), 'utf8'));
const flatten = (node, prefix = '', out = []) => {
  for (const [key, value] of Object.entries(node)) {
    if (typeof value === 'object') flatten(value, `${prefix}${key}.`, out);
    else out.push([`${prefix}${key}`, value]);
  }
  return out;
};
const english = flatten(catalog('en'));
const lookup = (code) => {
  const texts = new Map(flatten(catalog(code)));
  return (key, values = {}) => texts.get(key).replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
};

// Words and forms German or Japanese write as English does.
const SAME_IN_BOTH = [
  'OK', 'IMAP', 'POP3', 'SMTP', 'Status', 'Modern', 'System', 'DuruRiriz', 'Markdown', 'Server', 'Port', 'Normal',
  'Link', 'Code', 'Name', 'Passphrase', 'Optional', 'Version {version}', 'Ctrl', 'Shift', 'Del', 'Cc', 'Cc:', 'Bcc',
  'Bcc:', 'in {time}', '{from} – {to}',
];

// Runs in the page: the visible texts that are English catalog texts.
function untranslatedInPage(entries, allowed) {
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const exact = new Map();
  const patterns = [];
  for (const [key, text] of entries) {
    const trimmed = text.trim();
    if (!trimmed || allowed.includes(trimmed)) continue;
    if (/\{\w+\}/.test(trimmed)) {
      const literal = trimmed.replace(/\{\w+\}/g, '');
      if ((literal.match(/\p{L}/gu) ?? []).length < 4) continue;
      // a count is written in figures; anything else may be any text
      const source = trimmed
        .split(/(\{\w+\})/)
        .map((part) => (/^\{(count|total|shown)\}$/.test(part) ? '[\\d.,\\s]+' : /^\{\w+\}$/.test(part) ? '.+' : escape(part)))
        .join('');
      patterns.push([key, new RegExp(`^${source}$`, 's')]);
    } else {
      exact.set(trimmed, key);
    }
  }
  // "↗ Open", "⤓ Save", "🛡️ …": the symbol in front is not part of the text.
  const forms = (text) => {
    const trimmed = text.replace(/\s+/g, ' ').trim();
    return [trimmed, trimmed.replace(/^[^\p{L}\p{N}(]+/u, '')];
  };
  const englishKey = (text) => {
    for (const form of forms(text)) {
      if (!/\p{L}/u.test(form)) continue;
      if (exact.has(form)) return exact.get(form);
      for (const [key, pattern] of patterns) if (pattern.test(form)) return key;
    }
    return null;
  };
  const shown = (element) => {
    for (let e = element; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.display === 'none' || style.visibility === 'hidden') return false;
    }
    return element.getClientRects().length > 0;
  };
  const where = (element) => `${element.tagName.toLowerCase()}${element.className && typeof element.className === 'string' ? `.${element.className.trim().split(/\s+/).join('.')}` : ''}`;
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest('pre, script, style, #boot') || !shown(parent)) continue;
    const key = englishKey(node.textContent);
    if (key) found.push(`${where(parent)} "${node.textContent.trim()}" (${key})`);
  }
  for (const element of document.body.querySelectorAll('[title], [placeholder], [aria-label]')) {
    if (!shown(element)) continue;
    for (const name of ['title', 'placeholder', 'aria-label']) {
      const value = element.getAttribute(name);
      const key = value ? englishKey(value) : null;
      if (key) found.push(`${where(element)} ${name}="${value}" (${key})`);
    }
  }
  return found;
}

const result = checks();
const check = result.check;
const { home, env } = freshProfile('larkwhistle-languages-e2e-');
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-languages-peers-'));
fs.chmodSync(peers, 0o755);
const keyringDir = path.join(peers, 'keyring');

// A message of two days ago with a document and a picture attached.
function attachmentMessage() {
  const date = new Date(Date.now() - 2 * 86_400_000 - 3_600_000).toUTCString().replace('GMT', '+0000');
  return [
    'From: Dana Example <dana@example.test>',
    'To: alice@example.test',
    'Subject: Quarterly figures',
    `Date: ${date}`,
    `Message-ID: <figures.${Date.now()}@example.test>`,
    'MIME-Version: 1.0',
    'Content-Type: multipart/mixed; boundary="b1"',
    '',
    '--b1',
    'Content-Type: text/plain; charset=utf-8',
    '',
    'The figures are attached.',
    '',
    '--b1',
    'Content-Type: application/pdf; name="figures.pdf"',
    'Content-Disposition: attachment; filename="figures.pdf"',
    'Content-Transfer-Encoding: base64',
    '',
    Buffer.from('%PDF-1.4\n% figures\n').toString('base64'),
    '--b1',
    'Content-Type: text/csv; name="figures.csv"',
    'Content-Disposition: attachment; filename="figures.csv"',
    '',
    'quarter,total',
    'q4,12',
    '--b1--',
    '',
  ].join('\r\n');
}

let session;
let dovecot;
try {
  const ca = makeCa(path.join(peers, 'tls'));
  dovecot = await startPeer('dovecot.py', ['--dir', path.join(peers, 'dovecot'), '--tls-dir', path.join(peers, 'tls')]);
  const imaps = Number(dovecot.ports.imaps);
  mailstore(imaps, ca, 'seed');
  const fixture = path.join(peers, 'figures.eml');
  fs.writeFileSync(fixture, attachmentMessage());
  mailstore(imaps, ca, 'append', 'INBOX', fixture);

  env.SSL_CERT_FILE = ca;
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);

  session = await startProgram(program, env, shots);
  const { browser, shot, inPage, invoke, switchTo } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });

  let code = 'en';
  let theme = 'light';
  const walked = new Set();
  // Checks the view as it is now and takes its picture.
  async function walk(view) {
    await session.painted();
    const found = await inPage(untranslatedInPage, english, SAME_IN_BOTH);
    const lang = await inPage(() => document.documentElement.lang);
    check(lang === code, `${view} (${code}): <html lang="${lang}">`);
    check(found.length === 0, `${view} (${code}) shows no English catalog text${found.length ? `: ${found.join('; ')}` : ''}`);
    walked.add(view);
    await shot(`lang-${view}-${code}-${theme}`);
  }
  // The language, as a first start of the window finds it stored.
  async function useLanguage(next, extra = () => {}) {
    code = next;
    await inPage((c) => localStorage.setItem('Larkwhistle_locale', c), next);
    await extra();
    await browser.url('larkwhistle://localhost/index.html');
    await browser.waitUntil(async () => (await inPage(() => document.documentElement.lang)) === next, { timeout: LONG });
  }
  const byText = (tag, text) => browser.$(`${tag}=${text}`);
  const pressEscape = async () => {
    await browser.keys('Escape');
    await session.painted();
  };

  // The wizard's connection test against a plain port asked for TLS, a
  // closed port, then a wrong password: each error in the language, with
  // the library's or the server's own words after it.
  const errorBox = () => inPage(() => document.querySelector('.error-box')?.textContent.trim() ?? '');
  async function testConnection() {
    const label = lookup(code)('accounts.testConnection');
    await (await byText('button', label)).click();
    // both sides have answered once the button reads its own name again
    await browser.waitUntil(async () => (await errorBox()) !== '' && (await (await byText('button', label)).isExisting()), {
      timeout: LONG,
      timeoutMsg: 'the connection test showed no error',
    });
    await session.painted();
    return errorBox();
  }
  async function wizardErrors(next, t) {
    await (await byText('button*', t('wizard.providerOther'))).click();
    await (await byText('button', t('wizard.continue'))).click();
    await browser.$('input[name="email"]').setValue('alice@example.test');
    await browser.$('input[name="password"]').setValue('not-her-password');
    await browser.$('input[name="username"]').setValue('alice');
    await (await byText('button', t('wizard.continue'))).click();
    await browser.$('input[name="incoming-host"]').waitForDisplayed({ timeout: LONG });
    await browser.$('input[name="incoming-host"]').setValue('127.0.0.1');
    await browser.$('input[name="incoming-port"]').setValue(String(dovecot.ports.imap));
    await browser.$('select[name="incoming-security"]').selectByAttribute('value', 'tls');
    await browser.$('input[name="outgoing-host"]').setValue('127.0.0.1');
    await browser.$('input[name="outgoing-port"]').setValue('1');
    await browser.$('select[name="outgoing-security"]').selectByAttribute('value', 'none');
    let text = await testConnection();
    const notTls = t('connectionErrors.notTlsOtherPort', { port: dovecot.ports.imap });
    check(text.includes(`${notTls} (`), `a plain port asked for TLS reads "${notTls} (…)": ${text}`);
    const refused = t('connectionErrors.refused', { host: '127.0.0.1', port: 1 });
    check(text.includes(`${refused} (`), `a closed port reads "${refused} (…)": ${text}`);
    const sides = text.split('\n').map((line) => line.slice(0, line.indexOf(': ')));
    check(
      JSON.stringify(sides) === JSON.stringify([t('wizard.summaryIncoming'), t('wizard.summaryOutgoing')]),
      `each line names its server in the language (${sides.join(', ')})`,
    );
    await shot(`lang-wizard-errors-${next}-${theme}`);
    await browser.$('input[name="incoming-port"]').setValue(String(imaps));
    text = await testConnection();
    const credentials = t('connectionErrors.credentials');
    check(
      text.includes(`${credentials} (${t('connectionErrors.serverSaid', { text: '' })}`),
      `a wrong password reads "${credentials}" and what the server said: ${text}`,
    );
    await shot(`lang-wizard-password-${next}-${theme}`);
    for (let step = 0; step < 2; step++) await (await byText('button', `← ${t('wizard.back')}`)).click();
  }

  // Without an account: the licence notice, the wizard, the welcome card.
  for (const next of ['de', 'ja']) {
    const t = lookup(next);
    await useLanguage(next, () => inPage(() => localStorage.removeItem('licenseSeenVersion')));
    await (await byText('h1', t('license.title'))).waitForDisplayed({ timeout: LONG });
    await walk('licence');
    await (await byText('button', t('license.continue'))).click();
    const skip = await byText('button', t('wizard.skip'));
    await skip.waitForDisplayed({ timeout: LONG });
    await walk('wizard');
    await wizardErrors(next, t);
    await skip.click();
    await (await byText('h1', t('welcome.title'))).waitForDisplayed({ timeout: LONG });
    await walk('welcome');
  }

  // The account, added as the wizard adds it.
  const accountId = await addDovecotAccount(invoke, imaps);
  await inPage(() => {
    localStorage.setItem('showWelcomeOnStart', 'false');
    localStorage.setItem('donationSilenced', 'true');
  });
  const inbox = () => browser.$(`[data-mailbox-id="${accountId}:INBOX"]`);
  const figuresRow = () =>
    inPage(
      () =>
        [...document.querySelectorAll('.message-list .message-row')].find(
          (r) => r.querySelector('.subject')?.textContent === 'Quarterly figures',
        )?.dataset.messageId ?? null,
    );

  for (const [next, shade] of [['de', 'light'], ['ja', 'light'], ['de', 'dark'], ['ja', 'dark']]) {
    const t = lookup(next);
    theme = shade;
    await useLanguage(next, () => invoke('update_ui_preferences', { changes: { theme: shade } }));
    await browser.waitUntil(
      async () => (await inPage(() => document.documentElement.classList.contains('dark'))) === (shade === 'dark'),
      { timeout: LONG, timeoutMsg: `the window is not ${shade}` },
    );

    // The main window: the list of the inbox with a message open.
    await (await inbox()).waitForDisplayed({ timeout: LONG });
    await (await inbox()).click();
    await browser.waitUntil(async () => (await figuresRow()) !== null, { timeout: LONG, timeoutMsg: 'the inbox did not list the message' });
    const id = await figuresRow();
    await inPage((id) => {
      const row = [...document.querySelectorAll('.message-list .message-row')].find((r) => r.dataset.messageId === id);
      row.querySelector('.cell-subject').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    }, id);
    await browser.$('.attachment-bar').waitForDisplayed({ timeout: LONG });
    // The inbox goes by the language's name for it, in the tree and the status bar.
    const inboxName = t('menu.inbox');
    await browser.waitUntil(async () => (await inPage(() => document.querySelector('footer.status')?.textContent ?? '')).startsWith(inboxName), {
      timeout: LONG,
      timeoutMsg: `the status bar does not name the inbox ${inboxName}`,
    });
    const treeName = await inPage((id) => document.querySelector(`[data-mailbox-id="${id}:INBOX"] .name`)?.textContent ?? '', accountId);
    check(treeName === inboxName, `the mailbox tree names the inbox "${treeName}"`);
    const cells = await inPage(() => ({
      headings: [...document.querySelectorAll('.message-list .heading-text')].map((h) => h.textContent.trim()),
      date: [...document.querySelectorAll('.message-list .message-row')]
        .find((r) => r.querySelector('.subject')?.textContent === 'Quarterly figures')
        ?.querySelector('.cell-date')?.textContent.trim(),
    }));
    check(cells.headings.includes(t('messageList.colSubject')), `the Subject heading reads ${t('messageList.colSubject')}`);
    // the full form, or the compact one when the column is narrow
    const twoDaysAgo = [t('messageList.timeAgo', { time: t('messageList.days', { count: 2 }) }), t('messageList.daysShort', { count: 2 })];
    check(twoDaysAgo.includes(cells.date), `a message of two days ago is dated "${cells.date}"`);
    await walk('main');

    // The attachment bar, opened, and its menu.
    await (await browser.$('.attachment-bar .disclosure')).click();
    await browser.$('.attachment-bar .list').waitForDisplayed({ timeout: LONG });
    await (await browser.$(`.attachment-bar [title="${t('dialogs.moreWaysToSave')}"]`)).click();
    await (await byText('button*', t('dialogs.saveAllToAttachmentFolder'))).waitForDisplayed({ timeout: LONG });
    await walk('attachment-menu');
    await pressEscape();

    // The row's menu with its shortcuts, and the column menu.
    await inPage((id) => {
      const row = [...document.querySelectorAll('.message-list .message-row')].find((r) => r.dataset.messageId === id);
      const box = row.getBoundingClientRect();
      row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 40, clientY: box.top + 5 }));
    }, id);
    await (await byText('button*', t('contextMenu.replyAll'))).waitForDisplayed({ timeout: LONG });
    const shortcut = await inPage(() => [...document.querySelectorAll('.shortcut')].map((s) => s.textContent));
    check(shortcut.includes(`${t('common.keyCtrl')}+${t('common.keyShift')}+R`), `the shortcuts read ${shortcut.join(', ')}`);
    await walk('message-menu');
    await pressEscape();
    await inPage(() => {
      const header = document.querySelector('.message-list .header');
      const box = header.getBoundingClientRect();
      header.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 60, clientY: box.top + 5 }));
    });
    await (await byText('button*', t('messageList.resetColumns'))).waitForDisplayed({ timeout: LONG });
    await walk('column-menu');
    await pressEscape();

    // The dialogs.
    for (const [event, view] of [['show-about', 'about'], ['show-new-mailbox', 'new-mailbox'], ['show-transfer-picker', 'transfer']]) {
      await inPage(
        (event, accountId) => window.dispatchEvent(new CustomEvent(event, { detail: { accountId, path: 'INBOX', name: 'INBOX' } })),
        event,
        accountId,
      );
      await browser.waitUntil(async () => await inPage(() => !!document.querySelector('[role="dialog"]')), {
        timeout: LONG,
        timeoutMsg: `${event} showed no dialog`,
      });
      await walk(view);
      await pressEscape();
      await browser.waitUntil(async () => await inPage(() => !document.querySelector('[role="dialog"]')), { timeout: LONG });
    }

    // The message in a window of its own.
    await browser.url(`larkwhistle://localhost/message/${encodeURIComponent(id)}?standalone=true`);
    await browser.$('.message-view .attachment-bar').waitForDisplayed({ timeout: LONG });
    await walk('message-window');
    await browser.url('larkwhistle://localhost/index.html');

    // The preferences: every category, every tool, the accounts view.
    check((await invoke('open_settings_window', { path: '/settings' })).ok, 'the preferences window opens');
    await switchTo('settings');
    await browser.waitUntil(async () => (await inPage(() => document.documentElement.lang)) === next, { timeout: LONG });
    for (const [category, view] of [
      ['catGeneral', 'settings-general'],
      ['catAppearance', 'settings-appearance'],
      ['catChecking', 'settings-checking'],
      ['catViewing', 'settings-viewing'],
      ['catComposing', 'settings-composing'],
      ['catSecurity', 'settings-security'],
    ]) {
      await (await byText('button*', t(`settings.${category}`))).click();
      await session.painted();
      await walk(view);
    }
    for (const tool of ['contacts', 'signatures', 'stationery', 'filters', 'labels', 'statistics', 'linkHistory']) {
      await (await browser.$(`.tool-shell nav`).$(`button*=${t(`${tool}.title`)}`)).click();
      await (await byText('h1', t(`${tool}.title`))).waitForDisplayed({ timeout: LONG });
      await walk(`tool-${tool}`);
    }
    await switchTo('main');
    check((await invoke('open_settings_window', { path: '/accounts' })).ok, 'the accounts view opens');
    await switchTo('settings');
    await (await byText('h1', t('accounts.title'))).waitForDisplayed({ timeout: LONG });
    await walk('accounts');
    await (await byText('button', t('common.edit'))).click();
    await (await byText('h2', t('accounts.editAccount'))).waitForDisplayed({ timeout: LONG });
    await walk('account-form');
    await (await browser.$('[role="dialog"]').$(`button=${t('common.cancel')}`)).click();
    await invoke('plugin:window|close');
    await switchTo('main');
  }
  check(walked.size >= 25, `walked ${walked.size} views in German and Japanese`);
} catch (err) {
  result.failures += 1;
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
} finally {
  if (session) await session.stop();
  if (dovecot) dovecot.process.kill('SIGTERM');
  stopKeyring(keyringDir);
  if (result.failures === 0) {
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(peers, { recursive: true, force: true });
  } else {
    console.log(`profile kept in ${home}, peers in ${peers}`);
  }
}
console.log(result.failures === 0 ? 'all passed' : `${result.failures} failed`);
process.exit(result.failures === 0 ? 0 : 1);
