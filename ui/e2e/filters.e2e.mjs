// Filters end to end in the real program through WebKitWebDriver, against a
// Dovecot the test starts on 127.0.0.1: Make Filter (the native menu's
// Ctrl+Shift+K through the X server, then the row menu) builds "from this
// sender → move to Archive" from a message; a second rule plays a sound
// file. Run Filters over the whole Inbox asks first, moves the sender's two
// messages to Archive, and its report says so; the sound reaches "playing"
// in the page (its data: URL passes the page's policy). The filters view in
// the preferences window shows the three rules. Screenshots, light and dark.
//   node filters.e2e.mjs <program> <xkeys helper> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checks } from './driver.mjs';
import { mailstore, serverFlags } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, xkeys, shots] = process.argv.slice(2);
if (!program || !xkeys || !shots) {
  console.error('usage: filters.e2e.mjs <program> <xkeys helper> <screenshot folder>');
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

// Half a second of a 660 Hz tone, 8 kHz mono 16-bit PCM.
function toneWav(file) {
  const rate = 8000;
  const samples = rate / 2;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 660 * i) / rate)), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVE', 8);
  head.write('fmt ', 12);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([head, data]));
}

let started;
try {
  started = await startWithAccount(program, shots, 'filters', (imaps, ca, peers) => {
    const files = [
      ['invoice.eml', mail('Billing Desk <billing@shop.test>', 'Invoice 1042', 'Mon, 14', 'Your invoice is attached in spirit.')],
      ['budget.eml', mail('Billing Desk <billing@shop.test>', 'RE: Fwd[2]: Budget', 'Tue, 15', 'The budget, again.')],
      ['lunch.eml', mail('Carol Snap <carol@example.test>', 'Lunch on Friday', 'Wed, 16', 'Noon at the usual place?')],
    ].map(([name, text]) => {
      const file = path.join(peers, name);
      fs.writeFileSync(file, text);
      return file;
    });
    mailstore(imaps, ca, 'append', 'INBOX', ...files);
    for (const folder of ['Archive', 'Projects', 'Projects/Alpha', 'Projects/Alpha/Notes']) mailstore(imaps, ca, 'bulk', folder, '0');
    toneWav(path.join(peers, 'tone.wav'));
  });
  const { session, accountId, peers, env, imaps, ca } = started;
  const { browser, shot, inPage, invoke, switchTo } = session;
  const box = (p) => `${accountId}:${p}`;
  const press = (key) => {
    const run = spawnSync(xkeys, ['Larkwhistle', key], { env, encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`xkeys ${key}: ${run.stderr}`);
  };

  // ---- the mail arrives ----------------------------------------------------

  const total = async (p) => {
    const listed = await invoke('get_mailboxes', { accountId });
    return listed.ok ? (listed.value.find((m) => m.id === box(p))?.totalMessages ?? -1) : -1;
  };
  await browser.waitUntil(async () => (await total('INBOX')) === 3 && (await total('Projects/Alpha/Notes')) === 0, {
    timeout: LONG,
    interval: 500,
    timeoutMsg: 'the first check did not bring the Inbox and the mailboxes',
  });
  const inbox = await browser.$(`[data-mailbox-id="${box('INBOX')}"]`);
  await inbox.waitForDisplayed({ timeout: LONG });
  await inbox.click();
  const rows = () => inPage(() => [...document.querySelectorAll('.message-list [data-message-id]')].map((r) => r.textContent));
  await browser.waitUntil(async () => (await rows()).length === 3, { timeout: LONG, timeoutMsg: 'the Inbox did not list three rows' });
  const rowOf = (subject) =>
    inPage((s) => [...document.querySelectorAll('.message-list [data-message-id]')].find((r) => r.textContent.includes(s))?.dataset.messageId ?? null, subject);

  // The page's own dialogs answer at once and are kept for the checks; every
  // audio element that starts playing is noted.
  await inPage(() => {
    window.__asked = [];
    window.__told = [];
    window.confirm = (text) => (window.__asked.push(text), true);
    window.alert = (text) => window.__told.push(text);
    window.__sounds = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      const entry = { src: this.src.slice(0, 30), full: this.src, playing: false, error: null };
      window.__sounds.push(entry);
      this.addEventListener('playing', () => (entry.playing = true));
      this.addEventListener('error', () => (entry.error = this.error?.message || String(this.error?.code)));
      entry.state = () => ({ ready: this.readyState, network: this.networkState, paused: this.paused, time: this.currentTime });
      const started = play.call(this);
      started.catch((e) => (entry.refused = String(e)));
      return started;
    };
  });

  // ---- Make Filter from the native menu's shortcut ------------------------

  const budget = await rowOf('Budget');
  await (await browser.$(`.message-list [data-message-id="${budget}"]`)).click();
  press('ctrl+shift+k');
  const dialog = await browser.$('.make-filter');
  await dialog.waitForDisplayed({ timeout: LONG }).then(
    () => check(true, 'Ctrl+Shift+K opens the make-filter dialog on the selected message'),
    () => check(false, 'Ctrl+Shift+K opens the make-filter dialog on the selected message'),
  );
  const opened = await inPage(() => ({
    name: document.querySelector('.make-filter input[type=text]')?.value,
    from: document.querySelector('.make-filter .choice.from .value')?.textContent,
    subject: document.querySelector('.make-filter .choice.subject .value')?.textContent,
    fromTicked: document.querySelector('.make-filter .choice.from input')?.checked,
    targets: [...document.querySelectorAll('.make-filter select.target option')].map((o) => o.value),
  }));
  check(opened.name === 'Mail from Billing Desk', `the rule is named after the sender (${opened.name})`);
  check(opened.from === 'billing@shop.test' && opened.fromTicked, 'From is ticked with the sender address');
  check(opened.subject === 'Budget', `the subject is shown without its reply prefixes (${opened.subject})`);
  check(
    ['INBOX', 'Archive', 'Projects', 'Projects/Alpha', 'Projects/Alpha/Notes'].every((p) => opened.targets.includes(box(p))),
    `Move to offers every mailbox of the account, the third level too (${opened.targets.join(', ')})`,
  );
  await shot('filters-make-filter-light');
  await browser.keys('Escape');
  await browser.waitUntil(async () => !(await inPage(() => !!document.querySelector('.make-filter'))), { timeout: LONG });

  // ---- again from the row menu, in the dark theme, and created ------------

  await browser.$('button[aria-label="Toggle theme"]').click();
  await browser.waitUntil(async () => inPage(() => document.documentElement.classList.contains('dark')), { timeout: LONG });
  await inPage((id) => {
    const row = document.querySelector(`.message-list [data-message-id="${id}"]`);
    const r = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.x + 60, clientY: r.y + 8 }));
  }, budget);
  const makeEntry = await browser.$('[data-menu-id="make-filter"]');
  await makeEntry.waitForDisplayed({ timeout: LONG });
  check((await makeEntry.getAttribute('aria-disabled')) === null, 'the row menu offers Make Filter… enabled');
  await makeEntry.click();
  await dialog.waitForDisplayed({ timeout: LONG });
  await (await browser.$('.make-filter select.target')).selectByAttribute('value', box('Archive'));
  await shot('filters-make-filter-dark');
  await (await browser.$('button=Create Filter')).click();
  await browser.waitUntil(async () => !(await inPage(() => !!document.querySelector('.make-filter'))), {
    timeout: LONG,
    timeoutMsg: 'the dialog did not close after Create Filter',
  });
  const made = await invoke('get_filters');
  const rule = made.ok ? made.value[0] : null;
  const condition = rule?.conditions?.[0] ?? {};
  const action = rule?.actions?.[0] ?? {};
  check(
    made.ok &&
      made.value.length === 1 &&
      rule.name === 'Mail from Billing Desk' &&
      rule.matchType === 'all' &&
      rule.conditions.length === 1 &&
      condition.field === 'from' && condition.op === 'contains' && condition.value === 'billing@shop.test' &&
      rule.actions.length === 1 &&
      action.action === 'move' && action.value === box('Archive') &&
      rule.incoming && rule.manual && !rule.outgoing,
    `the stored rule moves the sender's mail to Archive (${JSON.stringify(made.value ?? made.reason)})`,
  );

  // A sound rule before it, and a rule that is off, for the filters view.
  const sound = {
    id: 'filter-sound',
    name: 'Chime for the billing desk',
    enabled: true,
    matchType: 'all',
    conditions: [{ field: 'from', op: 'contains', value: 'billing@shop.test' }],
    actions: [{ action: 'playSound', value: path.join(peers, 'tone.wav') }],
    incoming: true,
    outgoing: false,
    manual: true,
  };
  const forward = {
    id: 'filter-forward',
    name: 'Send invoices to the bookkeeper',
    enabled: false,
    matchType: 'any',
    conditions: [
      { field: 'subject', op: 'contains', value: 'invoice' },
      { field: 'list-id', op: 'equals', value: 'billing.shop.test' },
    ],
    actions: [
      { action: 'forwardTo', value: 'books@example.test' },
      { action: 'label', value: 'label-6' },
    ],
    incoming: true,
    outgoing: true,
    manual: false,
  };
  const saved = await invoke('save_filters', { filters: [sound, rule, forward] });
  check(saved.ok, `the two further rules are stored (${saved.reason ?? ''})`);

  // ---- Run Filters over the whole Inbox -----------------------------------

  await browser.$('button[aria-label="Toggle theme"]').click();
  await (await browser.$(`.message-list [data-message-id="${await rowOf('Lunch')}"]`)).click();
  await browser.keys(['Control', 'a']);
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('.message-list .selected, .message-list [aria-selected="true"]').length)) === 3, {
    timeout: LONG,
    timeoutMsg: 'Ctrl+A did not select the three rows',
  });
  await inPage(() => {
    const row = document.querySelector('.message-list [data-message-id]');
    const r = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.x + 60, clientY: r.y + 8 }));
  });
  const runEntry = await browser.$('[data-menu-id="run-filters"]');
  await runEntry.waitForDisplayed({ timeout: LONG });
  await runEntry.click();
  await browser.waitUntil(async () => (await inPage(() => window.__told.length)) > 0, {
    timeout: LONG,
    timeoutMsg: 'the run reported nothing',
  });
  const asked = await inPage(() => window.__asked);
  const told = await inPage(() => window.__told);
  check(asked[0] === 'Run filters over 3 messages?\n\nFilters may move, file or delete mail.', `the run asks first (${JSON.stringify(asked)})`);
  check(told[0] === 'Filtered 2 of 3 messages, 2 moved out of this mailbox.', `the report says what moved (${JSON.stringify(told)})`);

  await browser.waitUntil(async () => (await inPage(() => window.__sounds.some((s) => s.playing))) === true, { timeout: LONG }).then(
    () => check(true, 'the filter sound plays: its audio element reaches "playing"'),
    async () =>
      check(false, `the filter sound plays (${JSON.stringify(await inPage(() => window.__sounds.map((s) => ({ ...s, state: s.state() }))))})`),
  );
  const played = await inPage(() => window.__sounds[0]?.src ?? '');
  check(played.startsWith('data:audio/'), `the sound is the rule's file as a data: URL (${played})`);
  // New mail is filtered with no click or key behind it: a sound started long
  // after the last one must play as well.
  const unprompted = await browser.executeAsync((done) => {
    const src = window.__sounds[0]?.full;
    if (!src) return done('no sound to replay');
    setTimeout(() => {
      const audio = new Audio(src);
      audio.muted = false;
      audio.play().then(
        () => (audio.pause(), done('played')),
        (e) => done(String(e)),
      );
    }, 3000);
  });
  check(unprompted === 'played', `a sound with no click behind it plays too (${unprompted})`);

  await browser.waitUntil(async () => (await rows()).length === 1, { timeout: LONG, timeoutMsg: 'the Inbox did not reload to one row' });
  check((await rows())[0].includes('Lunch on Friday'), 'the Inbox keeps only the other sender’s message');
  const onServer = [...serverFlags(imaps, ca, 'Archive').keys()].sort();
  check(
    JSON.stringify(onServer) === JSON.stringify(['Invoice 1042', 'RE: Fwd[2]: Budget']),
    `on the server, Archive holds the sender's two messages (${JSON.stringify(onServer)})`,
  );
  check(
    JSON.stringify([...serverFlags(imaps, ca, 'INBOX').keys()]) === JSON.stringify(['Lunch on Friday']),
    'on the server, the Inbox keeps the other message',
  );

  // Filter Messages from the native menu's shortcut, over the one left.
  await (await browser.$(`.message-list [data-message-id="${await rowOf('Lunch')}"]`)).click();
  press('ctrl+shift+j');
  await browser.waitUntil(async () => (await inPage(() => window.__told.length)) > 1, {
    timeout: LONG,
    timeoutMsg: 'Ctrl+Shift+J reported nothing',
  });
  check(
    (await inPage(() => window.__told[1])) === 'No filters matched any of the 1 message.',
    `Ctrl+Shift+J runs the filters over the selected message and reports no match (${await inPage(() => window.__told[1])})`,
  );

  // ---- the filters view ----------------------------------------------------

  await invoke('open_settings_window', { path: '/filters' });
  await switchTo('settings');
  const cards = () => inPage(() => document.querySelectorAll('.filters-view .rule').length);
  await browser.waitUntil(async () => (await cards()) === 3, { timeout: LONG, timeoutMsg: 'the filters view did not show three rules' });
  const view = await inPage(() =>
    [...document.querySelectorAll('.filters-view .rule')].map((card) => ({
      name: card.querySelector('input.name').value,
      kinds: [...card.querySelectorAll('select.kind')].map((s) => s.value),
      mailbox: card.querySelector('select.mailbox')?.selectedOptions[0]?.textContent ?? null,
      header: card.querySelector('input.header')?.value ?? null,
      notes: [...card.querySelectorAll('[data-note]')].map((n) => n.dataset.note),
    })),
  );
  check(view.map((v) => v.name).join(' | ') === 'Chime for the billing desk | Mail from Billing Desk | Send invoices to the bookkeeper', 'the view lists the rules in order');
  check(view[0].kinds[0] === 'playSound' && view[1].mailbox === 'Archive', `the sound rule and the move into Archive show (${JSON.stringify(view.slice(0, 2))})`);
  check(view[2].header === 'list-id' && view[2].notes.join(',') === 'autoSend,outgoing', `the third rule shows its header and its notes (${JSON.stringify(view[2])})`);
  const toEnd = () => inPage(() => document.querySelector('.tool-shell .content')?.scrollTo(0, 1e6));
  const toTop = () => inPage(() => document.querySelector('.tool-shell .content')?.scrollTo(0, 0));
  await shot('filters-view-light');
  await toEnd();
  await shot('filters-view-end-light');
  await toTop();
  await (await browser.$('button=Save Filters')).click();
  await browser.waitUntil(async () => (await inPage(() => document.querySelector('.filters-view .status')?.textContent)) === 'Filters saved.', {
    timeout: LONG,
  }).then(
    () => check(true, 'Save Filters says it saved'),
    () => check(false, 'Save Filters says it saved'),
  );
  const again = await invoke('get_filters');
  check(again.ok && again.value.length === 3, 'saving from the view keeps the three rules');

  // dark: the preference reaches the preferences window from the main one
  await switchTo('main');
  await browser.$('button[aria-label="Toggle theme"]').click();
  await switchTo('settings');
  await browser.waitUntil(async () => inPage(() => document.documentElement.classList.contains('dark')), { timeout: LONG });
  await toTop();
  await shot('filters-view-dark');
  await toEnd();
  await shot('filters-view-end-dark');

  // German, for the length of its texts.
  await inPage(() => localStorage.setItem('Larkwhistle_locale', 'de'));
  await browser.refresh();
  await browser.waitUntil(async () => (await cards()) === 3, { timeout: LONG, timeoutMsg: 'the filters view did not come back in German' });
  await toEnd();
  await shot('filters-view-end-de-dark');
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
