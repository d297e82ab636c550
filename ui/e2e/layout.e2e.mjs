// The main window as a person meets it, end to end in the real program
// against a Dovecot and a keyring the test starts on 127.0.0.1: at
// 1200×800 the list gives Subject the free width and writes dates short;
// a long subject takes three lines in the pane with the whole of it as its
// tooltip; at 800×600 the toolbar buttons that do not fit are in its
// overflow menu, labelled and working; drop-down lists keep their arrow; a
// relative link in a message leaves the frame on the message; a link whose
// text names another host asks before it opens, other links open at once;
// find in message brings a hit far down into view, also when the word is
// typed and entered at once; a press in the message body closes a pop-up
// menu; in the dark theme the notices of the pane read at 4.5:1 at least.
// Screenshots go to the folder given.
//   node layout.e2e.mjs <program> <screenshot folder>
import fs from 'node:fs';
import path from 'node:path';
import { checks } from './driver.mjs';
import { installLinkOpener, mailstore } from './peers.mjs';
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
      '<p><a href="https://minutes.example.org/">the minutes</a></p>' +
      '<img src="https://tracker.example.net/open.gif" width="1" height="1">' +
      '<div style="position: fixed; top: 0; left: 0">pinned</div>' +
      filler +
      '<p>The needle is here at the bottom.</p>',
  ],
  // A newsletter laid out for a wider window than the reading pane.
  'wide.eml': [
    'From: Shop <shop@example.test>',
    'To: alice@example.test',
    'Subject: A newsletter wider than the pane',
    // older than the newsletter, which stays the first row
    'Date: Thu, 17 Dec 2026 10:30:00 +0000',
    'Message-ID: <wide.1@example.test>',
    'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8',
    '',
    '<table width="900" style="width: 900px" cellpadding="0" cellspacing="0"><tr>' +
      '<td id="left-edge" width="300">Left column of the offer</td><td width="300">Middle column</td>' +
      '<td id="right-edge" width="300" align="right">RIGHT EDGE</td></tr></table>' +
      '<p>Some text after the table that wraps to the width of the pane.</p>',
  ],
};

