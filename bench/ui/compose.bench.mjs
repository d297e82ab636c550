// The composer in the real program's web view, each figure beside a raw
// reference measured in the same run:
//  1. opening a reply to a 200 KB HTML newsletter, from the click on Reply
//     in the main window to the first paint of the compose window with the
//     quote in its rich editor and the focus in it, against a New Message
//     window opened the same way (no quote);
//  2. typing in that reply's rich editor with the newsletter quoted below
//     the caret, from each key's keydown to the paint after its input,
//     against a plain contenteditable holding the same content, laid over
//     the editor in the same page.
// The newsletter lives in a Dovecot on 127.0.0.1 started by the bench.
//   tests/gui/run-with-display node bench/ui/compose.bench.mjs <program> [rounds] [keys]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { LONG, startWithAccount } from '../../ui/e2e/withAccount.mjs';
import { mailstore } from '../../ui/e2e/peers.mjs';

const [program, roundsText, keysText] = process.argv.slice(2);
if (!program) {
  console.error('usage: compose.bench.mjs <program> [rounds] [keys]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 10);
const keys = Number(keysText ?? 40);
const spare = process.env.LARKWHISTLE_COMPOSE_BENCH_SPARE !== '0';
// "0" clicks as soon as the waiting window has loaded, before it has made
// ready the reply to the message shown.
const settle = process.env.LARKWHISTLE_COMPOSE_BENCH_SETTLE !== '0';

const median = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length / 2)];
const p90 = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length * 0.9)];
const fmt = (n) => n.toFixed(1);

// A newsletter of about 200 KB: a style sheet, nested layout tables, a
// remote image per story, links and paragraphs.
function newsletter() {
  const stories = [];
  let i = 0;
  let html = '';
  while (html.length < 200 * 1024) {
    stories.push(
      `<tr><td style="padding:12px;border-bottom:1px solid #eee"><table width="100%"><tr>` +
        `<td width="120"><img src="https://news.example.test/img/${i}.jpg" width="110" height="80" alt="Story ${i}"></td>` +
        `<td><h3 style="margin:0 0 6px;font-family:Georgia,serif">Story number ${i}: what happened this week</h3>` +
        `<p style="margin:0 0 6px;color:#333">${'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore. '.repeat(4)}</p>` +
        `<a href="https://news.example.test/story/${i}?utm_source=mail">Read more</a></td></tr></table></td></tr>`,
    );
    i++;
    html = `<html><head><style>body{font-family:Arial}h3{color:#123}.foot{font-size:11px}</style></head><body>` +
      `<table width="600" align="center" cellpadding="0" cellspacing="0">${stories.join('')}</table>` +
      `<p class="foot">You receive this because you subscribed.</p></body></html>`;
  }
  return [
    'From: The Weekly <news@example.test>',
    'To: alice@example.test',
    'Subject: The Weekly newsletter',
    'Date: Thu, 17 Dec 2026 08:00:00 +0000',
    'Message-ID: <weekly.1@example.test>',
    'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8',
    'Content-Transfer-Encoding: 8bit',
    '',
    html,
    '',
  ].join('\r\n');
}

