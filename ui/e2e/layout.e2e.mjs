// The main window as a person meets it, end to end in the real program
// against a Dovecot and a keyring the test starts on 127.0.0.1: at
// 1200×800 the list gives Subject the free width and writes dates short;
// a long subject takes three lines in the pane with the whole of it as its
// tooltip; at 800×600 every toolbar button is inside the window; drop-down
// lists keep their arrow; a relative link in a message leaves the frame on
// the message; find in message brings a hit far down into view; a press in
// the message body closes a pop-up menu; in the
// dark theme the notices of the pane read at 4.5:1 at least.
// Screenshots go to the folder given.
//   node layout.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import path from 'node:path';
import { checks } from './driver.mjs';
import { mailstore } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: layout.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;

const LONG_SUBJECT =
  'Quarterly planning: ' + Array.from({ length: 40 }, (_, i) => `topic ${i + 1} of the agenda`).join(', ') + ' — the end';
const filler = Array.from({ length: 120 }, (_, i) => `<p>Line ${i + 1} of the report.</p>`).join('');
const messages = {
  'long.eml': [
    'From: Planner <planner@example.test>',
    'To: alice@example.test',
    `Subject: ${LONG_SUBJECT}`,
    'Date: Thu, 17 Dec 2026 11:00:00 +0000',
    'Message-ID: <long.1@example.test>',
    '',
    'A message with a long subject.',
  ],
  'html.eml': [
    'From: Newsletter <news@example.test>',
    'To: alice@example.test',
    'Subject: Newsletter with notices',
    'Date: Thu, 17 Dec 2026 11:05:00 +0000',
    'Message-ID: <html.1@example.test>',
    'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8',
    '',
    '<p>Hello <a id="home" href="/">home</a> and <a id="anchor" href="#top">top</a>.</p>' +
      '<p><a href="https://evil.example.net/login">https://bank.example.com/login</a></p>' +
      '<img src="https://tracker.example.net/open.gif" width="1" height="1">' +
      '<div style="position: fixed; top: 0; left: 0">pinned</div>' +
      filler +
      '<p>The needle is here at the bottom.</p>',
  ],
};

