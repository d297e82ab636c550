// The main window driven by the keyboard alone, against Dovecot and the SMTP
// server, every key pressed through the X server (the test extension) as a
// keyboard presses it: from the window's first stop of Tab to the mailbox
// tree, every mailbox of the account reached with the arrows (Right opening
// a closed one) and shown with Enter; then into the message list, a message
// opened with Down and Enter and replied to, the reply sent from the
// keyboard and received by the server. The same in the classic layout, whose
// tree window opens a mailbox window and whose list opens the message window.
// Screenshots go to the folder given.
//   node keyboard.e2e.mjs <program> <xkeys helper> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checks } from './driver.mjs';
import { mailstore } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, xkeys, shots] = process.argv.slice(2);
if (!program || !xkeys || !shots) {
  console.error('usage: keyboard.e2e.mjs <program> <xkeys helper> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;
const MAX_TABS = 80;

let started;
try {
  started = await startWithAccount(program, shots, 'keyboard', (imaps, ca) => mailstore(imaps, ca, 'seed'), () => {}, {
    smtp: true,
  });
  const { session, env, accountId, smtpDir } = started;
  const { browser, shot, inPage, invoke } = session;

  const press = (key, title = 'Larkwhistle') => {
    const run = spawnSync(xkeys, [title, key], { env, encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`xkeys ${key}: ${run.stderr}`);
  };
  const settle = () => new Promise((r) => setTimeout(r, 150));
  const until = (what, message, timeout = LONG) =>
    browser.waitUntil(what, { timeout, interval: 100, timeoutMsg: message }).then(
      () => true,
      () => false,
    );
  // What has the focus: a mailbox row, the message list, or something else.
  const focusedThing = () =>
    inPage(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return { kind: 'none' };
      if (e.matches('[role="treeitem"]'))
        return { kind: 'mailbox', id: e.dataset.mailboxId, expanded: e.getAttribute('aria-expanded') };
      if (e.matches('[role="grid"]')) return { kind: 'list' };
      return { kind: 'other', what: `${e.tagName.toLowerCase()} ${e.getAttribute('aria-label') ?? e.textContent.trim().slice(0, 30)}` };
    });
  const selectedMailbox = () => inPage(() => document.querySelector('.mailbox.selected')?.dataset.mailboxId ?? null);

  // Tab from where the focus is until `wanted` holds, as a person tabs.
  async function tabUntil(wanted, what) {
    const passed = [];
    for (let i = 0; i < MAX_TABS; i++) {
      press('Tab');
      await settle();
      const now = await focusedThing();
      if (wanted(now)) return { reached: true, tabs: i + 1, passed };
      passed.push(now.kind === 'other' ? now.what : now.kind);
    }
    console.log(`     ${what}: passed ${passed.join(' | ')}`);
    return { reached: false, tabs: MAX_TABS, passed };
  }

  // Walks the tree with Down from the row that has the focus, opening every
  // closed row with Right, and shows each mailbox with Enter.
  async function walkTree(label) {
    const reached = [];
    const shown = [];
    for (let i = 0; i < 40; i++) {
      let now = await focusedThing();
      if (now.kind !== 'mailbox') break;
      if (now.expanded === 'false') {
        press('Right');
        await settle();
        now = await focusedThing();
        check(now.expanded === 'true', `${label}: Right opens ${now.id}`);
      }
      reached.push(now.id);
      press('Return');
      if (await until(async () => (await selectedMailbox()) === now.id, `${now.id} not shown`, 10000)) shown.push(now.id);
      press('Down');
      await settle();
      const next = await focusedThing();
      if (next.kind !== 'mailbox' || next.id === now.id) break;
    }
    return { reached, shown };
  }

  // Every mailbox of the account the tree lists (three levels), once the
  // first check has brought the seeded ones.
  let listed = [];
  await until(async () => {
    listed = (await invoke('get_mailboxes', { accountId })).value ?? [];
    return listed.some((m) => m.path === 'Projects/Alpha');
  }, 'the first check brought no mailboxes');
  const depth = (m) => (m.delimiter ? m.path.split(m.delimiter).length : 1);
  const expected = listed.filter((m) => depth(m) <= 3).map((m) => m.id).sort();
  check(expected.length >= 5, `the account has mailboxes to walk (${expected.join(', ')})`);
  // Start folded, so that the walk must open the mailboxes that hold others.
  await inPage(() => localStorage.setItem('expandedMailboxes', '[]'));

  const sentMail = () => {
    const dir = path.join(smtpDir, 'messages');
    return fs.existsSync(dir)
      ? fs.readdirSync(dir).filter((f) => f.endsWith('.eml')).map((f) => fs.readFileSync(path.join(dir, f), 'utf8'))
      : [];
  };

  for (const layout of ['modern', 'classic']) {
    check((await invoke('update_ui_preferences', { changes: { layoutMode: layout } })).ok, `${layout}: the layout is chosen`);
    await browser.url('larkwhistle://localhost/index.html');
    const treeRow = `[data-mailbox-id="${accountId}:INBOX"]`;
    await browser.$(treeRow).waitForDisplayed({ timeout: LONG });
    if (layout === 'modern') await until(() => inPage(() => !!document.querySelector('.message-list .message-row')), 'no rows');
    await settle();
    check((await focusedThing()).kind === 'none', `${layout}: nothing has the focus at first`);

    // From the first stop of Tab to the tree.
    const toTree = await tabUntil((f) => f.kind === 'mailbox', `${layout}: to the tree`);
    check(toTree.reached, `${layout}: Tab reaches the mailbox tree from the window's first stop (${toTree.tabs} presses)`);
    const first = await focusedThing();
    press('Home');
    await settle();
    const top = await focusedThing();
    check(top.kind === 'mailbox', `${layout}: Home in the tree stays in it (${first.id} → ${top.id})`);
    await shot(`keyboard-${layout}-tree`);

    const { reached, shown } = await walkTree(layout);
    const missing = expected.filter((id) => !reached.includes(id));
    check(missing.length === 0, `${layout}: every mailbox is reached with the keys (reached ${reached.length}, missing ${missing.join(', ') || 'none'})`);
    const unshown = reached.filter((id) => !shown.includes(id));
    check(unshown.length === 0, `${layout}: Enter shows each mailbox reached (not shown: ${unshown.join(', ') || 'none'})`);
    await shot(`keyboard-${layout}-tree-walked`);

    // Back to the inbox, shown, and into its message list.
    press('Home');
    await settle();
    check((await focusedThing()).id === `${accountId}:INBOX`, `${layout}: Home goes back to the inbox`);
    press('Return');
    await until(async () => (await selectedMailbox()) === `${accountId}:INBOX`, 'the inbox is not shown', 10000);
    if (layout === 'classic')
      check(
        await until(() => inPage(() => !!document.querySelector('.classic-list .message-row')), 'no mailbox window', 20000),
        'classic: Enter on the inbox opens its mailbox window',
      );
    const toList = await tabUntil((f) => f.kind === 'list', `${layout}: to the list`);
    check(toList.reached, `${layout}: Tab goes on from the tree to the message list (${toList.tabs} presses)`);

    // Down opens a message, End the last, Home the first.
    const openSubject = () =>
      inPage(() => {
        const open = document.querySelector('[role="grid"] .message-row.cursor .subject');
        return open?.textContent ?? null;
      });
    press('End');
    await settle();
    const last = await openSubject();
    press('Home');
    await settle();
    const firstRow = await openSubject();
    press('Down');
    await settle();
    const second = await openSubject();
    check(
      last !== null && firstRow !== null && second !== null && new Set([last, firstRow, second]).size === 3,
      `${layout}: End, Home and Down move through the list (${last}, ${firstRow}, ${second})`,
    );

    if (layout === 'modern') {
      check(
        await until(async () => (await inPage(() => document.querySelector('h2.subject')?.textContent ?? '')) === second, 'pane', 20000),
        `modern: the reading pane shows "${second}"`,
      );
      // Enter opens the message in a window of its own.
      const before = (await browser.getWindowHandles()).length;
      press('Return');
      check(
        await until(async () => (await browser.getWindowHandles()).length > before, 'no message window', 20000),
        'modern: Enter in the list opens the message in a window of its own',
      );
      await shot('keyboard-modern-message');
      // Back in the main window, the reply from the keyboard, sent from the keyboard.
      await session.switchTo('main');
      await until(async () => (await focusedThing()).kind === 'list', 'the list lost the focus', 5000);
      const sentBefore = sentMail().length;
      press('ctrl+r');
      const title = `Re: ${second} - New Message`;
      const composer = await until(
        async () => {
          for (const handle of await browser.getWindowHandles()) {
            await browser.switchToWindow(handle);
            if ((await browser.getTitle()) === title) return true;
          }
          return false;
        },
        'no composer',
        30000,
      );
      check(composer, `modern: Ctrl+R opens the reply "${title}"`);
      await until(() => inPage(() => !!document.activeElement && document.activeElement !== document.body), 'no focus', 10000);
      for (const key of ['o', 'k']) press(key, title);
      press('ctrl+Return', title);
      const sent = await until(async () => sentMail().length > sentBefore, 'nothing sent', 30000);
      const reply = sentMail().find((m) => m.includes(`Subject: Re: ${second}`));
      check(sent && reply !== undefined, `modern: the reply reaches the SMTP server (${sentMail().length - sentBefore} sent)`);
      await session.switchTo('main');
    } else {
      // Enter opens the classic message window.
      press('Return');
      check(
        await until(() => inPage(() => !!document.querySelector('.classic-message-view, [data-window-id="messageView"]')), 'no message window', 20000),
        'classic: Enter in a mailbox window shows the message in the message window',
      );
      await shot('keyboard-classic-message');
    }
  }
} catch (error) {
  console.error(error);
  result.failures += 1;
} finally {
  await started?.stop();
}
console.log(result.failures === 0 ? 'PASS' : `${result.failures} FAILED`);
process.exit(result.failures === 0 ? 0 : 1);
