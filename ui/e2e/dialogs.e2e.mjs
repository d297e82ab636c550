// Dialogs, pop-ups and the composer's keys end to end in the real program,
// with keys pressed through the X server as a keyboard presses them: every
// modal dialog has the focus when it opens, keeps it through 20 Tabs and
// gives it back to what opened it on Escape (the licence notice and the
// account wizard of a first start, the licence again from Help, About, New
// Mailbox from the mailbox menu, the transfer picker, a contact, an
// account, "Save this message?", the tone check and the passphrase prompt);
// Enter and Down in the transfer picker move the message to the match;
// the search window opens with the focus in its field; Ctrl+Enter sends from
// Subject, from To and from the body, each message reaching the SMTP server
// once; the classic layout's row menu, opened low in the list, lies on the
// desk with its first entry under the pointer. Against a Dovecot and an SMTP
// server the test starts on 127.0.0.1. Screenshots go to the folder given.
//   node dialogs.e2e.mjs <program> <xkeys helper> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checks, freshProfile, startProgram } from './driver.mjs';
import { mailstore, serverFlags } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, xkeys, shots] = process.argv.slice(2);
if (!program || !xkeys || !shots) {
  console.error('usage: dialogs.e2e.mjs <program> <xkeys helper> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;
const TABS = Array(20).fill('Tab');

const mail = (n, subject) =>
  [
    'From: Bob Builder <bob@example.test>',
    'To: alice@example.test',
    `Subject: ${subject}`,
    `Date: Mon, ${10 + n} Dec 2026 10:00:00 +0000`,
    `Message-ID: <dialogs.${n}@example.test>`,
    '',
    `Message number ${n}.`,
    '',
  ].join('\r\n');
// Enough to fill the classic Inbox window with rows, the lower half too.
const SUBJECTS = ['Alpha', 'Bravo', 'Charlie', 'Delta', 'Echo', 'Foxtrot', 'Golf', 'Hotel', 'India', 'Juliett', 'Kilo', 'Lima', 'Mike', 'November', 'Oscar', 'Papa'];

// The page's keyboard focus, told as something a check can print and compare.
const FOCUS = () => {
  const e = document.activeElement;
  if (!e || e === document.body) return { tag: 'body', inDialog: false, opener: false, text: '' };
  const dialog = [...document.querySelectorAll('[aria-modal="true"]')].pop();
  return {
    tag: e.tagName.toLowerCase(),
    inDialog: !!dialog && dialog.contains(e),
    opener: e === window.__opener,
    text: (e.getAttribute('aria-label') || e.getAttribute('placeholder') || e.textContent || e.className || '').trim().slice(0, 40),
  };
};

let firstRun;
let started;
try {
  // ---- a first start: the licence notice, then the wizard ------------------

  {
    const { home, env } = freshProfile('larkwhistle-dialogs-first-');
    firstRun = { home, session: await startProgram(program, env, shots) };
    const { browser, inPage, shot } = firstRun.session;
    const press = (...keys) => {
      const run = spawnSync(xkeys, ['Larkwhistle', ...keys], { env, encoding: 'utf8' });
      if (run.status !== 0) throw new Error(`xkeys ${keys.join(' ')}: ${run.stderr}`);
    };
    const focus = () => inPage(FOCUS);
    await browser.$('h1=Larkwhistle is free software').waitForDisplayed({ timeout: LONG });
    await browser.waitUntil(async () => (await focus()).inDialog, { timeout: 10000 }).catch(() => {});
    const onLicence = await focus();
    check(onLicence.inDialog && onLicence.text === 'Continue', `the first start's licence notice has the focus on Continue (${JSON.stringify(onLicence)})`);
    press(...TABS);
    check((await focus()).inDialog, `the focus stays in the licence notice through 20 Tabs (${JSON.stringify(await focus())})`);
    press('Escape');
    if (!(await browser.$('button=Skip for now').waitForDisplayed({ timeout: 10000 }).catch(() => false))) {
      check(false, 'Escape puts the licence notice away');
      await (await browser.$('button=Continue')).click();
      await browser.$('button=Skip for now').waitForDisplayed({ timeout: LONG });
    }
    await browser.waitUntil(async () => (await focus()).inDialog, { timeout: 10000 }).catch(() => {});
    check((await focus()).inDialog, `Escape puts the notice away and the wizard has the focus (${JSON.stringify(await focus())})`);
    press(...TABS);
    check((await focus()).inDialog, `the focus stays in the wizard through 20 Tabs (${JSON.stringify(await focus())})`);
    press('shift+Tab', 'shift+Tab', 'shift+Tab');
    check((await focus()).inDialog, 'and through Shift+Tab');
    await shot('dialogs-wizard-trapped');
    press('Escape');
    await browser
      .waitUntil(() => inPage(() => !document.querySelector('[aria-labelledby="wizard-title"]')), { timeout: 10000 })
      .catch(() => {});
    check(await inPage(() => !document.querySelector('[aria-labelledby="wizard-title"]')), 'Escape on its first step skips the wizard');
    await inPage(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Skip for now')?.click());
    await firstRun.session.stop();
    fs.rmSync(home, { recursive: true, force: true });
    firstRun = null;
  }

  // ---- the program with an account ---------------------------------------

  started = await startWithAccount(
    program,
    shots,
    'dialogs',
    (imaps, ca, peers) => {
      const files = SUBJECTS.map((subject, i) => {
        const file = path.join(peers, `m${i}.eml`);
        fs.writeFileSync(file, mail(i, subject));
        return file;
      });
      mailstore(imaps, ca, 'bulk', 'Projects', '0');
      mailstore(imaps, ca, 'bulk', 'Sent', '0');
      mailstore(imaps, ca, 'bulk', 'Drafts', '0');
      mailstore(imaps, ca, 'append', 'INBOX', ...files);
    },
    () => {},
    { smtp: true },
  );
  const { session, env, accountId, imaps, ca, smtpDir } = started;
  const { browser, shot, inPage, invoke, switchTo } = session;
  const inboxId = `${accountId}:INBOX`;

  // Keys that may close the window they go to: nothing waits in it after them.
  const pressAndGo = (title, ...keys) => {
    const run = spawnSync(xkeys, [title, ...keys], { env, encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`xkeys ${keys.join(' ')}: ${run.stderr}`);
  };
  const press = async (title, ...keys) => {
    pressAndGo(title, ...keys);
    // the page has the keys before anything is asked of it
    await inPage(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };
  const focus = () => inPage(FOCUS);
  const within = (probe, ms = LONG) => browser.waitUntil(probe, { timeout: ms, interval: 100 }).then(() => true, () => false);
  const until = async (probe, what, ms = LONG) => {
    const ok = await within(probe, ms);
    check(ok, what);
    return ok;
  };
  const windowCount = async () => (await browser.getWindowHandles()).length;
  // Marks the element with the focus now as the one a dialog must give it back to.
  const markOpener = () =>
    inPage(() => {
      window.__opener = document.activeElement;
      return document.activeElement && document.activeElement !== document.body;
    });
  const dialogOpen = () => inPage(() => [...document.querySelectorAll('[aria-modal="true"]')].some((d) => d.getClientRects().length > 0));

  // A dialog left open by a failed check is put away by its own button, so
  // that the checks after it still run.
  const putAway = async () => {
    await inPage(() => {
      const dialog = [...document.querySelectorAll('[aria-modal="true"]')].pop();
      const buttons = [...(dialog?.querySelectorAll('button') ?? [])];
      const words = ['Continue', 'Close', 'Cancel', 'Let me reword it', 'Skip for now'];
      (buttons.find((b) => words.includes(b.textContent.trim()) || b.getAttribute('aria-label') === 'Close') ?? buttons[0])?.click();
    });
    await within(async () => !(await dialogOpen()), 10000);
  };

  // A dialog `open` shows: the focus inside it at once, still inside after
  // 20 Tabs and 3 Shift+Tabs, and back on the opener after Escape.
  async function holdsFocus(what, title, open, { shotName, escapeCloses = true } = {}) {
    check(await markOpener(), `${what}: its opener has the focus before`);
    await open();
    await until(async () => (await focus()).inDialog, `${what}: the focus is inside when it opens`, 15000);
    await press(title, ...TABS);
    const after = await focus();
    check(after.inDialog, `${what}: the focus stays inside through 20 Tabs (${JSON.stringify(after)})`);
    await press(title, 'shift+Tab', 'shift+Tab', 'shift+Tab');
    check((await focus()).inDialog, `${what}: and through Shift+Tab`);
    if (shotName) await shot(shotName);
    if (!escapeCloses) return;
    await press(title, 'Escape');
    if (!(await until(async () => !(await dialogOpen()), `${what}: Escape closes it`, 15000))) {
      await putAway();
      return;
    }
    const back = await focus();
    check(back.opener, `${what}: the focus is back on its opener (${JSON.stringify(back)})`);
  }

  await browser.$(`[data-mailbox-id="${inboxId}"]`).waitForDisplayed({ timeout: LONG });
  await until(() => inPage((n) => document.querySelectorAll('.message-list .message-row').length === n, SUBJECTS.length), 'the Inbox lists its messages');

  // ---- Help → Licence and About, from the toolbar's Write ------------------

  const write = () => inPage(() => document.querySelector('.toolbar button.primary')?.focus());
  const menuAction = (id) => inPage((id) => window.__LARKWHISTLE__.emit('menu-action', id), id);
  await write();
  await holdsFocus('Help → Licence', 'Larkwhistle', () => menuAction('help-license'), { shotName: 'dialogs-licence-trapped' });
  await write();
  await holdsFocus('About', 'Larkwhistle', () => menuAction('about'));

  // ---- New Mailbox from the mailbox menu -----------------------------------

  const inboxItem = await browser.$(`[data-mailbox-id="${inboxId}"]`);
  await inPage((id) => document.querySelector(`[data-mailbox-id="${id}"]`)?.focus(), inboxId);
  await holdsFocus(
    'New Mailbox',
    'Larkwhistle',
    async () => {
      await inboxItem.click({ button: 'right' });
      await (await browser.$('[data-menu-id="new-mailbox"]')).click();
    },
    { shotName: 'dialogs-new-mailbox-trapped' },
  );

  // ---- the transfer picker, from the keyboard -------------------------------

  const rowId = (subject) =>
    inPage(
      (s) => [...document.querySelectorAll('.message-list .message-row')].find((r) => r.querySelector('.subject')?.textContent === s)?.dataset.messageId ?? null,
      subject,
    );
  const selectRow = async (subject) => {
    const id = await rowId(subject);
    await (await browser.$(`.message-list .message-row[data-message-id="${id}"]`)).click();
    await within(() => inPage(() => !!document.activeElement && document.activeElement !== document.body), 5000);
  };
  await selectRow('Alpha');
  await holdsFocus('the transfer picker', 'Larkwhistle', () => press('Larkwhistle', 'ctrl+shift+m'));
  // Enter takes the first match; Down goes to the matches and Enter takes one.
  for (const [subject, keys] of [
    ['Alpha', ['Return']],
    ['Bravo', ['Down', 'Return']],
  ]) {
    await selectRow(subject);
    await press('Larkwhistle', 'ctrl+shift+m');
    await until(async () => (await focus()).tag === 'input' && (await focus()).inDialog, `the picker opens for ${subject} with the focus in its search field`, 15000);
    await press('Larkwhistle', 'P', 'r', 'o', 'j');
    await until(() => inPage(() => document.querySelectorAll('[aria-labelledby="transfer-title"] li button').length === 1), `typing "Proj" leaves one match (${subject})`, 10000);
    await press('Larkwhistle', ...keys);
    if (!(await until(async () => !(await dialogOpen()), `${keys.join(' then ')} in the picker takes the match and closes it (${subject})`, 15000))) {
      await putAway();
      continue;
    }
    await until(() => serverFlags(imaps, ca, 'Projects').has(subject), `${subject} is moved to Projects on the server`);
  }

  // ---- the search window ----------------------------------------------------

  const beforeSearch = await windowCount();
  await press('Larkwhistle', 'ctrl+shift+f');
  await until(async () => (await windowCount()) > beforeSearch, 'Ctrl+Shift+F opens the search window');
  await switchTo('search');
  await until(
    () => inPage(() => document.activeElement?.matches('input[type="search"]') && document.activeElement.closest('form.query') !== null),
    'the search window opens with the focus in its field',
    15000,
  );
  await browser.closeWindow().catch(() => {});
  await switchTo('main');

  // ---- a contact and an account -------------------------------------------

  await browser.url('larkwhistle://localhost/contacts');
  await browser.$('button.add*=Add Contact').waitForDisplayed({ timeout: LONG });
  await inPage(() => document.querySelector('button.add')?.focus());
  await holdsFocus('the contact dialog', 'Larkwhistle', () => press('Larkwhistle', 'Return'), { shotName: 'dialogs-contact-trapped' });
  await browser.url('larkwhistle://localhost/accounts');
  await browser.$('button.add*=Add Account').waitForDisplayed({ timeout: LONG });
  await until(() => inPage(() => document.querySelector('button.add')?.disabled === false), 'Add Account is on once the accounts are read');
  await inPage(() => document.querySelector('button.add')?.focus());
  await holdsFocus('the account dialog', 'Larkwhistle', () => press('Larkwhistle', 'Return'));
  await browser.url('larkwhistle://localhost/index.html');
  await browser.$(`[data-mailbox-id="${inboxId}"]`).waitForDisplayed({ timeout: LONG });

  // ---- the composer ----------------------------------------------------------

  const sentMail = () => {
    const dir = path.join(smtpDir, 'messages');
    if (!fs.existsSync(dir)) return [];
    return fs.readdirSync(dir).filter((f) => f.endsWith('.eml')).map((f) => fs.readFileSync(path.join(dir, f), 'utf8'));
  };
  const copies = (subject) => sentMail().filter((m) => m.includes(`Subject: ${subject}\r\n`)).length;
  const field = (selector) => browser.$(`.composer ${selector}`);
  const setField = (selector, text) =>
    inPage(
      (selector, text) => {
        const el = document.querySelector(`.composer ${selector}`);
        el.focus();
        el.value = text;
        el.dispatchEvent(new Event('input', { bubbles: true }));
      },
      selector,
      text,
    );
  // A new composer with its recipient, subject and body filled in, and the
  // focus in `focusIn`.
  const compose = async (subject, body, focusIn) => {
    await switchTo('main');
    const before = await windowCount();
    await (await browser.$('.toolbar button.primary')).click();
    await until(async () => (await windowCount()) > before, `a composer opens for "${subject}"`);
    await switchTo('compose');
    await within(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'));
    await setField('input[aria-label="To:"]', 'Zed Receiver <zed@example.test>');
    await setField('input.subject', subject);
    await setField('textarea.body-text', body);
    await inPage((selector) => document.querySelector(`.composer ${selector}`)?.focus(), focusIn);
    await within(() => inPage((s) => document.title === `${s} - New Message`, subject), 5000);
    return `${subject} - New Message`;
  };
  const closed = async (what) => {
    await switchTo('main');
    await until(async () => (await windowCount()) === 1, what);
  };

  for (const [where, selector] of [
    ['Subject', 'input.subject'],
    ['To', 'input[aria-label="To:"]'],
    ['the body', 'textarea.body-text'],
  ]) {
    const subject = `Sent with Ctrl+Enter from ${where}`;
    const title = await compose(subject, 'Plain words.', selector);
    pressAndGo(title, 'ctrl+Return');
    await until(() => copies(subject) > 0, `Ctrl+Enter in ${where} sends: the SMTP server has "${subject}"`);
    await closed(`the composer closes after Ctrl+Enter in ${where}`);
    await new Promise((r) => setTimeout(r, 1500));
    check(copies(subject) === 1, `and the server has exactly one copy (${copies(subject)})`);
  }

  // The tone check, asked by Ctrl+Enter: Escape sends nothing.
  {
    const subject = 'Strong words';
    const title = await compose(subject, 'You idiot moron garbage liar fraud damn', 'input.subject');
    await holdsFocus('the tone check', title, () => press(title, 'ctrl+Return'), { shotName: 'dialogs-tone-trapped' });
    check(copies(subject) === 0, 'Escape in the tone check sends nothing');
  }
  // "Save this message?" on Ctrl+W.
  {
    const title = await inPage(() => document.title);
    await inPage(() => document.querySelector('.composer input.subject')?.focus());
    await holdsFocus('"Save this message?"', title, () => press(title, 'ctrl+w'));
    await (await field('button.discard')).click();
    await (await (await browser.$('.modal')).$('button=Discard')).click();
    await closed('the strong words are discarded');
  }
  // The passphrase of a locked signing key, asked by Ctrl+Enter.
  {
    const key = await invoke('generate_pgp_key', { name: 'Alice', email: 'alice@example.test', passphrase: 'seven long words here' });
    check(key.ok, `a signing key is made (${key.reason ?? ''})`);
    if (key.ok) await invoke('forget_pgp_passphrase', { fingerprint: key.value });
    const subject = 'To be signed';
    const title = await compose(subject, 'Signed words.', 'input.subject');
    const signBox = () =>
      inPage(() => [...document.querySelectorAll('.composer label.switch')].find((l) => l.textContent.trim() === 'Sign')?.querySelector('input') ?? null);
    await until(async () => {
      const box = await signBox();
      return box !== null && !(await inPage(() => [...document.querySelectorAll('.composer label.switch')].find((l) => l.textContent.trim() === 'Sign').querySelector('input').disabled));
    }, 'Sign can be chosen');
    await inPage(() => [...document.querySelectorAll('.composer label.switch')].find((l) => l.textContent.trim() === 'Sign')?.querySelector('input')?.click());
    await inPage(() => document.querySelector('.composer input.subject')?.focus());
    await holdsFocus('the passphrase prompt', title, () => press(title, 'ctrl+Return'));
    check(copies(subject) === 0, 'Escape in the passphrase prompt sends nothing');
    await (await field('button.discard')).click();
    await (await (await browser.$('.modal')).$('button=Discard')).click();
    await closed('the signed draft is discarded');
  }

  // ---- the classic layout's row menu, low in the list ------------------------

  check((await invoke('update_ui_preferences', { changes: { layoutMode: 'classic' } })).ok, 'the classic layout is chosen');
  await browser.url('larkwhistle://localhost/index.html');
  await until(() => inPage(() => !!document.querySelector('.classic-layout')), 'the page shows the classic layout');
  await (await browser.$(`.classic-window[data-window-id="mailbox"] [data-mailbox-id="${inboxId}"]`)).click();
  await until(() => inPage(() => document.querySelectorAll('.classic-list .message-row').length >= 4), 'the Inbox window lists its messages');
  // The last row that lies in the lower half of the list's visible part.
  const target = await inPage(() => {
    const list = document.querySelector('.classic-list');
    const box = list.getBoundingClientRect();
    const rows = [...list.querySelectorAll('.message-row')].map((r) => r.getBoundingClientRect()).filter((r) => r.bottom <= box.bottom);
    const low = rows.filter((r) => r.top >= box.top + box.height / 2);
    const r = low[0];
    return r ? { x: Math.round(r.left + 80), y: Math.round(r.top + r.height / 2), listTop: box.top, listBottom: box.bottom } : null;
  });
  check(target !== null, `a row in the lower half of the list (${JSON.stringify(target)})`);
  if (target) {
    await browser.action('pointer').move({ x: target.x, y: target.y }).down({ button: 2 }).up({ button: 2 }).perform();
    await until(() => inPage(() => !!document.querySelector('.context-menu [role="menuitem"]')), 'a right-click on it opens the row menu');
    await inPage(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const placed = await inPage((x, y) => {
      const menu = document.querySelector('.context-menu').getBoundingClientRect();
      const desk = document.querySelector('.classic-layout .desk').getBoundingClientRect();
      const first = document.querySelector('.context-menu [role="menuitem"]');
      const under = document.elementFromPoint(x, y)?.closest('[role="menuitem"]');
      const entries = [...document.querySelectorAll('.context-menu [role="menuitem"]')].map((b) => {
        const r = b.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('[role="menuitem"]');
        return { label: b.textContent.trim(), reachable: hit === b };
      });
      return {
        menu: { left: menu.left, top: menu.top, right: menu.right, bottom: menu.bottom },
        desk: { left: desk.left, top: desk.top, right: desk.right, bottom: desk.bottom },
        firstUnderPointer: !!under && under === first,
        unreachable: entries.filter((e) => !e.reachable).map((e) => e.label),
      };
    }, target.x, target.y);
    const inside = (a, b) => a.left >= b.left && a.top >= b.top && a.right <= b.right && a.bottom <= b.bottom;
    check(inside(placed.menu, placed.desk), `the row menu lies within the desk (${JSON.stringify(placed.menu)} in ${JSON.stringify(placed.desk)})`);
    check(placed.firstUnderPointer, 'its first entry sits under the pointer');
    check(placed.unreachable.length === 0, `every entry is drawn where a click reaches it (${JSON.stringify(placed.unreachable)})`);
    await shot('dialogs-classic-row-menu');
    await press('Larkwhistle', 'Escape');
    await until(() => inPage(() => !document.querySelector('.context-menu')), 'Escape closes the row menu');
  }
} catch (error) {
  console.error(error);
  result.failures += 1;
} finally {
  await firstRun?.session?.stop().catch(() => {});
  if (firstRun?.home) fs.rmSync(firstRun.home, { recursive: true, force: true });
  await started?.stop();
}

console.log(result.failures === 0 ? 'all checks passed' : `${result.failures} check(s) failed`);
process.exit(result.failures === 0 ? 0 : 1);
