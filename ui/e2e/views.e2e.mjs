// The labels, statistics and link history views and the new-mail
// notification end to end in the real program through WebKitWebDriver,
// against a Dovecot, a keyring bus and a stand-in notification server
// (python3-dbusmock) the test starts on 127.0.0.1: the statistics of the
// test's own mail show its totals, its busiest day and a bar per day; a
// renamed label is saved and a message labelled from its row menu takes the
// label's colour; a link clicked in a message is the top entry of the link
// history; three messages delivered within two seconds give one desktop
// notification. Screenshots, light and dark, go to the folder given.
//   node views.e2e.mjs <program> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checks } from './driver.mjs';
import { installLinkOpener, mailstore, peersDir } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: views.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;

const DAY = 86_400_000;
// Noon UTC of `days` days ago, so that the day is the same in every zone
// the back end groups by (UTC) and the test names.
const noonDaysAgo = (days) => {
  const d = new Date(Date.now() - days * DAY);
  d.setUTCHours(12, 0, 0, 0);
  return d;
};
const isoDay = (date) => date.toISOString().slice(0, 10);
const mailDate = (date) => date.toUTCString().replace('GMT', '+0000');

const ann = 'Ann Lee <ann@example.test>';
const bo = 'Bo Park <bo@example.test>';
const clicked = 'https://agenda.example.org/friday?from=views';
const plain = (name, from, subject, days) => [
  name,
  [`From: ${from}`, 'To: alice@example.test', `Subject: ${subject}`, `Date: ${mailDate(noonDaysAgo(days))}`,
    `Message-ID: <${name}.${Date.now()}@example.test>`, '', `${subject}.`],
];
// Five unread messages in the inbox: three of two days ago, one of four
// days ago and the one with a link, of yesterday. Archive holds two read
// messages of 1 December 2026 from the bulk helper.
const inboxMail = [
  plain('a1.eml', ann, 'Plans one', 2),
  plain('a2.eml', ann, 'Plans two', 2),
  plain('a3.eml', ann, 'Plans three', 2),
  plain('b1.eml', bo, 'Garden', 4),
  [
    'link.eml',
    [`From: ${ann}`, 'To: alice@example.test', 'Subject: Agenda for Friday', `Date: ${mailDate(noonDaysAgo(1))}`,
      `Message-ID: <link.${Date.now()}@example.test>`, 'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8', '',
      `<p>The <a href="${clicked}">agenda</a> is ready.</p>`],
  ],
];
const busiestDay = isoDay(noonDaysAgo(2));
const dayText = (day) => {
  const [y, m, d] = day.split('-').map(Number);
  return new Date(y, m - 1, d).toLocaleDateString('en', { month: 'short', day: 'numeric' });
};