let started;
let openedLinks = () => [];
try {
  started = await startWithAccount(
    program,
    shots,
    'layout',
    (imaps, ca, peers) => {
      mailstore(imaps, ca, 'seed');
      const files = Object.entries(messages).map(([name, lines]) => {
        const file = path.join(peers, name);
        fs.writeFileSync(file, lines.join('\r\n') + '\r\n');
        return file;
      });
      mailstore(imaps, ca, 'append', 'INBOX', ...files);
    },
    (home, env) => {
      openedLinks = installLinkOpener(home, env);
    },
  );
  const { session, accountId } = started;
  const { browser, shot, inPage } = session;
  await browser.setWindowSize(1200, 800);

  const inbox = await browser.$(`[data-mailbox-id="${accountId}:INBOX"]`);
  await inbox.waitForDisplayed({ timeout: LONG });
  await inbox.click();
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('.message-list .message-row').length)) >= 7, {
    timeout: LONG,
    timeoutMsg: 'the inbox did not show its seven messages',
  });
  const openRow = (subject) =>
    inPage((s) => {
      const row = [...document.querySelectorAll('.message-list .message-row')].find((r) => r.querySelector('.subject')?.textContent.startsWith(s));
      row.querySelector('.cell-subject').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    }, subject);

  // 1200×800: Subject is the widest text column; dates are short.
  // Measured once the list has been laid out at the new window size (a
  // loaded machine may still show the previous layout for a moment).
  const measure = () =>
    inPage(() => {
      const row = document.querySelector('.message-list .message-row');
      const w = (key) => row.querySelector(`.cell-${key}`)?.getBoundingClientRect().width ?? 0;
      return { from: w('from'), subject: w('subject'), date: w('date'), size: w('size'), text: row.querySelector('.cell-date').textContent.trim() };
    });
  let widths = await measure();
  await browser
    .waitUntil(
      async () => {
        widths = await measure();
        return widths.subject >= 1.5 * widths.from && widths.size === 0 && widths.date <= 64;
      },
      { timeout: 20000, interval: 250 },
    )
    .catch(() => {});
  check(widths.subject >= 1.5 * widths.from, `Subject takes the larger share (${Math.round(widths.subject)} px, From ${Math.round(widths.from)} px)`);
  check(widths.size === 0 && widths.date <= 64, `a narrow list leaves out Size and writes dates short ("${widths.text}", ${Math.round(widths.date)} px)`);
  await shot('layout-list-1200');

  // A heading as narrow as its icon keeps its sort arrow whole beside it.
  const arrowFit = () =>
    inPage(() => {
      const cell = document.querySelector('.message-list .heading-label');
      const arrow = cell?.querySelector('.sort-arrow');
      const text = cell?.querySelector('.heading-text');
      if (!arrow || !text) return null;
      const [c, a, x] = [cell, arrow, text].map((e) => e.getBoundingClientRect());
      return { cell: [Math.round(c.left), Math.round(c.right)], arrow: [Math.round(a.left), Math.round(a.right)], icon: Math.round(x.width), iconWhole: text.scrollWidth <= text.clientWidth };
    });
  await (await browser.$('.message-list .heading-label button')).click();
  await browser.waitUntil(async () => (await arrowFit()) !== null, { timeout: 10000 }).catch(() => {});
  const narrowArrow = await arrowFit();
  check(
    narrowArrow !== null && narrowArrow.arrow[0] >= narrowArrow.cell[0] && narrowArrow.arrow[1] <= narrowArrow.cell[1] && narrowArrow.iconWhole,
    `the 🏷 heading shows its icon and its sort arrow whole (${JSON.stringify(narrowArrow)})`,
  );
  await shot('layout-sorted-by-label');
  // Back to the newest first.
  for (let i = 0; i < 2; i++) {
    if ((await inPage(() => document.querySelector('.message-list .heading-date')?.getAttribute('aria-sort'))) === 'descending') break;
    await (await browser.$('.message-list .heading-date button')).click();
  }
  check(
    (await inPage(() => document.querySelector('.message-list .heading-date')?.getAttribute('aria-sort'))) === 'descending',
    'the list is sorted newest first again',
  );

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

  // A message laid out wider than the pane is fitted to it: its right edge
  // is in sight, and nothing is left to scroll sideways.
  await openRow('A newsletter wider than the pane');
  await browser.waitUntil(async () => await inPage(() => !!document.querySelector('iframe.message-body-frame')?.contentDocument?.getElementById('right-edge')), {
    timeout: LONG,
    timeoutMsg: 'the wide message did not show',
  });
  const fitted = () =>
    inPage(() => {
      const frame = document.querySelector('iframe.message-body-frame');
      const doc = frame.contentDocument;
      const pane = frame.closest('.message-display') ?? frame.parentElement;
      const edge = doc.getElementById('right-edge').getBoundingClientRect();
      const zoom = parseFloat(getComputedStyle(doc.body).zoom) || 1;
      return {
        frame: Math.round(frame.getBoundingClientRect().right),
        pane: Math.round(pane.getBoundingClientRect().right),
        edge: Math.round(edge.right * zoom),
        inner: doc.documentElement.clientWidth,
        scroll: doc.documentElement.scrollWidth,
        zoom,
      };
    });
  let fit = await fitted();
  await browser.waitUntil(async () => ((fit = await fitted()), fit.scroll <= fit.inner + 1 && fit.edge <= fit.inner), { timeout: 10000 }).catch(() => {});
  check(
    fit.frame <= fit.pane && fit.edge <= fit.inner && fit.scroll <= fit.inner + 1 && fit.zoom < 1,
    `a message wider than the pane is scaled down to its width (${JSON.stringify(fit)})`,
  );
  await shot('layout-wide-message');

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

  // A link whose text names another host asks first; Cancel opens nothing,
  // "Open Link" opens it and remembers it. A link that claims nothing opens
  // at once.
  const historyFile = path.join(started.env.XDG_CONFIG_HOME, 'larkwhistle', 'config.toml');
  const history = () => (fs.existsSync(historyFile) ? fs.readFileSync(historyFile, 'utf8') : '');
  const clickInMessage = async (text) => {
    await browser.waitUntil(
      async () => inPage((t) => [...(document.querySelector('iframe.message-body-frame')?.contentDocument?.querySelectorAll('a') ?? [])].some((a) => a.textContent === t), text),
      { timeout: LONG, timeoutMsg: `the message shows no link "${text}"` },
    );
    await browser.switchToFrame(await browser.$('iframe.message-body-frame'));
    await (await browser.$(`a=${text}`)).click();
    await browser.switchToParentFrame();
  };
  const dialog = () => inPage(() => document.querySelector('[role="dialog"]')?.textContent.replace(/\s+/g, ' ').trim() ?? null);
  const settle = () => new Promise((r) => setTimeout(r, 1500));
  await clickInMessage('https://bank.example.com/login');
  await browser.waitUntil(async () => (await dialog()) !== null, { timeout: LONG, timeoutMsg: 'the flagged link opened without asking' });
  const asked = await dialog();
  check(
    asked.includes('Open this link?') && asked.includes('The link says bank.example.com but goes to evil.example.net.') &&
      asked.includes('https://evil.example.net/login'),
    `a flagged link asks first, naming both hosts and the address: ${asked}`,
  );
  await shot('layout-link-confirm');
  await settle();
  check(openedLinks().length === 0, 'nothing opens while the question waits');
  await (await browser.$('[role="dialog"]').$('button=Cancel')).click();
  await browser.waitUntil(async () => (await dialog()) === null, { timeout: LONG });
  await settle();
  check(openedLinks().length === 0 && !history().includes('evil.example.net'), 'Cancel opens and remembers nothing');
  await clickInMessage('https://bank.example.com/login');
  await browser.waitUntil(async () => (await dialog()) !== null, { timeout: LONG, timeoutMsg: 'the second click did not ask' });
  await (await browser.$('[role="dialog"]').$('button=Open Link')).click();
  await browser.waitUntil(async () => openedLinks().length > 0, { timeout: LONG, timeoutMsg: 'Open Link opened nothing' });
  check(JSON.stringify(openedLinks()) === JSON.stringify(['https://evil.example.net/login']), `Open Link opens the link (${openedLinks()})`);
  await browser.waitUntil(async () => (await dialog()) === null, { timeout: LONG, timeoutMsg: 'the question stayed open' });
  check(history().includes('https://evil.example.net/login'), 'and records it in the link history');
  await clickInMessage('the minutes');
  await browser.waitUntil(async () => openedLinks().length > 1, { timeout: LONG, timeoutMsg: 'the plain link did not open' });
  check(openedLinks()[1] === 'https://minutes.example.org/' && (await dialog()) === null, 'a link that claims no other host opens without asking');

  // Find in message: the hit at the bottom is brought into view.
  await browser.execute(() => window.dispatchEvent(new CustomEvent('find-in-message')));
  const field = await browser.$('.find-bar input');
  await field.waitForDisplayed({ timeout: LONG });
  await field.setValue('needle');
  await browser.keys('Enter');
  const hitInView = (what) =>
    browser.waitUntil(
      async () =>
        inPage(() => {
          const frame = document.querySelector('iframe.message-body-frame');
          const hit = frame?.contentDocument?.getElementById('__lkw_find_current');
          if (!hit) return false;
          const box = hit.getBoundingClientRect();
          return box.top >= 0 && box.bottom <= frame.contentWindow.innerHeight;
        }),
      { timeout: 45000, interval: 200 },
    ).then(
      () => check(true, what),
      () => check(false, what),
    );
  await hitInView('find in message scrolls the hit at the bottom into view');
  await shot('layout-find-in-message');
  await browser.keys('Escape');
  // Typed and entered at once, as a quick hand does: Enter comes while the
  // frame still loads the document of the last letter.
  await browser.execute(() => window.dispatchEvent(new CustomEvent('find-in-message')));
  const fieldAgain = await browser.$('.find-bar input');
  await fieldAgain.waitForDisplayed({ timeout: LONG });
  await fieldAgain.setValue('needle\uE007');
  await hitInView('a word typed and entered at once scrolls its hit into view too');
  await shot('layout-find-typed-and-entered');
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

  // The toolbar's buttons: those in view, with their labels shown, and those
  // in the overflow menu.
  const toolbarState = () =>
    inPage(() => {
      const name = (b) => b.querySelector('.label')?.textContent.trim() || b.getAttribute('aria-label');
      const buttons = [...document.querySelectorAll('.toolbar > button')].filter((b) => !b.classList.contains('more'));
      const more = document.querySelector('.toolbar > button.more');
      return {
        all: buttons.map(name),
        shown: buttons.filter((b) => b.getClientRects().length > 0).map((b) => {
          const r = b.getBoundingClientRect();
          const label = b.querySelector('.label');
          return { name: name(b), inside: r.left >= 0 && r.right <= window.innerWidth + 0.5, labelled: !label || label.getBoundingClientRect().width > 0 };
        }),
        more: more && more.getClientRects().length > 0 ? more.getBoundingClientRect().right <= window.innerWidth + 0.5 : null,
      };
    });
  let wide = await toolbarState();
  check(wide.more === null && wide.shown.length === wide.all.length, `at 1200×800 every toolbar button is in view (${wide.shown.length} of ${wide.all.length}) and there is no overflow menu`);

  // 800×600: the buttons that do not fit are in the overflow menu, labelled, and work there.
  await browser.setWindowSize(800, 600);
  await browser.waitUntil(async () => (await inPage(() => window.innerWidth)) <= 800, { timeout: LONG });
  await browser.waitUntil(async () => (await toolbarState()).more === true, { timeout: LONG, timeoutMsg: 'no overflow menu at 800×600' });
  const narrow = await toolbarState();
  check(narrow.shown.every((b) => b.inside && b.labelled), `at 800×600 the buttons in view lie inside the window with their labels (${narrow.shown.map((b) => b.name).join(', ')})`);
  // The list beside the pane is narrow there: its Date column stays in view.
  const dateCell = await inPage(() => {
    const rows = document.querySelector('.message-list .rows').getBoundingClientRect();
    const cell = document.querySelector('.message-list .message-row .cell-date');
    const box = cell?.getBoundingClientRect();
    return { width: box?.width ?? 0, right: box?.right ?? Infinity, edge: rows.right, text: cell?.textContent.trim() ?? '' };
  });
  check(
    dateCell.width >= 30 && dateCell.right <= dateCell.edge - 8,
    `at 800×600 the list shows its Date column ("${dateCell.text}", ${Math.round(dateCell.width)} px, ending at ${Math.round(dateCell.right)} px of ${Math.round(dateCell.edge)} px)`,
  );
  await shot('layout-toolbar-800');
  await (await browser.$('.toolbar button.more')).click();
  await browser.$('.context-menu').waitForDisplayed({ timeout: LONG });
  const entries = await inPage(() =>
    [...document.querySelectorAll('.context-menu [role="menuitem"]')].map((e) => ({
      name: e.querySelector('.label').textContent.trim(),
      disabled: e.disabled,
      title: e.title,
    })),
  );
  const reachable = [...narrow.shown.map((b) => b.name), ...entries.map((e) => e.name)];
  check(
    entries.length > 0 && narrow.all.every((n) => reachable.includes(n)) && reachable.length === narrow.all.length,
    `every toolbar button is in view or in the overflow menu (menu: ${entries.map((e) => e.name).join(', ')})`,
  );
  check(entries.filter((e) => e.disabled).every((e) => e.title.trim() !== ''), 'entries that are off say why in their tooltip');
  await shot('layout-toolbar-800-menu');
  const themeEntry = entries.findIndex((e) => e.name === 'Toggle theme');
  check(themeEntry >= 0, 'the theme switch is in the overflow menu at 800×600');
  if (themeEntry >= 0) {
    const dark = await inPage(() => document.documentElement.classList.contains('dark'));
    await (await browser.$$('.context-menu [role="menuitem"]'))[themeEntry].click();
    await browser
      .waitUntil(async () => (await inPage(() => document.documentElement.classList.contains('dark'))) !== dark, { timeout: LONG })
      .then(
        () => check(true, 'choosing it in the overflow menu switches the theme'),
        () => check(false, 'choosing it in the overflow menu switches the theme'),
      );
    check(!(await inPage(() => !!document.querySelector('.context-menu'))), 'and closes the menu');
    await (await browser.$('.toolbar button.more')).click();
    await browser.$('.context-menu').waitForDisplayed({ timeout: LONG });
    await (await browser.$$('.context-menu [role="menuitem"]'))[themeEntry].click();
  }
  await browser.setWindowSize(1200, 800);
  await browser.waitUntil(async () => (await toolbarState()).more === null, { timeout: LONG, timeoutMsg: 'the overflow menu stayed at 1200×800' });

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
