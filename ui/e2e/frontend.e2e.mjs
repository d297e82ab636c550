// End to end in the real program through WebKitWebDriver, on a fresh
// profile: the licence notice first, then the set-up wizard (declined),
// then the welcome card; the page's
// console errors in the log file; an unknown address shows the layout; the
// preferences window keeps `standalone` while moving between tools; the
// language switch relabels the pages, the open main window too; the about box. Screenshots of what it
// checks, in light and dark, go to the folder given.
//   node frontend.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import path from 'node:path';
import { checks, freshProfile, startProgram } from './driver.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: frontend.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;
const { home, env } = freshProfile('larkwhistle-e2e-');

let session;
try {
  session = await startProgram(program, env, shots);
  const { browser, shot, inPage, invoke, switchTo } = session;
  // Every window started without an account offers the set-up wizard.
  async function skipWizard() {
    const skip = await browser.$('button=Skip for now');
    await skip.waitForDisplayed({ timeout: 30000 });
    await skip.click();
    await skip.waitForDisplayed({ reverse: true, timeout: 30000 });
  }

  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25 });

  // A fresh profile: the licence notice covers the window first.
  const notice = await browser.$('h1=Larkwhistle is free software');
  await notice.waitForDisplayed({ timeout: 30000 });
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('pre').length)) === 2, {
    timeout: 30000,
    timeoutMsg: 'the licence texts were not shown',
  });
  check(
    (await inPage(() => document.querySelector('pre:nth-of-type(2)').textContent)).includes('GNU GENERAL PUBLIC LICENSE'),
    'the licence notice shows the licence text',
  );
  check(
    (await inPage(() => document.activeElement && document.activeElement.textContent.trim())) === 'Continue',
    '"Continue" has the focus',
  );
  await shot('licence-light');
  await browser.$('button=Continue').click();

  // With no account the set-up wizard follows; declining it leaves the
  // welcome card in the reading pane.
  await skipWizard();
  const welcome = await browser.$('h1=Welcome to Larkwhistle');
  await welcome.waitForDisplayed({ timeout: 30000 });
  check(!(await notice.isExisting()), 'the notice is gone after Continue');
  check((await inPage(() => localStorage.getItem('licenseSeenVersion'))) === 'gpl-3.0', 'the acknowledgement is stored');
  await shot('main-light');

  // The page's console errors land in the back end's log file.
  const marker = `e2e console marker ${Date.now()}`;
  await inPage((text) => console.error('Checking the log:', text), marker);
  const logs = path.join(home, 'data', 'larkwhistle', 'logs');
  let logged = false;
  for (let i = 0; i < 100 && !logged; i++) {
    for (const file of fs.existsSync(logs) ? fs.readdirSync(logs) : [])
      if (fs.readFileSync(path.join(logs, file), 'utf8').includes(`[main] Checking the log: ${marker}`)) logged = true;
    if (!logged) await new Promise((r) => setTimeout(r, 100));
  }
  check(logged, 'console.error from the page is in the log file');

  // An address that matches no route shows the layout, as "/" does.
  await browser.url('larkwhistle://localhost/no-such-page');
  await skipWizard();
  await browser.$('h1=Welcome to Larkwhistle').waitForDisplayed({ timeout: 30000 });
  check(true, 'an unknown route shows the layout');
  await browser.url('larkwhistle://localhost/index.html');
  await skipWizard();
  await browser.$('h1=Welcome to Larkwhistle').waitForDisplayed({ timeout: 30000 });

  // The about box.
  await inPage(() => window.dispatchEvent(new CustomEvent('show-about')));
  await browser.$('p=Version 1.0.1').waitForDisplayed({ timeout: 30000 });
  await shot('about-light');
  await browser.keys('Escape');
  await browser.$('p=Version 1.0.1').waitForDisplayed({ reverse: true, timeout: 30000 });

  // The preferences window, and its tools keep `standalone`.
  check((await invoke('open_settings_window', { path: '/settings' })).value === 'settings', 'the preferences window opens');
  await switchTo('settings');
  await skipWizard();
  await browser.$('h1=Preferences').waitForDisplayed({ timeout: 30000 });
  await shot('settings-light');
  await browser.$('button*=Labels').click();
  await browser.waitUntil(async () => (await browser.getUrl()).endsWith('/labels?standalone=true'), { timeout: 30000 });
  await browser.$('button*=Stationery').click();
  await browser.waitUntil(async () => (await browser.getUrl()).endsWith('/stationery?standalone=true'), {
    timeout: 30000,
  });
  check(true, 'choosing Labels, then Stationery keeps standalone=true');
  await switchTo('main');
  check((await invoke('open_settings_window', { path: '/filters' })).value === 'settings', 'asking for the filters again');
  await switchTo('settings');
  await browser.waitUntil(async () => (await browser.getUrl()).endsWith('/filters?standalone=true'), {
    timeout: 30000,
    timeoutMsg: 'the preferences window did not move to the filters',
  });
  await browser.waitUntil(async () => (await invoke('plugin:window|title')).value === 'Filters', {
    timeout: 30000,
    timeoutMsg: 'the preferences window was not titled Filters',
  });
  check((await browser.getWindowHandles()).length === 2, 'no second preferences window opened');
  await browser.$('button*=Preferences').click();
  await browser.$('h1=Preferences').waitForDisplayed({ timeout: 30000 });

  // Dark: chosen in the preferences, followed by the main window.
  await browser.$('button*=Appearance').click();
  await browser.$('button*=Dark').click();
  await browser.waitUntil(async () => await inPage(() => document.documentElement.classList.contains('dark')), {
    timeout: 30000,
  });
  await shot('settings-dark');
  await browser.$('button*=Checking Mail').click();
  await browser.$('#mail-check-interval').waitForDisplayed({ timeout: 30000 });
  await shot('settings-checking-dark');
  await browser.$('button*=Security').click();
  await browser.$('h3=OpenPGP keys').waitForDisplayed({ timeout: 30000 });
  await shot('settings-security-dark');
  await switchTo('main');
  await browser.waitUntil(async () => await inPage(() => document.documentElement.classList.contains('dark')), {
    timeout: 30000,
    timeoutMsg: 'the main window did not follow the theme',
  });
  check(true, 'the main window follows the theme chosen in the preferences window');
  await shot('main-dark');
  await inPage(() => window.dispatchEvent(new CustomEvent('show-about')));
  await browser.$('p=Version 1.0.1').waitForDisplayed({ timeout: 30000 });
  await shot('about-dark');
  await browser.keys('Escape');
  await inPage(() => window.dispatchEvent(new CustomEvent('show-about')));
  await browser.$('p=Version 1.0.1').waitForDisplayed({ timeout: 30000 });
  await inPage(() => {
    const backdrop = document.querySelector('.backdrop');
    for (const type of ['pointerdown', 'pointerup']) backdrop.dispatchEvent(new PointerEvent(type, { bubbles: true }));
    backdrop.click();
  });
  await browser.$('p=Version 1.0.1').waitForDisplayed({ reverse: true, timeout: 30000 });
  check(true, 'a press and release on the backdrop closes the about box');

  // German, chosen in the preferences window.
  await switchTo('settings');
  await browser.$('button*=General').click();
  await browser.$('button*=Deutsch').click();
  await browser.$('h1=Einstellungen').waitForDisplayed({ timeout: 30000 });
  await browser.$('h3=Sprache').waitForDisplayed({ timeout: 30000 });
  check(true, 'the preferences window is relabelled in German');
  check((await inPage(() => localStorage.getItem('Larkwhistle_locale'))) === 'de', 'German is stored for later windows');
  await shot('settings-dark-de');
  check((await inPage(() => document.documentElement.lang)) === 'de', 'the preferences page is marked as German');
  const stored = await invoke('get_ui_preferences');
  check(stored.ok && stored.value.locale === 'de' && stored.value.theme === 'dark', 'the back end keeps German and dark');

  // The main window, open all along, follows at once: no restart.
  await switchTo('main');
  await browser.waitUntil(async () => (await inPage(() => document.documentElement.lang)) === 'de', {
    timeout: 10000,
    timeoutMsg: 'the main window stayed in English',
  });
  await browser.$('h1=Willkommen bei Larkwhistle').waitForDisplayed({ timeout: 10000 });
  check(true, 'the open main window switched to German at once');
  await shot('main-dark-de');
  await switchTo('settings');
  await browser.$('button*=English').click();
  await switchTo('main');
  await browser.$('h1=Welcome to Larkwhistle').waitForDisplayed({ timeout: 10000 });
  check((await inPage(() => document.documentElement.lang)) === 'en', 'and back to English');
} catch (err) {
  result.failures += 1;
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
} finally {
  if (session) await session.stop();
  if (result.failures === 0) fs.rmSync(home, { recursive: true, force: true });
  else console.log(`profile kept in ${home}`);
}
console.log(result.failures === 0 ? 'all passed' : `${result.failures} failed`);
process.exit(result.failures === 0 ? 0 : 1);