let started;
try {
  started = await startWithAccount(program, shots, 'layout', (imaps, ca, peers) => {
    mailstore(imaps, ca, 'seed');
    const files = Object.entries(messages).map(([name, lines]) => {
      const file = path.join(peers, name);
      fs.writeFileSync(file, lines.join('\r\n') + '\r\n');
      return file;
    });
    mailstore(imaps, ca, 'append', 'INBOX', ...files);
  });
  const { session, accountId } = started;
  const { browser, shot, inPage } = session;
  await browser.setWindowSize(1200, 800);

  const inbox = await browser.$(`[data-mailbox-id="${accountId}:INBOX"]`);
  await inbox.waitForDisplayed({ timeout: LONG });
  await inbox.click();
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('.message-list .message-row').length)) >= 6, {
    timeout: LONG,
    timeoutMsg: 'the inbox did not show its six messages',
  });
  const openRow = (subject) =>
    inPage((s) => {
      const row = [...document.querySelectorAll('.message-list .message-row')].find((r) => r.querySelector('.subject')?.textContent.startsWith(s));
      row.querySelector('.cell-subject').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    }, subject);

  // 1200×800: Subject is the widest text column; dates are short.
  const widths = await inPage(() => {
    const row = document.querySelector('.message-list .message-row');
    const w = (key) => row.querySelector(`.cell-${key}`)?.getBoundingClientRect().width ?? 0;
    return { from: w('from'), subject: w('subject'), date: w('date'), size: w('size'), text: row.querySelector('.cell-date').textContent.trim() };
  });
  check(widths.subject >= 1.5 * widths.from, `Subject takes the larger share (${Math.round(widths.subject)} px, From ${Math.round(widths.from)} px)`);
  check(widths.size === 0 && widths.date <= 64, `a narrow list leaves out Size and writes dates short ("${widths.text}", ${Math.round(widths.date)} px)`);
  await shot('layout-list-1200');

  // A long subject: three lines at most, the whole text as the tooltip.
  await openRow('Quarterly planning');
  const heading = await browser.$('.message-display h2.subject, h2.subject');
  await heading.waitForDisplayed({ timeout: LONG });
  const clamp = await inPage(() => {
    const h = document.querySelector('h2.subject');
    const line = parseFloat(getComputedStyle(h).lineHeight) || 22;
    return { height: h.getBoundingClientRect().height, line, title: h.title, scroll: h.scrollHeight };
  });
  check(clamp.height <= clamp.line * 3 + 2 && clamp.scroll > clamp.height, `the long subject is cut at three lines (${Math.round(clamp.height)} px)`);
  check(clamp.title === LONG_SUBJECT, 'and its whole text is the tooltip');
  await shot('layout-long-subject');

  // The HTML message: a relative link leaves the frame on the message.
  await openRow('Newsletter with notices');
  await browser.waitUntil(
    async () => (await inPage(() => !!document.querySelector('iframe.message-body-frame')?.contentDocument?.getElementById('home'))),
    { timeout: LONG, timeoutMsg: 'the HTML message did not show' },
  );
  const linkState = await inPage(() => {
    const doc = document.querySelector('iframe.message-body-frame').contentDocument;
    return { home: doc.getElementById('home').hasAttribute('href'), anchor: doc.getElementById('anchor').hasAttribute('href') };
  });
  check(!linkState.home && !linkState.anchor, 'links to "/" and "#top" are plain text in the message');
  await inPage(() => document.querySelector('iframe.message-body-frame').contentDocument.getElementById('home').click());
  await new Promise((r) => setTimeout(r, 1000));
  const where = await inPage(() => {
    const frame = document.querySelector('iframe.message-body-frame');
    try {
      return { url: frame.contentWindow.location.href, text: frame.contentDocument.body.textContent.includes('Line 1 of the report') };
    } catch (e) {
      return { url: String(e), text: false };
    }
  });
  check(where.url.startsWith('about:') && where.text, `clicking it keeps the message in the frame (${where.url})`);
  const pinned = await inPage(() => {
    const doc = document.querySelector('iframe.message-body-frame').contentDocument;
    const div = [...doc.querySelectorAll('div')].find((d) => d.textContent === 'pinned');
    return div ? getComputedStyle(div).position : 'missing';
  });
  check(pinned === 'static', `a fixed box of the message is static (${pinned})`);

  // Find in message: the hit at the bottom is brought into view.
  await browser.execute(() => window.dispatchEvent(new CustomEvent('find-in-message')));
  const field = await browser.$('.find-bar input');
  await field.waitForDisplayed({ timeout: LONG });
  await field.setValue('needle');
  await browser.keys('Enter');
  await browser.waitUntil(
    async () =>
      inPage(() => {
        const frame = document.querySelector('iframe.message-body-frame');
        const hit = frame?.contentDocument?.getElementById('__lkw_find_current');
        if (!hit) return false;
        const box = hit.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= frame.contentWindow.innerHeight;
      }),
    { timeout: 15000, interval: 200 },
  ).then(
    () => check(true, 'find in message scrolls the hit at the bottom into view'),
    () => check(false, 'find in message scrolls the hit at the bottom into view'),
  );
  await shot('layout-find-in-message');
  await browser.keys('Escape');

  // A pop-up menu closes on a press inside the message body.
  await inPage(() => {
    const row = document.querySelector('.message-list .message-row');
    const r = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.x + 60, clientY: r.y + 8 }));
  });
  await browser.$('[data-menu-id="delete"]').waitForDisplayed({ timeout: LONG });
  const body = await inPage(() => {
    const r = document.querySelector('iframe.message-body-frame').getBoundingClientRect();
    return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
  });
  await browser.action('pointer').move({ x: body.x, y: body.y }).down().up().perform();
  await browser.waitUntil(async () => !(await inPage(() => !!document.querySelector('.context-menu'))), { timeout: 5000 }).then(
    () => check(true, 'a press in the message body closes the pop-up menu'),
    () => check(false, 'a press in the message body closes the pop-up menu'),
  );

  // Dark theme: the notices read at 4.5:1 at least.
  await browser.$('button[aria-label="Toggle theme"]').click();
  await browser.waitUntil(async () => inPage(() => document.documentElement.classList.contains('dark')), { timeout: LONG });
  await browser.waitUntil(async () => inPage(() => !!document.querySelector('.bar.trackers') && !!document.querySelector('.bar.link-warning')), {
    timeout: LONG,
    timeoutMsg: 'the tracker and link notices did not show',
  });
  const ratios = await inPage(() => {
    const rgba = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) => {
      const c = [r, g, b].map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    // The bar's own background laid over the first opaque one behind it.
    const behind = (el) => {
      for (let at = el.parentElement; at; at = at.parentElement) {
        const c = rgba(getComputedStyle(at).backgroundColor);
        if (c.length >= 3 && (c[3] ?? 1) === 1) return c;
      }
      return [255, 255, 255];
    };
    const out = {};
    for (const name of ['trackers', 'link-warning', 'remote-blocked']) {
      const el = document.querySelector(`.bar.${name}`);
      if (!el) continue;
      const base = behind(el);
      const own = rgba(getComputedStyle(el).backgroundColor);
      const a = own.length >= 4 ? own[3] : own.length === 3 ? 1 : 0;
      const bg = [0, 1, 2].map((i) => (own[i] ?? 0) * a + base[i] * (1 - a));
      const fg = rgba(getComputedStyle(el).color);
      const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
      out[name] = Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
    }
    return out;
  });
  for (const [name, ratio] of Object.entries(ratios)) check(ratio >= 4.5, `dark theme: the ${name} notice reads at ${ratio}:1`);
  check(Object.keys(ratios).length >= 2, 'the notices were measured');
  await shot('layout-notices-dark');
  await browser.$('button[aria-label="Toggle theme"]').click();

  // 800×600: every toolbar button lies inside the window.
  await browser.setWindowSize(800, 600);
  await browser.waitUntil(async () => (await inPage(() => window.innerWidth)) <= 800, { timeout: LONG });
  const outside = await inPage(() =>
    [...document.querySelectorAll('.toolbar button')]
      .filter((b) => {
        const r = b.getBoundingClientRect();
        return r.width === 0 || r.right > window.innerWidth + 0.5;
      })
      .map((b) => b.getAttribute('aria-label') || b.title || b.textContent.trim()),
  );
  check(outside.length === 0, `at 800×600 every toolbar button is inside the window${outside.length ? ` (not: ${outside.join(', ')})` : ''}`);
  await shot('layout-toolbar-800');
  await browser.setWindowSize(1200, 800);

  // Drop-down lists keep their arrow (the preferences' own form styles).
  await browser.url('larkwhistle://localhost/settings');
  await browser.waitUntil(
    async () =>
      inPage(() => {
        const entry = [...document.querySelectorAll('button, a, li, [role="tab"]')].find((e) => e.textContent.includes('Checking Mail'));
        entry?.click();
        return document.querySelectorAll('select').length > 0;
      }),
    { timeout: LONG, interval: 250, timeoutMsg: 'the preferences showed no drop-down list' },
  );
  const arrows = await inPage(() => [...document.querySelectorAll('select')].map((s) => getComputedStyle(s).backgroundImage));
  check(arrows.length > 0 && arrows.every((a) => a.includes('svg')), `drop-down lists show their arrow (${arrows.length} lists)`);
  await shot('layout-preferences-select');
} catch (error) {
  console.error(error);
  result.failures += 1;
} finally {
  await started?.stop();
}
console.log(result.failures === 0 ? 'PASS' : `${result.failures} FAILED`);
process.exit(result.failures === 0 ? 0 : 1);