const shots = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-compose-bench-shots-'));
let started;
try {
  started = await startWithAccount(program, shots, 'compose-bench', (imaps, ca, peers) => {
    const file = path.join(peers, 'weekly.eml');
    fs.writeFileSync(file, newsletter());
    mailstore(imaps, ca, 'append', 'INBOX', file);
  }, (home, env) => {
    // The compose window made ahead of time, as outside automation; "0"
    // measures without it.
    env.LARKWHISTLE_AUTOMATION_COMPOSE_SPARE = spare ? '1' : '0';
  });
  const { session, accountId } = started;
  const { browser, inPage, switchTo } = session;
  await browser.setTimeout({ script: LONG });

  const inbox = await browser.$(`[data-mailbox-id="${accountId}:INBOX"]`);
  await inbox.waitForDisplayed({ timeout: LONG });
  await inbox.click();
  const row = await browser.$('.message-list .message-row .cell-subject');
  await row.waitForDisplayed({ timeout: LONG });
  await row.click();
  await browser.waitUntil(() => inPage(() => document.querySelector('.message-preview h2')?.textContent === 'The Weekly newsletter'), {
    timeout: LONG,
    timeoutMsg: 'the newsletter is not shown',
  });
  // A person reads before answering, longer than the quiet moment (400 ms)
  // after which the main window leaves the reply it expects for the waiting
  // window. Clicked at once, the first round found the waiting window with
  // nothing yet to make ready ("none") and measured a reply to a message
  // shown a few milliseconds earlier.
  await browser.pause(1000);

  // Clicks `selector` in the main window and answers the time from the
  // click to the compose window's first paint with its draft, both read
  // from the one wall clock of the machine.
  const labels = async () => {
    const found = [];
    for (const handle of await browser.getWindowHandles()) {
      await browser.switchToWindow(handle);
      found.push(await inPage(() => window.__LARKWHISTLE_LABEL__ ?? null).catch(() => null));
    }
    return found;
  };
  // The stage marks both pages leave on the way (see stageMarks), as times
  // from the click, gathered per kind of opening.
  const stageMarks = () =>
    inPage(() => {
      const out = {};
      for (const mark of performance.getEntriesByType('mark'))
        if (/^(compose|composer|larkwhistle)-/.test(mark.name)) out[mark.name] = performance.timeOrigin + mark.startTime;
      const nav = performance.getEntriesByType('navigation')[0];
      if (nav) for (const key of ['responseEnd', 'domInteractive', 'domContentLoadedEventEnd'])
        out[`page-${key}`] = performance.timeOrigin + nav[key];
      out['page-origin'] = performance.timeOrigin;
      return out;
    });
  const stages = { reply: {}, fresh: {} };
  // What the waiting window had ready at each click, and how long the bench
  // waited for it after the window had loaded.
  const spareStates = { reply: [], fresh: [] };
  // From the main window only its own compose- marks: the rest are its own
  // start's; nor those a window made ahead of time left before the click.
  const noteStages = (kind, marks, clicked, only = '') => {
    for (const [name, at] of Object.entries(marks))
      if (name.startsWith(only) && at - clicked > -100) (stages[kind][name] ??= []).push(at - clicked);
  };
  const open = async (selector, kind) => {
    // A person reads before answering: the window made ahead of time has
    // had the time to load and waits, and to make ready the reply to the
    // message shown when it reads one ahead (its data-read-ahead is then no
    // longer "busy"; a program that reads none ahead never says so).
    if (spare) {
      await switchTo('compose-spare');
      await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'false'), {
        timeout: LONG,
        timeoutMsg: 'no compose window waits',
      });
      const loadedAt = performance.timeOrigin + performance.now();
      if (settle)
        await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.readAhead !== 'busy'), {
          timeout: LONG,
          timeoutMsg: 'the waiting compose window stays busy',
        });
      const state = await inPage(() => document.querySelector('.composer')?.dataset.readAhead ?? 'none');
      if (kind) spareStates[kind].push(`${state}${settle ? `+${Math.round(performance.timeOrigin + performance.now() - loadedAt)}` : ''}`);
    }
    await switchTo('main');
    const clicked = await inPage((selector) => {
      for (const mark of performance.getEntriesByType('mark')) if (mark.name.startsWith('compose-')) performance.clearMarks(mark.name);
      const at = performance.timeOrigin + performance.now();
      document.querySelector(selector).click();
      return at;
    }, selector);
    await switchTo('compose');
    const ready = await browser.waitUntil(
      () =>
        inPage(() => {
          const mark = performance.getEntriesByName('composer-ready')[0];
          return mark ? { at: performance.timeOrigin + mark.startTime, page: mark.startTime } : false;
        }),
      { timeout: LONG, interval: 20, timeoutMsg: 'the composer did not get ready' },
    );
    pageTimes.push(ready.page);
    if (kind) {
      noteStages(kind, await stageMarks(), clicked);
      await switchTo('main');
      noteStages(kind, await stageMarks(), clicked, 'compose-');
      await switchTo('compose');
    }
    return ready.at - clicked;
  };
  let pageTimes = [];
  const closeComposer = async () => {
    // Destroyed after the script has answered: a window gone while its
    // script runs leaves the driver with no answer to read.
    await inPage(() => void setTimeout(() => window.__LARKWHISTLE__.destroy(), 0));
    await browser.waitUntil(async () => !(await labels()).includes('compose'), { timeout: LONG });
    await switchTo('main');
  };

  // 1. opening
  const replies = [];
  const fresh = [];
  let quoteLength = 0;
  const replyPages = [];
  const freshPages = [];
  for (let i = 0; i < rounds; i++) {
    pageTimes = replyPages;
    replies.push(await open('.message-preview button[title="Reply"]', 'reply'));
    const state = await inPage(() => ({
      html: document.querySelector('.composer .html-editor')?.innerHTML.length ?? 0,
      focused: document.activeElement?.classList.contains('html-editor') ?? false,
    }));
    if (state.html < 150 * 1024 || !state.focused) throw new Error(`the reply is not ready to type in (${JSON.stringify(state)})`);
    quoteLength = state.html;
    await closeComposer();
    pageTimes = freshPages;
    fresh.push(await open('.toolbar button.primary', 'fresh'));
    await closeComposer();
  }
  console.log(`opening a reply to a ${Math.round(quoteLength / 1024)} KB HTML newsletter, ${rounds} rounds (click to the compose window's first paint, editor filled and focused)`);
  console.log(`  reply        median ${fmt(median(replies))} ms   p90 ${fmt(p90(replies))} ms   max ${fmt(Math.max(...replies))} ms`);
  console.log(`  reference    median ${fmt(median(fresh))} ms   p90 ${fmt(p90(fresh))} ms   max ${fmt(Math.max(...fresh))} ms  (New Message window, nothing quoted)`);
  console.log(`  each round: reply ${replies.join(' ')}; reference ${fresh.join(' ')}`);
  if (spare)
    console.log(`  the waiting window at each click${settle ? ' (+ ms waited after it had loaded)' : ', clicked once loaded'}: reply ${spareStates.reply.join(' ')}; reference ${spareStates.fresh.join(' ')}`);
  console.log(`  of which in the compose window's page, from its start: reply median ${fmt(median(replyPages))} ms, reference ${fmt(median(freshPages))} ms`);
  for (const kind of ['reply', 'fresh']) {
    const rows = Object.entries(stages[kind])
      .map(([name, times]) => [name, median(times)])
      .sort((a, b) => a[1] - b[1]);
    console.log(`  stages of the ${kind === 'reply' ? 'reply' : 'reference'}, median ms from the click: ${rows.map(([n, t]) => `${n} ${fmt(t)}`).join(', ')}`);
  }
  console.log(median(replies) < 300 ? 'target < 300 ms: met' : 'target < 300 ms: NOT met');

  // 2. typing: the caret at the start of the editor, the quote below it.
  pageTimes = [];
  await open('.message-preview button[title="Reply"]');
  const arm = (target) =>
    inPage((target) => {
      const editor = document.querySelector('.composer .html-editor');
      let field = editor;
      if (target === 'plain') {
        field = document.createElement('div');
        field.contentEditable = 'true';
        field.className = 'bench-plain';
        const r = editor.getBoundingClientRect();
        field.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;overflow:auto;z-index:500;background:#fff;color:#000;padding:8px;box-sizing:border-box`;
        field.innerHTML = editor.innerHTML;
        document.body.append(field);
      }
      field.focus();
      const range = document.createRange();
      range.setStart(field, 0);
      range.collapse(true);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      window.__latencies = [];
      let down = 0;
      window.__onDown = (e) => {
        down = Math.abs(e.timeStamp - performance.now()) < 1000 ? e.timeStamp : performance.now();
      };
      window.__onInput = () => {
        const at = down;
        requestAnimationFrame(() => setTimeout(() => window.__latencies.push(performance.now() - at), 0));
      };
      document.addEventListener('keydown', window.__onDown, true);
      field.addEventListener('input', window.__onInput);
      return document.activeElement === field;
    }, target);
  const disarm = () =>
    inPage(() => {
      document.removeEventListener('keydown', window.__onDown, true);
      document.querySelector('.composer .html-editor').removeEventListener('input', window.__onInput);
      document.querySelector('.bench-plain')?.remove();
      return window.__latencies;
    });
  const type = async (count) => {
    for (let i = 0; i < count; i++) {
      await browser.keys('abcdefghij'[i % 10]);
      await browser.pause(60);
    }
    await browser.pause(200);
  };
  const editor = [];
  const plain = [];
  for (const [target, into] of [
    ['editor', editor],
    ['plain', plain],
    ['editor', editor],
    ['plain', plain],
  ]) {
    if (!(await arm(target))) throw new Error(`the ${target} field did not take the focus`);
    await type(keys / 2);
    into.push(...(await disarm()));
  }
  if (editor.length < keys * 0.9 || plain.length < keys * 0.9)
    throw new Error(`keys went missing: ${editor.length} and ${plain.length} of ${keys} measured`);
  console.log(`typing at the top of the reply's rich editor with the ${Math.round(quoteLength / 1024)} KB quote below, ${keys} keys each (keydown to the paint after the input)`);
  console.log(`  rich editor  median ${fmt(median(editor))} ms   p90 ${fmt(p90(editor))} ms   max ${fmt(Math.max(...editor))} ms`);
  console.log(`  reference    median ${fmt(median(plain))} ms   p90 ${fmt(p90(plain))} ms   max ${fmt(Math.max(...plain))} ms  (plain contenteditable, same content, same page)`);
  const ratio = median(editor) / median(plain);
  console.log(`  ratio ${ratio.toFixed(2)}`);
  console.log(ratio <= 1.5 && median(editor) < 50 ? 'target ≤ 1.5× the plain editor and median < 50 ms: met' : 'target ≤ 1.5× the plain editor and median < 50 ms: NOT met');
  await closeComposer();
} finally {
  await started?.stop();
  fs.rmSync(shots, { recursive: true, force: true });
}
