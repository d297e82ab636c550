// The OpenPGP keys panel and the update check end to end in the real
// program, on a fresh profile with a keyring of its own: a key created in
// the panel (its passphrase typed twice) and its public part exported to a
// file that gpg imports; someone else's key pasted; a protected secret key
// imported from a file opens the passphrase panel, which a wrong passphrase
// keeps open; a stored passphrase forgotten after the warning. The update
// manifest comes from a loopback HTTPS server the test starts: the main
// window's automatic check offers the newer version, "Not now" is
// remembered, the menu's check still offers it, and a newer one is offered
// again. In Japanese, a wrong passphrase and a refused update check are told
// in Japanese. No passphrase reaches the log. Screenshots light and dark.
//   node pgp_keys.e2e.mjs <program> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checks, freshProfile, startProgram } from './driver.mjs';
import { makeCa, startKeyring, startPeer, stopKeyring } from './peers.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: pgp_keys.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const LONG = 60000;
const japanese = JSON.parse(
  fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'locales', 'ja.json'), 'utf8'),
);
const ja = (key) => key.split('.').reduce((node, part) => node[part], japanese);
const result = checks();
const check = result.check;
const { home, env } = freshProfile('larkwhistle-pgp-e2e-');
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-pgp-peers-'));
fs.chmodSync(peers, 0o755);
const keyringDir = path.join(peers, 'keyring');
const gnupg = path.join(peers, 'gnupg');
fs.mkdirSync(gnupg, { mode: 0o700 });

// gpg in a home of the test's own; never the user's.
function gpg(...args) {
  const run = spawnSync('gpg', ['--homedir', gnupg, '--batch', '--no-tty', ...args], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`gpg ${args.join(' ')}: ${run.stderr}`);
  return run.stdout;
}

// The update server's answer for the manifest path.
const manifestScript = path.join(peers, 'manifest.json');
function publish(version) {
  fs.writeFileSync(
    manifestScript,
    JSON.stringify({
      routes: {
        '/larkwhistle/latest.json': {
          body: JSON.stringify({ version, url: 'https://example.test/larkwhistle', notes: `What is new in ${version}:\n- faster search\n- calmer notifications` }),
          content_type: 'application/json',
        },
      },
    }),
  );
}

const BOB_PASSPHRASE = 'right horse battery staple';
const ANN_PASSPHRASE = 'ann keeps this one';
const WRONG_PASSPHRASE = 'wrong horse entirely';
const DAN_PASSPHRASE = 'dan chose this later';

