// The address book and the preferences in the real program through
// WebKitWebDriver, against a Dovecot and an SMTP server the test starts on
// 127.0.0.1 and the desktop's address-book service and a notification server
// on the test's own session bus: a contact and a group added in the address
// book land in contacts.toml; an edit the back end refuses stays in its
// dialog with the reason; the desktop's contacts are shown read only and
// copied across once; typing a recipient in the composer finds the contact,
// Enter through the X server takes it, the group is offered by name, and the
// message sent reaches the contact and the group's members; the test
// notification reaches the notification server; a theme chosen in the
// preferences window is followed by the main window, both ways.
// Screenshots of the address book and every preferences category, light and
// dark, go to the folder given.
//   node contacts_prefs.e2e.mjs <program> <xkeys helper> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checks } from './driver.mjs';
import { mailstore, peersDir } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, xkeys, shots] = process.argv.slice(2);
if (!program || !xkeys || !shots) {
  console.error('usage: contacts_prefs.e2e.mjs <program> <xkeys helper> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;

const CATEGORIES = [
  ['General', 'general', 'h3=Interface Layout'],
  ['Appearance', 'appearance', 'h3=Text Size'],
  ['Checking Mail', 'checking', '#mail-check-interval'],
  ['Viewing Mail', 'viewing', 'h3=Attachments'],
  ['Composing Mail', 'composing', 'h3=Default Composition Mode'],
  ['Security', 'security', 'h3=OpenPGP keys'],
];

// The desktop's services on the test's bus, in a folder of their own; both
// stop with this process at the latest.
const desktop = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-contacts-prefs-desktop-'));
const notified = path.join(desktop, 'notifications.log');
function startDesktopServices(bus) {
  const runs = [
    ['address_books', ['start', path.join(desktop, 'books'), bus, String(process.pid)]],
    ['notification_server', ['start', path.join(desktop, 'notify'), bus, notified, String(process.pid)]],
  ];
  for (const [script, args] of runs) {
    const run = spawnSync(path.join(peersDir, script), args, { encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`${script} did not start: ${run.stderr}`);
  }
  // Two people in the desktop's own book, put there through its own
  // interface. The book opened lives as long as the connection that opened
  // it, so all three calls go over one.
  const cards = [
    ['Ulla Desk', 'ulla@example.org'],
    ['Viktor Desk', 'viktor@example.org'],
  ].map(([name, email]) => `BEGIN:VCARD\r\nVERSION:3.0\r\nFN:${name}\r\nEMAIL;TYPE=WORK:${email}\r\nEND:VCARD`);
  const script = `
import json, sys
from gi.repository import Gio, GLib
bus = Gio.DBusConnection.new_for_address_sync(sys.argv[1],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
def call(name, path, interface, method, args, reply):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 20000, None)
path, name = call('org.gnome.evolution.dataserver.AddressBook10', '/org/gnome/evolution/dataserver/AddressBookFactory',
                  'org.gnome.evolution.dataserver.AddressBookFactory', 'OpenAddressBook',
                  GLib.Variant('(s)', ('system-address-book',)), '(ss)').unpack()
book = 'org.gnome.evolution.dataserver.AddressBook'
call(name, path, book, 'Open', None, None)
call(name, path, book, 'CreateContacts', GLib.Variant('(asu)', (json.loads(sys.argv[2]), 0)), None)
`;
  const run = spawnSync('/usr/bin/python3', ['-c', script, bus, JSON.stringify(cards)], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`the desktop's book took no contacts: ${run.stderr}`);
}
function stopDesktopServices() {
  spawnSync(path.join(peersDir, 'address_books'), ['stop', path.join(desktop, 'books')]);
  spawnSync(path.join(peersDir, 'notification_server'), ['stop', path.join(desktop, 'notify')]);
  fs.rmSync(desktop, { recursive: true, force: true });
}

let started;
try {
  started = await startWithAccount(
    program,
    shots,
    'contacts-prefs',
    (imaps, ca) => {
      mailstore(imaps, ca, 'seed');
      mailstore(imaps, ca, 'bulk', 'Sent', '0');
    },
    (home, env) => startDesktopServices(env.DBUS_SESSION_BUS_ADDRESS),
    { smtp: true, dialogAnswers: true },
  );
  const { session, env, smtpDir } = started;
  const { browser, shot, inPage, invoke, switchTo } = session;
  const book = path.join(env.XDG_DATA_HOME, 'larkwhistle', 'contacts.toml');
  const readBook = () => (fs.existsSync(book) ? fs.readFileSync(book, 'utf8') : '');

  const isDark = () => inPage(() => document.documentElement.classList.contains('dark'));
  const untilTheme = async (dark, what) => {
    const ok = await browser
      .waitUntil(async () => (await isDark()) === dark, { timeout: LONG, interval: 100 })
      .then(() => true)
      .catch(() => false);
    check(ok, what);
  };
  const page = () => browser.$('.contacts-page');
  const dialog = () => browser.$('[role="dialog"]');
  const inDialog = async (selector) => (await dialog()).$(selector);
  // Types into an input as a keyboard does; WebKitWebDriver now and then
  // refuses keys to a second window, and then the text goes in as a paste
  // would put it, with the input event the page listens to.
  // `focused`: the caret is already where the text goes.
  const typeInto = async (element, text, focused = false) => {
    if (!focused) await element.click();
    for (let attempt = 0; attempt < 3; attempt++) {
      try {
        await element.addValue(text.replace(/\n/g, '\uE007'));
        return;
      } catch {
        await new Promise((r) => setTimeout(r, 300));
      }
    }
    console.log('note: typed through the page');
    await browser.execute(
      (target, text) => {
        target.focus();
        target.value += text;
        target.dispatchEvent(new Event('input', { bubbles: true }));
      },
      element,
      text,
    );
  };
  const fillContact = async ({ name, email, nicknames, organization }) => {
    const inputs = await (await dialog()).$$('input[type="text"]');
    // name, the first address, nicknames, organization
    await typeInto(inputs[0], name);
    await typeInto(inputs[1], email);
    if (nicknames) await typeInto(inputs[2], nicknames);
    if (organization) await typeInto(inputs[3], organization);
  };
  const rows = () => inPage(() => [...document.querySelectorAll('.contact .contact-name')].map((e) => e.textContent.trim()));

  // ---- the address book, in the preferences window -------------------------

  check((await invoke('open_settings_window', { path: '/contacts' })).ok, 'the address book opens in the preferences window');
  await switchTo('settings');
  await (await browser.$('h1=Address Book')).waitForDisplayed({ timeout: LONG });
  await (await browser.$('p=No contacts yet.')).waitForDisplayed({ timeout: LONG });
  check(true, 'an empty address book says so');
  const sources = await inPage(() => [...document.querySelectorAll('.source')].map((b) => [b.textContent.trim(), b.disabled]));
  check(
    JSON.stringify(sources) === JSON.stringify([['App Address Book', false], ['System (Evolution Data Server)', false]]),
    `the two sources, both readable (${JSON.stringify(sources)})`,
  );
  await shot('contacts-empty-light');

  // A form longer than the window scrolls under its buttons, which stay in view.
  await (await browser.$('button=+ Add Contact')).click();
  for (let i = 0; i < 12; i++) await (await inDialog('button=+ Add email')).click();
  const foot = await inPage(() => {
    const card = document.querySelector('[role="dialog"]');
    const add = [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Add');
    const box = card.getBoundingClientRect();
    const button = add.getBoundingClientRect();
    return { scrolls: card.scrollHeight > card.clientHeight, inView: button.top >= box.top && button.bottom <= box.bottom };
  });
  check(foot.scrolls && foot.inView, `a long contact form keeps Add in view (${JSON.stringify(foot)})`);
  await shot('contacts-dialog-long-light');
  await (await inDialog('button=Cancel')).click();

  // An edit the back end cannot keep: the contact went away meanwhile.
  await (await browser.$('button=+ Add Contact')).click();
  await fillContact({ name: 'Temp Person', email: 'temp@example.test' });
  await (await inDialog('button=Add')).click();
  await browser.waitUntil(async () => (await rows()).includes('Temp Person'), { timeout: LONG, timeoutMsg: 'Temp Person not listed' });
  const tempId = await inPage(() => document.querySelector('.contact')?.dataset.contactId ?? '');
  await (await (await browser.$(`.contact[data-contact-id="${tempId}"]`)).$('button=Edit')).click();
  await (await inDialog('h2=Edit Contact')).waitForDisplayed({ timeout: LONG });
  check((await invoke('delete_contact', { id: tempId })).ok, 'the contact is deleted behind the view');
  const nameField = (await (await dialog()).$$('input[type="text"]'))[0];
  await typeInto(nameField, ' Renamed');
  await (await inDialog('button=Save')).click();
  const refusal = await inDialog('[role="alert"]');
  await refusal.waitForDisplayed({ timeout: LONG });
  const refusalText = await refusal.getText();
  check(refusalText === `Could not save the contact: Contact not found: ${tempId}`, `the refused edit says why (${refusalText})`);
  check((await nameField.getValue()) === 'Temp Person Renamed', 'the refused edit stays in its dialog as typed');
  await shot('contacts-refused-light');
  await (await inDialog('button=Cancel')).click();
  await browser.url('larkwhistle://localhost/contacts?standalone=true');
  await (await browser.$('p=No contacts yet.')).waitForDisplayed({ timeout: LONG });

  // The contact the composer will find, and a group.
  await (await browser.$('button=+ Add Contact')).click();
  await fillContact({ name: 'Greta Lindqvist', email: 'greta@example.test', nicknames: 'gl', organization: 'Lindqvist & Daughters' });
  await shot('contacts-dialog-light');
  await (await inDialog('button=Add')).click();
  await browser.waitUntil(async () => (await rows()).includes('Greta Lindqvist'), { timeout: LONG, timeoutMsg: 'Greta not listed' });
  check(readBook().includes('greta@example.test') && readBook().includes('Lindqvist & Daughters'), 'the contact is in contacts.toml');
  await (await browser.$('button=+ Add Group')).click();
  const groupName = await browser.$('.group-card input.group-name');
  await groupName.clearValue();
  await typeInto(groupName, 'Readers');
  await typeInto(await browser.$('.group-card textarea'), 'ann@example.test\nBo Reader <bo@example.test>');
  await (await browser.$('span=2 members')).waitForDisplayed({ timeout: LONG });
  await (await browser.$('button=Save Groups')).click();
  await (await browser.$('p=Groups saved.')).waitForDisplayed({ timeout: LONG });
  check(readBook().includes('Readers') && readBook().includes('bo@example.test'), 'the group is in contacts.toml');
  await shot('contacts-list-light');

  // ---- the desktop's books: read only, copied across once ---------------------

  await (await browser.$('button=System (Evolution Data Server)')).click();
  await browser
    .waitUntil(async () => JSON.stringify(await rows()) === JSON.stringify(['Ulla Desk', 'Viktor Desk']), { timeout: LONG })
    .catch(() => {});
  check(JSON.stringify(await rows()) === JSON.stringify(['Ulla Desk', 'Viktor Desk']), `the desktop's contacts are listed (${await rows()})`);
  check(
    (await inPage(() => document.querySelectorAll('.contact-buttons').length)) === 0 &&
      (await inPage(() => document.querySelector('.source-line')?.textContent.startsWith('These are your system contacts') ?? false)),
    'they can be neither edited nor deleted, and the page says so',
  );
  check((await inPage(() => localStorage.getItem('contactsSource'))) === 'system', 'the choice of source is kept');
  await shot('contacts-system-light');
  const status = async () => (await browser.$('p.message')).getText();
  await (await browser.$('button=Copy to Larkwhistle')).click();
  await browser.waitUntil(async () => (await status()).startsWith('Copied'), { timeout: LONG }).catch(() => {});
  check((await status()) === 'Copied 2 contacts into Larkwhistle.', `copying brings both across (${await status()})`);
  await (await browser.$('button=Copy to Larkwhistle')).click();
  await browser.waitUntil(async () => (await status()).startsWith('Nothing new'), { timeout: LONG }).catch(() => {});
  check((await status()) === 'Nothing new — every system contact is already in Larkwhistle.', `a second copy brings nothing (${await status()})`);
  await (await browser.$('button=App Address Book')).click();
  await browser
    .waitUntil(async () => (await rows()).length === 3, { timeout: LONG })
    .catch(() => {});
  check(
    JSON.stringify(await rows()) === JSON.stringify(['Greta Lindqvist', 'Ulla Desk', 'Viktor Desk']) && readBook().includes('ulla@example.org'),
    `the copies are in the program's own book (${await rows()})`,
  );

  // ---- a phone's vCard file comes in whole, and what it cannot keep is told ---

  const phoneFile = path.join(desktop, 'phone.vcf');
  fs.writeFileSync(
    phoneFile,
    '\uFEFFBEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BCrgen;;;\r\n' +
      'FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen=20M=C3=BCller\r\nTEL;CELL:+49 170 1234567\r\n' +
      'EMAIL;HOME:juergen@example.de\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:/9j/4AAQ\r\n SkZJRgABAQ\r\n\r\nEND:VCARD\r\n' +
      'BEGIN:VCARD\r\nVERSION:2.1\r\nTEL:+49 30 555\r\nEND:VCARD\r\n',
  );
  fs.writeFileSync(env.LARKWHISTLE_AUTOMATION_DIALOG_ANSWERS, `${phoneFile}\n`);
  await (await browser.$('button=Import vCard')).click();
  await browser.waitUntil(async () => (await status()).startsWith('Imported'), { timeout: LONG }).catch(() => {});
  check(
    (await status()) ===
      'Imported 1 contact. 1 card could not be used (no name or email address, or incomplete). Not imported, as the ' +
        'address book has no place for them: photos (1).',
    `the import says what it brought and what it left out (${await status()})`,
  );
  await browser.waitUntil(async () => (await rows()).includes('Jürgen Müller'), { timeout: LONG }).catch(() => {});
  check((await rows()).includes('Jürgen Müller') && readBook().includes('juergen@example.de'), `the card's name is decoded (${await rows()})`);
  check(/Mobile[\s\S]*\+49 170 1234567/.test(readBook()), 'its phone number is kept as a detail of the contact, named Mobile');
  await shot('contacts-imported-light');

  // ---- the composer finds them -------------------------------------------------

  await switchTo('main');
  const windows = (await browser.getWindowHandles()).length;
  const compose = await browser.$('.toolbar button.primary');
  await compose.waitForClickable({ timeout: LONG }).catch(async (error) => {
    // What the main window shows instead, for the report.
    const seen = await inPage(() => {
      const button = document.querySelector('.toolbar button.primary');
      const r = button?.getBoundingClientRect();
      const top = r ? document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) : null;
      return {
        url: location.href,
        button: button ? { disabled: button.disabled, title: button.title, rect: [r.x, r.y, r.width, r.height] } : null,
        atCentre: top ? `${top.tagName}.${top.className}` : null,
        // How far the page's start got, in milliseconds since it loaded.
        marks: performance.getEntriesByType('mark').map((m) => [m.name, Math.round(m.startTime)]),
        now: Math.round(performance.now()),
        body: document.body.innerText.slice(0, 300),
      };
    }).catch((e) => String(e));
    await shot('contacts-main-not-ready').catch(() => {});
    throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
  });
  await compose.click();
  await browser.waitUntil(async () => (await browser.getWindowHandles()).length > windows, { timeout: LONG, timeoutMsg: 'no compose window' });
  await switchTo('compose');
  await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), {
    timeout: LONG,
    timeoutMsg: 'the composer did not load',
  });
  await typeInto(await browser.$('.composer input.subject'), 'Club news');
  const to = await browser.$('.composer input[aria-label="To:"]');
  const options = () =>
    inPage(() =>
      [...document.querySelectorAll('.recipient-dropdown .recipient-option')].map((o) => o.textContent.replace(/\s+/g, ' ').trim()),
    );
  const untilOptions = async (what, test) => {
    let seen = [];
    const ok = await browser
      .waitUntil(async () => test((seen = await options())), { timeout: LONG, interval: 100 })
      .then(() => true)
      .catch(() => false);
    check(ok, `${what} (${JSON.stringify(seen)})`);
  };
  await typeInto(to, 'g');
  await new Promise((r) => setTimeout(r, 400));
  check((await options()).length === 0, 'one typed character asks for nothing');
  await typeInto(to, 're', true);
  await untilOptions('typing "gre" offers the contact', (o) => o.includes('Greta Lindqvist greta@example.test'));
  await shot('compose-recipient-light');
  const press = (key) => {
    const run = spawnSync(xkeys, ['Club news - New Message', key], { env, encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`xkeys ${key}: ${run.stderr}`);
  };
  press('Return');
  await browser
    .waitUntil(async () => (await to.getValue()) === 'Greta Lindqvist <greta@example.test>, ', { timeout: LONG })
    .catch(() => {});
  check((await to.getValue()) === 'Greta Lindqvist <greta@example.test>, ', `Enter takes the suggestion (${await to.getValue()})`);
  await typeInto(to, 'read', true);
  await untilOptions('the group is offered by name with its members', (o) => o.includes('Readers Group · 2 members'));
  press('Return');
  await browser.waitUntil(async () => (await to.getValue()).endsWith('Readers, '), { timeout: LONG }).catch(() => {});
  check((await to.getValue()) === 'Greta Lindqvist <greta@example.test>, Readers, ', `the group is added by name (${await to.getValue()})`);
  await (await browser.$('.composer button.send-button')).click();
  const envelopes = () => {
    const dir = path.join(smtpDir, 'messages');
    return fs.existsSync(dir)
      ? fs.readdirSync(dir).filter((f) => f.endsWith('.json')).map((f) => JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')))
      : [];
  };
  let sent = null;
  await browser
    .waitUntil(() => (sent = envelopes()[0] ?? null) !== null, { timeout: LONG, interval: 300 })
    .catch(() => {});
  if (!sent) {
    const banner = await inPage(() => document.querySelector('.composer .banner.error')?.textContent ?? null).catch(() => null);
    if (banner) console.log(`the composer says: ${banner}`);
  }
  const recipients = (sent?.rcpt_to ?? []).map((a) => a.toLowerCase()).sort();
  check(
    JSON.stringify(recipients) === JSON.stringify(['ann@example.test', 'bo@example.test', 'greta@example.test']),
    `the message goes to the contact and the group's members (${JSON.stringify(recipients)})`,
  );

  // ---- the preferences: every category, a theme followed by the main window --

  await switchTo('settings');
  await browser.$('.tool-shell nav').$('button*=Preferences').click();
  await (await browser.$('h1=Preferences')).waitForDisplayed({ timeout: LONG });
  const walkCategories = async (theme) => {
    for (const [label, id, marker] of CATEGORIES) {
      await browser.$('nav.categories').$(`button*=${label}`).click();
      await (await browser.$(marker)).waitForDisplayed({ timeout: LONG });
      await shot(`prefs-${id}-${theme}`);
    }
  };
  await walkCategories('light');
  check(true, 'every category opens');

  // The test notification reaches the notification server.
  await browser.$('nav.categories').$('button*=Checking Mail').click();
  await (await browser.$('button=Send a test notification')).click();
  const answer = await browser.$('.test-result');
  await answer.waitForDisplayed({ timeout: LONG });
  const answerText = await answer.getText();
  const ok = await inPage(() => document.querySelector('.test-result')?.classList.contains('ok') ?? false);
  check(ok && answerText.startsWith('Sent two'), `the test notification says it was sent (${answerText})`);
  const calls = fs.existsSync(notified) ? fs.readFileSync(notified, 'utf8').split('\n').filter((l) => l.includes('Notify')) : [];
  check(calls.length === 2, `the notification server got two notifications (${calls.length})`);
  await shot('prefs-checking-notified-light');

  await browser.$('nav.categories').$('button*=Appearance').click();
  await (await browser.$('button*=Dark')).click();
  await untilTheme(true, 'the preferences window turns dark');
  await switchTo('main');
  await untilTheme(true, 'the main window follows the dark theme chosen in the preferences window');
  await shot('main-dark');
  await switchTo('settings');
  await walkCategories('dark');
  await browser.$('.tool-shell nav').$('button*=Address Book').click();
  await browser.waitUntil(async () => (await rows()).includes('Greta Lindqvist'), { timeout: LONG });
  await shot('contacts-list-dark');
  await (await (await browser.$('.contact')).$('button=Edit')).click();
  await (await inDialog('h2=Edit Contact')).waitForDisplayed({ timeout: LONG });
  await shot('contacts-dialog-dark');
  await (await inDialog('button=Cancel')).click();
  await (await page()).waitForDisplayed({ timeout: LONG });

  await browser.$('.tool-shell nav').$('button*=Preferences').click();
  await browser.$('nav.categories').$('button*=Appearance').click();
  await (await browser.$('button*=Light')).click();
  await switchTo('main');
  await untilTheme(false, 'and back to light');
} catch (error) {
  console.error(error);
  result.failures += 1;
} finally {
  if (result.failures > 0 && started) {
    const logs = path.join(started.env.XDG_DATA_HOME, 'larkwhistle', 'logs');
    for (const name of fs.existsSync(logs) ? fs.readdirSync(logs) : [])
      console.log(fs.readFileSync(path.join(logs, name), 'utf8').split('\n').slice(-60).join('\n'));
  }
  await started?.stop();
  stopDesktopServices();
}

console.log(result.failures === 0 ? 'all checks passed' : `${result.failures} check(s) failed`);
process.exit(result.failures === 0 ? 0 : 1);
