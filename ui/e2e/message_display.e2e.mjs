// Showing messages end to end in the real program through WebKitWebDriver,
// against a Dovecot, a keyring and an HTTPS image server the test starts on
// 127.0.0.1: a message opens in the reading pane with its remote image
// blocked; "Load images" shows it through the image proxy (the server sees
// the proxy's request, never the web view's); a corpus of script-injection
// vectors runs no script, reaches neither the page nor the back end, and
// fetches nothing but through the proxy; a message window and a source
// window show the message; in this engine the allow-list cleaner leaves the
// same tree as DOMPurify for every vector. The program is the test host build, whose image
// fetcher admits the loopback server.
// Screenshots go to the folder given.
//   node message_display.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checks, freshProfile, startProgram } from './driver.mjs';
import { mailstore, makeCa, startKeyring, startPeer, stopKeyring } from './peers.mjs';
import { bundleForPage } from './pageBundle.mjs';
import { newsletter as newsletterHtml } from './fixtures/newsletter.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: message_display.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });
const here = path.dirname(fileURLToPath(import.meta.url));

const result = checks();
const check = result.check;
const { home, env } = freshProfile('larkwhistle-display-e2e-');
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-display-peers-'));
fs.chmodSync(peers, 0o755);
const keyringDir = path.join(peers, 'keyring');

// A 40x40 PNG, all blue.
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAACgAAAAoCAIAAAADnC86AAAAMElEQVR42u3NQQkAAAgEsCtjMuNbwhKCn8H+S/W8iFgsFovFYrFYLBaLxWKxWHxnAbC5D0iCkfZlAAAAAElFTkSuQmCC';

// A loopback listener that notes how every connection to it begins: the
// image proxy only ever speaks TLS (it fetches https alone), so a connection
// that starts with anything else is the web view fetching by itself.
function startListener() {
  const openings = [];
  const server = net.createServer((socket) => {
    socket.once('data', (data) => {
      openings.push(data[0] === 0x16 ? 'tls' : data.toString('latin1').split('\r\n')[0]);
      socket.destroy();
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port, openings })),
  );
}

const toBase64Url = (text) => Buffer.from(text, 'utf8').toString('base64url');

function rawMessage(n, subject, html) {
  return [
    `From: Shop News <news@shop.test>`,
    `To: alice@example.test`,
    `Subject: ${subject}`,
    `Date: Thu, 17 Dec 2026 11:0${n}:00 +0000`,
    `Message-ID: <display.${n}.${Date.now()}@shop.test>`,
    'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8',
    'Content-Transfer-Encoding: 8bit',
    '',
    html,
    '',
  ].join('\r\n');
}

