// End to end in the real program through WebKitWebDriver: a link clicked in
// a frame of a message goes through the openlink scheme to the desktop's
// opener and into the link history; openlink URLs that the page loads by
// itself (an image, a font, a frame) open and record nothing. The
// desktop's opener for web links is a script of this profile that writes
// down what it was given, so nothing leaves the machine.
//   node links.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import path from 'node:path';
import { checks, freshProfile, startProgram } from './driver.mjs';
import { installLinkOpener } from './peers.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: links.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;
const { home, env } = freshProfile('larkwhistle-links-e2e-');

// The profile's default handler for http and https links.
const openedLinks = installLinkOpener(home, env);
const configFile = path.join(env.XDG_CONFIG_HOME, 'larkwhistle', 'config.toml');

// What the front end puts into a message's links: the payload as URL-safe Base64 without padding.
const openlink = (payload) => `openlink://localhost/${Buffer.from(JSON.stringify(payload)).toString('base64url')}`;
const clicked = 'https://127.0.0.1:9/clicked?from=message';
const loaded = (what) => openlink({ u: `https://127.0.0.1:9/${what}`, m: 'acc:INBOX:7', s: 'Loaded' });

let session;
try {
  session = await startProgram(program, env, shots);
  const { browser, inPage } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25 });

  // A message frame over the window: a link to click, and openlink URLs the
  // page loads without a click. The frame reports when they are done.
  await inPage(
    (link, image, font, frame) => {
      const message = document.createElement('iframe');
      message.id = 'message-frame';
      message.style.cssText = 'position:fixed;top:0;left:0;width:600px;height:400px;z-index:2147483647;background:white';
      message.srcdoc =
        `<style>@font-face{font-family:probe;src:url("${font}")}</style>` +
        `<p><a id="link" href="${link}">Read the minutes</a></p>` +
        `<img id="image" src="${image}" alt=""><iframe id="inner" src="${frame}"></iframe>` +
        `<p id="probe" style="font-family:probe">text</p>`;
      document.body.appendChild(message);
    },
    openlink({ u: `  ${clicked}  `, m: 'acc:INBOX:7', s: 'Minutes' }),
    loaded('image'),
    loaded('font'),
    loaded('frame'),
  );
  const frame = await browser.$('#message-frame');
  await frame.waitForExist({ timeout: 10000 });
  await browser.switchToFrame(frame);
  await browser.waitUntil(
    async () =>
      browser.executeAsync((done) => {
        if (document.readyState !== 'complete') return done(false);
        document.fonts.load('16px probe').then(
          () => done(true),
          () => done(true),
        );
      }),
    { timeout: 10000, interval: 100, timeoutMsg: 'the frame did not finish loading' },
  );
  const history = () => (fs.existsSync(configFile) ? fs.readFileSync(configFile, 'utf8') : '');
  check(!history().includes('link_history'), 'openlink URLs loaded by the page itself record nothing');
  check(openedLinks().length === 0, 'openlink URLs loaded by the page itself open nothing');

  await browser.$('#link').click();
  await browser.waitUntil(async () => history().includes(clicked), {
    timeout: 10000,
    interval: 50,
    timeoutMsg: 'the clicked link did not reach the link history',
  });
  const text = history();
  check(true, 'a link clicked in the message frame is recorded in the link history');
  check(text.includes('messageId = "acc:INBOX:7"') && text.includes('subject = "Minutes"'), 'with its message and subject');
  check(!text.includes('127.0.0.1:9/image') && !text.includes('127.0.0.1:9/font') && !text.includes('127.0.0.1:9/frame'),
    'and nothing the page loaded by itself');
  await browser.waitUntil(async () => openedLinks().length > 0, {
    timeout: 10000,
    interval: 50,
    timeoutMsg: 'the desktop opener was not asked',
  });
  check(JSON.stringify(openedLinks()) === JSON.stringify([clicked]), 'the desktop opener got the clicked link alone, trimmed');
  await browser.switchToParentFrame();
  check((await inPage(() => location.href)).startsWith('larkwhistle://localhost/'), 'the window stayed on its own page');
} catch (err) {
  result.failures += 1;
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
} finally {
  if (session) await session.stop();
  // The program may still be writing its caches after the session ends: a
  // profile that cannot be removed yet is left behind, it fails nothing.
  if (result.failures === 0) {
    try {
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    } catch (err) {
      console.log(`profile left in ${home} (${err.code ?? err})`);
    }
  } else console.log(`profile kept in ${home}`);
}
console.log(result.failures === 0 ? 'all passed' : `${result.failures} failed`);
process.exit(result.failures === 0 ? 0 : 1);
