// The search window end to end in the real program through WebKitWebDriver,
// against a Dovecot the test starts on 127.0.0.1 and fills with a few named
// messages and a folder of 1,500 alike: a search from the main window's
// toolbar with the Inbox open searches that Inbox alone; a second search
// from the main window reaches the search window already open; a word all
// 1,500 share is counted whole, listed a page at a time and read on to the
// last as the list scrolls; sorted by subject the best 1,000 are sorted,
// by date all 1,500 are; deleting one from its menu lowers the total;
// operators the view or the index cannot read are named above the results.
// Screenshots, light and dark, go to the folder given.
//   node search.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import path from 'node:path';
import { checks } from './driver.mjs';
import { mailstore } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: search.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const BULK = 1500;
const result = checks();
const check = result.check;

const mail = (from, subject, day, body) =>
  [
    `From: ${from}`,
    'To: Alice <alice@example.test>',
    `Subject: ${subject}`,
    `Date: ${day} Dec 2026 10:00:00 +0000`,
    `Message-ID: <${subject.replace(/\W+/g, '.')}@example.test>`,
    '',
    body,
    '',
  ].join('\r\n');

let started;
try {
  started = await startWithAccount(program, shots, 'search-view', (imaps, ca, peers) => {
    const write = (name, text) => {
      const file = path.join(peers, name);
      fs.writeFileSync(file, text);
      return file;
    };
    mailstore(
      imaps,
      ca,
      'append',
      'INBOX',
      write('budget.eml', mail('Anna Budd <anna@example.test>', 'Budget for March', 'Mon, 14', 'The quarterly budget, as promised.')),
      write('lunch.eml', mail('Bob Lunch <bob@example.test>', 'Lunch on Friday', 'Tue, 15', 'Noon at the usual place?')),
    );
    mailstore(imaps, ca, 'bulk', 'Archive', '0');
    mailstore(imaps, ca, 'append', 'Archive', write('old.eml', mail('Dan Old <dan@example.test>', 'Last year budget notes', 'Thu, 10', 'Old numbers.')));
    // "Bulk item 0001" … with the body "Item 1.": the word item in all of them
    mailstore(imaps, ca, 'bulk', 'Bulk', String(BULK));
    mailstore(imaps, ca, 'bulk', 'Sent', '0');
  });
  const { session, accountId } = started;
  const { browser, shot, inPage, invoke, switchTo } = session;
  const box = (p) => `${accountId}:${p}`;

  // ---- the mail arrives and is indexed -------------------------------------

  const total = async (p) => {
    const listed = await invoke('get_mailboxes', { accountId });
    return listed.ok ? (listed.value.find((m) => m.id === box(p))?.totalMessages ?? 0) : 0;
  };
  await browser.waitUntil(async () => (await total('INBOX')) === 2 && (await total('Bulk')) === BULK, {
    timeout: 3 * LONG,
    interval: 500,
    timeoutMsg: 'the first check did not bring every message',
  });
  const indexed = async () => {
    const found = await invoke('search_messages', { query: 'item', filters: {}, limit: 1 });
    return found.ok ? found.value.total : -1;
  };
  await browser.waitUntil(async () => (await indexed()) === BULK, {
    timeout: 3 * LONG,
    interval: 500,
    timeoutMsg: `the index did not come to hold the ${BULK} bulk messages`,
  });
  check(true, `the first check synced and indexed the Inbox, the Archive and ${BULK} bulk messages`);

  const inbox = await browser.$(`[data-mailbox-id="${box('INBOX')}"]`);
  await inbox.waitForDisplayed({ timeout: LONG });
  await inbox.click();

  // ---- a search from the main window, with its Inbox open --------------------

  async function searchFromToolbar(text) {
    await switchTo('main');
    const field = await browser.$('.toolbar .search input');
    await field.setValue(text);
    await browser.keys('Enter');
    await switchTo('search');
  }
  const subjects = () =>
    inPage(() => [...document.querySelectorAll('.search-view .result .subject')].map((s) => s.textContent.trim()));
  // how many hits the list holds (only those in view are drawn)
  const rows = () => inPage(() => Number(document.querySelector('.search-view .result-list')?.dataset.rows ?? 0));
  const head = () => inPage(() => document.querySelector('.search-view .results .pane-head > span')?.textContent.trim() ?? '');
  const chosenBoxes = () =>
    inPage(() =>
      [...document.querySelectorAll('.search-view .mailbox')]
        .filter((m) => m.querySelector('input').checked)
        .map((m) => m.textContent.trim()),
    );
  const searchWindows = async () => {
    let n = 0;
    for (const handle of await browser.getWindowHandles()) {
      await browser.switchToWindow(handle);
      if ((await inPage(() => window.__LARKWHISTLE_LABEL__ ?? null)) === 'search') n += 1;
    }
    return n;
  };

  await searchFromToolbar('budget');
  await browser.waitUntil(async () => (await subjects()).length > 0, { timeout: LONG, timeoutMsg: 'the search window listed no hit' });
  let found = await subjects();
  check(found.length === 1 && found[0] === 'Budget for March', `"budget" from the Inbox finds only the Inbox's message (${found.join(', ')})`);
  let chosen = await chosenBoxes();
  check(chosen.length === 1 && chosen[0] === 'Inbox', `only the Inbox is chosen (${chosen.join(', ')})`);
  const handles = (await browser.getWindowHandles()).length;

  // a second search from the main window goes to the window already open
  await searchFromToolbar('lunch');
  await browser
    .waitUntil(async () => (await subjects()).join() === 'Lunch on Friday', { timeout: LONG })
    .catch(() => {});
  found = await subjects();
  check(found.join() === 'Lunch on Friday', `the open search window ran the second search (${found.join(', ')})`);
  check(
    (await inPage(() => document.querySelector('.search-view .query input').value)) === 'lunch',
    'and shows its text in the query field',
  );
  check((await browser.getWindowHandles()).length === handles && (await searchWindows()) === 1, 'no second search window opened');
  await switchTo('search');
  chosen = await chosenBoxes();
  check(chosen.length === 1 && chosen[0] === 'Inbox', `the second search is in the Inbox too (${chosen.join(', ')})`);

  // ---- 1,500 matches -------------------------------------------------------

  const searchHere = async (text) => {
    const input = await browser.$('.search-view .query input');
    await input.setValue(text);
    await (await browser.$('.search-view .query button[type=submit]')).click();
  };
  await (await browser.$('button=Select all')).click();
  await searchHere('item');
  await browser.waitUntil(async () => (await rows()) === 100, {
    timeout: LONG,
    timeoutMsg: 'the search over every mailbox did not list a first page of 100 hits',
  });
  const drawn = (await subjects()).length;
  check(drawn > 0 && drawn < 100, `of the first page only those in view are drawn (${drawn})`);
  check((await head()) === '1,500 found', `1,500 matches are counted whole: "${await head()}"`);
  check(
    (await inPage(() => document.querySelector('.search-view .within')?.textContent.trim())) === 'Search within these 1,000 results',
    'the narrowing switch counts the best 1,000',
  );

  // scrolled to its end, the list reads the next page below what it shows,
  // and so on to the last match
  const list = () =>
    inPage(() => {
      const l = document.querySelector('.search-view .result-list');
      return { top: l.scrollTop, height: l.scrollHeight, view: l.clientHeight };
    });
  const toEnd = () =>
    inPage(() => {
      const l = document.querySelector('.search-view .result-list');
      l.scrollTop = l.scrollHeight;
      return l.scrollTop;
    });
  const endTop = await toEnd();
  await browser.waitUntil(async () => (await rows()) === 200, {
    timeout: LONG,
    timeoutMsg: 'scrolled to its end, the list read no second page',
  });
  const after = await list();
  check(after.top === endTop && after.height - after.top - after.view > 1000, `the second page joined below the rows in view (scrolled to ${after.top} of ${after.height})`);
  await shot('search-view-scrolled-light');
  for (let pages = 2; pages < 20 && (await rows()) < BULK; pages += 1) {
    const before = await rows();
    await toEnd();
    await browser.waitUntil(async () => (await rows()) > before, { timeout: LONG }).catch(() => {});
  }
  check((await rows()) === BULK, `scrolling on reads every match (${await rows()} of ${BULK})`);
  check((await head()) === '1,500 found', `the count stays (${await head()})`);

  // sorted by subject, the best 1,000 are read at once and sorted among themselves
  await (await browser.$('.search-view .sort select')).selectByAttribute('value', 'subject');
  await browser.waitUntil(async () => (await rows()) === 1000 && (await head()) === 'Showing 1,000 of 1,500', {
    timeout: LONG,
    timeoutMsg: `sorted by subject the list did not hold the best 1,000 (${await rows()}, "${await head()}")`,
  });
  check(
    (await inPage(() => document.querySelector('.search-view .results .pane-head > span')?.title)) ===
      'Only the best matches are shown. Add words or pick mailboxes to narrow the search.',
    'with the hint that only the best are shown',
  );
  check((await inPage(() => document.querySelector('.search-view .result-list').scrollTop)) === 0, 'the new sort starts at the top');
  const answer = await invoke('search_messages', { query: 'item', filters: {} });
  const lowest = answer.value.headers.map((h) => h.subject).sort((a, b) => a.localeCompare(b))[0];
  const bySubject = await subjects();
  check(
    bySubject[0] === lowest && bySubject.every((x, i) => i === 0 || bySubject[i - 1].localeCompare(x) <= 0),
    `by subject the list starts with the lowest of the 1,000, ${lowest} (${bySubject.slice(0, 3).join(', ')})`,
  );
  check((await inPage(() => localStorage.getItem('searchSort'))) === '{"field":"subject","direction":"asc"}', 'the sort is kept');

  // the first one in the reading pane
  await (await browser.$('.search-view .result')).click();
  await browser.waitUntil(async () => await inPage(() => document.querySelector('.search-view .preview iframe') !== null), {
    timeout: LONG,
    timeoutMsg: 'the reading pane did not show the hit',
  });
  await shot('search-view-results-light');

  // ---- deleting from the menu ---------------------------------------------

  const victim = (await subjects())[0];
  await inPage(() => {
    const row = document.querySelector('.search-view .result');
    const r = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 10 }));
  });
  const entries = () =>
    inPage(() => [...document.querySelectorAll('.context-menu [data-menu-id]')].map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
  await browser.waitUntil(async () => (await entries()).length > 0, { timeout: LONG, timeoutMsg: 'no context menu' });
  const menuEntries = await entries();
  await shot('search-view-menu-light');
  const clicked = await inPage(() => {
    const entry = document.querySelector('.context-menu [data-menu-id="delete"]');
    entry?.click();
    return !!entry;
  });
  check(clicked, `the menu has Delete (${menuEntries.join(' | ')})`);
  await browser.waitUntil(async () => (await head()) === 'Showing 999 of 1,499', { timeout: LONG }).catch(() => {});
  check((await head()) === 'Showing 999 of 1,499', `deleting one lowers the total (${await head()})`);
  check(!(await subjects()).includes(victim), `"${victim}" left the list`);
  await browser.waitUntil(async () => (await total('Bulk')) === BULK - 1, { timeout: LONG }).catch(() => {});
  check((await total('Bulk')) === BULK - 1, 'and its mailbox holds one message less');

  // sorted by date the index orders every match, a page at a time: the
  // newest of all 1,499 first, then the oldest left
  const byDate = async (what, first) => {
    await browser
      .waitUntil(async () => (await rows()) === 100 && (await subjects())[0] === first, { timeout: LONG })
      .catch(() => {});
    const shown = await subjects();
    check((await rows()) === 100 && shown[0] === first, `${what} a page starts with "${first}" (${shown.slice(0, 3).join(', ')})`);
    check((await head()) === '1,499 found', `and counts every match (${await head()})`);
  };
  await (await browser.$('.search-view .sort select')).selectByAttribute('value', 'date');
  await byDate('newest first', 'Bulk item 1500');
  await toEnd();
  await browser.waitUntil(async () => (await rows()) === 200, { timeout: LONG }).catch(() => {});
  check((await rows()) === 200, `by date the list reads on as it scrolls (${await rows()})`);
  await (await browser.$('.search-view .sort .direction')).click();
  await byDate('oldest first', victim === 'Bulk item 001' ? 'Bulk item 002' : 'Bulk item 001');
  await (await browser.$('.search-view .sort select')).selectByAttribute('value', 'subject');
  await browser.waitUntil(async () => (await rows()) === 1000, { timeout: LONG }).catch(() => {});

  // ---- operators that cannot be read -----------------------------------------

  const notices = () =>
    inPage(() => [...document.querySelectorAll('.search-view .notices .notice')].map((n) => n.textContent.trim()));
  await searchHere('date:2026-02-30..2026-03-01 budget');
  await browser.waitUntil(async () => (await subjects()).length === 2, { timeout: LONG, timeoutMsg: 'the widened search found no budget' });
  let said = await notices();
  check(
    said.length === 1 &&
      said[0] ===
        'Left out of the search because it could not be read, so more may be found than you asked for: date:2026-02-30..2026-03-01',
    `a date that is no day is named above the results (${said.join(' / ')})`,
  );
  await shot('search-view-left-out-light');
  await searchHere('budget (review');
  await browser.waitUntil(async () => (await notices()).length > 0 && (await subjects()).length === 0, { timeout: LONG }).catch(() => {});
  said = await notices();
  check(
    said.length === 1 && said[0] === 'Nothing can match while part of the search cannot be read: a parenthesis is not closed',
    `a search that cannot be read says why (${said.join(' / ')})`,
  );
  await searchHere('budget');
  await browser.waitUntil(async () => (await subjects()).length === 2, { timeout: LONG }).catch(() => {});
  check((await notices()).length === 0, 'a plain search afterwards has no notice');

  // ---- dark ----------------------------------------------------------------

  await invoke('update_ui_preferences', { changes: { theme: 'dark' } });
  await browser.url('larkwhistle://localhost/search?standalone=true');
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('.search-view .mailbox').length)) > 0, {
    timeout: LONG,
    timeoutMsg: 'the search window listed no mailbox',
  });
  check(await inPage(() => document.documentElement.classList.contains('dark')), 'the search window starts dark when the theme is dark');
  await searchHere('item');
  await browser
    .waitUntil(async () => (await rows()) === 1000, { timeout: LONG })
    .catch(async () => {
      throw new Error(`in the dark "item" lists ${await rows()} (${await head()})`);
    });
  check((await head()) === 'Showing 1,000 of 1,499', `a new search counts the deleted message no more (${await head()})`);
  await (await browser.$('.search-view .result')).click();
  await browser.waitUntil(async () => await inPage(() => document.querySelector('.search-view .preview iframe') !== null), {
    timeout: LONG,
  });
  await shot('search-view-results-dark');
  await searchHere('date:2026-02-30..2026-03-01 budget');
  await browser.waitUntil(async () => (await notices()).length === 1, { timeout: LONG }).catch(() => {});
  await shot('search-view-left-out-dark');
  await invoke('update_ui_preferences', { changes: { theme: 'light' } });
} catch (err) {
  result.failures += 1;
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
} finally {
  const logs = started ? path.join(started.env.XDG_DATA_HOME, 'larkwhistle', 'logs') : null;
  if (result.failures > 0 && logs && fs.existsSync(logs))
    for (const file of fs.readdirSync(logs))
      for (const line of fs.readFileSync(path.join(logs, file), 'utf8').split('\n').filter((l) => /ERROR|WARN|PANIC/.test(l)).slice(-20))
        console.log(`log: ${line}`);
  await started?.stop();
}
console.log(result.failures === 0 ? 'all passed' : `${result.failures} failed`);
process.exit(result.failures === 0 ? 0 : 1);
