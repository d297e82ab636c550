// A click on a row of a 100,000-message inbox until the message's text
// stands on the screen in the reading pane, in the real program's window,
// for a 50 KB HTML newsletter and for a plain message of the same size,
// each click on a row not opened before; timed from outside the program,
// as a person sees it. The click comes through the X server's test
// extension, as a mouse's does, and bench/paint_watch grabs the pane's part
// of the screen each time the server reports a drawing there (and every
// 4 ms besides), keeping each distinct picture with when it was first seen.
// Once the pane has rested, the page says where the first line of the
// message's text lies, and the time is that of the first grab in which that
// line showed what it shows at rest: the grab's end, with the grab before
// it (the paint came between the two) giving the resolution, printed beside
// the figures. Beside it, in the same run and window and timed the same way,
// the reference: a click on a bare button that puts a near-empty document
// with one line of text into a frame of the same size over the pane.
// The times the page itself saw are printed too, for finding where a click's
// time goes: from the click event to the second animation frame after the
// body's frame has loaded its document (the in-page figure), and the phases
// on the way (the pane's subject line drawn, the frame given its document,
// that document started (its own time origin), parsed, loaded, its first
// frame; the get_message answer over the bridge alone).
// The inbox is the benchmarks' filled Dovecot (the seeded corpus) with the
// bench's own messages added at its top, synced with whole messages
// downloaded before anything is timed.
// Ways of running the program can be timed beside each other on the same
// synced profile: LW_OPEN_BENCH_VARIANTS holds a JSON list of
// {"name", "env": {NAME: value}, "program"} (each a fresh start of the
// program with those environment values, or another build of it), run
// LW_OPEN_BENCH_ROUNDS times each, interleaved, a round's order turned by one
// each time; unset, the program as it is, once.
//   tests/gui/run-with-display node bench/ui/message_open.bench.mjs <program> [clicks]
// Pin it: taskset -c <cores> ... and LW_PEER_CPUS=<cores> for the server
// and the screen watcher.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { freshProfile, startProgram } from '../../ui/e2e/driver.mjs';
import { newsletter } from '../../ui/e2e/fixtures/newsletter.mjs';
import { startKeyring, stopKeyring } from '../../ui/e2e/peers.mjs';
import { appendToInbox, startFilledDovecot, storedBodies, syncFilledAccount } from './filled_inbox.mjs';

const [program, clicksText] = process.argv.slice(2);
if (!program) {
  console.error('usage: message_open.bench.mjs <program> [clicks]');
  process.exit(2);
}
const clicks = Number(clicksText ?? 20);
const WARM = 3;
const count = Number(process.env.LW_IMAP_BENCH_MESSAGES ?? 100000);
const LONG = 1800000;
const TARGET_MS = 100;
const variants = JSON.parse(process.env.LW_OPEN_BENCH_VARIANTS ?? '[{"name":"as is"}]');
const rounds = Number(process.env.LW_OPEN_BENCH_ROUNDS ?? 1);
// Each (round, variant) start of the program clicks rows of its own.
const sittings = [];
for (let r = 0; r < rounds; r++)
  for (let k = 0; k < variants.length; k++) sittings.push({ round: r, variant: variants[(k + r) % variants.length] });
const { home, env } = freshProfile('larkwhistle-open-bench-');
const peers = fs.mkdtempSync(path.join(os.tmpdir(), 'larkwhistle-open-bench-peers-'));
const keyringDir = path.join(peers, 'keyring');

const sorted = (list) => [...list].sort((x, y) => x - y);
const median = (list) => sorted(list)[Math.floor(list.length / 2)];
const fmt = (n) => n.toFixed(1);
const load = () => os.loadavg().map((n) => n.toFixed(2)).join(' ');

// The newsletter the sanitising benchmark uses (nested layout tables,
// inline styles, remote images, tracking pixels, many links) at 50 KB, the
// marker in its first line.
function htmlMessage(n, date) {
  const html = newsletter(50 * 1024).replace('<body>', `<body><p>Issue ${n} bench-marker-html-${n}</p>`);
  const encoded = Buffer.from(html).toString('base64').replace(/.{76}/g, '$&\r\n');
  return (
    `From: Weekly News <news@example.com>\r\nTo: alice@example.test\r\nSubject: Bench HTML ${n}\r\n` +
    `Date: ${date}\r\nMessage-ID: <open-bench-html-${n}@example.com>\r\nMIME-Version: 1.0\r\n` +
    'Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
    `${encoded}\r\n`
  );
}

