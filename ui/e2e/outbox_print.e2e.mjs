// The outbox's scheduled sending, printing and saving end to end in the
// program as the end-to-end tests run it (its clock set ahead, so that the
// test chooses when a minute is up), against a Dovecot and an SMTP server
// the test starts on 127.0.0.1, the server refusing one recipient:
//  - a message scheduled in the send-later dialog about a minute ahead goes
//    out by the main window's timer, not before its time, and leaves the
//    outbox;
//  - "Send Queued Messages" with a refused entry says so; the entry shows
//    the server's error with the red badge and keeps its place; Discard asks
//    first;
//  - Ctrl+P prints the selected message through the shell's print handler
//    and GTK's print dialog over the main window (answered with its Print
//    key) into a PDF that holds the subject;
//  - the message menu's "As Raw Message (.eml)…" writes the message's bytes,
//    Ctrl+S its text.
// Screenshots of the outbox and the send-later dialog, light and dark.
//   node outbox_print.e2e.mjs <program> <xkeys helper> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checks } from './driver.mjs';
import { mailstore } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, xkeys, shots] = process.argv.slice(2);
if (!program || !xkeys || !shots) {
  console.error('usage: outbox_print.e2e.mjs <program> <xkeys helper> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const REFUSED = 'nobody@example.test';
const PRINTED_SUBJECT = 'Quarterly report: draft/final?';
const printed = [
  'From: Anna Budd <anna@example.test>',
  'To: Alice <alice@example.test>',
  `Subject: ${PRINTED_SUBJECT}`,
  'Date: Mon, 14 Dec 2026 10:00:00 +0000',
  'Message-ID: <quarterly.report@example.test>',
  'MIME-Version: 1.0',
  'Content-Type: text/plain; charset=utf-8',
  '',
  'The numbers for the quarter, in plain words.',
  '',
].join('\r\n');

// The program's clock runs ahead of the real one so that it reads half past
// the third minute of a five-minute step when the program starts: the test
// then schedules for the next step about a minute before it.
function clockShift() {
  const real = Date.now();
  let at = new Date(real);
  at.setSeconds(30, 0);
  while (at.getTime() <= real || at.getMinutes() % 5 !== 3) at = new Date(at.getTime() + 60_000);
  return at.getTime() - real;
}

let started;
let printFile;
let answers;
try {
  started = await startWithAccount(
    program,
    shots,
    'outbox-print',
    (imaps, ca, peers) => {
      const file = path.join(peers, 'quarterly.eml');
      fs.writeFileSync(file, printed);
      mailstore(imaps, ca, 'append', 'INBOX', file);
      mailstore(imaps, ca, 'bulk', 'Sent', '0');
    },
    (home, env) => {
      env.LARKWHISTLE_E2E_CLOCK_SHIFT_MS = String(clockShift());
      printFile = path.join(home, 'printed.pdf');
      env.LARKWHISTLE_AUTOMATION_PRINT_TO = printFile;
      // GTK's print dialog looks only at its own print-to-file printer.
      fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
      fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-print-backends=file\n');
    },
    { smtp: true, smtpArgs: ['--refuse-rcpt', REFUSED], dialogAnswers: true },
  );
  const { session, env, accountId, smtpDir } = started;
  answers = env.LARKWHISTLE_AUTOMATION_DIALOG_ANSWERS;
  const { browser, shot, inPage, invoke, switchTo } = session;
  const box = (p) => `${accountId}:${p}`;
  const pageNow = () => inPage(() => Date.now());
  const press = (title, ...keys) => spawnSync(xkeys, [title, ...keys], { env, encoding: 'utf8' });

  const sentMail = () => {
    const dir = path.join(smtpDir, 'messages');
    if (!fs.existsSync(dir)) return [];
    return fs.readdirSync(dir).filter((f) => f.endsWith('.eml')).map((f) => fs.readFileSync(path.join(dir, f), 'utf8'));
  };
  // The stored theme, and the word to every window to read it again.
  const theme = async (shade) => {
    await invoke('update_ui_preferences', { changes: { theme: shade } });
    await inPage(() => window.__LARKWHISTLE__.emit('ui-preferences-changed', 'test'));
  };
  const isDark = () => inPage(() => document.documentElement.classList.contains('dark'));

  const listed = async () => {
    const boxes = await invoke('get_mailboxes', { accountId });
    return boxes.ok ? (boxes.value.find((m) => m.id === box('INBOX'))?.totalMessages ?? 0) : 0;
  };
  await browser.waitUntil(async () => (await listed()) === 1, { timeout: LONG, interval: 500, timeoutMsg: 'the first check did not bring the message' });

  // ---- two messages into the outbox ---------------------------------------

  const typeInto = async (selector, text) => {
    const el = await browser.$(`.composer ${selector}`);
    await el.click();
    try {
      await el.addValue(text);
    } catch {
      // WebKitWebDriver now and then refuses keys in a second window
      await inPage(
        (selector, text) => {
          const target = document.querySelector(`.composer ${selector}`);
          target.value += text;
          target.dispatchEvent(new Event('input', { bubbles: true }));
        },
        selector,
        text,
      );
    }
  };
  async function openSendLater(to, subject, text) {
    await switchTo('main');
    const before = (await browser.getWindowHandles()).length;
    await (await browser.$('.toolbar button.primary')).click();
    await browser.waitUntil(async () => (await browser.getWindowHandles()).length > before, { timeout: LONG, timeoutMsg: 'no compose window' });
    await switchTo('compose');
    await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), {
      timeout: LONG,
      timeoutMsg: 'the composer did not load',
    });
    await (await browser.$('.composer select.mode-choice')).selectByAttribute('value', 'plaintext');
    await typeInto('input[aria-label="To:"]', to);
    await typeInto('input.subject', subject);
    await typeInto('textarea.body-text', text);
    await (await browser.$('.composer button.send-more')).click();
    await (await browser.$('.composer .send-menu button')).click();
    await browser.$('.composer .send-later').waitForDisplayed({ timeout: LONG });
    return before;
  }
  const confirmLabel = () => inPage(() => document.querySelector('.composer .send-later .accent-button')?.textContent.trim());
  async function confirmAndClose(before, subject) {
    // The click closes this window: made from the page, so that the driver
    // does not wait on a window that goes.
    await inPage(() => setTimeout(() => document.querySelector('.composer .send-later .accent-button')?.click(), 50));
    const closed = await browser
      .waitUntil(async () => (await browser.getWindowHandles()).length === before, { timeout: LONG, interval: 200 })
      .then(() => true)
      .catch(() => false);
    check(closed, `the composer closes once "${subject}" is in the outbox`);
    await switchTo('main');
  }

  // The refused one waits for "Send Queued Messages".
  let before = await openSendLater(REFUSED, 'To nobody', 'This one is refused.');
  await (await browser.$('button=Clear time')).click();
  check((await confirmLabel()) === 'Put in Outbox', 'with the time cleared the dialog offers "Put in Outbox"');
  await confirmAndClose(before, 'To nobody');

  // The scheduled one: the next five-minute step, about a minute ahead.
  before = await openSendLater('Carol <carol@example.test>', 'Sent on the minute', 'Scheduled a minute ahead.');
  check((await confirmLabel()) === 'Schedule', 'the dialog proposes a time and offers "Schedule"');
  const proposed = await inPage(() => [...document.querySelectorAll('.composer .send-later select')].map((s) => Number(s.value)));
  const proposal = new Date(await pageNow());
  const expectedProposal = new Date(proposal.getTime() + 3_600_000);
  expectedProposal.setMinutes(expectedProposal.getMinutes() < 30 ? 30 : 60, 0, 0);
  check(
    proposed[0] === expectedProposal.getHours() && proposed[1] === expectedProposal.getMinutes(),
    `it proposes an hour on, at the next half or full hour (${proposed.join(':')})`,
  );
  await shot('send-later-en-light');
  await theme('dark');
  await browser.waitUntil(isDark, { timeout: LONG, timeoutMsg: 'the composer did not turn dark' });
  await shot('send-later-en-dark');
  await theme('light');
  await browser.waitUntil(async () => !(await isDark()), { timeout: LONG });

  // A minute in the past is refused in the dialog.
  const setTime = (at) =>
    inPage(
      (day, hour, minute) => {
        const button = [...document.querySelectorAll('.composer .send-later .day')].find((b) => b.textContent.trim() === String(day));
        if (button && !button.disabled) button.click();
        const [hours, minutes] = document.querySelectorAll('.composer .send-later select');
        hours.value = String(hour);
        hours.dispatchEvent(new Event('change', { bubbles: true }));
        minutes.value = String(minute);
        minutes.dispatchEvent(new Event('change', { bubbles: true }));
      },
      at.getDate(),
      at.getHours(),
      at.getMinutes(),
    );
  const past = new Date(await pageNow());
  past.setMinutes(past.getMinutes() - past.getMinutes() % 5 - 5, 0, 0);
  await setTime(past);
  await (await browser.$('.composer .send-later .accent-button')).click();
  const refusal = await inPage(() => document.querySelector('.composer .send-later .later-error')?.textContent.trim() ?? '');
  check(refusal === 'That time has already passed. Pick a later one.', `a time gone by is refused (${refusal})`);

  // Wait for the fourth minute of the step, then schedule for the next step.
  while ((await pageNow()) % 300_000 < 241_000 && (await pageNow()) % 300_000 > 180_000) await sleep(500);
  const nowAtConfirm = await pageNow();
  const due = new Date(Math.ceil((nowAtConfirm + 20_000) / 300_000) * 300_000);
  await setTime(due);
  check(
    due.getTime() - nowAtConfirm > 20_000 && due.getTime() - nowAtConfirm <= 60_000,
    `the message is scheduled ${Math.round((due.getTime() - nowAtConfirm) / 1000)} s ahead`,
  );
  await confirmAndClose(before, 'Sent on the minute');

  // ---- the scheduled one edited in the main window ----------------------------
  // With the composer in place of the mail view: Edit, Send Later, Schedule
  // again. Once it leaves, nothing holds the entry any more, and the main
  // window's timer sends it at its time (below).
  await invoke('update_ui_preferences', { changes: { composeWindowMode: 'tab' } });
  await browser.url('larkwhistle://localhost/outbox');
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('.outbox .card').length)) === 2, {
    timeout: LONG,
    timeoutMsg: 'the outbox does not list the two messages',
  });
  const windowsBefore = (await browser.getWindowHandles()).length;
  await (await (await browser.$$('.outbox .card'))[1].$('button=Edit')).click();
  await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), {
    timeout: LONG,
    timeoutMsg: 'the composer did not open in the main window',
  });
  check((await browser.getWindowHandles()).length === windowsBefore, 'Edit opens the composer in the main window');
  const held = () => inPage(() => localStorage.getItem('outboxEntriesInComposer'));
  check((await held()) !== null, 'the entry is held while it is open there');
  await (await browser.$('.composer button.send-more')).click();
  await (await browser.$('.composer .send-menu button')).click();
  await browser.$('.composer .send-later').waitForDisplayed({ timeout: LONG });
  check((await confirmLabel()) === 'Schedule', 'the dialog keeps the entry\'s time and offers "Schedule"');
  await (await browser.$('.composer .send-later .accent-button')).click();
  await browser.waitUntil(() => inPage(() => !document.querySelector('.composer')), { timeout: LONG, timeoutMsg: 'the composer did not leave' });
  check((await held()) === null, 'once the composer leaves, nothing holds the entry');
  await invoke('update_ui_preferences', { changes: { composeWindowMode: 'standalone' } });

  // ---- the outbox -----------------------------------------------------------

  // The main window shows the outbox; its timer is the one that sends.
  await browser.url('larkwhistle://localhost/outbox');
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('.outbox .card').length)) === 2, {
    timeout: LONG,
    timeoutMsg: 'the outbox does not list the two messages',
  });
  const subjects = () => inPage(() => [...document.querySelectorAll('.outbox .card .subject')].map((e) => e.textContent.trim()));
  check((await subjects()).join() === 'To nobody,Sent on the minute', `the outbox lists both in order (${(await subjects()).join(', ')})`);
  const cardText = (i) => inPage((i) => document.querySelectorAll('.outbox .card')[i]?.textContent.replace(/\s+/g, ' ').trim() ?? '', i);
  check((await cardText(1)).includes('Waits until'), `the scheduled one waits for its time (${await cardText(1)})`);

  await (await browser.$('button=Send Queued Messages')).click();
  const line = () => inPage(() => document.querySelector('.outbox .info')?.textContent.trim() ?? '');
  await browser.waitUntil(async () => (await line()) !== '', { timeout: LONG, timeoutMsg: 'sending said nothing' }).catch(() => {});
  check(
    (await line()) === 'Sent 0, 1 still queued. Messages that failed keep their place so you can try again. 1 is waiting for the time you set.',
    `sending all reports the refusal and the wait ("${await line()}")`,
  );
  await browser.waitUntil(async () => (await cardText(0)).includes('Last attempt failed:'), { timeout: LONG }).catch(() => {});
  const refused = await cardText(0);
  check(refused.includes('To nobody') && /Last attempt failed: .*550/.test(refused), `the refused entry shows the server's error (${refused})`);
  check(
    (await inPage(() => document.querySelector('.outbox .card .badge')?.textContent.trim())) === '-' &&
      (await inPage(() => document.querySelector('.outbox .card .badge')?.classList.contains('failed'))),
    'and the red "-" badge',
  );
  check((await subjects()).join() === 'To nobody,Sent on the minute', 'and keeps its place');
  check(sentMail().length === 0, 'nothing reached the SMTP server yet');
  await shot('outbox-refused-en-light');
  await theme('dark');
  await browser.waitUntil(isDark, { timeout: LONG, timeoutMsg: 'the outbox did not turn dark' });
  await shot('outbox-refused-en-dark');

  // Discard asks first; Cancel keeps the entry.
  await (await (await browser.$$('.outbox .card'))[0].$('button=Discard')).click();
  const asked = await browser.$('[role="dialog"]');
  await asked.waitForDisplayed({ timeout: LONG });
  check((await asked.getText()).includes('Discard “To nobody”?'), 'Discard asks first, naming the message');
  await shot('outbox-discard-en-dark');
  await (await asked.$('button=Cancel')).click();
  check((await subjects()).length === 2, 'Cancel keeps the entry');
  await theme('light');
  await browser.waitUntil(async () => !(await isDark()), { timeout: LONG });
  await (await (await browser.$$('.outbox .card'))[0].$('button=Discard')).click();
  await (await browser.$('[role="dialog"] .danger-button')).click();
  await browser.waitUntil(async () => (await subjects()).join() === 'Sent on the minute', { timeout: LONG }).catch(() => {});
  check((await subjects()).join() === 'Sent on the minute', 'confirming Discard removes it');
  check(sentMail().length === 0, 'unsent');

  // The timer sends the scheduled one once its time has come.
  let delivered = null;
  let deliveredAt = 0;
  await browser
    .waitUntil(
      async () => {
        delivered = sentMail().find((m) => m.includes('Subject: Sent on the minute')) ?? null;
        if (delivered) deliveredAt = await pageNow();
        return delivered !== null;
      },
      { timeout: 150_000, interval: 1000 },
    )
    .catch(() => {});
  check(delivered !== null && delivered.includes('Scheduled a minute ahead.'), 'the scheduled message went out by itself');
  check(deliveredAt >= due.getTime(), `not before its time (${Math.round((deliveredAt - due.getTime()) / 1000)} s after it)`);
  await browser.waitUntil(async () => (await inPage(() => document.querySelector('.outbox .empty') !== null)), { timeout: LONG }).catch(() => {});
  check(
    (await inPage(() => document.querySelector('.outbox .empty')?.textContent ?? '')).includes('Nothing is waiting to be sent.'),
    'and left the outbox',
  );
  const left = await invoke('get_queued_messages');
  check(left.ok && left.value.length === 0, 'the back end holds no entry');
  await shot('outbox-sent-by-timer-en-light');

  // ---- printing and saving ------------------------------------------------------

  await browser.url('larkwhistle://localhost/index.html');
  const inbox = await browser.$(`[data-mailbox-id="${box('INBOX')}"]`);
  await inbox.waitForDisplayed({ timeout: LONG });
  await inbox.click();
  const row = await browser.$('.message-list .message-row');
  await row.waitForDisplayed({ timeout: LONG });
  await row.click();
  await browser.waitUntil(async () => (await inPage(() => document.querySelector('.message-preview iframe') !== null)), {
    timeout: LONG,
    timeoutMsg: 'the message did not open',
  });
  const messageId = await inPage(() => document.querySelector('.message-list .message-row')?.dataset.messageId);

  // Ctrl+P as a keyboard presses it; the print dialog's Print key prints.
  const pressed = press('Larkwhistle', 'ctrl+p');
  check(pressed.status === 0, `Ctrl+P reached the main window ${pressed.stderr ?? ''}`);
  const pdfDone = () => fs.existsSync(printFile) && fs.readFileSync(printFile).includes('%%EOF');
  const until = Date.now() + 45_000;
  while (!pdfDone() && Date.now() < until) {
    press('Print', 'alt+p');
    await sleep(700);
  }
  check(pdfDone(), 'the print dialog printed to a PDF file');
  if (pdfDone()) {
    const text = spawnSync('pdftotext', [printFile, '-'], { encoding: 'utf8' });
    // NFKC: the PDF's fonts set "fi" and the like as ligatures.
    const words = (text.stdout ?? '').normalize('NFKC').replace(/\s+/g, ' ');
    check(words.includes(PRINTED_SUBJECT), `the PDF holds the subject (${words.slice(0, 120)})`);
    check(words.includes('Anna Budd <anna@example.test>') && words.includes('in plain words'), 'and the sender and the text');
    // The first page as a picture beside the screenshots, to be looked at.
    spawnSync('pdftoppm', ['-png', '-r', '50', '-f', '1', '-singlefile', printFile, path.join(shots, 'print-page-1')]);
  }
  const logs = path.join(env.XDG_DATA_HOME, 'larkwhistle', 'logs');
  const logged = fs.existsSync(logs) ? fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('\n') : '';
  check(logged.includes('Print asked for in window main'), "the print went through the shell's print handler");

  // The message menu's raw entry writes the message as it is stored.
  const rawFile = path.join(path.dirname(printFile), 'saved.eml');
  fs.writeFileSync(answers, `${rawFile}\n`);
  await inPage(() => {
    const el = document.querySelector('.message-list .message-row');
    const r = el.getBoundingClientRect();
    el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.x + 60, clientY: r.y + 8 }));
  });
  await browser.$('[data-menu-id="save-as"]').waitForDisplayed({ timeout: LONG });
  await browser.$('[data-menu-id="save-as"]').moveTo();
  await browser.$('[data-menu-id="save-as:raw"]').waitForDisplayed({ timeout: LONG });
  await shot('message-save-as-menu');
  await browser.$('[data-menu-id="save-as:raw"]').click();
  await browser.waitUntil(() => fs.existsSync(rawFile), { timeout: LONG, interval: 200 }).catch(() => {});
  const source = await invoke('get_message_source', { messageId });
  const saved = fs.existsSync(rawFile) ? fs.readFileSync(rawFile) : Buffer.alloc(0);
  check(source.ok && saved.equals(Buffer.from(source.value, 'utf8')), 'As Raw Message writes the stored bytes of the message');
  check(saved.equals(Buffer.from(printed, 'utf8')), `which are the bytes the server was given (${saved.length} of ${printed.length})`);

  // Ctrl+S saves the selected message as text.
  const textFile = path.join(path.dirname(printFile), 'saved.txt');
  fs.writeFileSync(answers, `${textFile}\n`);
  check(press('Larkwhistle', 'ctrl+s').status === 0, 'Ctrl+S reached the main window');
  await browser.waitUntil(() => fs.existsSync(textFile), { timeout: LONG, interval: 200 }).catch(() => {});
  const asText = fs.existsSync(textFile) ? fs.readFileSync(textFile, 'utf8') : '';
  check(asText.includes(PRINTED_SUBJECT) && asText.includes('in plain words') && !asText.includes('Message-ID:'), 'Ctrl+S saves it as text');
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