let started;
let notifyDir;
let openedLinks = () => [];
try {
  let notifyLog = '';
  started = await startWithAccount(
    program,
    shots,
    'views',
    (imaps, ca, peers) => {
      mailstore(imaps, ca, 'bulk', 'Archive', '2');
      const files = inboxMail.map(([name, lines]) => {
        const file = path.join(peers, name);
        fs.writeFileSync(file, lines.join('\r\n') + '\r\n');
        return file;
      });
      mailstore(imaps, ca, 'append', 'INBOX', ...files);
      notifyDir = path.join(peers, 'notifications');
      notifyLog = path.join(notifyDir, 'calls.log');
    },
    (home, env) => {
      openedLinks = installLinkOpener(home, env);
      // The desktop's notification server, on the bus the keyring runs on.
      const run = spawnSync(
        path.join(peersDir, 'notification_server'),
        ['start', path.join(notifyDir, 'server'), env.DBUS_SESSION_BUS_ADDRESS, notifyLog, String(process.pid)],
        { encoding: 'utf8' },
      );
      if (run.status !== 0) throw new Error(`the notification server did not start: ${run.stderr}${run.stdout}`);
    },
  );
  const { session, accountId, imaps, ca } = started;
  const { browser, shot, inPage, invoke } = session;
  await browser.setWindowSize(1200, 800);

  const theme = (shade) => invoke('update_ui_preferences', { changes: { theme: shade } });
  const isDark = () => inPage(() => document.documentElement.classList.contains('dark'));
  const text = (selector) => inPage((s) => document.querySelector(s)?.textContent.replace(/\s+/g, ' ').trim() ?? null, selector);
  const texts = (selector) => inPage((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.replace(/\s+/g, ' ').trim()), selector);
  const mailboxTotal = async (p) => {
    const listed = await invoke('get_mailboxes', { accountId });
    return listed.ok ? (listed.value.find((m) => m.id === `${accountId}:${p}`)?.totalMessages ?? 0) : 0;
  };
  // The first check has stored all seven messages.
  await browser.waitUntil(async () => (await mailboxTotal('INBOX')) === 5 && (await mailboxTotal('Archive')) === 2, {
    timeout: LONG,
    interval: 500,
    timeoutMsg: 'the first check did not store the five inbox and two archive messages',
  });

  // ---- statistics -----------------------------------------------------------
  const statisticsAfresh = async () => {
    await browser.url('larkwhistle://localhost/statistics');
    await browser.$('[data-period-line]').waitForDisplayed({ timeout: LONG });
  };
  await statisticsAfresh();
  const figure = (key) => text(`[data-figure="${key}"] .figure`);
  const measured = await invoke('mail_statistics', { days: 30 });
  check(measured.ok, 'mail_statistics answers');
  const bytes = measured.value.totalBytes;
  const size = bytes < 1024 ? `${bytes} B` : `${Math.round(bytes / 1024)} KB`;
  check((await figure('stored')) === '7' && (await figure('unread')) === '5' && (await figure('withAttachments')) === '0',
    `the tiles count 7 stored, 5 unread, 0 with attachments (${await figure('stored')}, ${await figure('unread')}, ${await figure('withAttachments')})`);
  check(bytes > 0 && (await figure('totalSize')) === size, `the size tile reads ${size} for ${bytes} bytes (${await figure('totalSize')})`);
  const line30 = await text('[data-period-line]');
  // The archive's two messages of 1 December count while that is less than 30 days ago.
  const inMonth = Date.UTC(2026, 11, 1) >= Date.now() - 30 * DAY ? 7 : 5;
  check(line30 === `${inMonth} in the last 30 days, busiest ${dayText(busiestDay)} with 3.`,
    `the 30-day line counts the period's mail and its busiest day (${line30})`);
  await (await browser.$('button=7d')).click();
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('.chart .bar').length)) === 7, {
    timeout: LONG,
    timeoutMsg: 'pressing 7d did not draw seven bars',
  });
  const line7 = await text('[data-period-line]');
  check(line7 === `5 in the last 7 days, busiest ${dayText(busiestDay)} with 3.`, `the 7-day line: ${line7}`);
  const bars = await inPage(() =>
    [...document.querySelectorAll('.chart .slot')].map((s) => ({ title: s.title, height: s.firstElementChild.style.height })),
  );
  const barOf = (days) => bars.find((b) => b.title.startsWith(`${dayText(isoDay(noonDaysAgo(days)))}:`));
  check(barOf(2)?.title.endsWith(': 3') && barOf(2)?.height === '100%', `the busiest day's bar is full height (${JSON.stringify(barOf(2))})`);
  const third = parseFloat(barOf(1)?.height ?? '');
  check(Math.abs(third - 100 / 3) < 0.01 && barOf(1)?.height.endsWith('%') && barOf(4)?.title.endsWith(': 1'),
    `a day of one message is a third of it (${barOf(1)?.height})`);
  check(barOf(3)?.height === '2px' && barOf(3)?.title.endsWith(': 0'), 'a day without mail is a flat bar');
  const senders = await texts('section:has(h2) .counts li');
  check(senders[0] === 'Ann Lee — ann@example.test 4' && senders.includes('Bo Park — bo@example.test 1'),
    `who writes most starts with Ann and her four (${senders.slice(0, 3).join(' | ')})`);
  const places = await inPage(() => [...document.querySelectorAll('[data-mailbox-id]')].map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
  check(JSON.stringify(places) === JSON.stringify(['Test Mail — Inbox 5', 'Test Mail — Archive 2']), `where it lives: ${places.join(' | ')}`);
  await shot('statistics-light');
  await theme('dark');
  await statisticsAfresh();
  await (await browser.$('button=7d')).click();
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('.chart .bar').length)) === 7, { timeout: LONG });
  check(await isDark(), 'the statistics view follows the dark theme');
  await shot('statistics-dark');
  await theme('light');

  // ---- labels ---------------------------------------------------------------
  const labelsAfresh = async () => {
    await browser.url('larkwhistle://localhost/labels');
    await browser.$('input[aria-label="Name for label 15"]').waitForDisplayed({ timeout: LONG });
  };
  await labelsAfresh();
  check((await inPage(() => document.querySelectorAll('[data-label-id]').length)) === 15, 'the labels view shows fifteen labels');
  const first = await browser.$('input[aria-label="Name for label 1"]');
  await first.setValue('Family');
  await (await browser.$('button=Save Labels')).click();
  await browser.$('span=Labels saved.').waitForDisplayed({ timeout: LONG });
  const stored = await invoke('get_labels');
  check(stored.ok && stored.value[0].name === 'Family' && stored.value.length === 15, 'the renamed label is saved');
  await shot('labels-light');
  await theme('dark');
  await labelsAfresh();
  check(await isDark(), 'the labels view follows the dark theme');
  await shot('labels-dark');
  await theme('light');

  // The row menu's Label submenu labels a message; its row takes the colour.
  await browser.url('larkwhistle://localhost/index.html');
  const inbox = await browser.$(`[data-mailbox-id="${accountId}:INBOX"]`);
  await inbox.waitForDisplayed({ timeout: LONG });
  await inbox.click();
  const rowId = (subject) =>
    inPage((s) => [...document.querySelectorAll('.message-list .message-row')].find((r) => r.querySelector('.subject')?.textContent === s)?.dataset.messageId ?? null, subject);
  await browser.waitUntil(async () => (await rowId('Garden')) !== null, { timeout: LONG, timeoutMsg: 'the inbox did not show Garden' });
  const garden = await rowId('Garden');
  await inPage((id) => {
    const row = document.querySelector(`.message-list .message-row[data-message-id="${CSS.escape(id)}"]`);
    const r = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.x + 60, clientY: r.y + 8 }));
  }, garden);
  await (await browser.$('[data-menu-id="label"]')).click();
  const family = await browser.$('[data-menu-id="label:label-1"]');
  await family.waitForDisplayed({ timeout: LONG });
  check((await family.getText()).includes('Family'), 'the Label submenu offers the renamed label');
  const lastInside = await inPage(() => {
    const last = document.querySelector('[data-menu-id="label:label-15"]')?.getBoundingClientRect();
    return last ? last.bottom <= window.innerHeight : false;
  });
  check(lastInside, 'the fifteenth label stays inside the window, where it can be chosen');
  await shot('label-submenu');
  await family.click();
  await browser.waitUntil(async () => {
    const marks = await invoke('get_all_message_labels');
    return marks.ok && marks.value[garden] === 'label-1';
  }, { timeout: LONG, timeoutMsg: 'the label did not reach the back end' });
  // Another row is clicked so that Garden is not selected and shows its colour.
  await inPage((id) => {
    const row = [...document.querySelectorAll('.message-list .message-row')].find((r) => r.dataset.messageId !== id);
    row.querySelector('.cell-subject').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  }, garden);
  const gardenColour = () =>
    inPage((id) => {
      const row = document.querySelector(`.message-list .message-row[data-message-id="${CSS.escape(id)}"]`);
      return { color: getComputedStyle(row).color, dot: row.querySelector('.label-dot')?.title ?? null };
    }, garden);
  await browser.waitUntil(async () => (await gardenColour()).color === 'rgb(220, 38, 38)', { timeout: LONG }).catch(() => {});
  const colour = await gardenColour();
  check(colour.color === 'rgb(220, 38, 38)' && colour.dot === 'Family', `the labelled row takes the label's colour and dot (${JSON.stringify(colour)})`);

  // ---- link history ---------------------------------------------------------
  const agenda = await rowId('Agenda for Friday');
  await inPage((id) => {
    const row = document.querySelector(`.message-list .message-row[data-message-id="${CSS.escape(id)}"]`);
    row.querySelector('.cell-subject').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  }, agenda);
  await browser.waitUntil(
    async () => inPage(() => [...(document.querySelector('iframe.message-body-frame')?.contentDocument?.querySelectorAll('a') ?? [])].some((a) => a.textContent === 'agenda')),
    { timeout: LONG, timeoutMsg: 'the message shows no agenda link' },
  );
  // An older visit first, so that the click has something to come before.
  check((await invoke('record_link_visit', { url: 'https://127.0.0.1:9/older', messageId: null, subject: null })).ok, 'an older visit is recorded');
  await browser.switchToFrame(await browser.$('iframe.message-body-frame'));
  await (await browser.$('a=agenda')).click();
  await browser.switchToParentFrame();
  await browser
    .waitUntil(async () => openedLinks().includes(clicked), { timeout: LONG })
    .catch(async () => {
      await shot('link-not-opened');
      throw new Error(`the clicked link did not open (opened: ${openedLinks().join(', ')})`);
    });
  const linksAfresh = async () => {
    await browser.url('larkwhistle://localhost/links');
    await browser.$('.links .item').waitForDisplayed({ timeout: LONG });
  };
  await linksAfresh();
  const top = await inPage(() => {
    const item = document.querySelector('.links .item');
    return {
      url: item?.dataset.url,
      host: item?.querySelector('.host')?.textContent,
      when: item?.querySelector('.when')?.textContent.replace(/\s+/g, ' ').trim(),
      message: !!item && [...item.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Message'),
    };
  });
  check(top.url === clicked && top.host === 'agenda.example.org', `the clicked link is the top entry (${JSON.stringify(top)})`);
  check(top.when?.endsWith('· from “Agenda for Friday”') && top.message, 'with its message subject and a Message button');
  check((await texts('.links .item .host')).length === 2, 'the older visit stays below it');
  await shot('link-history-light');
  await theme('dark');
  await linksAfresh();
  check(await isDark(), 'the link history follows the dark theme');
  await shot('link-history-dark');
  await theme('light');

  // ---- one notification for a burst of new mail ------------------------------
  // The main window's page started again above; what the first check told
  // it is already shown or dropped. Wait for the notifications to settle.
  const notifications = () =>
    (fs.existsSync(notifyLog) ? fs.readFileSync(notifyLog, 'utf8') : '').split('\n').filter((l) => / Notify /.test(l));
  await browser.url('larkwhistle://localhost/index.html');
  await (await browser.$(`[data-mailbox-id="${accountId}:INBOX"]`)).waitForDisplayed({ timeout: LONG });
  let before = notifications().length;
  for (let quiet = 0; quiet < 6; ) {
    await new Promise((r) => setTimeout(r, 1000));
    const now = notifications().length;
    quiet = now === before ? quiet + 1 : 0;
    before = now;
  }
  const startedAt = Date.now();
  for (const n of [1, 2, 3]) mailstore(imaps, ca, 'send', 'INBOX', `Burst ${n}`);
  const took = Date.now() - startedAt;
  check(took < 2000, `three messages delivered within two seconds (${took} ms)`);
  await browser.waitUntil(async () => (await mailboxTotal('INBOX')) === 8, {
    timeout: LONG,
    interval: 250,
    timeoutMsg: 'the three new messages did not reach the inbox',
  });
  await browser.waitUntil(async () => notifications().length > before, { timeout: LONG, interval: 250, timeoutMsg: 'no notification came' });
  // Longer than the quiet time again: a second notification would be here by now.
  await new Promise((r) => setTimeout(r, 8000));
  const burst = notifications().slice(before);
  check(burst.length === 1, `one notification for the burst (${burst.length}: ${burst.join(' || ')})`);
  check(burst[0]?.includes('3 new messages') && burst[0]?.includes('Latest from Late Sender'),
    `it tells of three new messages and their sender (${burst[0]})`);
} catch (err) {
  result.failures += 1;
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
} finally {
  if (notifyDir) spawnSync(path.join(peersDir, 'notification_server'), ['stop', path.join(notifyDir, 'server')], { stdio: 'ignore' });
  if (started) await started.stop();
}
console.log(result.failures === 0 ? 'all passed' : `${result.failures} failed`);
process.exit(result.failures === 0 ? 0 : 1);