// A plain message of the same size: paragraphs of text, a quote, the marker.
function plainMessage(n, date) {
  const lines = [`Hello Alice, bench-marker-plain-${n}`, ''];
  for (let i = 0; lines.join('\r\n').length < 48000; i++) {
    lines.push(`Paragraph ${i} of message ${n} says what a long plain letter says, over a line or two of words`);
    lines.push('that wrap as the sender typed them, with an address now and then: https://example.org/notes/' + i);
    lines.push(i % 5 === 4 ? '> and a quoted line from the message before' : '');
  }
  return (
    `From: Bob Writer <bob@example.org>\r\nTo: alice@example.test\r\nSubject: Bench plain ${n}\r\n` +
    `Date: ${date}\r\nMessage-ID: <open-bench-plain-${n}@example.org>\r\nMIME-Version: 1.0\r\n` +
    'Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n' +
    `${lines.join('\r\n')}\r\n`
  );
}

// The screen watcher (bench/paint_watch) beside the program: one command
// a line, one answer a line. On the server's cores: what a person's eye
// does takes nothing from the program.
const watcherProgram = path.join(path.dirname(program), '..', 'bench', 'larkwhistle_paint_watch');
function startWatcher() {
  const cpus = process.env.LW_PEER_CPUS;
  const [command, args] = cpus ? ['taskset', ['-c', cpus, watcherProgram, 'Larkwhistle']] : [watcherProgram, ['Larkwhistle']];
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()?.(line));
  let ended = null;
  child.on('exit', (code) => {
    ended = new Error(`the screen watcher ended (${code})`);
    for (const answer of waiting.splice(0)) answer(null);
  });
  const ask = (line) =>
    new Promise((resolve, reject) => {
      if (ended) return reject(ended);
      waiting.push((answer) => {
        if (answer === null) reject(ended);
        else if (answer.startsWith('error')) reject(new Error(`${line}: ${answer}`));
        else resolve(answer.split(' ').slice(1));
      });
      child.stdin.write(`${line}\n`);
    });
  const stop = () => {
    child.stdin.end();
  };
  return { ask, stop };
}

