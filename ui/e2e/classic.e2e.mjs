// The classic layout end to end in the real program, against a Dovecot and
// a keyring the test starts on 127.0.0.1: the layout is chosen in the
// preferences window and the open main window follows; the mailbox tree
// opens a mailbox window whose list shows the messages and sorts them by a
// heading; inner windows are dragged and resized by the pointer, closed and
// opened again where they were; Ctrl+W (through the X server) hides the
// message window on top without closing the program's window; the toolbar's
// Reply opens a composer on the message; the message window's distil button
// hides a quote and a signature; in German the desk reads German; after the
// program is started again the mailbox window is back in the place it was left.
// Screenshots go to the folder given.
//   node classic.e2e.mjs <program> <xkeys helper> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checks, doubleClickAlone, startProgram } from './driver.mjs';
import { mailstore } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, xkeys, shots] = process.argv.slice(2);
if (!program || !xkeys || !shots) {
  console.error('usage: classic.e2e.mjs <program> <xkeys helper> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;

const mail = (n, from, subject, day, body) =>
  [
    `From: ${from}`,
    'To: alice@example.test',
    `Subject: ${subject}`,
    `Date: ${day} Dec 2026 10:00:00 +0000`,
    `Message-ID: <classic.${n}@example.test>`,
    '',
    body,
    '',
  ].join('\r\n');

const MAIL = [
  mail(1, 'Bob Builder <bob@example.test>', 'Beams for the shed', 'Mon, 14', 'The beams arrive on Tuesday.'),
  mail(2, 'Ann Archer <ann@example.test>', 'Archery on Sunday', 'Wed, 16', 'Bring your own arrows.\r\n\r\n> On Monday Bob wrote:\r\n> Shall we shoot?\r\n\r\n-- \r\nAnn'),
  mail(3, 'Cid Cook <cid@example.test>', 'Cake recipe', 'Tue, 15', 'Flour, eggs, sugar.'),
];
const BY_DATE = ['Archery on Sunday', 'Cake recipe', 'Beams for the shed'];

let started;
let session;
try {
  started = await startWithAccount(program, shots, 'classic', (imaps, ca, peers) => {
    const files = MAIL.map((text, i) => {
      const file = path.join(peers, `m${i}.eml`);
      fs.writeFileSync(file, text);
      return file;
    });
    mailstore(imaps, ca, 'append', 'INBOX', ...files);
  });
  const { env, accountId } = started;
  session = started.session;
  const inboxId = `${accountId}:INBOX`;
  const inboxKey = `mailbox:${inboxId}`;

  let { browser, shot, inPage, invoke, switchTo } = session;
  const windowCount = async () => (await browser.getWindowHandles()).length;
  const until = (test, what) =>
    browser
      .waitUntil(test, { timeout: LONG, interval: 100 })
      .then(() => true)
      .catch(() => false)
      .then((ok) => {
        check(ok, what);
        return ok;
      });
  const win = (id) => `.classic-window[data-window-id="${id}"]`;
  const geometry = (id) =>
    inPage((sel) => {
      const el = document.querySelector(sel);
      if (!el) return null;
      return { x: parseFloat(el.style.left), y: parseFloat(el.style.top), width: parseFloat(el.style.width), height: parseFloat(el.style.height), z: Number(el.style.zIndex) };
    }, win(id));
  const mailboxWindowIds = () =>
    inPage(() => [...document.querySelectorAll('.classic-window[data-window-id^="mailbox-"]')].map((e) => e.dataset.windowId));
  const subjects = () =>
    inPage(() => [...document.querySelectorAll('.classic-list .message-row .subject')].map((e) => e.textContent));
  // A press on `selector`, a move by dx, dy in steps, and the release: a real pointer drag.
  const drag = async (selector, dx, dy, from = 'center') => {
    const box = await inPage((sel, from) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return from === 'corner' ? { x: r.right - 6, y: r.bottom - 6 } : { x: r.left + 60, y: r.top + r.height / 2 };
    }, selector, from);
    const x = Math.round(box.x);
    const y = Math.round(box.y);
    await browser
      .action('pointer')
      .move({ x, y })
      .down()
      .move({ x: x + Math.round(dx / 2), y: y + Math.round(dy / 2), duration: 50 })
      .move({ x: x + dx, y: y + dy, duration: 50 })
      .up()
      .perform();
  };
  const stored = async () => (await invoke('get_ui_preferences')).value;

  // ---- the modern layout first; the layout is chosen in the preferences ----

  await browser.$(`[data-mailbox-id="${inboxId}"]`).waitForDisplayed({ timeout: LONG });
  await until(() => inPage(() => document.querySelectorAll('.message-list .message-row').length === 3), 'the modern list shows the three messages');
  await (await browser.$('.toolbar button[aria-label="Settings"]')).click();
  await switchTo('settings');
  await browser.$('button*=General').click();
  await (await browser.$('button.choice*=Classic')).click();
  await until(async () => (await stored()).layoutMode === 'classic', 'the preferences store the classic layout');
  await switchTo('main');
  await until(() => inPage(() => !!document.querySelector('.classic-layout')), 'the open main window switches to the classic layout');
  check((await mailboxWindowIds()).length === 0, 'a first classic desk has no mailbox window');
  const tree = await geometry('mailbox');
  check(tree !== null && tree.x === 20 && tree.y === 60 && tree.width === 250 && tree.height === 400, `the tree window opens at 20,60 250×400 (${JSON.stringify(tree)})`);
  check((await inPage(() => document.querySelector('.classic-statusbar')?.textContent ?? '')).includes('3 messages'), 'the status bar names the selected Inbox and its count');

  // ---- a mailbox window from the tree ------------------------------------

  await (await browser.$(`${win('mailbox')} [data-mailbox-id="${inboxId}"]`)).click();
  await until(async () => (await mailboxWindowIds()).length === 1, 'choosing the Inbox in the tree opens a mailbox window');
  const [listId] = await mailboxWindowIds();
  await until(async () => (await subjects()).length === 3, 'the classic list shows the three messages');
  check(JSON.stringify(await subjects()) === JSON.stringify(BY_DATE), `newest first at the start (${(await subjects()).join(' | ')})`);
  const title = await inPage((sel) => document.querySelector(`${sel} .classic-window-title`)?.textContent, win(listId));
  check(title === 'Test Mail — Inbox', `the mailbox window is titled with account and mailbox (${title})`);
  const first = await geometry(listId);
  check(first.x === 280 && first.y === 60 && first.width === 500 && first.height === 300, `the first mailbox window opens at 280,60 500×300 (${JSON.stringify(first)})`);
  check(first.z > tree.z, 'the new window is above the tree');
  await (await browser.$(`${win(listId)} .heading-subject`)).click();
  await until(
    async () => JSON.stringify(await subjects()) === JSON.stringify([...BY_DATE].sort()),
    'a click on Subject sorts the list by subject',
  );
  check((await inPage((sel) => document.querySelector(`${sel} .heading-subject`).textContent, win(listId))).includes('▲'), 'the heading shows the ascending order');
  await (await browser.$(`${win('mailbox')} [data-mailbox-id="${inboxId}"]`)).click();
  check((await mailboxWindowIds()).length === 1, 'choosing the same mailbox again opens no second window');
  check((await geometry(listId)).z > (await geometry('mailbox')).z, 'and brings its window forward');

  // ---- moving and resizing -------------------------------------------------

  await drag(`${win(listId)} .classic-window-header`, 120, 90);
  const moved = await geometry(listId);
  check(moved.x === 400 && moved.y === 150, `dragging the title bar by 120,90 moves the window there (${moved.x},${moved.y})`);
  await until(async () => {
    const at = (await stored()).classicWindowPositions?.[inboxKey];
    return at && at.x === 400 && at.y === 150;
  }, 'the new place is stored under the mailbox');
  await drag(`${win(listId)} .grip`, 80, 40, 'corner');
  const resized = await geometry(listId);
  check(resized.width === 580 && resized.height === 340, `the grip resizes the window by 80,40 (${resized.width}×${resized.height})`);
  await drag(`${win(listId)} .grip`, -500, -300, 'corner');
  const smallest = await geometry(listId);
  check(smallest.width === 200 && smallest.height === 150, `a resize stops at 200×150 (${smallest.width}×${smallest.height})`);
  await drag(`${win(listId)} .grip`, 420, 250, 'corner');
  await drag(`${win('mailbox')} .classic-window-header`, -10, 20);
  const treeMoved = await geometry('mailbox');
  await until(async () => {
    const s = await stored();
    const at = s.classicWindowPositions?.[inboxKey];
    const t = s.classicWindowPositions?.mailbox;
    return at && at.width === 620 && at.height === 400 && t && t.x === treeMoved.x && t.y === treeMoved.y;
  }, 'the sizes and the tree window place are stored');

  // ---- the message window, Reply, Ctrl+W ------------------------------------

  // The row of `subject` in the mailbox window shown now.
  const row = async (subject) => {
    const id = await inPage(
      (s) => [...document.querySelectorAll('.classic-list .message-row')].find((r) => r.querySelector('.subject')?.textContent === s)?.dataset.messageId,
      subject,
    );
    return browser.$(`.classic-list .message-row[data-message-id="${id}"] .cell-subject`);
  };
  await (await row('Cake recipe')).click();
  check(!(await inPage(() => !!document.querySelector('.classic-window[data-window-id="messageView"]'))), 'a plain click opens no message window');
  check(
    await inPage(() => [...document.querySelectorAll('.classic-list .message-row')].find((r) => r.textContent.includes('Cake recipe'))?.classList.contains('unread')),
    'and leaves the row unread',
  );
  await doubleClickAlone(await row('Cake recipe'));
  await until(() => inPage((sel) => document.querySelector(`${sel} .classic-window-title`)?.textContent === 'Cake recipe', win('messageView')), 'a double-click opens the message window with its subject');
  await until(() => inPage((sel) => document.querySelector(sel)?.textContent.includes('Flour, eggs, sugar.') || [...document.querySelectorAll(`${sel} iframe`)].some((f) => f.srcdoc.includes('Flour')), win('messageView')), 'the message window shows the body');
  await until(
    () => inPage(() => ![...document.querySelectorAll('.classic-list .message-row')].find((r) => r.textContent.includes('Cake recipe'))?.classList.contains('unread')),
    'and marks the message read',
  );
  const message = await geometry('messageView');
  // 350 high, but not past the desk's foot (8 px above it).
  const messageHeight = Math.min(350, (await inPage(() => document.querySelector('.desk').clientHeight)) - 8 - 370);
  check(
    message.x === 280 && message.y === 370 && message.width === 500 && message.height === messageHeight,
    `the message window opens at 280,370 500×${messageHeight} (${JSON.stringify(message)})`,
  );
  // The pointer still rests on the row it opened.
  const selectedLook = await inPage(() => {
    const r = document.querySelector('.classic-list .message-row.accent-selection');
    return r ? { background: getComputedStyle(r).backgroundColor, hover: r.matches(':hover') } : null;
  });
  check(
    selectedLook !== null && !/^rgba?\((2[45]\d), \1, \1/.test(selectedLook.background),
    `the selected row keeps its selection colour under the pointer (${JSON.stringify(selectedLook)})`,
  );
  await shot('classic-light');

  const before = await windowCount();
  await until(() => inPage(() => !document.querySelector('.classic-toolbar button[title="Reply"]').disabled), 'Reply is on once the message is loaded');
  await (await browser.$('.classic-toolbar button[title="Reply"]')).click();
  await until(async () => (await windowCount()) > before, 'the toolbar Reply opens a compose window');
  await switchTo('compose');
  await until(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), 'the composer loads');
  const subject = await (await browser.$('.composer input.subject')).getValue();
  check(subject === 'Re: Cake recipe', `the composer answers the message (${subject})`);
  const to = await inPage(() => document.querySelector('.composer')?.textContent ?? '');
  check(to.includes('cid@example.test'), 'and writes to its sender');
  // The window closes under the script that asks it to, so nothing waits for
  // the command's answer: the window count below tells that it closed.
  await inPage(() => void setTimeout(() => window.__LARKWHISTLE__.invoke('close_current_window'), 0));
  await switchTo('main');
  await until(async () => (await windowCount()) === before, 'the composer closes');

  // The message window is on top: Ctrl+W hides it and the program's window stays.
  await (await browser.$(`${win('messageView')} .classic-window-header`)).click();
  const press = (key) => {
    const run = spawnSync(xkeys, ['Larkwhistle', key], { env, encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`xkeys ${key}: ${run.stderr}`);
  };
  press('ctrl+w');
  await until(() => inPage((sel) => !document.querySelector(sel), win('messageView')), 'Ctrl+W hides the message window on top');
  check((await windowCount()) === before && (await browser.getTitle()) === 'Larkwhistle', 'and the main window stays open');
  await (await browser.$('.classic-toolbar button[title="Message"]')).click();
  await until(() => inPage((sel) => !!document.querySelector(sel), win('messageView')), 'the toolbar Message button shows it again');

  // ---- closing and reopening ------------------------------------------------

  const placed = await geometry(listId);
  await (await browser.$(`${win(listId)} .classic-window-close`)).click();
  await until(async () => (await mailboxWindowIds()).length === 0, 'the close button closes the mailbox window');
  await until(async () => ((await stored()).classicOpenMailboxes ?? []).length === 0, 'and the list of open mailbox windows is stored empty');
  await (await browser.$(`${win('mailbox')} [data-mailbox-id="${inboxId}"]`)).click();
  await until(async () => (await mailboxWindowIds()).length === 1, 'the tree opens it again');
  const [reopenedId] = await mailboxWindowIds();
  const reopened = await geometry(reopenedId);
  check(reopenedId !== listId, `the reopened window has a new id (${listId} → ${reopenedId})`);
  check(
    reopened.x === placed.x && reopened.y === placed.y && reopened.width === placed.width && reopened.height === placed.height,
    `and opens where the closed one stood (${JSON.stringify(reopened)})`,
  );
  await (await browser.$(`${win('mailbox')} .classic-window-close`)).click();
  await until(() => inPage((sel) => !document.querySelector(sel), win('mailbox')), 'the tree window closes');
  await (await browser.$('.classic-toolbar button[title="Mailboxes"]')).click();
  await until(() => inPage((sel) => !!document.querySelector(sel), win('mailbox')), 'the toolbar Mailboxes button opens it again');
  // The Window menu's choice of a pane, as the dispatcher hands it on.
  await inPage((id) => window.dispatchEvent(new CustomEvent('focus-inner-window', { detail: id })), reopenedId);
  const top = await inPage(() =>
    [...document.querySelectorAll('.classic-window')].sort((a, b) => Number(b.style.zIndex) - Number(a.style.zIndex))[0]?.dataset.windowId,
  );
  check(top === reopenedId, `a Window menu choice brings the mailbox window forward (${top})`);
  await doubleClickAlone(await row('Archery on Sunday'));
  await until(() => inPage((sel) => document.querySelector(`${sel} .classic-window-title`)?.textContent === 'Archery on Sunday', win('messageView')), 'another message in the message window');
  // Distilling in the message window: the back end hides the quote and the signature.
  await (await browser.$(`${win('messageView')} button[title^="Distil"]`)).click();
  await until(
    () => inPage((sel) => /Distilled: \d+ lines/.test(document.querySelector(`${sel} .distil-note`)?.textContent ?? ''), win('messageView')),
    'the distil button hides the quoted text and the signature',
  );
  await (await browser.$(`${win('messageView')} button[title="Show the whole message"]`)).click();
  await until(() => inPage((sel) => !document.querySelector(`${sel} .distil-note`), win('messageView')), 'and shows the whole message again');

  // ---- the dark theme ----------------------------------------------------------

  await (await browser.$('.classic-toolbar button[aria-label="Settings"]')).click();
  await switchTo('settings');
  await browser.$('button*=Appearance').click();
  await (await browser.$('button.choice*=Dark')).click();
  await switchTo('main');
  await until(() => inPage(() => document.documentElement.classList.contains('dark')), 'the main window follows the dark theme');
  await shot('classic-dark');

  // The preview inside the mailbox window: the message window gives way.
  await (await browser.$(`${win(reopenedId)} .classic-window-title`)).click();
  await (await browser.$(`${win(reopenedId)} button[title="Expand preview pane"]`)).click();
  // 250 higher, but not past the desk's foot (8 px above it).
  const deskFoot = (await inPage(() => document.querySelector('.desk').clientHeight)) - 8;
  const grown = Math.min(placed.height + 250, deskFoot - placed.y);
  await until(async () => (await geometry(reopenedId)).height === grown, `expanding makes the mailbox window 250 higher, to the desk's foot at most (${grown})`);
  await until(() => inPage((sel) => !document.querySelector(sel), win('messageView')), 'the message window is not drawn while a mailbox window is expanded');
  await until(() => inPage((sel) => document.querySelector(`${sel} .compact-header`)?.textContent.includes('Archery on Sunday'), win(reopenedId)), 'the preview shows the open message');
  await shot('classic-dark-expanded');
  await (await browser.$(`${win(reopenedId)} button[title="Collapse preview pane"]`)).click();
  await until(async () => (await geometry(reopenedId)).height === placed.height, 'collapsing brings back its height');
  await until(() => inPage((sel) => !!document.querySelector(sel), win('messageView')), 'and the message window comes back');

  // ---- a restart of the program -------------------------------------------------

  const left = await geometry(reopenedId);
  const treeLeft = await geometry('mailbox');
  await session.stop();
  session = await startProgram(program, env, shots);
  ({ browser, shot, inPage, invoke, switchTo } = session);
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 50, timeout: LONG });
  await until(() => inPage(() => !!document.querySelector('.classic-layout')), 'after a restart the classic layout is shown');
  await until(async () => (await mailboxWindowIds()).length === 1, 'the mailbox window is open again');
  const [afterId] = await mailboxWindowIds();
  const after = await geometry(afterId);
  check(afterId === reopenedId, `with its id (${afterId})`);
  check(
    after.x === left.x && after.y === left.y && after.width === left.width && after.height === left.height,
    `in the place it was left (${JSON.stringify(after)} against ${JSON.stringify(left)})`,
  );
  const treeAfter = await geometry('mailbox');
  check(treeAfter.x === treeLeft.x && treeAfter.y === treeLeft.y, 'the tree window too');
  check(!(await inPage((sel) => !!document.querySelector(sel), win('messageView'))), 'the message window starts closed');
  await until(async () => (await subjects()).length === 3, 'the restored list shows its messages');
  check(JSON.stringify(await subjects()) === JSON.stringify([...BY_DATE].sort()), 'still sorted by subject');
  await (await browser.$('.classic-toolbar button[title="Mailboxes"]')).click();
  check(!(await inPage((sel) => !!document.querySelector(sel), win('mailbox'))), 'the toolbar Mailboxes button closes the tree');
  await (await browser.$(`.classic-toolbar button[title="Open the Inbox of the selected account"]`)).click();
  check((await mailboxWindowIds()).length === 1, 'the In button raises the open Inbox window instead of opening another');
  // In German the desk speaks German.
  await (await browser.$('.classic-toolbar button[aria-label="Settings"]')).click();
  await switchTo('settings');
  await browser.$('button*=General').click();
  await browser.$('button*=Deutsch').click();
  await switchTo('main');
  await until(() => inPage(() => document.documentElement.lang === 'de'), 'the main window follows German');
  const german = await inPage(() => ({
    toolbar: [...document.querySelectorAll('.classic-toolbar button')].map((b) => b.textContent.trim()).filter(Boolean),
    titles: [...document.querySelectorAll('.classic-window-title')].map((e) => e.textContent),
    count: document.querySelector('.classic-list .bar span')?.textContent,
  }));
  check(german.toolbar.includes('Moderne Ansicht') && german.toolbar.includes('Postfächer'), `the toolbar is German (${german.toolbar.join(', ')})`);
  check(german.titles.includes('Test Mail — Posteingang'), `the mailbox window's title names the Inbox in German (${german.titles.join(', ')})`);
  check(german.count === '3 Nachrichten', `the list counts in German (${german.count})`);
  await shot('classic-dark-de');
  await switchTo('settings');
  await browser.$('button*=English').click();
  await switchTo('main');
  await until(() => inPage(() => document.documentElement.lang === 'en'), 'and back to English');
  await (await browser.$('.classic-toolbar button[title="Switch to Modern mode"]')).click();
  await until(() => inPage(() => !!document.querySelector('.modern') && !document.querySelector('.classic-layout')), 'Modern View goes back to the modern layout');
  await until(async () => (await stored()).layoutMode === 'modern', 'and stores it');
} catch (error) {
  console.error(error);
  result.failures += 1;
} finally {
  if (result.failures > 0 && started) {
    const logs = path.join(started.env.XDG_DATA_HOME, 'larkwhistle', 'logs');
    for (const name of fs.existsSync(logs) ? fs.readdirSync(logs) : [])
      console.log(fs.readFileSync(path.join(logs, name), 'utf8').split('\n').slice(-60).join('\n'));
  }
  if (session && session !== started?.session) await session.stop();
  await started?.stop();
}

console.log(result.failures === 0 ? 'all checks passed' : `${result.failures} check(s) failed`);
process.exit(result.failures === 0 ? 0 : 1);
