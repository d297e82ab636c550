// End to end in the real program through WebKitWebDriver, on a fresh
// profile: the licence notice first, then the welcome card; the page's
// console errors in the log file; an unknown address shows the layout; the
// preferences window keeps `standalone` while moving between tools; the
// language switch relabels the pages; the about box. Screenshots of what it
// checks, in light and dark, go to the folder given.
//   node frontend.e2e.mjs <program> <screenshot folder>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { remote } from 'webdriverio';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: frontend.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

let failures = 0;
function check(condition, what) {
  if (condition) {
    console.log(`ok   ${what}`);
  } else {
    failures += 1;
    console.log(`FAIL ${what}`);
  }
}

async function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-e2e-'));
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: path.join(home, 'data'),
  XDG_CONFIG_HOME: path.join(home, 'config'),
  XDG_CACHE_HOME: path.join(home, 'cache'),
  LANG: 'en_US.UTF-8',
  LANGUAGE: 'en',
};
const port = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: 'ignore' });

async function waitForDriver() {
  for (let i = 0; i < 200; i++) {
    try {
      const answer = await fetch(`http://127.0.0.1:${port}/status`);
      if (answer.ok) return;
    } catch {
      // not yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('WebKitWebDriver did not start');
}

let browser;
try {
  await waitForDriver();
  browser = await remote({
    hostname: '127.0.0.1',
    port,
    connectionRetryCount: 0,
    logLevel: 'warn',
    capabilities: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } },
  });

  const painted = () =>
    browser.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
  async function shot(name) {
    await painted();
    await browser.saveScreenshot(path.join(shots, `${name}.png`));
  }
  const inPage = (body, ...args) => browser.execute(body, ...args);
  const invoke = (command, args) =>
    browser.executeAsync(
      (command, args, done) =>
        window.__LARKWHISTLE__.invoke(command, args).then(
          (value) => done({ ok: true, value: value ?? null }),
          (reason) => done({ ok: false, reason: String(reason) }),
        ),
      command,
      args ?? {},
    );
  async function switchTo(label) {
    await browser.waitUntil(
      async () => {
        for (const handle of await browser.getWindowHandles()) {
          await browser.switchToWindow(handle);
          if ((await inPage(() => window.__LARKWHISTLE_LABEL__ ?? null)) === label) return true;
        }
        return false;
      },
      { timeout: 20000, interval: 100, timeoutMsg: `no window ${label}` },
    );
  }

  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25 });

  // A fresh profile: the licence notice covers the window first.
  const notice = await browser.$('h1=Larkwhistle is free software');
  await notice.waitForDisplayed({ timeout: 20000 });
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('pre').length)) === 2, {
    timeout: 10000,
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

  // Then the welcome card in the reading pane (no set-up wizard yet).
  const welcome = await browser.$('h1=Welcome to Larkwhistle');
  await welcome.waitForDisplayed({ timeout: 10000 });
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
  await browser.$('h1=Welcome to Larkwhistle').waitForDisplayed({ timeout: 10000 });
  check(true, 'an unknown route shows the layout');
  await browser.url('larkwhistle://localhost/index.html');
  await browser.$('h1=Welcome to Larkwhistle').waitForDisplayed({ timeout: 10000 });

  // The about box.
  await inPage(() => window.dispatchEvent(new CustomEvent('show-about')));
  await browser.$('p=Version 1.0.1').waitForDisplayed({ timeout: 10000 });
  await shot('about-light');
  await browser.keys('Escape');
  await browser.$('p=Version 1.0.1').waitForDisplayed({ reverse: true, timeout: 5000 });

  // The preferences window, and its tools keep `standalone`.
  check((await invoke('open_settings_window', { path: '/settings' })).value === 'settings', 'the preferences window opens');
  await switchTo('settings');
  await browser.$('h1=Preferences').waitForDisplayed({ timeout: 10000 });
  await shot('settings-light');
  await browser.$('button*=Labels').click();
  await browser.waitUntil(async () => (await browser.getUrl()).endsWith('/labels?standalone=true'), { timeout: 5000 });
  await browser.$('button*=Stationery').click();
  await browser.waitUntil(async () => (await browser.getUrl()).endsWith('/stationery?standalone=true'), {
    timeout: 5000,
  });
  check(true, 'choosing Labels, then Stationery keeps standalone=true');
  await switchTo('main');
  check((await invoke('open_settings_window', { path: '/filters' })).value === 'settings', 'asking for the filters again');
  await switchTo('settings');
  await browser.waitUntil(async () => (await browser.getUrl()).endsWith('/filters?standalone=true'), {
    timeout: 10000,
    timeoutMsg: 'the preferences window did not move to the filters',
  });
  await browser.waitUntil(async () => (await invoke('plugin:window|title')).value === 'Filters', {
    timeout: 5000,
    timeoutMsg: 'the preferences window was not titled Filters',
  });
  check((await browser.getWindowHandles()).length === 2, 'no second preferences window opened');
  await browser.$('button*=Preferences').click();
  await browser.$('h1=Preferences').waitForDisplayed({ timeout: 10000 });

  // Dark: chosen in the preferences, followed by the main window.
  await browser.$('button*=Appearance').click();
  await browser.$('button*=Dark').click();
  await browser.waitUntil(async () => await inPage(() => document.documentElement.classList.contains('dark')), {
    timeout: 5000,
  });
  await shot('settings-dark');
  await switchTo('main');
  await browser.waitUntil(async () => await inPage(() => document.documentElement.classList.contains('dark')), {
    timeout: 10000,
    timeoutMsg: 'the main window did not follow the theme',
  });
  check(true, 'the main window follows the theme chosen in the preferences window');
  await shot('main-dark');
  await inPage(() => window.dispatchEvent(new CustomEvent('show-about')));
  await browser.$('p=Version 1.0.1').waitForDisplayed({ timeout: 10000 });
  await shot('about-dark');
  await browser.keys('Escape');
  await inPage(() => window.dispatchEvent(new CustomEvent('show-about')));
  await browser.$('p=Version 1.0.1').waitForDisplayed({ timeout: 10000 });
  await inPage(() => {
    const backdrop = document.querySelector('.backdrop');
    for (const type of ['pointerdown', 'pointerup']) backdrop.dispatchEvent(new PointerEvent(type, { bubbles: true }));
    backdrop.click();
  });
  await browser.$('p=Version 1.0.1').waitForDisplayed({ reverse: true, timeout: 5000 });
  check(true, 'a press and release on the backdrop closes the about box');

  // German, chosen in the preferences window.
  await switchTo('settings');
  await browser.$('button*=General').click();
  await browser.$('button*=Deutsch').click();
  await browser.$('h1=Einstellungen').waitForDisplayed({ timeout: 5000 });
  await browser.$('h3=Sprache').waitForDisplayed({ timeout: 5000 });
  check(true, 'the preferences window is relabelled in German');
  check((await inPage(() => localStorage.getItem('Larkwhistle_locale'))) === 'de', 'German is stored for later windows');
  await shot('settings-dark-de');
  const stored = await invoke('get_ui_preferences');
  check(stored.ok && stored.value.locale === 'de' && stored.value.theme === 'dark', 'the back end keeps German and dark');
} catch (err) {
  failures += 1;
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  driver.kill('SIGTERM');
  if (failures === 0) fs.rmSync(home, { recursive: true, force: true });
  else console.log(`profile kept in ${home}`);
}
console.log(failures === 0 ? 'all passed' : `${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
