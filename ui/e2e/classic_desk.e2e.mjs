// The classic layout as a new user meets it, end to end in the program the
// tests run (native menu items clicked through its requests, keys pressed
// through the X server) against a Dovecot holding 60 messages: the welcome
// card at start-up and from Help → Support; a mailbox window of the default
// size whose columns fit, under a header in line with them, counting the
// mailbox and not the rows loaded; a labelled row in its label's colour with
// the label in its column, sorted by it; the message window and an expanded
// mailbox window within the desk; a selection in a closed window that Delete
// no longer reaches, with the message buttons off; Ctrl+W after the message
// window was hidden closing the window under it; a window never moved kept
// in its place across a restart after another one closed; the toolbar at
// 800×600 in German whole, the rest in its "⋯" menu. Screenshots in English,
// German and Japanese, light and dark, at 1200×800 and 800×600.
//   node classic_desk.e2e.mjs <test host> <xkeys helper> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checks, doubleClickAlone, startProgram } from './driver.mjs';
import { mailstore } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, xkeys, shots] = process.argv.slice(2);
if (!program || !xkeys || !shots) {
  console.error('usage: classic_desk.e2e.mjs <test host> <xkeys helper> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });
const result = checks();
const check = result.check;
const COUNT = 60;

let started;
let session;
const requests = fs.mkdtempSync(path.join(shots, '..', 'classic-requests-'));
try {
  started = await startWithAccount(
    program,
    shots,
    'classic-desk',
    (imaps, ca) => mailstore(imaps, ca, 'bulk', 'INBOX', String(COUNT)),
    (home, env) => {
      env.LARKWHISTLE_E2E_MENU_REQUESTS = requests;
    },
  );
  const { env, accountId, imaps, ca } = started;
  session = started.session;
  const inboxId = `${accountId}:INBOX`;
  const sentId = `${accountId}:Sent`;
  let { browser, shot, inPage, invoke } = session;

  const until = (test, what, timeout = LONG) =>
    browser
      .waitUntil(test, { timeout, interval: 100 })
      .then(() => true)
      .catch(() => false)
      .then((ok) => {
        check(ok, what);
        return ok;
      });
  const press = (key) => {
    const run = spawnSync(xkeys, ['Larkwhistle', key], { env, encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`xkeys ${key}: ${run.stderr}`);
  };
  let serial = 0;
  // Clicks an item of the main window's native menu bar, as a click does.
  const menu = async (top, item) => {
    const name = path.join(requests, `${++serial}`);
    fs.writeFileSync(`${name}.tmp`, `Larkwhistle\t${top}\t${item}`);
    fs.renameSync(`${name}.tmp`, `${name}.req`);
    const answer = () => ['done', 'missing', 'disabled'].find((end) => fs.existsSync(`${name}.${end}`));
    await browser.waitUntil(() => answer() !== undefined, { timeout: LONG, interval: 50 });
    check(answer() === 'done', `${top} > ${item} takes the click (${answer()})`);
  };
  const win = (id) => `.classic-window[data-window-id="${id}"]`;
  const mailboxWindowIds = () =>
    inPage(() => [...document.querySelectorAll('.classic-window[data-window-id^="mailbox-"]')].map((e) => e.dataset.windowId));
  const geometry = (id) =>
    inPage((sel) => {
      const el = document.querySelector(sel);
      if (!el) return null;
      return { x: parseFloat(el.style.left), y: parseFloat(el.style.top), width: parseFloat(el.style.width), height: parseFloat(el.style.height) };
    }, win(id));
  const deskHeight = () => inPage(() => document.querySelector('.desk').clientHeight);
  const openFromTree = async (mailboxId) => {
    const before = (await mailboxWindowIds()).length;
    await (await browser.$(`${win('mailbox')} [data-mailbox-id="${mailboxId}"]`)).click();
    await until(async () => (await mailboxWindowIds()).length > before, `the tree opens a window for ${mailboxId.split(':').pop()}`);
    return (await mailboxWindowIds()).at(-1);
  };
  const rowsShown = (id) => inPage((sel) => document.querySelectorAll(`${sel} .message-row`).length, win(id));
  const toolbarOff = () =>
    inPage(() =>
      Object.fromEntries(
        ['↩', '↪', '⤳', '✕'].map((icon) => {
          const button = [...document.querySelectorAll('.classic-toolbar button')].find((b) => b.querySelector('.ico')?.textContent === icon);
          return [icon, button ? button.disabled : null];
        }),
      ),
    );
  const inboxOnServer = () => mailstore(imaps, ca, 'state', 'INBOX').split('\n').filter((l) => l.includes('\t')).length;
  const reload = async () => {
    await browser.url('larkwhistle://localhost/index.html');
    await until(() => inPage(() => !!document.querySelector('.classic-layout')), 'the page comes back in the classic layout');
  };

  await browser.$(`[data-mailbox-id="${inboxId}"]`).waitForDisplayed({ timeout: LONG });
  check((await invoke('update_ui_preferences', { changes: { layoutMode: 'classic' } })).ok, 'the classic layout is chosen');

  // ---- the welcome card: at start-up, and from Help → Support -----------------
  await inPage(() => localStorage.setItem('showWelcomeOnStart', 'true'));
  await reload();
  await until(() => inPage(() => !!document.querySelector('.classic-support .welcome-card')), 'the welcome card shows at start-up in the classic layout');
  await shot('classic-welcome-light');
  await (await browser.$('.classic-support button.welcome-start')).click();
  await until(() => inPage(() => !document.querySelector('.classic-support')), '"Get started" puts it away');
  await menu('Help', 'Support Larkwhistle…');
  await until(() => inPage(() => !!document.querySelector('.classic-support .welcome-card')), 'Help > Support Larkwhistle… shows it again');
  await browser.keys('Escape');
  await until(() => inPage(() => !document.querySelector('.classic-support')), 'and Escape puts it away');
  await menu('Help', 'Support Larkwhistle…');
  await (await browser.$('.classic-support button.welcome-quiet')).click();
  await until(() => inPage(() => !document.querySelector('.classic-support') && localStorage.getItem('showWelcomeOnStart') === 'false'), '"Don\'t show this at startup" stores it');
  await reload();
  await new Promise((r) => setTimeout(r, 500));
  check(!(await inPage(() => !!document.querySelector('.classic-support'))), 'and the next start shows no card');

  // ---- the default mailbox window --------------------------------------------------
  const inbox = await openFromTree(inboxId);
  await until(async () => (await rowsShown(inbox)) >= 50, 'the Inbox window shows its first page');
  const measureFit = () => inPage((sel) => {
    const list = document.querySelector(`${sel} .classic-list`);
    const rows = list.querySelector('.rows');
    const row = rows.querySelector('.message-row');
    const header = list.querySelector('.header');
    const cells = [...row.children].map((cell) => ({ key: cell.className.match(/cell-(\w+)/)[1], left: Math.round(cell.getBoundingClientRect().left), clipped: cell.scrollWidth > cell.clientWidth + 1, text: cell.textContent.trim() }));
    const headings = [...header.children].map((h) => Math.round(h.getBoundingClientRect().left));
    const ends = [...header.children].map((h) => Math.round(h.getBoundingClientRect().right));
    const cellEnds = [...row.children].map((c) => Math.round(c.getBoundingClientRect().right));
    return {
      window: document.querySelector(sel).getBoundingClientRect().width,
      viewport: rows.clientWidth,
      row: row.scrollWidth,
      scrollbar: rows.offsetWidth - rows.clientWidth,
      cells,
      aligned: cells.every((cell, i) => cell.left === headings[i]) && cellEnds.every((end, i) => end === ends[i]),
      headings,
      ends,
      cellEnds,
      count: list.querySelector('.bar span')?.textContent,
    };
  }, win(inbox));
  // The header follows the rows' scrollbar once the rows are drawn.
  await browser.waitUntil(async () => (await measureFit()).aligned, { timeout: 5000, interval: 100 }).catch(() => {});
  const fit = await measureFit();
  check(fit.window === 500, `the window has its default width (${fit.window})`);
  check(fit.row <= fit.viewport, `its row fits its viewport (${fit.row} in ${fit.viewport})`);
  const unclipped = fit.cells.filter((c) => ['date', 'size'].includes(c.key));
  check(unclipped.every((c) => !c.clipped) && unclipped.length === 2, `Date and Size show whole (${JSON.stringify(unclipped)})`);
  check(/^\d+ B$|KB$/.test(fit.cells.find((c) => c.key === 'size')?.text ?? ''), `the size keeps its unit (${fit.cells.find((c) => c.key === 'size')?.text})`);
  check(
    fit.scrollbar > 0 && fit.aligned,
    `the headings stand over their cells beside the scrollbar (${fit.scrollbar} px; ${JSON.stringify([fit.cells.map((c) => c.left), fit.headings, fit.cellEnds, fit.ends])})`,
  );
  check(fit.count === `${COUNT} messages`, `the window counts the mailbox, not the rows loaded (${fit.count})`);

  // ---- a label -------------------------------------------------------------------------
  const labels = (await invoke('get_labels')).value;
  const label = labels[0];
  const rowIds = () => inPage((sel) => [...document.querySelectorAll(`${sel} .message-row`)].map((r) => r.dataset.messageId), win(inbox));
  const labelled = (await rowIds())[2];
  check((await invoke('set_message_label', { messageId: labelled, labelId: label.id })).ok, `a message gets the label ${label.name}`);
  await reload();
  await until(async () => (await mailboxWindowIds()).length === 1, 'the Inbox window is restored');
  const [restored] = await mailboxWindowIds();
  await until(async () => (await rowsShown(restored)) >= 50, 'the Inbox window is back');
  const look = await inPage(
    (sel, id) => {
      const row = document.querySelector(`${sel} .message-row[data-message-id="${id}"]`);
      const plain = document.querySelector(`${sel} .message-row:not([data-message-id="${id}"])`);
      const dot = row?.querySelector('.cell-label .label-dot');
      return { colour: row && getComputedStyle(row).color, plain: plain && getComputedStyle(plain).color, dot: dot?.getAttribute('title'), dotColour: dot && getComputedStyle(dot).backgroundColor };
    },
    win(restored),
    labelled,
  );
  const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
  check(look.colour === rgb(label.color) && look.plain !== look.colour, `the labelled row takes the label's colour (${look.colour}, others ${look.plain})`);
  check(look.dot === label.name && look.dotColour === rgb(label.color), `its label column shows the label (${look.dot})`);
  await (await browser.$(`${win(restored)} .heading-label`)).click();
  await until(async () => (await rowIds())[0] === labelled, 'sorting by label puts the labelled message first');
  // A heading as narrow as its icon keeps its sort arrow whole beside it.
  const arrow = await inPage((sel) => {
    const cell = document.querySelector(`${sel} .heading-label`);
    const [c, a] = [cell, cell?.querySelector('.sort-arrow')].map((e) => e?.getBoundingClientRect());
    const text = cell?.querySelector('.heading-text');
    return a ? { cell: [Math.round(c.left), Math.round(c.right)], arrow: [Math.round(a.left), Math.round(a.right)], iconWhole: text.scrollWidth <= text.clientWidth } : null;
  }, win(restored));
  check(
    arrow !== null && arrow.arrow[0] >= arrow.cell[0] && arrow.arrow[1] <= arrow.cell[1] && arrow.iconWhole,
    `the 🏷 heading shows its icon and its sort arrow whole (${JSON.stringify(arrow)})`,
  );
  await (await browser.$(`${win(restored)} .heading-date`)).click();
  await shot('classic-label-light');

  // ---- the message window and an expanded window fit the desk ------------------------
  const desk = await deskHeight();
  await doubleClickAlone(await browser.$(`${win(restored)} .message-row[data-message-id="${labelled}"] .cell-subject`));
  await until(() => inPage((sel) => !!document.querySelector(sel), win('messageView')), 'a double-click opens the message window');
  const message = await geometry('messageView');
  check(message.y + message.height <= desk, `the message window ends within the desk (${message.y + message.height} of ${desk})`);
  // The message window hidden on top: Ctrl+W goes to the window under it.
  await (await browser.$(`${win('messageView')} .classic-window-close`)).click();
  await until(() => inPage((sel) => !document.querySelector(sel), win('messageView')), 'its × hides the message window');
  await (await browser.$(`${win(restored)} button[title="Expand preview pane"]`)).click();
  await until(async () => (await geometry(restored)).height > 300, 'the mailbox window expands');
  const expanded = await geometry(restored);
  check(expanded.y + expanded.height <= desk, `the expanded window ends within the desk (${expanded.y + expanded.height} of ${desk})`);
  await (await browser.$(`${win(restored)} button[title="Collapse preview pane"]`)).click();
  await until(async () => (await geometry(restored)).height === 300, 'and collapses again');
  await doubleClickAlone(await browser.$(`${win(restored)} .message-row[data-message-id="${labelled}"] .cell-subject`));
  await until(() => inPage((sel) => !!document.querySelector(sel), win('messageView')), 'the message window is back');
  await (await browser.$(`${win('messageView')} .classic-window-close`)).click();
  press('ctrl+w');
  await until(async () => (await mailboxWindowIds()).length === 0, 'Ctrl+W after the message window was hidden closes the Inbox window under it');

  // ---- a selection whose window was closed ---------------------------------------------
  const again = await openFromTree(inboxId);
  await until(async () => (await rowsShown(again)) >= 50, 'the Inbox window opens again');
  await (await browser.$(`${win(again)} .message-row .cell-subject`)).click();
  await until(async () => Object.values(await toolbarOff()).every((off) => off === false), 'with a message chosen the message buttons are on');
  await (await browser.$(`${win(again)} .classic-window-close`)).click();
  await until(async () => (await mailboxWindowIds()).length === 0, 'the × closes the window');
  await until(async () => Object.values(await toolbarOff()).every((off) => off === true), `Reply, Forward, Redirect and Delete are off then (${JSON.stringify(await toolbarOff())})`);
  press('Delete');
  await new Promise((r) => setTimeout(r, 2000));
  check(inboxOnServer() === COUNT, `Delete leaves the server's Inbox as it was (${inboxOnServer()} messages)`);
  const back = await openFromTree(inboxId);
  await until(async () => (await inPage((sel) => document.querySelector(`${sel} .bar span`)?.textContent, win(back))) === `${COUNT} messages`, 'and the Inbox window still counts them all');
  await (await browser.$(`${win(back)} .classic-window-close`)).click();

  // ---- a window never moved keeps its place after another one closed --------------------
  const first = await openFromTree(inboxId);
  const second = await openFromTree(sentId);
  const placed = await geometry(second);
  check(placed.x === 310 && placed.y === 90, `the second window opens at its default place (${placed.x},${placed.y})`);
  await (await browser.$(`${win(first)} .classic-window-close`)).click();
  await until(async () => (await mailboxWindowIds()).length === 1, 'the first one closes');
  await until(async () => !!(await invoke('get_ui_preferences')).value.classicWindowPositions?.[`mailbox:${sentId}`], 'the place of the second one is stored');
  await session.stop();
  session = await startProgram(program, env, shots);
  ({ browser, shot, inPage, invoke } = session);
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 50, timeout: LONG });
  await until(async () => (await mailboxWindowIds()).length === 1, 'after a restart the Sent window is open again');
  const kept = await geometry((await mailboxWindowIds())[0]);
  check(kept.x === placed.x && kept.y === placed.y, `where it stood (${kept.x},${kept.y})`);
  await (await browser.$(`${win((await mailboxWindowIds())[0])} .classic-window-close`)).click();

  // ---- the desk in three languages, light and dark, at two sizes ---------------------------
  const useLanguage = async (code) => {
    await inPage((c) => localStorage.setItem('Larkwhistle_locale', c), code);
    await reload();
    await until(() => inPage((c) => document.documentElement.lang === c, code), `the page reads ${code}`);
  };
  const dress = async () => {
    const open = await openFromTree(inboxId);
    await until(async () => (await rowsShown(open)) >= 50, 'the Inbox window shows its rows');
    await doubleClickAlone(await browser.$(`${win(open)} .message-row[data-message-id="${labelled}"] .cell-subject`));
    await until(() => inPage((sel) => !!document.querySelector(`${sel} .classic-window-content`), win('messageView')), 'with the message window open');
    return open;
  };
  const toolbarFits = () =>
    inPage(() => {
      const bar = document.querySelector('.classic-toolbar');
      const hidden = [...bar.querySelectorAll('button')].filter((b) => b.style.display === 'none' && !b.classList.contains('more'));
      const more = bar.querySelector('button.more');
      return {
        scroll: bar.scrollWidth,
        width: bar.clientWidth,
        hidden: hidden.map((b) => b.textContent.trim()),
        labels: hidden.map((b) => b.querySelector('.label')?.textContent.trim() ?? b.getAttribute('aria-label')),
        more: more && more.style.display !== 'none',
      };
    });
  for (const code of ['en', 'de', 'ja']) {
    await useLanguage(code);
    for (const shade of ['light', 'dark']) {
      await invoke('update_ui_preferences', { changes: { theme: shade } });
      await reload();
      await until(() => inPage((dark) => document.documentElement.classList.contains('dark') === dark, shade === 'dark'), `${code}: the ${shade} theme`);
      for (const [width, height] of [[1200, 800], [800, 600]]) {
        await browser.setWindowSize(width, height);
        await until(() => inPage((w) => innerWidth === w, width), `${code}: the window is ${width}×${height}`);
        const open = await dress();
        await new Promise((r) => setTimeout(r, 300));
        const shownMessage = await geometry('messageView');
        const foot = await deskHeight();
        check(shownMessage.y + shownMessage.height <= foot, `${code} ${shade} ${width}×${height}: the message window ends within the desk (${shownMessage.y + shownMessage.height} of ${foot})`);
        const bar = await toolbarFits();
        check(bar.scroll <= bar.width, `${code} ${shade} ${width}×${height}: the toolbar fits (${bar.scroll} in ${bar.width}; in its menu: ${bar.hidden.join(', ') || 'nothing'})`);
        await shot(`classic-${code}-${shade}-${width}x${height}`);
        if (code === 'de' && width === 800 && shade === 'light') {
          check(bar.more && bar.hidden.length > 0, 'at 800×600 in German the rest of the toolbar is in its "⋯" menu');
          await (await browser.$('.classic-toolbar button.more')).click();
          const listed = await inPage(() => [...document.querySelectorAll('[role="menuitem"]')].map((i) => i.textContent.trim()));
          check(bar.labels.every((text) => listed.some((entry) => entry.includes(text))), `the menu lists them (${listed.join(', ')})`);
          await shot('classic-de-light-800x600-more');
          // Its "Ein" entry does what the button does: the Inbox window opens.
          await browser.keys('Escape');
          await (await browser.$(`${win(open)} .classic-window-close`)).click();
          await until(async () => (await mailboxWindowIds()).length === 0, 'the Inbox window closes');
          await (await browser.$('.classic-toolbar button.more')).click();
          const entry = (await inPage(() => [...document.querySelectorAll('[role="menuitem"]')].map((i) => i.textContent.trim()))).find((text) => text.endsWith('Ein'));
          check(!!entry, 'the menu holds "Ein"');
          await inPage((text) => [...document.querySelectorAll('[role="menuitem"]')].find((i) => i.textContent.trim() === text)?.click(), entry);
          await until(async () => (await mailboxWindowIds()).length === 1, 'its "Ein" entry opens the Inbox window');
        }
        for (const id of await mailboxWindowIds()) await (await browser.$(`${win(id)} .classic-window-close`)).click();
        await until(async () => (await mailboxWindowIds()).length === 0, 'the Inbox window closes for the next view');
      }
    }
  }
} catch (error) {
  console.error(error);
  result.failures += 1;
} finally {
  if (result.failures > 0 && started) {
    const logs = path.join(started.env.XDG_DATA_HOME, 'larkwhistle', 'logs');
    for (const name of fs.existsSync(logs) ? fs.readdirSync(logs) : [])
      console.log(fs.readFileSync(path.join(logs, name), 'utf8').split('\n').slice(-40).join('\n'));
  }
  if (session && session !== started?.session) await session.stop();
  await started?.stop();
  fs.rmSync(requests, { recursive: true, force: true });
}
console.log(result.failures === 0 ? 'all checks passed' : `${result.failures} check(s) failed`);
process.exit(result.failures === 0 ? 0 : 1);
