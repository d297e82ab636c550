// The search window and the outbox end to end in the real program through
// WebKitWebDriver, against a Dovecot and an SMTP server the test starts on
// 127.0.0.1: messages synced from the server are found from the toolbar's
// search field in the search window, first in the Inbox that was open and
// then in every mailbox; a hit opens in the reading pane and in a window of
// its own. Two messages written in the composer go to the outbox with Send
// Later, one with a time; the outbox lists both, "Send Queued Messages"
// delivers the one without a time to the SMTP server and keeps the other,
// and Discard, once confirmed, takes that out unsent; an entry opened from
// the outbox and sent from its composer goes once and leaves the outbox.
// Screenshots, light and dark, English and German, go to the folder given.
//   node search_outbox.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import path from 'node:path';
import { checks } from './driver.mjs';
import { mailstore } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: search_outbox.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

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
  started = await startWithAccount(
    program,
    shots,
    'search',
    (imaps, ca, peers) => {
      const files = [
        ['budget.eml', mail('Anna Budd <anna@example.test>', 'Budget for March', 'Mon, 14', 'The quarterly budget is attached in spirit.')],
        ['lunch.eml', mail('Bob Lunch <bob@example.test>', 'Lunch on Friday', 'Tue, 15', 'Noon at the usual place?')],
        ['photos.eml', mail('Carol Snap <carol@example.test>', 'Holiday photos', 'Wed, 16', 'Pictures from the trip.')],
      ].map(([name, text]) => {
        const file = path.join(peers, name);
        fs.writeFileSync(file, text);
        return file;
      });
      const archived = path.join(peers, 'archived.eml');
      fs.writeFileSync(archived, mail('Dan Old <dan@example.test>', 'Last year budget notes', 'Thu, 10', 'Old numbers.'));
      mailstore(imaps, ca, 'append', 'INBOX', ...files);
      mailstore(imaps, ca, 'bulk', 'Archive', '0');
      mailstore(imaps, ca, 'append', 'Archive', archived);
      mailstore(imaps, ca, 'bulk', 'Sent', '0');
    },
    undefined,
    { smtp: true },
  );
  const { session, accountId, smtpDir } = started;
  const { browser, shot, inPage, invoke, switchTo } = session;
  const box = (p) => `${accountId}:${p}`;

  // ---- the mail arrives ----------------------------------------------------

  const total = async (p) => {
    const listed = await invoke('get_mailboxes', { accountId });
    return listed.ok ? (listed.value.find((m) => m.id === box(p))?.totalMessages ?? 0) : 0;
  };
  await browser.waitUntil(async () => (await total('INBOX')) === 3 && (await total('Archive')) === 1, {
    timeout: LONG,
    interval: 500,
    timeoutMsg: 'the first check did not bring the four messages',
  });
  const inbox = await browser.$(`[data-mailbox-id="${box('INBOX')}"]`);
  await inbox.waitForDisplayed({ timeout: LONG });
  await inbox.click();
  check(true, 'the first check synced the Inbox and the Archive');

  // ---- search from the toolbar, in the Inbox that is open -----------------

  const field = await browser.$('.toolbar .search input');
  await field.setValue('budget');
  await browser.keys('Enter');
  await switchTo('search');
  const hits = () =>
    inPage(() => [...document.querySelectorAll('.search-view .result')].map((r) => r.querySelector('.subject')?.textContent.trim()));
  await browser.waitUntil(async () => (await hits()).length > 0, { timeout: LONG, timeoutMsg: 'the search window listed no hit' });
  let found = await hits();
  check(found.length === 1 && found[0] === 'Budget for March', `searching "budget" from the Inbox finds the Inbox's one message (${found.join(', ')})`);
  const chosen = await inPage(() =>
    [...document.querySelectorAll('.search-view .mailbox input[type=checkbox]')].filter((c) => c.checked).length,
  );
  check(chosen === 1, `only the Inbox is chosen (${chosen} checked)`);
  check(
    (await inPage(() => document.querySelector('.search-view .pane-foot')?.textContent.trim())) === '1 mailbox',
    'the mailbox footer reads "1 mailbox"',
  );

  // every mailbox: the archived message too
  await (await browser.$('button=Select all')).click();
  await (await browser.$('.search-view .query button[type=submit]')).click();
  await browser.waitUntil(async () => (await hits()).length === 2, { timeout: LONG, timeoutMsg: 'the search over every mailbox did not find two' });
  found = await hits();
  check(found.includes('Last year budget notes'), `over every mailbox the Archive's message is found too (${found.join(', ')})`);
  const where = await inPage(() =>
    [...document.querySelectorAll('.search-view .result')].map((r) => r.querySelector('.where')?.textContent.trim()),
  );
  check(where.includes('in Archive') && where.includes('in Inbox'), `each hit names its mailbox (${where.join(', ')})`);

  // an operator: from: narrows to Anna
  await (await browser.$('.search-view .query input')).setValue('from:anna budget');
  await browser.keys('Enter');
  await browser.waitUntil(async () => (await hits()).length === 1, { timeout: LONG, timeoutMsg: 'from:anna did not narrow to one' });
  check((await hits())[0] === 'Budget for March', 'from:anna budget finds only Anna’s message');

  // open a hit in the reading pane
  await (await browser.$('.search-view .result')).click();
  // The frame is there before its document is written: wait for the text.
  const previewText = () => inPage(() => document.querySelector('.search-view .preview iframe')?.contentDocument?.body?.textContent ?? null);
  await browser.waitUntil(async () => ((await previewText()) ?? '').trim() !== '', {
    timeout: LONG,
    timeoutMsg: 'the reading pane did not show the hit',
  });
  const bodyText = await previewText();
  check(bodyText.includes('quarterly budget'), 'the reading pane shows the body of the hit');
  check(
    await inPage(() => document.querySelector('.search-view .result')?.classList.contains('open') === true),
    'the hit shown is highlighted',
  );
  await shot('search-en-light');

  // A range of days from the calendar runs the search again within it.
  await (await browser.$('.search-view .range .chip')).click();
  await browser.$('.search-view .range .panel').waitForDisplayed({ timeout: LONG });
  await shot('search-dates-en-light');
  const pickDay = (n) =>
    inPage((n) => {
      const day = [...document.querySelectorAll('.search-view .range .day')].find((b) => b.textContent.trim() === String(n));
      day?.click();
      return day ? !day.disabled : false;
    }, n);
  check((await pickDay(10)) && (await pickDay(11)), 'the 10th and the 11th of the month can be picked');
  const noHits = () => inPage(() => document.querySelector('.search-view .result-list .note')?.textContent.replace(/\s+/g, ' ').trim() ?? '');
  await browser.waitUntil(async () => (await noHits()).startsWith('No messages match.'), { timeout: LONG }).catch(() => {});
  check((await noHits()).startsWith('No messages match.'), `nothing of Anna's is from those days (${await noHits()})`);
  const label = await inPage(() => document.querySelector('.search-view .range .chip')?.textContent.trim());
  check(/Dec 10, 2026 – Dec 11, 2026$/.test(label), `the picker names the range (${label})`);
  await shot('search-no-hits-en-light');
  await (await browser.$('.search-view .range .clear')).click();
  await browser.waitUntil(async () => (await hits()).length === 1, { timeout: LONG, timeoutMsg: 'clearing the dates did not search again' });
  check(true, 'clearing the dates searches again without them');

  // The search window again, as a new start of it finds the theme and the
  // language: the query typed and run, the first hit opened.
  async function searchAfresh(query, count) {
    await browser.url('larkwhistle://localhost/search?standalone=true');
    const input = await browser.$('.search-view .query input');
    await input.waitForDisplayed({ timeout: LONG });
    await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('.search-view .mailbox').length)) > 0, {
      timeout: LONG,
      timeoutMsg: 'the search window listed no mailbox',
    });
    await input.setValue(query);
    await browser.keys('Enter');
    await browser.waitUntil(async () => (await hits()).length === count, { timeout: LONG, timeoutMsg: `"${query}" did not find ${count}` });
    await (await browser.$('.search-view .result')).click();
    await browser.waitUntil(async () => (await inPage(() => document.querySelector('.search-view .preview iframe') !== null)), {
      timeout: LONG,
      timeoutMsg: 'the reading pane stayed empty',
    });
  }
  const theme = async (shade) => {
    await invoke('update_ui_preferences', { changes: { theme: shade } });
  };
  const isDark = () => inPage(() => document.documentElement.classList.contains('dark'));

  await theme('dark');
  await searchAfresh('budget', 2);
  check(await isDark(), 'the search window starts dark when the theme is dark');
  await shot('search-en-dark');

  // a double click opens the hit in a window of its own
  await inPage(() =>
    document.querySelector('.search-view .result')?.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true })),
  );
  let messageWindow = null;
  await browser
    .waitUntil(
      async () => {
        for (const handle of await browser.getWindowHandles()) {
          await browser.switchToWindow(handle);
          const label = await inPage(() => window.__LARKWHISTLE_LABEL__ ?? null);
          if (typeof label === 'string' && label.startsWith('message-')) {
            messageWindow = label;
            return true;
          }
        }
        return false;
      },
      { timeout: LONG, interval: 200 },
    )
    .catch(() => {});
  check(messageWindow !== null, 'a double click opens the hit in a message window');
  if (messageWindow) {
    const shown = () => inPage(() => document.querySelector('.message-preview .subject')?.textContent.trim() ?? '');
    await browser.waitUntil(async () => (await shown()) !== '', { timeout: LONG }).catch(() => {});
    check((await shown()) === 'Budget for March', `the message window shows the hit (${await shown()})`);
    await shot('search-message-window');
  }

  await switchTo('search');
  await inPage(() => localStorage.setItem('Larkwhistle_locale', 'de'));
  await searchAfresh('budget', 2);
  check((await inPage(() => document.documentElement.lang)) === 'de', 'the search window follows the stored language');
  check(
    (await inPage(() => document.querySelector('.search-view h1')?.textContent.trim())) === 'Postfächer durchsuchen',
    'in German the window reads "Postfächer durchsuchen"',
  );
  await shot('search-de-dark');
  await theme('light');
  await searchAfresh('budget', 2);
  check(!(await isDark()), 'and starts light again when the theme is light');
  await shot('search-de-light');
  await inPage(() => localStorage.setItem('Larkwhistle_locale', 'en'));

  // ---- the outbox ---------------------------------------------------------

  // Two messages written in the composer and put in the outbox with Send
  // Later: one waiting for the queue to be sent, one for a time an hour on.
  const typeInto = async (selector, text) => {
    const el = await browser.$(`.composer ${selector}`);
    await el.click();
    try {
      await el.addValue(text);
    } catch {
      // WebKitWebDriver now and then refuses keys in a second window; the
      // text then goes in as a paste would put it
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
  async function writeAndSendLater(to, subject, text, withTime) {
    await switchTo('main');
    const before = (await browser.getWindowHandles()).length;
    await (await browser.$('.toolbar button.primary')).click();
    await browser.waitUntil(async () => (await browser.getWindowHandles()).length > before, { timeout: LONG, timeoutMsg: 'no compose window' });
    await switchTo('compose');
    await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), {
      timeout: LONG,
      timeoutMsg: 'the composer did not load',
    });
    // Plain text: a Markdown body has its preview rendered by the back end,
    // and a window closed while that is under way is not what this test is
    // about.
    await (await browser.$('.composer select.mode-choice')).selectByAttribute('value', 'plaintext');
    await typeInto('input[aria-label="To:"]', to);
    await typeInto('input.subject', subject);
    await typeInto('textarea.body-text', text);
    await (await browser.$('.composer button.send-more')).click();
    await (await browser.$('.composer .send-menu button')).click();
    await browser.$('.composer .send-later').waitForDisplayed({ timeout: LONG });
    const confirm = () => inPage(() => document.querySelector('.composer .send-later .accent-button')?.textContent.trim());
    check((await confirm()) === 'Schedule', 'the send-later dialog proposes a time and offers to schedule');
    if (!withTime) {
      await (await browser.$('button=Clear time')).click();
      check((await confirm()) === 'Put in Outbox', 'with the time cleared it offers to put the message in the outbox');
      await shot('compose-send-later-en-light');
    }
    // The click closes this window: it is made from the page, so that the
    // driver does not wait on a window that goes.
    await inPage(() => setTimeout(() => document.querySelector('.composer .send-later .accent-button')?.click(), 50));
    const closed = await browser
      .waitUntil(async () => (await browser.getWindowHandles()).length === before, { timeout: LONG, interval: 200 })
      .then(() => true)
      .catch(() => false);
    check(closed, `the composer closes once "${subject}" is in the outbox`);
    await switchTo('main');
  }
  await writeAndSendLater('Bob Lunch <bob@example.test>', 'Queued reply about lunch', 'Friday works for me.', false);
  await writeAndSendLater('carol@example.test', 'Photos, later', 'Lovely pictures.', true);

  await browser.url('larkwhistle://localhost/outbox');
  await browser.$('.outbox .card').waitForDisplayed({ timeout: LONG });
  const card = await inPage(() => document.querySelector('.outbox .card')?.textContent.replace(/\s+/g, ' ').trim() ?? '');
  check(card.includes('Queued reply about lunch') && card.includes('To: Bob Lunch'), `the outbox shows the entry (${card})`);
  check(
    (await inPage(() => document.querySelector('.outbox .count')?.textContent.trim())) === '2 waiting',
    'the header counts two waiting',
  );
  const second = await inPage(() => document.querySelectorAll('.outbox .card')[1]?.textContent.replace(/\s+/g, ' ').trim() ?? '');
  check(second.includes('Photos, later') && second.includes('To: carol@example.test') && second.includes('Waits until'), `the scheduled entry waits for its time (${second})`);
  await shot('outbox-en-light');
  const outboxAfresh = async () => {
    await browser.url('larkwhistle://localhost/outbox');
    await browser.$('.outbox .card').waitForDisplayed({ timeout: LONG });
  };
  await theme('dark');
  await outboxAfresh();
  await shot('outbox-en-dark');
  await inPage(() => localStorage.setItem('Larkwhistle_locale', 'de'));
  await outboxAfresh();
  check((await inPage(() => document.querySelector('.outbox .count')?.textContent.trim())) === '2 wartend', 'in German the header counts "2 wartend"');
  await shot('outbox-de-dark');
  await theme('light');
  await outboxAfresh();
  await shot('outbox-de-light');
  await inPage(() => localStorage.setItem('Larkwhistle_locale', 'en'));
  await browser.url('larkwhistle://localhost/outbox');
  await browser.$('.outbox .card').waitForDisplayed({ timeout: LONG });

  const sentMail = () => {
    const dir = path.join(smtpDir, 'messages');
    if (!fs.existsSync(dir)) return [];
    return fs.readdirSync(dir).filter((f) => f.endsWith('.eml')).map((f) => fs.readFileSync(path.join(dir, f), 'utf8'));
  };
  await (await browser.$('button=Send Queued Messages')).click();
  const line = () => inPage(() => document.querySelector('.outbox .info')?.textContent.trim() ?? '');
  await browser.waitUntil(async () => (await line()) !== '', { timeout: LONG, timeoutMsg: 'sending said nothing' }).catch(() => {});
  const said = await line();
  check(said === 'Sent 1 message. 1 is waiting for the time you set.', `the outbox reports "${said}"`);
  let delivered = null;
  await browser
    .waitUntil(
      async () => {
        delivered = sentMail().find((m) => m.includes('Subject: Queued reply about lunch')) ?? null;
        return delivered !== null;
      },
      { timeout: LONG, interval: 300 },
    )
    .catch(() => {});
  check(delivered !== null && delivered.includes('Friday works for me.'), 'the queued message reached the SMTP server');
  check(sentMail().every((m) => !m.includes('Subject: Photos, later')), 'the scheduled message did not go before its time');
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('.outbox .card').length)) === 1, { timeout: LONG }).catch(() => {});
  const kept = await inPage(() => [...document.querySelectorAll('.outbox .card .subject')].map((e) => e.textContent.trim()));
  check(kept.length === 1 && kept[0] === 'Photos, later', `only the scheduled entry is left (${kept.join(', ')})`);
  await shot('outbox-en-sent');
  // Discard asks first, then takes the last one out without sending it.
  await (await browser.$('button=Discard')).click();
  await (await browser.$('[role="dialog"] .danger-button')).click();
  await browser.$('.outbox .empty').waitForDisplayed({ timeout: LONG }).catch(() => {});
  check(
    (await inPage(() => document.querySelector('.outbox .empty')?.textContent ?? '')).includes('Nothing is waiting to be sent.'),
    'after Discard the outbox is empty',
  );
  const left = await invoke('get_queued_messages');
  check(left.ok && left.value.length === 0, 'and the back end holds no entry');
  check(sentMail().every((m) => !m.includes('Subject: Photos, later')), 'the discarded message was never sent');
  await shot('outbox-en-empty');

  // An entry whose draft was never saved, opened from the outbox and sent
  // from its composer: it goes once, and leaves the outbox with the send.
  const queued = await invoke('queue_message', {
    draft: {
      accountId,
      to: [{ name: 'Dan Old', email: 'dan@example.test' }],
      cc: [],
      bcc: [],
      subject: 'Sent from its composer',
      body: 'Straight from the outbox.',
      bodyType: 'text',
      attachments: [],
      signMessage: false,
      encryptMessage: false,
    },
  });
  check(queued.ok && typeof queued.value.draft.id === 'string', 'the outbox gives a draft that was never saved an id');
  await browser.url('larkwhistle://localhost/outbox');
  await browser.$('.outbox .card').waitForDisplayed({ timeout: LONG });
  const windows = (await browser.getWindowHandles()).length;
  await (await (await browser.$('.outbox .card')).$('button=Edit')).click();
  await browser.waitUntil(async () => (await browser.getWindowHandles()).length > windows, { timeout: LONG, timeoutMsg: 'Edit opened no composer' });
  await switchTo('compose');
  await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), {
    timeout: LONG,
    timeoutMsg: 'the composer did not load the entry',
  });
  check(
    (await inPage(() => document.querySelector('.composer input.subject')?.value)) === 'Sent from its composer',
    'the composer holds the queued message',
  );
  await shot('compose-outbox-entry-en-light');
  // Made from the page: the click closes this window.
  await inPage(() => setTimeout(() => document.querySelector('.composer button.send-button')?.click(), 50));
  const gone = await browser
    .waitUntil(async () => (await browser.getWindowHandles()).length === windows, { timeout: LONG, interval: 200 })
    .then(() => true)
    .catch(() => false);
  check(gone, 'the composer closes once the message is sent');
  await switchTo('main');
  const fromComposer = () => sentMail().filter((m) => m.includes('Subject: Sent from its composer')).length;
  await browser.waitUntil(async () => fromComposer() > 0, { timeout: LONG, interval: 300 }).catch(() => {});
  check(fromComposer() === 1, `the SMTP server received it once (${fromComposer()})`);
  const after = await invoke('get_queued_messages');
  check(after.ok && after.value.length === 0, 'and it left the outbox with the send');
  await browser.url('larkwhistle://localhost/outbox');
  await browser.$('.outbox .empty').waitForDisplayed({ timeout: LONG }).catch(() => {});
  check(
    (await inPage(() => document.querySelector('.outbox .empty')?.textContent ?? '')).includes('Nothing is waiting to be sent.'),
    'the outbox shows nothing waiting',
  );
} catch (err) {
  result.failures += 1;
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
} finally {
  // A failure shows what the program logged about it.
  const logs = started ? path.join(started.env.XDG_DATA_HOME, 'larkwhistle', 'logs') : null;
  if (result.failures > 0 && logs && fs.existsSync(logs))
    for (const file of fs.readdirSync(logs))
      for (const line of fs.readFileSync(path.join(logs, file), 'utf8').split('\n').filter((l) => /ERROR|WARN|PANIC/.test(l)).slice(-20))
        console.log(`log: ${line}`);
  await started?.stop();
}
console.log(result.failures === 0 ? 'all passed' : `${result.failures} failed`);
process.exit(result.failures === 0 ? 0 : 1);