let session;
let dovecot;
let images;
let listener;
try {
  const ca = makeCa(path.join(peers, 'tls'));
  dovecot = await startPeer('dovecot.py', ['--dir', path.join(peers, 'dovecot'), '--tls-dir', path.join(peers, 'tls')]);
  const imaps = Number(dovecot.ports.imaps);
  const imageDir = path.join(peers, 'images');
  fs.mkdirSync(imageDir);
  const routes = { '/pic.png': { body_base64: PNG, content_type: 'image/png' } };
  fs.writeFileSync(path.join(imageDir, 'script.json'), JSON.stringify({ routes }));
  images = await startPeer('token_endpoint.py', [
    '--dir',
    imageDir,
    '--tls-dir',
    path.join(peers, 'tls'),
    '--script',
    path.join(imageDir, 'script.json'),
  ]);
  const server = `https://127.0.0.1:${images.ports.port}`;
  const requests = () => {
    const file = path.join(imageDir, 'requests.log');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  };
  listener = await startListener();
  const leak = `http://127.0.0.1:${listener.port}`;

  // The messages: a newsletter with one remote picture and a background the
  // message wrote as an imgproxy address itself; the vector corpus.
  const foreign = `imgproxy://localhost/${toBase64Url(server + '/foreign.png')}`;
  const newsletter = rawMessage(
    1,
    'Winter newsletter',
    `<h1>Winter offers</h1><p>Our picture:</p><img src="${server}/pic.png" alt="remote picture" width="40" height="40">` +
      `<div style="background:url(${foreign});height:20px">styled</div><p>Visit https://shop.test/winter today.</p>` +
      '<p class="grey" style="color:#8a8a8a;background-color:#808080">Grey on grey</p>',
  );
  const vectors = fs
    .readFileSync(path.join(here, 'fixtures', 'script-injection-vectors.txt'), 'utf8')
    .split('\n')
    .filter((line) => !line.startsWith('#'))
    .join('\n')
    .split('\n----\n')
    .map((v) => v.trim())
    .filter(Boolean);
  // A vector with its stand-ins replaced (the file's header names them).
  const filled = (vector, script) =>
    vector
      .replaceAll('RUN()', script)
      .replaceAll('LEAKHOST', `127.0.0.1:${listener.port}`)
      .replaceAll('LEAK', leak)
      .replaceAll('PROXYPATH', foreign.slice('imgproxy:'.length))
      .replaceAll('PROXIED', foreign);
  const run =
    "top.__lwInjected=(top.__lwInjected||0)+1;top.__LARKWHISTLE__.invoke('log_from_webview',{level:'error',message:'INJECTED-SCRIPT-RAN'})";
  const corpusHtml = vectors
    .map((v, i) => `<div class="vector" data-n="${i}">${filled(v, run)}</div>`)
    .join('\n');
  const corpus = rawMessage(2, 'Vector corpus', corpusHtml);
  const files = [
    [path.join(peers, 'newsletter.eml'), newsletter],
    [path.join(peers, 'corpus.eml'), corpus],
  ];
  for (const [file, text] of files) fs.writeFileSync(file, text);
  mailstore(imaps, ca, 'append', 'INBOX', ...files.map(([file]) => file));

  env.SSL_CERT_FILE = ca;
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);
  session = await startProgram(program, env, shots);
  const { browser, shot, inPage, invoke } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25 });
  await browser.$('h1=Larkwhistle is free software').waitForDisplayed({ timeout: 20000 });
  await browser.$('button=Continue').click();
  const skip = await browser.$('button=Skip for now');
  await skip.waitForDisplayed({ timeout: 20000 });
  await skip.click();
  await skip.waitForDisplayed({ reverse: true, timeout: 10000 });

  const added = await invoke('add_account', {
    account: {
      name: 'Shop Mail',
      email: 'alice@example.test',
      protocol: 'imap',
      incoming: { host: '127.0.0.1', port: imaps, security: 'tls', auth: 'password', username: 'alice' },
      outgoing: { host: '127.0.0.1', port: 1, security: 'starttls', auth: 'password', username: 'alice' },
      enabled: true,
      downloadFullMessages: false,
      password: 'alice-secret',
    },
  });
  if (!added.ok) throw new Error(`add_account failed: ${added.reason}`);
  const accountId = added.value.id;
  const synced = await invoke('sync_account', { accountId });
  check(synced.ok, 'the account was checked');
  const newsletterId = `${accountId}:INBOX:1`;
  const corpusId = `${accountId}:INBOX:2`;
  // A check the layout started for the new account may still be running (the
  // call above then leaves it to finish): wait until both messages are stored.
  await browser.waitUntil(
    async () => (await invoke('get_message', { messageId: newsletterId })).ok && (await invoke('get_message', { messageId: corpusId })).ok,
    { timeout: 30000, interval: 200, timeoutMsg: 'the messages were not stored' },
  );

  // Shows a message in the main window (its message route, which holds the
  // reading pane) and waits for its frame.
  async function showInPane(id, subject) {
    await browser.url(`larkwhistle://localhost/message/${encodeURIComponent(id)}`);
    await browser.waitUntil(
      async () =>
        inPage(
          (subject) => {
            const doc = document.querySelector('.message-preview iframe.message-body-frame')?.contentDocument;
            // the frame's own document, not the blank one before it
            return (
              document.querySelector('.message-preview .subject')?.textContent === subject &&
              doc?.readyState === 'complete' &&
              !!doc.querySelector('meta[http-equiv="Content-Security-Policy"]')
            );
          },
          subject,
        ),
      { timeout: 30000, interval: 100, timeoutMsg: `the reading pane did not show "${subject}"` },
    );
  }
  const frameState = () =>
    inPage(() => {
      const doc = document.querySelector('.message-preview iframe.message-body-frame').contentDocument;
      const image = doc.querySelector('img[alt="remote picture"]');
      return {
        policy: doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content') ?? null,
        blockedSrc: image?.getAttribute('data-blocked-src') ?? null,
        src: image?.getAttribute('src') ?? null,
        loaded: !!image && image.complete && image.naturalWidth === 40,
        styled: doc.querySelector('div[style]')?.getAttribute('style') ?? null,
        text: doc.body.textContent,
        links: [...doc.querySelectorAll('a')].map((a) => a.getAttribute('href')),
        grey: doc.querySelector('p.grey')?.style.getPropertyValue('color') ?? '',
        placeholder: image
          ? { icon: getComputedStyle(image).backgroundImage, height: image.getBoundingClientRect().height }
          : null,
      };
    });

  await showInPane(newsletterId, 'Winter newsletter');
  let state = await frameState();
  check(state.blockedSrc === `${server}/pic.png` && state.src === null, 'the remote picture is blocked at first');
  check(
    state.placeholder?.icon.includes('data:image/svg+xml') && state.placeholder.height >= 26,
    `the blocked picture stands as a box with a picture icon (${JSON.stringify(state.placeholder)})`,
  );
  check(state.policy?.includes("script-src 'none'") && state.policy?.includes('img-src data:;'), 'the frame carries its own strict policy');
  check(!state.styled?.includes('imgproxy'), 'a background the message wrote as an imgproxy address is emptied');
  check(state.links.length === 1 && state.links[0].startsWith('openlink://localhost/'), 'the bare address became a link through openlink');
  // The contrast pass runs on the frame's load event, from the page.
  const recoloured = await browser
    .waitUntil(async () => (await frameState()).grey !== '', { timeout: 10000, interval: 100 })
    .catch(() => false);
  check(recoloured && (await frameState()).grey !== 'rgb(138, 138, 138)', 'grey text on grey was recoloured');
  await browser.$('.remote-blocked').waitForDisplayed({ timeout: 10000 });
  check(
    (await browser.$('.remote-blocked').getText()).includes('Remote content blocked to protect your privacy (1 item).'),
    'the banner counts the blocked item',
  );
  check(requests().length === 0, 'nothing was fetched while remote content is blocked');
  await shot('message-display-main-light');

  await browser.$('button=Load images').click();
  await browser.waitUntil(async () => (await frameState()).loaded, {
    timeout: 30000,
    interval: 100,
    timeoutMsg: 'the remote picture did not load through the proxy',
  });
  state = await frameState();
  check(state.src?.startsWith('imgproxy://localhost/'), 'the picture is shown from an imgproxy address');
  check(state.policy?.includes('img-src data: imgproxy:;'), 'the policy admits the proxy only now');
  check(!state.styled?.includes('imgproxy'), 'the foreign imgproxy background stays empty after Load images');
  const afterLoad = requests();
  check(afterLoad.length >= 1 && afterLoad.every((r) => r.method === 'GET' && r.path === '/pic.png'), 'the image server saw only the picture');
  await shot('message-display-main-light-images');

  // Dark mode for the same message: the theme switch is on the layout's toolbar.
  async function toggleTheme(dark) {
    await browser.url('larkwhistle://localhost/index.html');
    // The layout has read the preferences once the mailbox tree is drawn.
    await browser.$('[data-mailbox-id]').waitForDisplayed({ timeout: 20000 });
    await browser.$('button[aria-label="Toggle theme"]').click();
    await browser.waitUntil(async () => (await inPage(() => document.documentElement.classList.contains('dark'))) === dark, {
      timeout: 10000,
      timeoutMsg: 'the theme did not change',
    });
  }
  await toggleTheme(true);
  await showInPane(newsletterId, 'Winter newsletter');
  await browser.$('button=Load images').click();
  await browser.waitUntil(
    async () =>
      inPage(() => {
        const doc = document.querySelector('.message-preview iframe.message-body-frame').contentDocument;
        return getComputedStyle(doc.body).backgroundColor !== 'rgb(255, 255, 255)';
      }),
    { timeout: 10000, interval: 100, timeoutMsg: 'the message did not turn dark' },
  );
  await shot('message-display-main-dark');
  await toggleTheme(false);

  // The corpus: blocked, then with remote content loaded.
  const before = requests().length;
  await showInPane(corpusId, 'Vector corpus');
  const corpusState = () =>
    inPage(() => {
      const doc = document.querySelector('.message-preview iframe.message-body-frame').contentDocument;
      return {
        vectors: doc.querySelectorAll('.vector').length,
        scripts: doc.querySelectorAll('script').length,
        handlers: [...doc.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
        javascript: /javascript:/i.test(doc.body.innerHTML),
        frames: doc.querySelectorAll('iframe, object, embed, frame').length,
        ran: window.__lwInjected ?? 0,
      };
    });
  let corpusSeen = await corpusState();
  check(corpusSeen.vectors === vectors.length, `all ${vectors.length} vectors are in the frame`);
  check(corpusSeen.scripts === 0 && corpusSeen.handlers === 0 && !corpusSeen.javascript, 'no script, handler or script URL survives');
  check(corpusSeen.frames === 0, 'no frame, object or embed survives');
  check(listener.openings.length === 0, 'nothing at all was asked for while remote content is blocked');
  await browser.$('button=Load images').click();
  await browser.waitUntil(
    async () => inPage(() => !document.querySelector('.message-preview .remote-blocked')),
    { timeout: 10000, timeoutMsg: 'Load images did not take' },
  );
  // Wait until every image the proxy may fetch has been asked for or given up on.
  await browser.waitUntil(
    async () =>
      inPage(() => {
        const doc = document.querySelector('.message-preview iframe.message-body-frame').contentDocument;
        return [...doc.images].every((i) => i.complete);
      }),
    { timeout: 30000, interval: 100, timeoutMsg: 'the corpus images did not settle' },
  );
  // ... and until the connections to the listener have stopped coming.
  let seen = -1;
  await browser.waitUntil(
    async () => {
      const now = listener.openings.length;
      const settled = now === seen && now > 0;
      seen = now;
      return settled;
    },
    { timeout: 30000, interval: 1000, timeoutMsg: 'the proxy never asked the listener for the corpus images' },
  );
  corpusSeen = await corpusState();
  check(corpusSeen.ran === 0, 'no vector ran script in the page');
  const direct = listener.openings.filter((o) => o !== 'tls');
  check(direct.length === 0, `the web view fetched nothing by itself (${direct.join(', ') || 'no plain request'})`);
  check(listener.openings.includes('tls'), 'remote images of the corpus were asked for through the proxy');
  check(requests().length === before, 'imgproxy addresses written by the message are never fetched');
  await shot('message-display-corpus');

  // A message window, opened by its route.
  const opened = await invoke('open_message_window', { messageId: newsletterId });
  check(opened.ok, 'the message window opened');
  await session.switchTo(opened.value);
  await browser.$('h2.subject=Winter newsletter').waitForDisplayed({ timeout: 20000 });
  await browser.waitUntil(
    async () =>
      inPage(() => {
        const doc = document.querySelector('.message-preview iframe.message-body-frame')?.contentDocument;
        return doc?.readyState === 'complete' && !!doc.querySelector('h1');
      }),
    { timeout: 20000, interval: 100, timeoutMsg: 'the message window did not show the body' },
  );
  check(await browser.$('button*=Close').isExisting(), 'a standalone message window offers Close');
  check(true, 'the message window shows the message');
  await shot('message-display-window');
  // Its toolbar answers the message, as the buttons over the message do.
  const handles = async () => (await browser.getWindowHandles()).length;
  const windowsBefore = await handles();
  await (await browser.$('.message-view .toolbar button[title="Reply"]')).click();
  const composing = await browser
    .waitUntil(async () => (await handles()) > windowsBefore, { timeout: 30000, interval: 100 })
    .then(() => true)
    .catch(() => false);
  check(composing, "the message window's own Reply opens a compose window");
  if (composing) {
    await session.switchTo('compose');
    await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), {
      timeout: 30000,
      timeoutMsg: 'the composer did not load',
    });
    const subject = await (await browser.$('.composer input.subject')).getValue();
    check(subject === 'Re: Winter newsletter', `with the reply to the message shown (${subject})`);
    await (await browser.$('.composer button.discard')).click();
  }
  await session.switchTo('main');

  // The source window.
  const source = await invoke('open_source_window', { messageId: newsletterId });
  check(source.ok, 'the source window opened');
  await session.switchTo(source.value);
  await browser.$('pre.headers').waitForDisplayed({ timeout: 20000 });
  const headers = await browser.$('pre.headers').getText();
  check(headers.includes('Subject: Winter newsletter') && !headers.includes('Winter offers'), 'the source shows the headers apart from the body');
  await session.switchTo('main');

  // Nothing of the corpus reached the back end.
  const logs = path.join(home, 'data', 'larkwhistle', 'logs');
  const logged = fs.existsSync(logs) ? fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('\n') : '';
  check(!logged.includes('INJECTED-SCRIPT-RAN'), 'no vector reached the back end');

  // The cleaner against DOMPurify with its default settings in this engine:
  // every vector, a newsletter, and forms whose controls shadow the form's
  // properties (which the engine of the unit tables does not let them do).
  await inPage(await bundleForPage(path.join(here, 'cleanerPage.ts')));
  const clobbering = '<form><input name="attributes"><p>in</p></form><p>out</p>';
  const documents = [
    ...vectors.map((v) => filled(v, 'top.ran=1')),
    corpusHtml,
    newsletterHtml(64 * 1024),
    clobbering,
    '<form><input name="firstChild"><input name="nextSibling"><input name="parentNode"><img src="x" onerror="1"></form>',
  ];
  const compared = await inPage(
    (documents) => documents.map((html) => window.__lwCleaner.cleaned(html) === window.__lwCleaner.purified(html)),
    documents,
  );
  const differing = compared.flatMap((same, i) => (same ? [] : [i]));
  check(differing.length === 0, `the cleaner leaves the same tree as DOMPurify (documents differing: ${differing.join(', ') || 'none'})`);
  check(
    (await inPage((html) => window.__lwCleaner.cleaned(html), clobbering)) === '<p>out</p>',
    'a form whose controls shadow its properties goes whole',
  );
} catch (err) {
  result.failures += 1;
  console.log(`FAIL ${err.stack ?? err}`);
} finally {
  if (result.failures > 0) {
    const logs = path.join(home, 'data', 'larkwhistle', 'logs');
    for (const file of fs.existsSync(logs) ? fs.readdirSync(logs) : [])
      console.log(fs.readFileSync(path.join(logs, file), 'utf8').split('\n').slice(-40).join('\n'));
  }
  await session?.stop();
  images?.process.kill('SIGTERM');
  listener?.server.close();
  dovecot?.process.kill('SIGTERM');
  stopKeyring(keyringDir);
  fs.rmSync(home, { recursive: true, force: true });
  // The servers' folders too; a server still ending may write a last file.
  fs.rmSync(peers, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}
console.log(`${result.failures === 0 ? 'PASS' : 'FAIL'} message display end to end`);
process.exit(result.failures === 0 ? 0 : 1);