let session;
let dovecot;
try {
  let started = Date.now();
  dovecot = await startFilledDovecot(program, count);
  console.log(`filled Dovecot with ${count} messages in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  // Dated after the corpus, alternating, so that they stand at the top.
  const own = [];
  const perSitting = clicks + WARM;
  const per = perSitting * sittings.length;
  for (let n = 0; n < per; n++) {
    const at = (k) => new Date(Date.UTC(2026, 11, 20, 8, 0) + (2 * n + k) * 60000).toUTCString().replace('GMT', '+0000');
    own.push(htmlMessage(n, at(0)), plainMessage(n, at(1)));
  }
  appendToInbox(dovecot.port, path.join(peers, 'own'), own);
  env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);

  const shots = path.join(path.dirname(program), '..', 'tests', 'screenshots');
  fs.mkdirSync(shots, { recursive: true });
  session = await startProgram(program, env, shots);
  const { browser, inPage, invoke } = session;
  await browser.setTimeout({ script: LONG });
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });
  const total = count + own.length;
  started = Date.now();
  const synced = await syncFilledAccount(session, dovecot.port, total, LONG, { downloadFullMessages: true });
  console.log(`synced ${total} messages with their bodies in ${synced.seconds.toFixed(1)} s`);

  // The bench's own rows by subject, from the top page.
  const top = await invoke('get_message_headers', { mailboxId: synced.inbox, offset: 0, limit: own.length + 10 });
  if (!top.ok) throw new Error(`get_message_headers: ${top.reason}`);
  const idOf = new Map(top.value.map((r) => [r.subject, r.id]));
  const ids = (kind) =>
    Array.from({ length: per }, (_, n) => {
      const id = idOf.get(`Bench ${kind} ${n}`);
      if (!id) throw new Error(`no row "Bench ${kind} ${n}" at the top of the INBOX`);
      return id;
    });
  const htmlIds = ids('HTML');
  const plainIds = ids('plain');
  // Whole messages stored, every one: a body read from the server would
  // time the network, a download still running would run beside the clicks.
  await browser.waitUntil(async () => storedBodies(env.XDG_DATA_HOME) === total, {
    timeout: LONG,
    interval: 1000,
    timeoutMsg: 'the messages were not all downloaded',
  });
  if (storedBodies(env.XDG_DATA_HOME, [...htmlIds, ...plainIds]) !== 2 * per) throw new Error("the bench's messages are not stored");
  console.log(`downloaded all ${total} messages after ${((Date.now() - started) / 1000).toFixed(1)} s`);

  // A restarted program checks the account again: nothing is timed until
  // the INBOX is listed whole and that check has ended.
  async function settled(session) {
    const { browser, inPage, invoke } = session;
    await browser.url('larkwhistle://localhost/index.html');
    const held = async () => {
      const listed = await invoke('get_mailboxes', { accountId: synced.accountId });
      return listed.ok ? (listed.value.find((m) => m.id === synced.inbox)?.totalMessages ?? 0) : 0;
    };
    await browser.waitUntil(async () => (await held()) === total, { timeout: LONG, interval: 500 });
    let quiet = 0;
    await browser.waitUntil(
      async () => {
        quiet = (await inPage(() => !!document.querySelector('[role="progressbar"]'))) ? 0 : quiet + 1;
        return quiet >= 6;
      },
      { timeout: LONG, interval: 500 },
    );
  }

  // A screenshot, given up on after a while: some ways of painting leave
  // the driver's snapshot unanswered, which is itself a finding.
  async function shot(session, name) {
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve('late'), 20000)));
    const done = await Promise.race([session.shot(name).then(() => 'done'), late]).catch((e) => `failed: ${e.message}`);
    clearTimeout(timer);
    if (done !== 'done') console.log(`screenshot ${name}: ${done === 'late' ? 'no answer in 20 s' : done}`);
  }

  // One start of the program: the clicks on its own rows (from `first`
  // on), the reference beside them, the display's frame interval at rest.
  async function sitting(session, first, shotsToo) {
    const { browser, inPage } = session;
    await browser.$(`[data-mailbox-id="${synced.inbox}"]`).click();
    await browser.$('.message-list .message-row').waitForDisplayed({ timeout: LONG });

    const watcher = startWatcher();
    try {
      return await watched(session, watcher, first, shotsToo);
    } finally {
      watcher.stop();
    }
  }

  async function watched(session, watcher, first, shotsToo) {
    const { browser, inPage } = session;
    // Where the page lies on the screen: the pointer put on a point of the
    // window, and where the page saw it.
    const [originX, originY] = (await watcher.ask('origin')).map(Number);
    await inPage(() => {
      window.__openBenchPointer = null;
      document.addEventListener('pointermove', (e) => (window.__openBenchPointer = { x: e.clientX, y: e.clientY }), { once: true });
    });
    await watcher.ask(`move ${originX + 400} ${originY + 300}`);
    let seen = null;
    await browser.waitUntil(async () => (seen = await inPage(() => window.__openBenchPointer)) !== null, {
      timeout: 10000,
      interval: 50,
      timeoutMsg: 'the page did not see the pointer move',
    });
    const offset = { x: originX + 400 - seen.x, y: originY + 300 - seen.y };
    if ((await inPage(() => window.devicePixelRatio)) !== 1) throw new Error('the page is not at one pixel a CSS pixel');
    const onScreen = (box) => ({
      x: Math.round(box.x + offset.x),
      y: Math.round(box.y + offset.y),
      width: Math.round(box.width),
      height: Math.round(box.height),
    });
    const pane = onScreen(await inPage(() => document.querySelector('.pane.reading, .message-view, .reading').getBoundingClientRect().toJSON()));
    await watcher.ask(`region ${pane.x} ${pane.y} ${pane.width} ${pane.height}`);

    await inPage(() => (window.__openBench = {}));
    // Phases: `headed` the pane's subject line shows the message (its record
    // has come and the pane is drawn), `given` the body's frame has its
    // document, `loaded` that document has loaded.
    const arm = (marker, frameSelector, subject) =>
      inPage(
        (marker, frameSelector, subject) => {
          const bench = window.__openBench;
          bench.result = new Promise((resolve) => {
            let clicked = 0;
            let headed = 0;
            let given = 0;
            let loadedAt = 0;
            let started = 0;
            let parsed = 0;
            let firstFrame = 0;
            const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve({
              inPage: performance.now() - clicked,
              headed: headed ? headed - clicked : null,
              given: given - clicked,
              started: started ? started - clicked : null,
              parsed: parsed ? parsed - clicked : null,
              loaded: loadedAt - clicked,
              frame1: firstFrame - clicked,
            })));
            document.addEventListener('click', () => (clicked = performance.now()), { capture: true, once: true });
            const given_ = new MutationObserver(() => {
              if (!headed && subject && document.querySelector('.message-preview .subject')?.textContent === subject) headed = performance.now();
              const frame = document.querySelector(frameSelector);
              if (!given && frame?.getAttribute('srcdoc')?.includes(marker)) given = performance.now();
            });
            given_.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['srcdoc'] });
            const onLoad = (event) => {
              const frame = event.target;
              if (!(frame instanceof HTMLIFrameElement) || !frame.matches(frameSelector)) return;
              const doc = frame.contentDocument;
              if (!doc?.body?.textContent.includes(marker)) return;
              document.removeEventListener('load', onLoad, true);
              given_.disconnect();
              loadedAt = performance.now();
              // The frame's document counts its time from when it began.
              started = frame.contentWindow.performance.timeOrigin - performance.timeOrigin;
              // ... and has its parse done at domInteractive (whole
              // milliseconds since the epoch: the frame keeps no navigation
              // entry of its own).
              const interactive = frame.contentWindow.performance.timing?.domInteractive;
              if (interactive > 0) parsed = interactive - performance.timeOrigin;
              requestAnimationFrame(() => {
                firstFrame = performance.now();
                doc.body.getBoundingClientRect();
                frames();
              });
            };
            document.addEventListener('load', onLoad, true);
          });
        },
        marker,
        frameSelector,
        subject,
      );
    const result = () => browser.executeAsync((done) => window.__openBench.result.then(done));

    // Where the line of the frame's text that holds the marker lies in the
    // page: the frame's box and the text's box inside it.
    const markerBox = (marker, frameSelector) =>
      inPage(
        (marker, frameSelector) => {
          const frame = document.querySelector(frameSelector);
          const doc = frame?.contentDocument;
          if (!doc?.body) return null;
          const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const at = node.data.indexOf(marker);
            if (at < 0) continue;
            const range = doc.createRange();
            range.setStart(node, at);
            range.setEnd(node, at + marker.length);
            const text = range.getBoundingClientRect();
            const outer = frame.getBoundingClientRect();
            return { x: outer.x + text.x, y: outer.y + text.y, width: text.width, height: text.height };
          }
          return null;
        },
        marker,
        frameSelector,
      );

    // Clicks through the X server at the middle of the element's box (the
    // pointer put there first, away from the timing, so that the row's
    // hover has been drawn), waits for the frame to load and the pane to
    // rest after it, and asks when the marker's line first showed what it
    // shows now.
    async function clickAndWatch(box, marker, frameSelector) {
      const at = onScreen(box);
      const x = at.x + Math.round(at.width / 2);
      const y = at.y + Math.round(at.height / 2);
      await watcher.ask(`move ${x} ${y}`);
      await new Promise((r) => setTimeout(r, 150));
      await watcher.ask(`click ${x} ${y}`);
      // The page says when the frame has its document; the watch goes on
      // until the pane has rested after that.
      const shown = await result();
      await watcher.ask('settle 300');
      const line = await markerBox(marker, frameSelector);
      if (!line) throw new Error(`no line holds ${marker}`);
      const text = onScreen(line);
      const clip = {
        x: Math.max(text.x, pane.x),
        y: Math.max(text.y, pane.y),
        width: Math.min(text.x + text.width, pane.x + pane.width) - Math.max(text.x, pane.x),
        height: Math.min(text.y + text.height, pane.y + pane.height) - Math.max(text.y, pane.y),
      };
      const answer = await watcher.ask(`first ${clip.x} ${clip.y} ${clip.width} ${clip.height}`);
      if (answer[0] === 'unchanged') throw new Error(`the line of ${marker} stood there before the click`);
      shown.ms = Number(answer[0]);
      shown.after = Number(answer[1]);
      // LW_OPEN_BENCH_PICTURES=1: every picture the pane showed on the way.
      if (process.env.LW_OPEN_BENCH_PICTURES === '1')
        console.log(`    ${marker}: text at ${fmt(shown.ms)} ms; pictures (ms:changed per mille) ${(await watcher.ask('pictures')).join(' ')}`);
      return shown;
    }

    // Brings the row into the list's view (the list draws only the rows
    // near it) and answers its box.
    const reveal = (id) =>
      browser.executeAsync((id, done) => {
        const list = document.querySelector('.message-list .rows');
        let tries = 0;
        const look = () => {
          const row = list.querySelector(`[data-message-id="${CSS.escape(id)}"]`);
          if (row) {
            const box = row.getBoundingClientRect();
            const view = list.getBoundingClientRect();
            if (box.top >= view.top && box.bottom <= view.bottom) {
              requestAnimationFrame(() => requestAnimationFrame(() => done(row.getBoundingClientRect().toJSON())));
              return;
            }
            list.scrollTop += box.top - view.top - view.height / 3;
          } else {
            list.scrollTop += list.clientHeight / 2;
          }
          if (++tries > 200) return done(null);
          requestAnimationFrame(() => requestAnimationFrame(look));
        };
        look();
      }, id);

    // A click on the row, then the same record asked for over the bridge
    // alone (the back end's answer and the bridge, which the click waits for).
    async function openRow(id, marker, subject) {
      const box = await reveal(id);
      if (!box) throw new Error(`the row ${id} could not be brought into view`);
      await arm(marker, '.message-body-frame', subject);
      const shown = await clickAndWatch(box, marker, '.message-body-frame');
      shown.answer = await browser.executeAsync((id, done) => {
        const start = performance.now();
        window.__LARKWHISTLE__.invoke('get_message', { messageId: id }).then(
          () => done(performance.now() - start),
          () => done(null),
        );
      }, id);
      return shown;
    }

    // The reference: a bare button and a frame of the pane's size over it.
    await inPage(() => {
      const pane = document.querySelector('.message-body-frame')?.getBoundingClientRect() ??
        document.querySelector('.pane.reading, .message-view, .reading').getBoundingClientRect();
      const button = document.createElement('button');
      button.id = 'open-bench-reference';
      button.textContent = 'reference';
      button.style.cssText = 'position:fixed;left:4px;bottom:4px;z-index:100';
      button.addEventListener('click', () => {
        document.querySelector('.open-bench-frame')?.remove();
        const frame = document.createElement('iframe');
        frame.className = 'open-bench-frame';
        frame.setAttribute('sandbox', 'allow-same-origin');
        frame.style.cssText = `position:fixed;left:${pane.left}px;top:${pane.top}px;width:${pane.width}px;height:${pane.height}px;border:none;background:#fff;z-index:99`;
        frame.setAttribute('srcdoc', `<!DOCTYPE html><html><body><p>${window.__openBench.marker}</p></body></html>`);
        document.body.append(frame);
      });
      document.body.append(button);
    });
    async function reference(n) {
      const marker = `bench-marker-empty-${n}`;
      await inPage((marker) => (window.__openBench.marker = marker), marker);
      await arm(marker, '.open-bench-frame', null);
      const box = await inPage(() => document.querySelector('#open-bench-reference').getBoundingClientRect().toJSON());
      const r = await clickAndWatch(box, marker, '.open-bench-frame');
      await inPage(() => document.querySelector('.open-bench-frame')?.remove());
      return r;
    }

    for (let n = first; n < first + WARM; n++) {
      await openRow(htmlIds[n], `bench-marker-html-${n}`, `Bench HTML ${n}`);
      await openRow(plainIds[n], `bench-marker-plain-${n}`, `Bench plain ${n}`);
      await reference(n);
    }
    await watcher.ask('stats');
    const runs = { html: [], plain: [], empty: [] };
    console.log(`timing the clicks on rows ${first + WARM} to ${first + perSitting - 1}`);
    const last = first + perSitting - 1;
    for (let n = first + WARM; n <= last; n++) {
      runs.html.push(await openRow(htmlIds[n], `bench-marker-html-${n}`, `Bench HTML ${n}`));
      runs.plain.push(await openRow(plainIds[n], `bench-marker-plain-${n}`, `Bench plain ${n}`));
      runs.empty.push(await reference(n));
    }
    const [grabs, grabUs, gapUs, damage] = await watcher.ask('stats');
    const watching = { grabs: Number(grabs), grabMs: Number(grabUs) / 1000, gapMs: Number(gapUs) / 1000, damage };

    // The display's frame interval at rest, for reading the figures.
    const intervals = await browser.executeAsync((done) => {
      const times = [];
      const step = (t) => {
        times.push(t);
        if (times.length > 60) done(times.slice(1).map((x, i) => x - times[i]));
        else requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    // What the last rows look like, shown again after the timing.
    if (shotsToo !== null) {
      await openRow(htmlIds[last], `bench-marker-html-${last}`, `Bench HTML ${last}`);
      await shot(session, `message-open-html${shotsToo}`);
      await openRow(plainIds[last], `bench-marker-plain-${last}`, `Bench plain ${last}`);
      await shot(session, `message-open-plain${shotsToo}`);
    }

    return { runs, intervals, watching };
  }

  const results = [];
  if (sittings.length === 1 && !sittings[0].variant.env && !sittings[0].variant.program) {
    results.push({ ...sittings[0], ...(await sitting(session, 0, '')), load: load() });
  } else {
    // Every variant in a fresh start on the profile synced above.
    await session.stop();
    session = null;
    for (const [s, sit] of sittings.entries()) {
      const own = { ...env, ...(sit.variant.env ?? {}) };
      session = await startProgram(sit.variant.program ?? program, own, shots);
      await session.browser.setTimeout({ script: LONG });
      await session.browser.waitUntil(async () => (await session.browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });
      await settled(session);
      const shotName = sit.round === 0 ? `-${sit.variant.name.replace(/[^a-z0-9]+/gi, '-')}` : null;
      results.push({ ...sit, ...(await sitting(session, s * perSitting, shotName)), load: load() });
      await session.stop();
      session = null;
    }
  }

  const line = (name, list, note = '') => {
    const ms = list.map((r) => r.ms);
    const phase = (key) => {
      const values = list.map((r) => r[key]).filter((v) => typeof v === 'number' && v > 0);
      return values.length ? fmt(median(values)) : '-';
    };
    const window_ = median(list.map((r) => r.ms - r.after));
    console.log(
      `  ${name.padEnd(10)} median ${fmt(median(ms))} ms   best ${fmt(Math.min(...ms))} ms   max ${fmt(Math.max(...ms))} ms` +
        `   (seen within ${fmt(window_)} ms after the paint; in the page ${phase('inPage')}: pane headed ${phase('headed')}, frame given ${phase('given')}, its document started ${phase('started')}, parsed ${phase('parsed')}, loaded ${phase('loaded')}, first frame ${phase('frame1')}; get_message alone ${phase('answer')})${note}`,
    );
  };
  console.log(
    `opening a message in a ${total}-message inbox, ${clicks} clicks each on rows not opened before ` +
      '(an X click to the first grab of the screen showing the first line of its text as it rests)',
  );
  for (const { round, variant, runs, intervals, watching, load: at } of results) {
    if (results.length > 1) console.log(`${variant.name}, round ${round + 1}; load average ${at}`);
    else console.log(`load average ${at}`);
    console.log(
      `  frames at rest: median ${fmt(median(intervals))} ms apart; the screen grabbed ${watching.grabs} times, ` +
        `${fmt(watching.grabMs)} ms a grab, a grab begun every ${fmt(watching.gapMs)} ms (median) while watching, ` +
        `damage reported: ${watching.damage}`,
    );
    line('html', runs.html, '  50 KB newsletter');
    line('plain', runs.plain, '  50 KB plain text');
    line('reference', runs.empty, '  a button putting a near-empty document in a frame');
  }
  if (results.length > 1) {
    console.log("medians of the rounds' medians (best of the rounds' bests):");
    for (const variant of variants) {
      const mine = results.filter((r) => r.variant === variant);
      const of = (kind) => {
        const medians = mine.map((r) => median(r.runs[kind].map((x) => x.ms)));
        const bests = mine.map((r) => Math.min(...r.runs[kind].map((x) => x.ms)));
        return `${fmt(median(medians))} (${fmt(Math.min(...bests))})`;
      };
      console.log(`  ${variant.name.padEnd(24)} html ${of('html')}   plain ${of('plain')}   reference ${of('empty')}`);
    }
  }
  for (const variant of variants) {
    const mine = results.filter((r) => r.variant === variant);
    const html = median(mine.map((r) => median(r.runs.html.map((x) => x.ms))));
    console.log(`${variants.length > 1 ? `${variant.name}: ` : ''}target HTML < ${TARGET_MS} ms median: ${html < TARGET_MS ? 'met' : 'NOT met'}`);
  }
} finally {
  if (session) await session.stop();
  dovecot?.stop();
  stopKeyring(keyringDir);
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(peers, { recursive: true, force: true });
}
