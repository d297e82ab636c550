// Signatures and stationery end to end in the real program through
// WebKitWebDriver, against a Dovecot and an SMTP server the test starts on
// 127.0.0.1, with two accounts: each account gets a signature in the
// Signatures editor (a list whose account file cannot be read meanwhile is
// shown as a failure with a retry, Save off) and a template is made in the
// Stationery editor; a new message opens with the account's default
// signature, goes plain text → rich HTML → plain text and keeps exactly one
// signature, and arrives so;
// choosing the other account in From swaps the signature for that
// account's (a Markdown one, shown in rich HTML as the back end renders
// it); a template chosen in the composer fills a new message, and an
// account's default template fills one by itself. Screenshots of both
// editors, light and dark, go to the folder given.
//   node signatures.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import path from 'node:path';
import { checks } from './driver.mjs';
import { addDovecotAccount, mailstore } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: signatures.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;

const WORK_SIGNATURE = 'Alice Example\nTest Mail team';
const HOME_SIGNATURE = '**Alice** at home';

let started;
try {
  started = await startWithAccount(program, shots, 'signatures', (imaps, ca) => {
    mailstore(imaps, ca, 'bulk', 'Sent', '0');
  }, undefined, { smtp: true });
  const { session, accountId, imaps, smtpDir } = started;
  const { browser, shot, inPage, invoke, switchTo } = session;

  // A second account on the same servers, then the page again to show it.
  const smtpPort = await (async () => {
    const listed = await invoke('get_accounts');
    return listed.value.find((a) => a.id === accountId).outgoing.port;
  })();
  const otherId = await addDovecotAccount(invoke, imaps, 'Home Mail', smtpPort);
  await browser.url('larkwhistle://localhost/index.html');
  await browser.$(`[data-mailbox-id="${accountId}:INBOX"]`).waitForDisplayed({ timeout: LONG });

  // ---- helpers --------------------------------------------------------

  const sentMail = () => {
    const dir = path.join(smtpDir, 'messages');
    if (!fs.existsSync(dir)) return [];
    return fs
      .readdirSync(dir)
      .filter((f) => f.endsWith('.eml'))
      .sort()
      .map((f) => fs.readFileSync(path.join(dir, f), 'utf8'));
  };
  // A sent message with its parts decoded (base64 and quoted-printable), so
  // that checks read the words and markup as written. A part ends at its
  // boundary line, never at a "-- " signature line.
  const decoded = (raw) => {
    const boundaries = [...raw.matchAll(/boundary="?([^";\r\n]+)"?/gi)].map((m) => m[1].replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
    const end = boundaries.length > 0 ? `(?=\\r?\\n--(?:${boundaries.join('|')}))` : '$';
    const part = new RegExp(`(Content-Transfer-Encoding: *(base64|quoted-printable)\\r?\\n(?:[^\\r\\n]+\\r?\\n)*\\r?\\n)([\\s\\S]*?)${end}`, 'gi');
    return raw
      .replace(part, (whole, head, kind, body) =>
        head +
        (kind.toLowerCase() === 'base64'
          ? Buffer.from(body.replace(/\s+/g, ''), 'base64').toString('utf8')
          : Buffer.from(
              body.replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16))),
              'latin1',
            ).toString('utf8')),
      )
      .replace(/\r\n/g, '\n');
  };
  const arrived = async (subject, what) => {
    let found = null;
    await browser
      .waitUntil(
        async () => {
          found = sentMail().find((m) => m.includes(`Subject: ${subject}`)) ?? null;
          return found !== null;
        },
        { timeout: LONG, interval: 300 },
      )
      .catch(() => {});
    check(found !== null, what);
    return found ?? '';
  };
  const countOf = (text, piece) => text.split(piece).length - 1;
  const windowCount = async () => (await browser.getWindowHandles()).length;

  const setTheme = async (theme, label) => {
    await switchTo('main');
    const dark = await inPage(() => document.documentElement.classList.contains('dark'));
    if (dark !== (theme === 'dark')) await (await browser.$('button[aria-label="Toggle theme"]')).click();
    await switchTo(label);
    await browser.waitUntil(async () => (await inPage(() => document.documentElement.classList.contains('dark'))) === (theme === 'dark'), {
      timeout: LONG,
      timeoutMsg: `the ${label} window is not ${theme}`,
    });
  };
  // WebKitWebDriver now and then refuses keys sent to a second window; then
  // the text goes in as a paste would.
  const typeInto = async (element, text) => {
    for (let attempt = 0; attempt < 3; attempt++) {
      try {
        await element.setValue(text.replace(/\n/g, '\uE007'));
        return;
      } catch {
        await new Promise((r) => setTimeout(r, 300));
      }
    }
    await browser.execute(
      (el, value) => {
        el.value = value;
        el.dispatchEvent(new Event('input', { bubbles: true }));
      },
      element,
      text,
    );
  };

  // ---- the Signatures editor --------------------------------------------

  check((await invoke('open_settings_window', { path: '/signatures' })).ok, 'the Signatures editor opens in the preferences window');
  await switchTo('settings');
  await browser.$('h1=Signatures').waitForDisplayed({ timeout: LONG });
  const addSignature = async (name, content, format) => {
    await (await browser.$('button=+ Add Signature')).click();
    const cards = await browser.$$('.card');
    const card = cards[cards.length - 1];
    await typeInto(await card.$('input.name'), name);
    await (await card.$('select.format')).selectByAttribute('value', format);
    await typeInto(await card.$('textarea.content'), content);
  };
  const saveSignatures = async (what) => {
    await (await browser.$('button=Save')).click();
    const said = await browser
      .waitUntil(async () => (await inPage(() => document.querySelector('.info')?.textContent ?? '')) === 'Signatures saved.', { timeout: LONG })
      .then(() => true)
      .catch(() => false);
    check(said, what);
  };
  await addSignature('Work', WORK_SIGNATURE, 'plaintext');
  await addSignature('Short', 'A.', 'plaintext');
  await saveSignatures('the first account’s signatures are saved');
  const stored = await invoke('get_signatures', { accountId });
  check(
    stored.ok && stored.value.length === 2 && stored.value[0].isDefault && stored.value[0].content === WORK_SIGNATURE && !stored.value[1].isDefault,
    'the back end holds both, the first as the default',
  );
  await shot('signatures-editor-light');
  await setTheme('dark', 'settings');
  await shot('signatures-editor-dark');
  await setTheme('light', 'settings');

  // The other account's settings file unreadable for a moment: its list
  // cannot be read, so it is shown as a failure with a retry and cannot be
  // saved over.
  const otherFile = path.join(started.env.XDG_DATA_HOME, 'larkwhistle', 'accounts', 'home-mail', 'account.toml');
  const kept = fs.readFileSync(otherFile);
  fs.writeFileSync(otherFile, 'this is [not toml\n');
  await (await browser.$('.top select')).selectByAttribute('value', otherId);
  const failure = await browser
    .waitUntil(async () => (await inPage(() => document.querySelector('[role="alert"]')?.textContent ?? '')).includes('Could not read'), { timeout: LONG })
    .then(() => true)
    .catch(() => false);
  check(
    failure && (await inPage(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save')?.disabled)),
    'a list that cannot be read shows the failure and Save is off',
  );
  check((await browser.$$('.card')).length === 0 && !(await browser.$('button=+ Add Signature').isExisting()), 'nothing is offered for editing meanwhile');
  await shot('signatures-load-failed-light');
  await setTheme('dark', 'settings');
  await shot('signatures-load-failed-dark');
  await setTheme('light', 'settings');
  fs.writeFileSync(otherFile, kept);
  await (await browser.$('button=Retry')).click();
  await browser.$('button=+ Add Signature').waitForDisplayed({ timeout: LONG });
  check((await browser.$$('.card')).length === 0, 'Retry reads the other account’s (empty) list');
  await addSignature('Home', HOME_SIGNATURE, 'markdown');
  await saveSignatures('the second account’s signature is saved');

  // ---- the Stationery editor ---------------------------------------------

  await (await browser.$('.tool-shell nav').$('button*=Stationery')).click();
  await browser.$('h1=Stationery').waitForDisplayed({ timeout: LONG });
  await shot('stationery-empty-light');
  await (await browser.$('button=+ New Stationery')).click();
  await typeInto(await browser.$('input[name="name"]'), 'Greeting');
  await typeInto(await browser.$('input[name="subject"]'), 'Hello from stationery');
  await typeInto(await browser.$('input[name="to"]'), 'Friend <friend@example.test>');
  await (await browser.$('select[name="priority"]')).selectByAttribute('value', '2');
  await typeInto(await browser.$('textarea[name="body"]'), 'Dear friend,\nHow are you?');
  await shot('stationery-editor-light');
  await setTheme('dark', 'settings');
  await shot('stationery-editor-dark');
  await (await browser.$('button=Save')).click();
  const savedLine = await browser
    .waitUntil(async () => (await inPage(() => document.querySelector('.info')?.textContent ?? '')) === 'Saved "Greeting".', { timeout: LONG })
    .then(() => true)
    .catch(() => false);
  check(savedLine, 'the template is saved and the editor says so');
  await shot('stationery-list-dark');
  await setTheme('light', 'settings');
  await shot('stationery-list-light');
  const templates = await invoke('get_stationery');
  const greeting = templates.ok ? templates.value.find((s) => s.name === 'Greeting') : null;
  check(greeting?.subject === 'Hello from stationery' && greeting?.priority === 2, 'the back end holds the template with its priority');

  // ---- a new message: its signature through the modes ---------------------

  const field = (selector) => browser.$(`.composer ${selector}`);
  // A control of the action bar that may wait in its "⋯" panel at this width.
  const barControl = async (selector) => {
    if (!(await (await field(selector)).isExisting())) await (await field('.action-bar .more-button')).click();
    return field(selector);
  };
  const composer = async () => {
    await switchTo('main');
    const before = await windowCount();
    await (await browser.$('.toolbar button.primary')).click();
    await browser.waitUntil(async () => (await windowCount()) > before, { timeout: LONG, timeoutMsg: 'no compose window' });
    await switchTo('compose');
    await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), {
      timeout: LONG,
      timeoutMsg: 'the composer did not load',
    });
  };
  const bodyText = () => inPage(() => document.querySelector('.composer textarea.body-text')?.value ?? null);
  const editorHtml = () => inPage(() => document.querySelector('.composer .html-editor')?.innerHTML ?? null);
  const untilBody = async (test, what) => {
    const ok = await browser
      .waitUntil(async () => test(await bodyText()), { timeout: LONG, interval: 100 })
      .then(() => true)
      .catch(() => false);
    if (!ok) console.log(`the body reads ${JSON.stringify(await bodyText())}`);
    check(ok, what);
  };
  const untilClosed = async (what) => {
    await switchTo('main');
    const ok = await browser
      .waitUntil(async () => (await windowCount()) === 2, { timeout: LONG, interval: 200 })
      .then(() => true)
      .catch(() => false);
    check(ok, what);
  };

  await composer();
  const workBlock = `\n\n-- \n${WORK_SIGNATURE}`;
  // New messages start in Markdown, the preferences' default.
  await untilBody((b) => b === '\n\n--  \nAlice Example  \nTest Mail team', 'a new message opens with the account’s default signature, in its Markdown form');
  await (await field('select.mode-choice')).selectByAttribute('value', 'plaintext');
  await untilBody((b) => b === workBlock, 'in plain text it takes its plain form');
  check((await (await barControl('select.signature-choice')).getValue()) === stored.value[0].id, 'the signature chooser shows it');
  await inPage(() => document.querySelector('.composer .more-away')?.click());
  await typeInto(await field('input[aria-label="To:"]'), 'zed@example.test');
  await typeInto(await field('input.subject'), 'Signed once');
  // words typed above the signature
  await inPage(() => {
    const area = document.querySelector('.composer textarea.body-text');
    area.focus();
    area.setSelectionRange(0, 0);
  });
  await browser.keys('Hi Zed');
  await untilBody((b) => b === `Hi Zed${workBlock}`, 'the words go above the signature');

  await (await field('select.mode-choice')).selectByAttribute('value', 'html');
  await browser.waitUntil(async () => ((await editorHtml()) ?? '').includes('data-lkw-signature'), { timeout: LONG, timeoutMsg: 'no signature in the rich editor' });
  const rich = await inPage(() => {
    const editor = document.querySelector('.composer .html-editor');
    const marked = editor.querySelectorAll('[data-lkw-signature]');
    return { marked: marked.length, text: marked[0]?.innerText ?? '', all: editor.innerText };
  });
  check(rich.marked === 1 && rich.text.includes('Alice Example') && countOf(rich.all, 'Alice Example') === 1, 'in rich HTML the signature is one marked block');
  await shot('compose-signature-html-light');
  await (await field('select.mode-choice')).selectByAttribute('value', 'plaintext');
  await untilBody(
    (b) => b !== null && countOf(b, 'Alice Example') === 1 && countOf(b, '\n-- \n') === 1 && b.endsWith(workBlock) && b.startsWith('Hi Zed'),
    'plain → HTML → plain leaves exactly one signature, in its plain form',
  );
  await shot('compose-signature-plain-light');
  await (await field('button.send-button')).click();
  const onceRaw = await arrived('Signed once', 'the message arrives at the SMTP server');
  const once = decoded(onceRaw);
  if (countOf(once, 'Alice Example') !== 1) console.log(onceRaw);
  check(once.includes(`Hi Zed\n\n-- \n${WORK_SIGNATURE}`), 'the sent text ends with the signature after its separator');
  check(countOf(once, 'Alice Example') === 1 && countOf(once, 'Test Mail team') === 1, 'the sent text holds the signature once');
  await untilClosed('the compose window closes after sending');

  // ---- changing the account swaps the signature ---------------------------

  await composer();
  await untilBody((b) => b?.endsWith('Test Mail team'), 'the next message opens with the first account’s signature');
  await (await field('select.mode-choice')).selectByAttribute('value', 'plaintext');
  await untilBody((b) => b === workBlock, 'in plain text');
  await typeInto(await field('input[aria-label="To:"]'), 'yan@example.test');
  await typeInto(await field('input.subject'), 'From home');
  await (await field('select.from')).selectByAttribute('value', otherId);
  await untilBody((b) => b === `\n\n-- \n${HOME_SIGNATURE}`, 'choosing the other account in From swaps in its signature');
  await (await field('select.mode-choice')).selectByAttribute('value', 'html');
  await browser.waitUntil(async () => ((await editorHtml()) ?? '').includes('<strong>Alice</strong>'), { timeout: LONG }).catch(() => {});
  const homeRich = (await editorHtml()) ?? '';
  check(homeRich.includes('<strong>Alice</strong>') && !homeRich.includes('**') && !homeRich.includes('Test Mail team'), 'the Markdown signature shows in rich HTML as the back end renders it');
  await shot('compose-signature-swapped-light');
  await setTheme('dark', 'compose');
  await shot('compose-signature-swapped-dark');
  await setTheme('light', 'compose');
  await (await field('button.send-button')).click();
  const fromHome = decoded(await arrived('From home', 'the message from the other account arrives'));
  if (!fromHome.includes('<strong>Alice</strong>')) console.log(fromHome);
  check(/<strong>Alice<\/strong>/.test(fromHome) && !fromHome.includes('Test Mail team'), 'it carries the other account’s signature only');
  await untilClosed('the second compose window closes');

  // ---- stationery on a new message ----------------------------------------

  await composer();
  await untilBody((b) => b?.endsWith('Test Mail team'), 'a third message opens with the signature');
  await (await field('select.mode-choice')).selectByAttribute('value', 'plaintext');
  await untilBody((b) => b === workBlock, 'in plain text');
  await (await barControl('select.stationery-choice')).selectByVisibleText('Greeting');
  await untilBody((b) => b === `Dear friend,\nHow are you?\n\n${workBlock}`, 'the chosen template puts its body above the signature');
  check((await (await field('input.subject')).getValue()) === 'Hello from stationery', 'the template fills the subject');
  check((await (await field('input[aria-label="To:"]')).getValue()) === 'Friend <friend@example.test>', 'the template fills To');
  check((await (await barControl('select.stationery-choice')).getValue()) === '', 'the chooser returns to its first entry');
  await inPage(() => document.querySelector('.composer .more-away')?.click());
  await shot('compose-stationery-light');
  await (await field('button.send-button')).click();
  const templated = await arrived('Hello from stationery', 'the message written on the template arrives');
  check(/^To: Friend <friend@example\.test>/m.test(templated), 'it goes to the template’s recipient');
  check(/^X-Priority: 2/m.test(templated), 'with the template’s priority');
  check(decoded(templated).includes('\n\nDear friend,\nHow are you?\n'), 'with the template’s body');
  await untilClosed('the third compose window closes');

  // The account's default template, applied when a blank message opens.
  const { id: _id, ...record } = (await invoke('get_accounts')).value.find((a) => a.id === accountId);
  const updated = await invoke('update_account', { id: accountId, updates: { ...record, stationeryId: greeting?.id } });
  check(updated.ok, `the account takes the template as its default${updated.ok ? '' : `: ${updated.reason}`}`);
  // (the compose window reads the account list afresh when it opens)
  await composer();
  await untilBody(
    (b) => b === 'Dear friend,\nHow are you?\n\n--  \nAlice Example  \nTest Mail team',
    'a new blank message starts from the account’s default template, its signature below',
  );
  check((await (await field('input.subject')).getValue()) === 'Hello from stationery', 'with its subject');
} catch (error) {
  console.error(error);
  result.failures += 1;
} finally {
  if (result.failures > 0 && started) {
    const logs = path.join(started.env.XDG_DATA_HOME, 'larkwhistle', 'logs');
    for (const name of fs.existsSync(logs) ? fs.readdirSync(logs) : [])
      console.log(fs.readFileSync(path.join(logs, name), 'utf8').split('\n').slice(-60).join('\n'));
  }
  await started?.stop();
}

console.log(result.failures === 0 ? 'all checks passed' : `${result.failures} check(s) failed`);
process.exit(result.failures === 0 ? 0 : 1);
