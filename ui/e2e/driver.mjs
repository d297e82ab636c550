// Driving the real program through WebKitWebDriver with webdriverio: a
// throw-away profile, the driver on a free loopback port, one session, and
// the small helpers every end-to-end test uses.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { remote } from 'webdriverio';

export function checks() {
  const state = { failures: 0 };
  state.check = (condition, what) => {
    if (condition) {
      console.log(`ok   ${what}`);
    } else {
      state.failures += 1;
      console.log(`FAIL ${what}`);
    }
  };
  return state;
}

// The driver counts a click as one more of a series when it comes within
// the double-click time of the click before it, wherever that one landed: a
// double-click soon after another click arrives as clicks 3 and 4 and no
// dblclick fires. Waiting out that time first makes it a double-click, as a
// hand that has just clicked elsewhere gives.
const DOUBLE_CLICK_TIME_MS = 400;
export async function doubleClickAlone(element) {
  await new Promise((resolve) => setTimeout(resolve, DOUBLE_CLICK_TIME_MS + 200));
  await element.doubleClick();
}

export async function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A fresh profile: HOME and the XDG folders inside one temporary folder.
export function freshProfile(prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    LANG: 'en_US.UTF-8',
    LANGUAGE: 'en',
  };
  return { home, env };
}

// Waits up to `limit` ms until no process of ours runs with HOME set to
// `home` (the driver, the program and its web processes all inherit it).
export async function profileProcessesEnded(home, limit) {
  if (!home) return true;
  const marker = Buffer.from(`\0HOME=${home}\0`);
  const running = () => {
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
      try {
        const environ = Buffer.concat([Buffer.from('\0'), fs.readFileSync(`/proc/${entry}/environ`)]);
        if (environ.includes(marker)) return true;
      } catch {
        // ended meanwhile, or not ours
      }
    }
    return false;
  };
  const until = Date.now() + limit;
  while (running()) {
    if (Date.now() > until) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
  return true;
}

const QUIET_AUDIO = ['pulsesink', 'alsasink', 'pipewiresink', 'jackaudiosink', 'osssink', 'oss4sink', 'openalsink']
  .map((sink) => `${sink}:NONE`)
  .join(',');

// Starts WebKitWebDriver with `env` (the program inherits it) and opens a
// session on `program`. Returns { browser, driver } and the page helpers.
export async function startProgram(program, env, shots) {
  const port = await freePort();
  // Sound goes to GStreamer's silent fallback sink: a test machine's sound
  // device (or a missing sound server) must not decide whether an audio
  // element reaches "playing".
  env = { GST_PLUGIN_FEATURE_RANK: QUIET_AUDIO, ...env };
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: 'ignore' });
  let ready = false;
  for (let i = 0; i < 200 && !ready; i++) {
    try {
      ready = (await fetch(`http://127.0.0.1:${port}/status`)).ok;
    } catch {
      // not yet
    }
    if (!ready) await new Promise((r) => setTimeout(r, 50));
  }
  if (!ready) {
    driver.kill('SIGTERM');
    throw new Error('WebKitWebDriver did not start');
  }
  const browser = await remote({
    hostname: '127.0.0.1',
    port,
    connectionRetryCount: 0,
    logLevel: 'warn',
    capabilities: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } },
  });

  const painted = () =>
    browser.executeAsync((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
  // WebKit answers a screenshot once the page next paints: a page painted
  // without compositing (no GPU) paints only what changed, and one at rest
  // would leave the request unanswered. A point no one can see changes at
  // each frame until the picture has come.
  const keepPainting = () =>
    browser.execute(() => {
      const dot = document.createElement('div');
      dot.setAttribute('data-screenshot-dot', '');
      dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
      document.documentElement.append(dot);
      let odd = false;
      const step = () => {
        if (!dot.isConnected) return;
        odd = !odd;
        dot.style.background = odd ? 'rgba(0, 0, 0, 0.004)' : 'rgba(0, 0, 0, 0)';
        requestAnimationFrame(step);
      };
      step();
    });
  const stopPainting = () => browser.execute(() => document.querySelector('[data-screenshot-dot]')?.remove()).catch(() => {});
  async function shot(name) {
    await painted();
    await keepPainting();
    try {
      await browser.saveScreenshot(path.join(shots, `${name}.png`));
    } finally {
      await stopPainting();
    }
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
      { timeout: 30000, interval: 100, timeoutMsg: `no window ${label}` },
    );
  }
  async function stop() {
    await browser.deleteSession().catch(() => {});
    driver.kill('SIGTERM');
    // The program and its web processes may still be writing their caches
    // into the profile; removing it before they end fails.
    await profileProcessesEnded(env.HOME, 30000);
  }
  return { browser, driver, painted, shot, inPage, invoke, switchTo, stop };
}
