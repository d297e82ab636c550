// Every entry of the main window's and the compose window's menu bars,
// clicked once as a person clicks it (the item's own activation, through the
// test host's menu requests), against Dovecot on 127.0.0.1: each does what
// its table row says — a window or route opens, a dialog shows, an event
// reaches the page, or its effect is seen. The main menu's entries are
// pressed in the modern layout and again in the classic one. Then every menu
// accelerator and the window's own keys, pressed through the X server.
//   node menus.e2e.mjs <test host> <xkeys helper> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checks } from './driver.mjs';
import { installLinkOpener, mailstore, serverFlags } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, xkeys, shots] = process.argv.slice(2);
if (!program || !xkeys || !shots) {
  console.error('usage: menus.e2e.mjs <test host> <xkeys helper> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });
const here = path.dirname(fileURLToPath(import.meta.url));
const result = checks();
const check = result.check;

// The menu bar as the back end builds it for one account, id → [menu, text, accelerator].
const entries = new Map();
for (const top of JSON.parse(fs.readFileSync(path.join(here, '../../tests/fixtures/menus/main-one-account.json'), 'utf8')))
  for (const item of top.items) if (item.id) entries.set(item.id, [top.submenu, item.text, item.accelerator]);

// What each main-menu entry must do. Kinds:
//   window: a window with that label (prefix) opens, at `route` when given;
//   route: this window's router goes there;
//   dialog: a dialog matching the selector shows;
//   event: the in-page window event is sent (with a detail matching `detail`);
//   confirm: the confirmation or alert asked begins with the text (refused: nothing changes);
//   queued: the message with that subject put in the outbox before the table reaches the SMTP server;
//   opened: the desktop's default handler is given an address matching it;
//   effect: `probe` (run in the page) turns true;
//   flips: what `probe` answers changes (the first press in one layout may
//     undo what the other layout's press did);
//   preference: that display preference of the back end flips;
//   file: the file the test's chooser or printer answers with is written.
// Entries that quit or delete come last.
const MAIN = [
  ['new-message', { window: 'compose' }],
  ['check-mail', { bus: 'sync-progress' }],
  ['send-queued', { queued: 'Waiting in the outbox' }],
  ['save-as', { file: 'saved' }],
  ['print', { file: 'printed' }],
  ['import-mbox', { event: 'show-import-mailbox', dialog: '[role="dialog"]' }],
  ['settings', { window: 'settings', route: '/settings' }],
  ['address-book', { window: 'settings', route: '/contacts' }],
  ['signatures', { window: 'settings', route: '/signatures' }],
  ['stationery', { window: 'settings', route: '/stationery' }],
  ['filters', { window: 'settings', route: '/filters' }],
  ['labels', { window: 'settings', route: '/labels' }],
  ['statistics', { window: 'settings', route: '/statistics' }],
  ['link-history', { window: 'settings', route: '/links' }],
  ['search-mailboxes', { window: 'search' }],
  ['find', { event: 'find-in-message' }],
  ['find-next', { event: 'find-in-message-next' }],
  ['mailbox-sent', { event: 'classic-open-mailbox', detail: /Sent$/ }],
  ['mailbox-drafts', { event: 'classic-open-mailbox', detail: /Drafts$/ }],
  ['mailbox-trash', { event: 'classic-open-mailbox', detail: /Trash$/ }],
  ['mailbox-inbox', { event: 'classic-open-mailbox', detail: /INBOX$/ }],
  ['new-mailbox', { event: 'show-new-mailbox', dialog: '[role="dialog"]' }],
  ['empty-trash', { confirm: 'Permanently delete everything in the Trash for ' }],
  ['compact-mailboxes', { confirm: 'Compact mailboxes for this account?' }],
  ['reply', { window: 'compose' }],
  ['reply-all', { window: 'compose' }],
  ['forward', { window: 'compose' }],
  ['redirect', { window: 'compose' }],
  // A probe is given the selector of the layout's selected row.
  ['mark-unread', { effect: (selected) => !!document.querySelector(`${selected}.unread`) }],
  ['mark-read', { effect: (selected) => !!document.querySelector(`${selected}:not(.unread)`) }],
  // flips: the probe's answer changes.
  ['toggle-flag', { flips: (selected) => document.querySelector(`${selected} [data-flag-cell]`)?.getAttribute('aria-pressed') ?? null }],
  ['view-source', { window: 'source-' }],
  ['make-filter', { dialog: '.make-filter' }],
  ['filter-messages', { confirm: 'No filters are set to run manually.' }],
  ['transfer-to', { event: 'show-transfer-picker', dialog: '[role="dialog"]' }],
  ['about', { event: 'show-about', dialog: '[aria-labelledby="about-title"]' }],
  [
    'help-license',
    {
      dialog: 'h1=Larkwhistle is free software',
      effect: () => [...document.querySelectorAll('pre')].some((block) => block.textContent.includes('GNU GENERAL PUBLIC LICENSE')),
    },
  ],
  ['help-docs', { opened: /^https:\/\/github\.com\/quorvanta\/larkwhistle\/wiki$/ }],
  ['help-log', { opened: /\/larkwhistle\/logs\/?$/ }],
  ['check-updates', { dialog: '.update-outcome' }],
  ['donate', { dialog: '.welcome' }],
  ['close-other-windows', { closes: 'settings' }],
  ['thread-messages', { preference: 'threadMessages' }],
  ['show-outbox', { route: '/outbox' }],
];

let started;
let opened = () => [];
const requests = fs.mkdtempSync(path.join(shots, '..', 'menu-requests-'));
try {
  const files = { saved: path.join(requests, 'saved.txt'), printed: path.join(requests, 'printed.pdf') };
  started = await startWithAccount(
    program,
    shots,
    'menus',
    (imaps, ca) => mailstore(imaps, ca, 'seed'),
    (home, env) => {
      env.LARKWHISTLE_E2E_MENU_REQUESTS = requests;
      // Help's web pages and the log folder go to a recording opener.
      opened = installLinkOpener(home, env, ['inode/directory']);
      env.LARKWHISTLE_AUTOMATION_PRINT_TO = files.printed;
      fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
      fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-print-backends=file\n');
    },
    { dialogAnswers: true, smtp: true },
  );
  const { session, env, accountId, imaps, ca, smtpDir } = started;
  const sentSubjects = () => {
    const dir = path.join(smtpDir, 'messages');
    return fs.existsSync(dir) ? fs.readdirSync(dir).map((name) => fs.readFileSync(path.join(dir, name), 'utf8').match(/^Subject: (.*)$/m)?.[1]) : [];
  };
  // The save chooser answers with the test's file.
  fs.writeFileSync(env.LARKWHISTLE_AUTOMATION_DIALOG_ANSWERS, `${files.saved}\n`);
  const { browser, shot, inPage, switchTo } = session;

  let serial = 0;
  // Clicks `item` of the menu `menu` of the window titled `title`; true when
  // it took the click. An entry that is missing, or shown disabled (a native
  // menu entry has no way to say why), fails here.
  const click = async (title, menu, item) => {
    const name = path.join(requests, `${++serial}`);
    fs.writeFileSync(`${name}.tmp`, `${title}\t${menu}\t${item}`);
    fs.renameSync(`${name}.tmp`, `${name}.req`);
    const answer = () => ['done', 'missing', 'disabled'].find((end) => fs.existsSync(`${name}.${end}`));
    await browser.waitUntil(() => answer() !== undefined, {
      timeout: LONG,
      interval: 50,
      timeoutMsg: `the menu request for ${menu} > ${item} was not answered`,
    });
    if (answer() === 'missing') check(false, `${title}: the ${menu} menu has the entry ${item}`);
    if (answer() === 'disabled') check(false, `${title}: ${menu} > ${item} is shown disabled with no reason given`);
    return answer() === 'done';
  };
  const press = (title, key) => {
    const run = spawnSync(xkeys, [title, key], { env, encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`xkeys ${key}: ${run.stderr}`);
  };
  const within = (probe, ms = 15000) =>
    browser.waitUntil(probe, { timeout: ms, interval: 100 }).then(() => true, () => false);
  const handles = async () => (await browser.getWindowHandles()).length;

  // What the main page has seen: window events, bus events, questions asked.
  const watch = () =>
    inPage(() => {
      if (window.__menuWatch) return;
      window.__menuWatch = { events: [], bus: [], asked: [], actions: [] };
      for (const name of ['show-import-mailbox', 'show-new-mailbox', 'show-transfer-picker', 'show-about', 'find-in-message',
        'find-in-message-next', 'classic-open-mailbox', 'focus-inner-window'])
        window.addEventListener(name, (e) => window.__menuWatch.events.push([name, String(e.detail ?? '')]));
      window.__LARKWHISTLE__.listen('sync-progress', () => window.__menuWatch.bus.push('sync-progress'));
      window.__LARKWHISTLE__.listen('menu-action', (e) => window.__menuWatch.actions.push(e.payload));
      window.confirm = (text) => (window.__menuWatch.asked.push(String(text)), false);
      window.alert = (text) => window.__menuWatch.asked.push(String(text));
    });
  const watched = () => inPage(() => window.__menuWatch);
  const backToMain = async () => {
    // Every window but the main one is closed again.
    for (const handle of await browser.getWindowHandles()) {
      await browser.switchToWindow(handle);
      if ((await inPage(() => window.__LARKWHISTLE_LABEL__)) !== 'main') await browser.closeWindow().catch(() => {});
    }
    await switchTo('main');
    await browser.keys('Escape');
  };

  // Shown controls that are off without a tooltip saying why (a tooltip
  // that only repeats the control's own text is no reason).
  const offWithoutReason = async (where) => {
    const found = await inPage(() =>
      [...document.querySelectorAll('button, [role="menuitem"]')]
        .filter((el) => (el.disabled || el.getAttribute('aria-disabled') === 'true') && el.getClientRects().length > 0)
        .filter((el) => {
          const title = el.getAttribute('title')?.trim() ?? '';
          return !title || title === el.textContent.replace(/\s+/g, ' ').trim() || el.textContent.includes(title);
        })
        .map((el) => el.textContent.replace(/\s+/g, ' ').trim() || el.getAttribute('aria-label') || el.outerHTML.slice(0, 80)),
    );
    check(found.length === 0, `${where}: every control that is off says why (${JSON.stringify(found)})`);
  };
  // The message File > Send Queued Messages is to send, queued first: a
  // change of the outbox makes the main window look for due messages, and a
  // send of all asked for while it looks does nothing.
  const queueOne = async (subject) => {
    const draft = {
      accountId,
      to: [{ email: 'queue@example.test' }],
      cc: [],
      bcc: [],
      subject,
      body: 'Sent when the queue is.',
      bodyType: 'text',
      attachments: [],
      signMessage: false,
      encryptMessage: false,
      requestReceipt: false,
    };
    const queuedEntry = await session.invoke('queue_message', { draft });
    check(queuedEntry.ok, `a message waits in the outbox (${queuedEntry.reason ?? ''})`);
  };
  let queuedSubject = MAIN.find(([id]) => id === 'send-queued')[1].queued;
  await queueOne(queuedSubject);
  await offWithoutReason('the main window before a message is chosen');

  // Where each layout lists the Inbox's rows and marks the chosen one.
  const LAYOUTS = {
    modern: { rows: '.message-list .message-row', selected: '.message-list .message-row.selected' },
    classic: {
      rows: `.classic-list .message-row[data-message-id^="${accountId}:INBOX:"]`,
      selected: '.classic-list .message-row.accent-selection',
    },
  };
  let layout = LAYOUTS.modern;
  const selectFirst = async () => {
    const row = await browser.$(`${layout.rows} .cell-subject`);
    await row.waitForDisplayed({ timeout: LONG });
    await row.click();
  };
  // The Inbox shown (in the classic layout: its window opened or brought
  // forward from the tree) and its first message chosen.
  const inboxFirst = async () => {
    await (await browser.$(`[data-mailbox-id="${accountId}:INBOX"]`)).click();
    await selectFirst();
  };
  await inboxFirst();
  await offWithoutReason('the main window with a message chosen');
  await watch();

  // ---- every main-menu entry, clicked, in one layout and then the other ---
  for (const shown of ['modern', 'classic']) {
    layout = LAYOUTS[shown];
    if (shown === 'classic') {
      check((await session.invoke('update_ui_preferences', { changes: { layoutMode: 'classic' } })).ok, 'the classic layout is chosen');
      await browser.url('larkwhistle://localhost/index.html');
      await within(() => inPage(() => !!document.querySelector('.classic-layout')), LONG);
      // The files the entries write, and the queued message they send, anew.
      for (const file of Object.values(files)) fs.rmSync(file, { force: true });
      queuedSubject = 'Waiting in the outbox of the classic layout';
      await queueOne(queuedSubject);
      await inboxFirst();
      await offWithoutReason('the classic layout with a message chosen');
    }
    for (const [id, want] of MAIN) {
      const [menu, text] = entries.get(id);
      const what = `${shown}: ${menu} > ${text}`;
      await watch();
      // The rows of the mailbox entries leave an empty mailbox shown.
      if (!(await inPage((selected) => !!document.querySelector(selected), layout.selected))) await inboxFirst().catch(() => {});
      const before = await handles();
      const seen = await watched();
      const preference = async () => (await session.invoke('get_ui_preferences')).value?.[want.preference];
      const was = want.preference ? await preference() : undefined;
      const flipped = want.flips ? await inPage(want.flips, layout.selected) : undefined;
      if (want.closes) {
        // A window to close is opened first.
        await click('Larkwhistle', entries.get(want.closes)[0], entries.get(want.closes)[1]);
        await within(async () => (await handles()) > before, LONG);
      }
      const opening = opened().length;
      if (!(await click('Larkwhistle', menu, text))) continue;
      let ok = true;
      if (want.window) {
        ok = await within(async () => (await handles()) > before);
        if (ok) {
          ok = await within(async () => {
            for (const handle of await browser.getWindowHandles()) {
              await browser.switchToWindow(handle);
              const at = await inPage(() => [window.__LARKWHISTLE_LABEL__ ?? '', location.pathname + location.hash]);
              if (at[0].startsWith(want.window) && (!want.route || at[1].includes(want.route))) return true;
            }
            return false;
          });
        }
        if (ok && id === 'new-message') {
          // The window the search above left current: the composer, once it has loaded.
          await within(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), LONG);
          await shot('menus-new-message');
        }
        await backToMain();
      }
      if (want.route) {
        if (!want.window) ok = await within(() => inPage((r) => location.pathname.startsWith(r) || location.hash.includes(r), want.route));
      }
      if (want.event) {
        ok &&= await within(async () =>
          (await watched()).events.slice(seen.events.length).some(([name, detail]) => name === want.event && (!want.detail || want.detail.test(detail))),
        );
      }
      if (want.bus) ok &&= await within(async () => (await watched()).bus.length > seen.bus.length, LONG);
      if (want.confirm) ok &&= await within(async () => (await watched()).asked.slice(seen.asked.length).some((q) => q.startsWith(want.confirm)));
      if (want.queued) ok &&= await within(() => sentSubjects().includes(queuedSubject), LONG);
      if (want.opened) ok &&= await within(() => opened().slice(opening).some((address) => want.opened.test(address)), LONG);
      if (want.closes) ok &&= await within(async () => (await handles()) === before, LONG);
      if (want.effect) ok &&= await within(() => inPage(want.effect, layout.selected));
      if (want.flips)
        ok &&= await within(async () => {
          const now = await inPage(want.flips, layout.selected);
          return now !== null && now !== flipped;
        });
      if (want.dialog) {
        ok &&= await within(async () => {
          const el = await browser.$(want.dialog);
          return (await el.isExisting()) && (await el.isDisplayed());
        });
        if (ok) {
          await shot(shown === 'modern' ? `menus-${id}` : `menus-classic-${id}`);
          await offWithoutReason(`what ${what} showed`);
        }
        if (id === 'help-license') await (await browser.$('button=Continue')).click().catch(() => {});
        else if (id === 'check-updates') await (await (await browser.$('.update-outcome')).$('button=Close')).click().catch(() => {});
        else if (id === 'donate') await (await browser.$('button.welcome-start')).click().catch(() => {});
        else await browser.keys('Escape');
        const away = await within(() => inPage(() => ![...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].some((el) => el.getClientRects().length > 0)), 5000);
        check(away, `what ${what} showed goes away again`);
      }
      if (want.file === 'printed') {
        // The print dialog's Print key prints to the test's file.
        const until = Date.now() + LONG;
        while (!(fs.existsSync(files.printed) && fs.readFileSync(files.printed).includes('%%EOF')) && Date.now() < until) {
          spawnSync(xkeys, ['Print', 'alt+p'], { env, encoding: 'utf8' });
          await new Promise((r) => setTimeout(r, 700));
        }
      }
      if (want.file) ok &&= await within(() => fs.existsSync(files[want.file]) && fs.statSync(files[want.file]).size > 0, LONG);
      if (want.preference) ok &&= await within(async () => (await preference()) === !was);
      check(ok, `${what} does what it says (${JSON.stringify(want, (k, v) => (v instanceof RegExp ? String(v) : typeof v === 'function' ? 'probe' : v))})`);
      if (want.route === '/outbox') await browser.url('larkwhistle://localhost/index.html');
    }
  }
  // The rest in the modern layout again.
  layout = LAYOUTS.modern;
  check((await session.invoke('update_ui_preferences', { changes: { layoutMode: 'modern' } })).ok, 'the modern layout is chosen again');

  // ---- the Edit menu on a text field of the main window ------------------
  await switchTo('main');
  await browser.url('larkwhistle://localhost/index.html');
  await watch();
  const fieldState = () =>
    inPage(() => {
      const el = document.activeElement;
      return el instanceof HTMLInputElement ? { value: el.value, start: el.selectionStart, end: el.selectionEnd } : null;
    });
  const clear = () => {
    const el = document.activeElement;
    el.value = '';
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const selectWhole = () => document.activeElement.select();
  // [entry, made ready in the page first, what the field then holds]; the
  // paste after the copy shows what the copy took.
  const EDIT = [
    ['edit-select-all', null, (s) => s?.start === 0 && s?.end === 11],
    ['edit-copy', null, (s) => s?.value === 'hello world'],
    ['edit-paste', clear, (s) => s?.value === 'hello world' && s?.start === 11],
    ['edit-cut', selectWhole, (s) => s?.value === ''],
    ['undo', null, (s) => s?.value === 'hello world'],
    ['redo', null, (s) => s?.value === ''],
  ];
  // The Edit menu of the window titled `title` on its text field `selector`.
  const editTable = async (title, selector) => {
    const field = await browser.$(selector);
    await field.waitForDisplayed({ timeout: LONG });
    await field.setValue('hello world');
    await field.click();
    for (const [id, ready, good] of EDIT) {
      const [menu, text] = entries.get(id);
      if (ready) await inPage(ready);
      if (!(await click(title, menu, text))) continue;
      const ok = await within(async () => good(await fieldState()), 5000);
      check(ok, `${title}: Edit > ${text} on a focused text field (${JSON.stringify(await fieldState())})`);
    }
  };
  await editTable('Larkwhistle', 'input[type="search"], input[type="text"]');

  // ---- the stationery submenus of the Message menu -----------------------
  // With a template saved, the menus grow its submenus; each entry starts a
  // message from it. No subject: it would retitle the compose window whose
  // menus are found by its title.
  const template = { id: 'menu-note', name: 'Menu note', subject: '', body: 'Template words', bodyType: '', to: '', cc: '', bcc: '' };
  check((await session.invoke('save_stationery', { stationery: [template] })).ok, 'a template is saved');
  await session.invoke('refresh_menu');
  // The body, in whichever editor the composition mode shows.
  const hasTemplate = () => {
    const body = document.querySelector('.composer textarea.body-text')?.value ?? document.querySelector('.composer [contenteditable="true"]')?.textContent;
    return !!body?.includes('Template words');
  };
  const fromTemplate = () => inPage(hasTemplate);
  for (const submenu of ['New Message With', 'Reply With']) {
    await switchTo('main');
    await inboxFirst();
    const before = await handles();
    if (!(await click('Larkwhistle', 'Message', `${submenu}\t${template.name}`))) continue;
    let ok = await within(async () => (await handles()) > before, LONG);
    if (ok) {
      await switchTo('compose');
      ok = await within(fromTemplate, LONG);
    }
    if (!ok) await shot(`menus-${submenu.replace(/\W+/g, '-').toLowerCase()}-failed`).catch(() => {});
    check(ok, `Message > ${submenu} > ${template.name} starts a message from the template`);
    if (ok && submenu === 'New Message With') {
      // The main window's Window menu lists the compose window and brings it
      // forward: it takes the keyboard from the main window.
      press('Larkwhistle', 'shift');
      await switchTo('main');
      await within(() => inPage(() => document.hasFocus()), 5000);
      await switchTo('compose');
      const behind = !(await inPage(() => document.hasFocus()));
      if (await click('Larkwhistle', 'Window', 'New Message'))
        check(
          behind && (await within(() => inPage(() => document.hasFocus()), LONG)),
          `Window > New Message in the main window brings the compose window forward (${behind ? 'it was behind' : 'it had the keyboard already'})`,
        );
      // Nothing typed yet: the compose window's Window > Close Window closes it at once.
      const open = await handles();
      if (await click('New Message', 'Window', 'Close Window'))
        check(await within(async () => (await handles()) < open, LONG), "the compose window's Window > Close Window closes it");
    }
    await backToMain();
  }

  // ---- the compose window's menu bar --------------------------------------
  const before = await handles();
  await click('Larkwhistle', 'File', entries.get('new-message')[1]);
  await within(async () => (await handles()) > before, LONG);
  await switchTo('compose');
  await within(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), LONG);
  const composeTitle = await browser.getTitle();
  await offWithoutReason('the compose window');
  // The composer's own questions are recorded and answered No.
  await inPage(() => {
    window.__asked = [];
    window.alert = (text) => window.__asked.push(String(text));
    window.confirm = (text) => (window.__asked.push(String(text)), false);
  });
  const COMPOSE = [
    ['File', 'Save as Draft', () => window.__asked.some((q) => /saved/i.test(q))],
    ['File', 'Send Later...', () => !!document.querySelector('.composer [role="dialog"], [role="dialog"]')],
    ['Edit', 'Find…', () => !!document.querySelector('.composer .find-bar, .composer [role="search"], .composer input[type="search"]')],
    ['File', 'Send', () => !!document.querySelector('.composer .banner')],
    ['Message', `Stationery…\t${template.name}`, hasTemplate],
    // The chooser answers with the file the save above wrote.
    ['Message', 'Attach File...', () => [...document.querySelectorAll('.composer .chip-name')].some((c) => c.textContent === 'saved.txt')],
  ];
  for (const [menu, item, probe] of COMPOSE) {
    const clicked = await click(composeTitle, menu, item);
    const ok = clicked && (await within(() => inPage(probe), 15000));
    const asked = await inPage(() => window.__asked.splice(0));
    check(ok, `the compose window's ${menu} > ${item.replace('\t', ' > ')} does what it says${asked.length ? ` (it said: ${asked.join(' | ')})` : ''}`);
    await shot(`menus-compose-${item.split('\t')[0].replace(/\W+/g, '-').toLowerCase()}`);
    await browser.keys('Escape');
    const away = await within(() => inPage(() => !document.querySelector('.composer [role="dialog"], [role="dialog"]')), 5000);
    check(away, `Escape closes what the compose window's ${menu} > ${item.replace('\t', ' > ')} opened`);
  }
  // The compose menu's shortcuts through the X server reach this composer as its items.
  await inPage(() => {
    window.__composeActions = [];
    window.__LARKWHISTLE__.listen('menu-action', (e) => window.__composeActions.push(e.payload));
  });
  // Ctrl+F in the body is the editor's own find, which the page takes first.
  const findShown = () => !!document.querySelector('.composer .find-bar, .composer [role="search"], .composer input[type="search"]');
  for (const [key, id] of [['ctrl+s', 'compose:save-draft'], ['ctrl+f', 'compose:find'], ['ctrl+shift+z', 'compose:redo'], ['ctrl+shift+a', 'compose:attach']]) {
    // On a button: a text field would keep Ctrl+Shift+Z for its own history.
    await inPage(() => document.querySelector('.composer button.discard')?.focus());
    press(composeTitle, key);
    const ok = await within(
      async () => (await inPage((id) => window.__composeActions.includes(id), id)) || (id === 'compose:find' && (await inPage(findShown))),
      5000,
    );
    check(ok, `${key} in the compose window reaches its composer as ${id}`);
    await browser.keys('Escape');
  }
  // On the To field: the subject would change the window's title.
  await editTable(composeTitle, '.composer input[aria-label="To:"]');

  // File > Close with words typed asks first, as a person meets it: Cancel
  // keeps the window and the words; Save as Draft keeps them in Drafts and
  // closes the window.
  const composeCount = await handles();
  const words = 'Words worth keeping';
  await (await browser.$('.composer input.subject')).setValue(words);
  const titled = `${words} - New Message`;
  await within(async () => (await browser.getTitle()) === titled, LONG);
  const asks = async () =>
    (await click(titled, 'File', 'Close')) && (await within(() => inPage(() => !!document.getElementById('unsaved-title')), LONG));
  check(await asks(), "the compose window's File > Close with words typed asks first");
  await shot('menus-compose-close-asks-light');
  await (await (await browser.$('.modal')).$('button=Cancel')).click();
  const kept = await within(
    async () => (await inPage(() => (document.getElementById('unsaved-title') ? null : document.querySelector('.composer input.subject')?.value))) === words,
    5000,
  );
  check(kept && (await handles()) === composeCount, 'Cancel in the question keeps the compose window and what was typed');
  // The question again, in the dark theme the main window's switch gives.
  await switchTo('main');
  await (await browser.$('button[aria-label="Toggle theme"]')).click();
  await switchTo('compose');
  const dark = await within(() => inPage(() => document.documentElement.classList.contains('dark')), LONG);
  check(await asks(), 'File > Close asks again');
  if (dark) await shot('menus-compose-close-asks-dark');
  await (await (await browser.$('.modal')).$('button=Save as Draft')).click();
  check(await within(async () => (await handles()) < composeCount, LONG), 'Save as Draft in the question closes the compose window');
  check(await within(() => serverFlags(imaps, ca, 'Drafts').has(words), LONG), 'what was typed is in Drafts on the server');
  await switchTo('main');
  // A dialog of the main window in the dark theme.
  await inboxFirst();
  await click('Larkwhistle', 'Message', entries.get('make-filter')[1]);
  if (await within(() => inPage(() => !!document.querySelector('.make-filter')), LONG)) await shot('menus-make-filter-dark');
  await browser.keys('Escape');

  // ---- accelerators through the X server ---------------------------------
  // Escape into the print dialog once it shows, until it is gone (xkeys
  // fails when no window has its title).
  const dismissPrintDialog = async () => {
    const escape = () => spawnSync(xkeys, ['Print', 'Escape'], { env }).status === 0;
    if (!(await within(escape, LONG))) return false;
    return within(() => !escape(), LONG);
  };
  // Each shortcut reaches the page as its item's menu action; the ones that
  // open windows, quit or delete are pressed last or left to their rows above.
  await watch();
  const keyName = (accel) =>
    accel
      .replace('CmdOrCtrl', 'ctrl')
      .replace('Shift', 'shift')
      .split('+')
      .map((k) => ({ ',': 'comma', Delete: 'Delete' })[k] ?? k.toLowerCase())
      .join('+');
  for (const [id, [menu, text, accel]] of entries) {
    if (!accel || ['quit', 'delete', 'close-other-windows'].includes(id)) continue;
    // The print and save shortcuts would write the files again: harmless.
    await switchTo('main');
    await inPage(() => document.querySelector('.message-list')?.focus());
    const seen = (await watched()).actions.length;
    press('Larkwhistle', keyName(accel));
    const ok = await within(async () => (await watched()).actions.slice(seen).includes(id), 5000);
    check(ok, `${accel} reaches the page as ${menu} > ${text}`);
    // The print dialog the shortcut opens is modal: a person waits for it
    // and sends it away before the next key, or it takes every key after.
    if (id === 'print') check(await dismissPrintDialog(), 'the print dialog that CmdOrCtrl+P opened goes away on Escape');
    await backToMain();
    await watch();
  }

  // Ctrl+W in the main window: the back end refuses to close it.
  press('Larkwhistle', 'ctrl+w');
  await new Promise((r) => setTimeout(r, 800));
  check((await handles()) >= 1 && (await inPage(() => window.__LARKWHISTLE_LABEL__)) === 'main', 'Ctrl+W leaves the main window open');

  // Ctrl+Shift+W: the back end closes every other window itself.
  const alone = await handles();
  await click('Larkwhistle', entries.get('settings')[0], entries.get('settings')[1]);
  await within(async () => (await handles()) > alone, LONG);
  await switchTo('main');
  press('Larkwhistle', 'ctrl+shift+w');
  check(await within(async () => (await handles()) === alone, LONG), 'CmdOrCtrl+Shift+W closes the other windows');

  // Delete last but one, from the menu and from the key: the selected row goes.
  for (const [how, remove] of [
    ['Message > Delete', () => click('Larkwhistle', 'Message', entries.get('delete')[1])],
    ['The Delete key', async () => press('Larkwhistle', 'Delete')],
  ]) {
    await inboxFirst();
    const gone = await inPage(() => document.querySelector('.message-row.selected')?.dataset.messageId);
    await remove();
    check(
      await within(() => inPage((id) => !document.querySelector(`.message-list [data-message-id="${id}"]`), gone)),
      `${how} removes the selected message from the list`,
    );
  }

  // Quit last: the program ends.
  await click('Larkwhistle', 'File', entries.get('quit')[1]);
  check(
    await within(async () => (await browser.getWindowHandles().catch(() => [])).length === 0, LONG),
    'File > Quit Larkwhistle ends the program',
  );
} catch (error) {
  console.error(error);
  result.failures += 1;
} finally {
  await started?.stop();
  fs.rmSync(requests, { recursive: true, force: true });
}
console.log(result.failures === 0 ? 'PASS' : `${result.failures} FAILED`);
process.exit(result.failures === 0 ? 0 : 1);
