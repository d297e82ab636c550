// The peers an end-to-end test talks to, each on 127.0.0.1 in a folder of
// the test's own: Dovecot, the SMTP server and the keyring's session bus.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const peersDir = path.join(here, '..', '..', 'tests', 'peers');

// Starts a peer script and waits for its READY line: { process, ports }.
export function startPeer(script, args, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(peersDir, script), args, { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${script} did not get ready`)), timeoutMs);
    lines.on('line', (line) => {
      if (!line.startsWith('READY ')) return;
      clearTimeout(timer);
      const ports = Object.fromEntries(line.slice(6).split(' ').map((pair) => pair.split('=')));
      resolve({ process: child, ports });
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${script} ended with ${code}`));
    });
  });
}

export function makeCa(folder) {
  const made = spawnSync(path.join(peersDir, 'make-test-ca'), [folder], { stdio: 'inherit' });
  if (made.status !== 0) throw new Error('make-test-ca failed');
  return path.join(folder, 'ca.pem');
}

// A session bus with gnome-keyring in `folder`; returns its address.
export function startKeyring(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const run = spawnSync(path.join(peersDir, 'keyring'), ['start', folder, String(process.pid)], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`keyring did not start: ${run.stderr}`);
  const line = run.stdout.split('\n').find((l) => l.startsWith('DBUS_SESSION_BUS_ADDRESS='));
  return line.slice('DBUS_SESSION_BUS_ADDRESS='.length);
}

export function stopKeyring(folder) {
  spawnSync(path.join(peersDir, 'keyring'), ['stop', folder], { stdio: 'ignore' });
}

// Makes a script of the profile the desktop's default handler for http and
// https links (and for the content types in `also`, such as
// "inode/directory"): it writes down each address it is given, so nothing
// leaves the machine. Returns the addresses it was given so far.
export function installLinkOpener(home, env, also = []) {
  const types = ['x-scheme-handler/http', 'x-scheme-handler/https', ...also];
  const opened = path.join(home, 'opened.txt');
  const opener = path.join(home, 'opener.sh');
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
  fs.writeFileSync(
    path.join(env.XDG_DATA_HOME, 'applications', 'links-e2e-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Links test opener\nExec=${opener} %u\nMimeType=${types.join(';')};\nNoDisplay=true\n`,
  );
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(
    path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    `[Default Applications]\n${types.map((type) => `${type}=links-e2e-opener.desktop\n`).join('')}`,
  );
  return () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
}

export function mailstore(port, ca, ...args) {
  const run = spawnSync(path.join(here, 'mailstore.py'), [String(port), ca, ...args], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`mailstore ${args.join(' ')} failed: ${run.stderr}`);
  return run.stdout;
}

// The server's view of a folder: subject → flags text.
export function serverFlags(port, ca, folder) {
  const lines = mailstore(port, ca, 'state', folder).split('\n').filter((l) => l.includes('\t'));
  return new Map(lines.map((l) => l.split('\t')));
}

// Adds alice's account on the test's Dovecot the way the wizard does (its
// first check starts by itself); `invoke` is the session's. Returns its id.
// `smtp`: the port of the test's SMTP server, when the test sends mail.
export async function addDovecotAccount(invoke, imaps, name = 'Test Mail', smtp = 25) {
  const added = await invoke('add_account', {
    account: {
      name,
      email: 'alice@example.test',
      protocol: 'imap',
      incoming: { host: '127.0.0.1', port: imaps, security: 'tls', auth: 'password', username: 'alice' },
      // The test's SMTP server takes alice's password too.
      outgoing:
        smtp === 25
          ? { host: '127.0.0.1', port: 25, security: 'none', auth: 'none', username: '' }
          : { host: '127.0.0.1', port: smtp, security: 'none', auth: 'password', username: 'alice' },
      enabled: true,
      password: 'alice-secret',
    },
  });
  if (!added.ok) throw new Error(`add_account failed: ${added.reason}`);
  return added.value.id;
}