let session;
let updates;
try {
  // Keys made by gpg: Bob's secret key sealed with a passphrase, Carol's public key.
  const sealed = ['--pinentry-mode', 'loopback', '--passphrase', BOB_PASSPHRASE];
  gpg(...sealed, '--quick-gen-key', 'Bob Keyholder <bob@example.test>', 'ed25519', 'sign,cert', '0');
  const bobFingerprint = gpg('--with-colons', '--list-keys', 'bob@example.test')
    .split('\n')
    .find((l) => l.startsWith('fpr:'))
    .split(':')[9];
  gpg(...sealed, '--quick-add-key', bobFingerprint, 'cv25519', 'encr', '0');
  const bobFile = path.join(peers, 'bob-secret.asc');
  fs.writeFileSync(bobFile, gpg(...sealed, '--armor', '--export-secret-keys', bobFingerprint));
  gpg('--passphrase', '', '--pinentry-mode', 'loopback', '--quick-gen-key', 'Carol Other <carol@example.test>', 'ed25519', 'default', '0');
  const carolKey = gpg('--armor', '--export', 'carol@example.test');
  // A fresh gpg home for reading back what the program exports.
  const readBack = path.join(peers, 'gnupg-read');
  fs.mkdirSync(readBack, { mode: 0o700 });

  const ca = makeCa(path.join(peers, 'tls'));
  publish('1.2.0');
  updates = await startPeer('token_endpoint.py', [
    '--dir', peers, '--tls-dir', path.join(peers, 'tls'), '--script', manifestScript,
  ]);
  const manifestRequests = () => {
    const log = path.join(peers, 'requests.log');
    if (!fs.existsSync(log)) return 0;
    return fs.readFileSync(log, 'utf8').split('\n').filter((l) => l.includes('/larkwhistle/latest.json')).length;
  };
  env.SSL_CERT_FILE = ca;
  env.LARKWHISTLE_AUTOMATION_UPDATE_MANIFEST = `https://127.0.0.1:${updates.ports.port}/larkwhistle/latest.json`;
  const answers = path.join(peers, 'dialog-answers');
  env.LARKWHISTLE_AUTOMATION_DIALOG_ANSWERS = answers;
  const answerNextDialog = (file) => fs.writeFileSync(answers, `${file}\n`);
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);

  session = await startProgram(program, env, shots);
  const { browser, shot, inPage, invoke, switchTo } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });
  await browser.$('h1=Larkwhistle is free software').waitForDisplayed({ timeout: LONG });
  await browser.$('button=Continue').click();
  async function skipWizard() {
    const skip = await browser.$('button=Skip for now');
    await skip.waitForDisplayed({ timeout: LONG });
    await skip.click();
    await skip.waitForDisplayed({ reverse: true, timeout: LONG });
  }
  await skipWizard();
  await inPage(() => {
    localStorage.setItem('showWelcomeOnStart', 'false');
    localStorage.setItem('donationSilenced', 'true');
  });

  // ---- the automatic update check ----------------------------------------
  await browser.url('larkwhistle://localhost/index.html');
  await skipWizard();
  const offerTitle = (version) => browser.$(`h2=Larkwhistle ${version} is available`);
  await offerTitle('1.2.0').waitForDisplayed({ timeout: 30000 });
  check(manifestRequests() >= 1, 'the main window asked the test’s update server by itself');
  const offerText = await inPage(() => document.querySelector('.update-offer').textContent);
  check(offerText.includes('You have 1.0.1.'), 'the offer names the running version');
  check(offerText.includes('What is new in 1.2.0:\n- faster search'), 'the notes keep their line breaks');
  check(offerText.includes('update it with your package manager'), 'the offer carries the Linux caveat');
  check(await browser.$('button=Download').isDisplayed(), 'the offer has Download');
  await shot('update-offer-light');
  await browser.$('button=Not now').click();
  await offerTitle('1.2.0').waitForDisplayed({ reverse: true, timeout: 5000 });
  check(
    (await inPage(() => localStorage.getItem('Larkwhistle_update_dismissed_version'))) === '1.2.0',
    '"Not now" remembers 1.2.0',
  );

  // The next start checks again but leaves the dismissed version alone.
  const asked = manifestRequests();
  await browser.url('larkwhistle://localhost/index.html');
  await skipWizard();
  await browser.waitUntil(async () => manifestRequests() > asked, { timeout: 30000, timeoutMsg: 'no second automatic check' });
  await new Promise((r) => setTimeout(r, 1500));
  check(!(await offerTitle('1.2.0').isExisting()), 'an automatic check does not offer the dismissed 1.2.0 again');

  // ---- the keys panel, in the preferences window ----------------------------
  await invoke('open_settings_window', { path: '/settings' });
  await switchTo('settings');
  await skipWizard();
  const clickButton = (text) =>
    inPage((text) => {
      const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim().includes(text));
      if (!button) return false;
      button.click();
      return true;
    }, text);
  const status = () => inPage(() => document.querySelector('.pgp [role="status"]')?.textContent ?? null);
  const alertText = () => inPage(() => document.querySelector('.pgp > [role="alert"]')?.textContent ?? null);
  // The rows of both lists, each with the heading of its list.
  const rows = () =>
    inPage(() =>
      [...document.querySelectorAll('.pgp .key')].map((row) => {
        let heading = row.previousElementSibling;
        while (heading && heading.tagName !== 'H4') heading = heading.previousElementSibling;
        return { who: row.querySelector('.who').textContent, text: row.textContent, list: heading?.textContent };
      }),
    );
  const chooseTheme = async (name) => {
    await clickButton('Appearance');
    await browser.waitUntil(
      () =>
        inPage((name) => {
          const button = [...document.querySelectorAll('button.choice')].find((b) => b.textContent.trim().endsWith(name));
          button?.click();
          return !!button;
        }, name),
      { timeout: 5000, timeoutMsg: `no theme ${name}` },
    );
    await browser.waitUntil(async () => (await inPage(() => document.documentElement.classList.contains('dark'))) === (name === 'Dark'), {
      timeout: LONG,
    });
  };
  // Screenshots show the part of the panel a check is about.
  const shotAt = async (selector, name) => {
    await inPage((selector) => document.querySelector(selector)?.scrollIntoView({ block: 'start' }), selector);
    await shot(name);
  };
  await browser.waitUntil(() => clickButton('Security'), { timeout: LONG, timeoutMsg: 'no Security category' });
  await browser.$('h4=Your keys').waitForDisplayed({ timeout: LONG });

  // Create a key; the passphrase is typed twice, and a mismatch is refused.
  await clickButton('Create a key');
  const form = await browser.$('.pgp form.panel');
  await form.$('input[type="email"]').setValue('ann@example.test');
  await (await form.$$('input'))[0].setValue('Ann Example');
  await form.$('input[type="password"]').setValue(ANN_PASSPHRASE);
  const repeat = await form.$$('input[type="password"]');
  check(repeat.length === 2, 'a passphrase for a new key asks to be repeated');
  await repeat[1].setValue('ann keeps this on');
  await form.$('button[type="submit"]').click();
  await browser.waitUntil(async () => (await alertText()) !== null, { timeout: 5000 });
  check((await alertText()) === 'The two passphrases are not the same.', 'two different passphrases are refused');
  check((await rows()).length === 0, 'and no key was made');
  await repeat[1].setValue(ANN_PASSPHRASE);
  await form.$('button[type="submit"]').click();
  await browser.waitUntil(async () => (await status()) === 'Key created for ann@example.test.', { timeout: LONG, timeoutMsg: 'no key created' });
  await browser.waitUntil(async () => (await rows()).length === 1, { timeout: LONG });
  let ann = (await rows())[0];
  check(ann.who === 'Ann Example <ann@example.test>' && ann.list === 'Your keys', 'the new key is listed under "Your keys"');
  check(ann.text.includes('· passphrase in keyring'), 'its passphrase went to the keyring');

  // Export its public part; gpg reads the file.
  const exported = path.join(peers, 'ann-public.asc');
  answerNextDialog(exported);
  await clickButton('Export public');
  await browser.waitUntil(async () => (await status())?.startsWith('Public key saved'), { timeout: LONG, timeoutMsg: 'not exported' });
  check(fs.existsSync(exported), 'the exported file exists');
  const armour = fs.existsSync(exported) ? fs.readFileSync(exported, 'utf8') : '';
  check(armour.startsWith('-----BEGIN PGP PUBLIC KEY BLOCK-----'), 'it holds an armoured public key');
  check(!armour.includes('PRIVATE KEY'), 'and no secret part');
  const imported = spawnSync('gpg', ['--homedir', readBack, '--batch', '--import', exported], { encoding: 'utf8' });
  check(imported.status === 0, `gpg imports the exported key (${imported.stderr.trim().split('\n').pop()})`);
  const listed = spawnSync('gpg', ['--homedir', readBack, '--batch', '--with-colons', '--list-keys', 'ann@example.test'], { encoding: 'utf8' });
  check(listed.status === 0 && listed.stdout.includes('Ann Example <ann@example.test>'), 'gpg lists the exported key by its address');

  // A key made without a passphrase gets one through "Set one", typed twice.
  await clickButton('Create a key');
  await form.$('input[type="email"]').setValue('dan@example.test');
  await form.$('button[type="submit"]').click();
  await browser.waitUntil(async () => (await status()) === 'Key created for dan@example.test.', { timeout: LONG, timeoutMsg: 'no second key' });
  await browser.waitUntil(async () => (await rows()).some((r) => r.who === 'dan@example.test'), { timeout: LONG });
  check((await rows()).find((r) => r.who === 'dan@example.test').text.includes('No passphrase on this key.'), 'a key made without a passphrase says so');
  await inPage(() => {
    const row = [...document.querySelectorAll('.pgp .key')].find((r) => r.textContent.includes('dan@example.test'));
    [...row.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Set one').click();
  });
  const protect = await browser.$('[role="dialog"]');
  await protect.waitForDisplayed({ timeout: 5000 });
  const protectFields = await protect.$$('input[type="password"]');
  check(protectFields.length === 2, '"Set one" asks for the passphrase twice');
  await protectFields[0].setValue(DAN_PASSPHRASE);
  await protectFields[1].setValue(`${DAN_PASSPHRASE}!`);
  await protect.$('button[type="submit"]').click();
  await protect.$('[role="alert"]').waitForDisplayed({ timeout: 5000 });
  check((await protect.$('[role="alert"]').getText()) === 'The two passphrases are not the same.', 'a mismatch keeps the dialog open and says so');
  await shot('pgp-keys-protect-light');
  await protectFields[0].setValue(DAN_PASSPHRASE);
  await protectFields[1].setValue(DAN_PASSPHRASE);
  await protect.$('button[type="submit"]').click();
  await browser.waitUntil(async () => (await status()) === 'Passphrase set. This key is protected now.', { timeout: LONG, timeoutMsg: 'not protected' });
  await browser.waitUntil(async () => (await rows()).find((r) => r.who === 'dan@example.test')?.text.includes('· passphrase in keyring'), { timeout: LONG });
  check(!(await rows()).find((r) => r.who === 'dan@example.test').text.includes('No passphrase on this key.'), 'the key is protected now');

  // Someone else's key, pasted.
  await clickButton('Paste a key');
  await browser.$('.pgp textarea').waitForDisplayed({ timeout: 5000 });
  await inPage((text) => {
    const area = document.querySelector('.pgp textarea');
    area.value = text;
    area.dispatchEvent(new Event('input', { bubbles: true }));
  }, carolKey);
  await browser.$('.pgp form.panel button[type="submit"]').click();
  await browser.waitUntil(async () => (await rows()).some((r) => r.who.includes('carol@example.test')), { timeout: LONG, timeoutMsg: 'Carol not listed' });
  check((await rows()).find((r) => r.who.includes('carol'))?.list === 'Other people’s keys', 'a pasted public key is listed under "Other people’s keys"');

  // Bob's sealed secret key from a file: the passphrase panel opens for it.
  answerNextDialog(bobFile);
  await clickButton('Import from a file…');
  const unlock = await browser.$('.pgp .unlock');
  await unlock.waitForDisplayed({ timeout: LONG });
  check((await unlock.getText()).includes('Bob Keyholder <bob@example.test>'), 'the passphrase panel opens for the imported locked key');
  check(await inPage(() => document.activeElement?.closest('.unlock') !== null && document.activeElement.type === 'password'), 'its passphrase field has the focus');
  const unlockError = () => inPage(() => document.querySelector('.pgp .unlock [role="alert"]')?.textContent ?? null);
  async function tryPassphrase(passphrase) {
    const field = await unlock.$('input[type="password"]');
    await field.setValue(passphrase);
    await browser.keys('Enter');
  }
  await tryPassphrase(WRONG_PASSPHRASE);
  await browser.waitUntil(async () => (await unlockError()) !== null, { timeout: LONG, timeoutMsg: 'no error for a wrong passphrase' });
  check((await unlockError()).length > 0, `a wrong passphrase is refused inside the panel ("${await unlockError()}")`);
  check(await unlock.isDisplayed(), 'and the panel stays open');
  await shotAt('.pgp .unlock', 'pgp-keys-unlock-light');

  // Dark: the same panel again through "Enter passphrase".
  await chooseTheme('Dark');
  await clickButton('Security');
  await browser.waitUntil(async () => (await rows()).length === 4, { timeout: LONG, timeoutMsg: 'the lists did not come back' });
  check(!(await unlock.isExisting()), 'the passphrase panel is gone after leaving the category');
  await clickButton('Enter passphrase');
  await browser.$('.pgp .unlock').waitForDisplayed({ timeout: 5000 });
  await tryPassphrase(WRONG_PASSPHRASE);
  await browser.waitUntil(async () => (await unlockError()) !== null, { timeout: LONG });
  await shotAt('.pgp .unlock', 'pgp-keys-unlock-dark');
  await tryPassphrase(BOB_PASSPHRASE);
  await browser.waitUntil(async () => (await status()) === 'Passphrase saved. This key can sign and decrypt now.', { timeout: LONG, timeoutMsg: 'the right passphrase was not taken' });
  check(!(await browser.$('.pgp .unlock').isExisting()), 'the right passphrase closes the panel');
  await browser.waitUntil(async () => (await rows()).find((r) => r.who.includes('bob'))?.text.includes('· passphrase in keyring'), { timeout: LONG });
  check(!(await rows()).find((r) => r.who.includes('bob')).text.includes('Enter passphrase'), 'the unlocked key no longer asks for it');
  await shotAt('.pgp .actions', 'pgp-keys-dark');

  // Forgetting Bob's passphrase warns that the keyring may hold its only copy.
  await inPage(() => {
    const row = [...document.querySelectorAll('.pgp .key')].find((r) => r.textContent.includes('bob@example.test'));
    [...row.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Forget passphrase').click();
  });
  await browser.waitUntil(async () => (await browser.getAlertText().catch(() => null)) !== null, { timeout: 5000, timeoutMsg: 'no question' });
  const question = await browser.getAlertText();
  check(question.startsWith('Forget the stored passphrase for this key?'), 'forgetting asks first');
  check(question.includes('Larkwhistle keeps no other copy of it.'), 'and warns that it may be the only copy');
  await browser.acceptAlert();
  await browser.waitUntil(async () => (await status()) === 'Passphrase forgotten.', { timeout: LONG, timeoutMsg: 'not forgotten' });
  await browser.waitUntil(async () => (await rows()).find((r) => r.who.includes('bob'))?.text.includes('Enter passphrase'), { timeout: LONG });
  check(true, 'the key is locked again');

  // Light once more for the lists.
  await chooseTheme('Light');
  await clickButton('Security');
  await browser.waitUntil(async () => (await rows()).length === 4, { timeout: LONG });
  await shotAt('.pgp .actions', 'pgp-keys-light');
  await chooseTheme('Dark');

  // ---- the update check from the menu, in the dark main window -------------
  await switchTo('main');
  await browser.waitUntil(async () => inPage(() => document.documentElement.classList.contains('dark')), { timeout: LONG, timeoutMsg: 'main did not follow the theme' });
  const menuCheck = () => inPage(() => window.__LARKWHISTLE__.emitTo('main', 'menu-action', 'check-updates'));
  await menuCheck();
  await offerTitle('1.2.0').waitForDisplayed({ timeout: 30000 });
  check(true, 'the menu’s check offers the dismissed 1.2.0 again');
  await shot('update-offer-dark');
  await browser.$('button=Not now').click();

  publish('1.0.1');
  await menuCheck();
  const outcome = await browser.$('.update-outcome');
  await outcome.waitForDisplayed({ timeout: 30000 });
  check((await outcome.getText()).includes('Larkwhistle 1.0.1 is the latest version.'), 'a menu check without news says the version is the latest');
  await shot('update-latest-dark');
  await outcome.$('button=Close').click();
  await outcome.waitForDisplayed({ reverse: true, timeout: 5000 });

  // A newer version than the dismissed one is offered by the automatic check.
  publish('1.3.0');
  await browser.url('larkwhistle://localhost/index.html');
  await skipWizard();
  await offerTitle('1.3.0').waitForDisplayed({ timeout: 30000 });
  check(true, 'with 1.2.0 dismissed, the automatic check offers 1.3.0');

  // ---- the back end's failures in Japanese -----------------------------------
  // The update server refuses: the menu's check says so in Japanese.
  fs.writeFileSync(
    manifestScript,
    JSON.stringify({ routes: { '/larkwhistle/latest.json': { status: 503, reason: 'Service Unavailable', body: '' } } }),
  );
  await inPage(() => localStorage.setItem('Larkwhistle_locale', 'ja'));
  await browser.url('larkwhistle://localhost/index.html');
  const skipInJapanese = async () => {
    const skip = await browser.$(`button=${ja('wizard.skip')}`);
    await skip.waitForDisplayed({ timeout: LONG });
    await skip.click();
    await skip.waitForDisplayed({ reverse: true, timeout: LONG });
  };
  await skipInJapanese();
  await browser.waitUntil(() => inPage(() => document.documentElement.lang === 'ja'), { timeout: LONG });
  await menuCheck();
  const failed = await browser.$('.update-outcome');
  await failed.waitForDisplayed({ timeout: 30000 });
  const refusal = ja('update.checkFailed').replace('{error}', ja('errors.updateRefused').replace('{status}', '503 Service Unavailable'));
  const failedText = await (await failed.$('#update-outcome-text')).getText();
  check(failedText === refusal, `a refused update check is told in Japanese ("${failedText}")`);
  await shot('update-failed-ja-dark');
  await browser.keys('Escape');
  await failed.waitForDisplayed({ reverse: true, timeout: 5000 });
  check(true, 'Escape closes the outcome box');

  // A wrong passphrase for Bob's key, in the preferences window.
  await switchTo('settings');
  await browser.refresh();
  await skipInJapanese();
  await browser.waitUntil(() => clickButton(ja('settings.catSecurity')), { timeout: LONG, timeoutMsg: 'no Security category in Japanese' });
  await browser.waitUntil(async () => (await rows()).length === 4, { timeout: LONG, timeoutMsg: 'the keys are not listed' });
  await clickButton(ja('pgp.enterPassphrase'));
  await browser.$('.pgp .unlock').waitForDisplayed({ timeout: 5000 });
  await (await browser.$('.pgp .unlock input[type="password"]')).setValue(WRONG_PASSPHRASE);
  await browser.keys('Enter');
  await browser.waitUntil(async () => (await unlockError()) !== null, { timeout: LONG, timeoutMsg: 'no error for a wrong passphrase' });
  const [lead, tail] = ja('errors.passphraseRejected').split('{ciphers}');
  const refused = await unlockError();
  check(refused.startsWith(lead) && refused.endsWith(tail) && refused.length > lead.length + tail.length, `a wrong passphrase is told in Japanese ("${refused}")`);
  await shotAt('.pgp .unlock', 'pgp-keys-unlock-ja-dark');
  // The line under each key ("created …, passphrase in the keyring") stays in its column.
  const spilled = await inPage(() =>
    [...document.querySelectorAll('.pgp .key .lines .meta')]
      .filter((meta) => meta.scrollWidth > meta.clientWidth + 1)
      .map((meta) => `${meta.textContent.trim()}: ${meta.scrollWidth} in ${meta.clientWidth}`),
  );
  check(spilled.length === 0, `in Japanese the line under every key stays beside its buttons (${JSON.stringify(spilled)})`);

  // No passphrase reached the log.
  const logs = path.join(home, 'data', 'larkwhistle', 'logs');
  const logText = fs.existsSync(logs) ? fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('\n') : '';
  check(logText.includes('Exported a PGP key'), 'the log was read');
  for (const secret of [BOB_PASSPHRASE, ANN_PASSPHRASE, WRONG_PASSPHRASE, DAN_PASSPHRASE])
    check(!logText.includes(secret), `the log holds no passphrase ("${secret.slice(0, 5)}…")`);
} catch (error) {
  console.error(error);
  result.failures += 1;
} finally {
  await session?.stop();
  updates?.process.kill('SIGTERM');
  stopKeyring(keyringDir);
  spawnSync('gpgconf', ['--homedir', gnupg, '--kill', 'all'], { stdio: 'ignore' });
  spawnSync('gpgconf', ['--homedir', path.join(peers, 'gnupg-read'), '--kill', 'all'], { stdio: 'ignore' });
  fs.rmSync(peers, { recursive: true, force: true });
  fs.rmSync(home, { recursive: true, force: true });
}
console.log(result.failures === 0 ? 'PASS' : `${result.failures} FAILED`);
process.exit(result.failures === 0 ? 0 : 1);
