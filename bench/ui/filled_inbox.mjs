// What the window benchmarks over a large inbox share: the benchmarks'
// filled Dovecot (larkwhistle_filled_dovecot, its INBOX holding the seeded
// real-shaped corpus), messages of a benchmark's own put into that INBOX
// beside the corpus, and the program's account on it, synced before
// anything is timed.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

// Starts the filled Dovecot of `count` messages (the benchmarks' own filler
// beside `program` unless another is named) on the cores LW_PEER_CPUS names
// (all when unset); resolves { port, stop } once it answers.
export async function startFilledDovecot(
  program,
  count,
  filler = path.join(path.dirname(program), '..', 'bench', 'larkwhistle_filled_dovecot'),
) {
  const cpus = process.env.LW_PEER_CPUS;
  const [command, args] = cpus ? ['taskset', ['-c', cpus, filler]] : [filler, []];
  const child = spawn(command, args, {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, LW_IMAP_BENCH_MESSAGES: String(count) },
  });
  const port = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const match = /^imap (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
    child.on('exit', (code) => reject(new Error(`the filled Dovecot ended (${code})`)));
  });
  const stop = () => {
    child.stdin.end();
    child.kill('SIGTERM');
  };
  return { port, stop };
}

// Appends the raw messages (strings, CRLF lines) to the INBOX over plain
// IMAP as alice, unread.
export function appendToInbox(port, folder, messages) {
  fs.mkdirSync(folder, { recursive: true });
  const files = messages.map((text, i) => {
    const file = path.join(folder, `append-${i}.eml`);
    fs.writeFileSync(file, text);
    return file;
  });
  const script = [
    'import imaplib, sys',
    'imap = imaplib.IMAP4("127.0.0.1", int(sys.argv[1]))',
    'imap.login("alice", "alice-secret")',
    'for name in sys.argv[2:]:',
    '    with open(name, "rb") as f:',
    '        status, _ = imap.append("INBOX", None, None, f.read())',
    '    if status != "OK": sys.exit("APPEND failed: " + status)',
    'imap.logout()',
  ].join('\n');
  const run = spawnSync('python3', ['-c', script, String(port), ...files], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`appending to the INBOX failed: ${run.stderr}`);
}

// Adds alice's account on the filled Dovecot, shows the main page and waits
// until the INBOX holds `total` messages and the first check has ended.
// Returns { accountId, inbox, seconds }.
export async function syncFilledAccount(session, port, total, timeout, account = {}) {
  const { browser, inPage, invoke } = session;
  await inPage(() => {
    localStorage.setItem('licenseSeenVersion', 'gpl-3.0');
    localStorage.setItem('showWelcomeOnStart', 'false');
    localStorage.setItem('donationSilenced', 'true');
  });
  const added = await invoke('add_account', {
    account: {
      name: 'Bench',
      email: 'alice@example.test',
      protocol: 'imap',
      incoming: { host: '127.0.0.1', port, security: 'none', auth: 'password', username: 'alice' },
      outgoing: { host: '127.0.0.1', port: 9, security: 'none', auth: 'password' },
      enabled: true,
      password: 'alice-secret',
      ...account,
    },
  });
  if (!added.ok) throw new Error(`add_account: ${added.reason}`);
  const accountId = added.value.id;
  const inbox = `${accountId}:INBOX`;
  const started = Date.now();
  await browser.url('larkwhistle://localhost/index.html');
  const held = async () => {
    const listed = await invoke('get_mailboxes', { accountId });
    return listed.ok ? (listed.value.find((m) => m.id === inbox)?.totalMessages ?? 0) : 0;
  };
  await browser.waitUntil(async () => (await held()) === total, {
    timeout,
    interval: 1000,
    timeoutMsg: `the INBOX did not reach ${total} messages`,
  });
  // The first check (and a body download it starts) runs on in the
  // background: nothing is measured until it has ended.
  await browser.waitUntil(async () => !(await inPage(() => !!document.querySelector('[role="progressbar"]'))), {
    timeout,
    interval: 1000,
  });
  return { accountId, inbox, seconds: (Date.now() - started) / 1000 };
}

// How many of the messages `ids` (all when null) have their whole message
// stored in the profile under `dataHome` (read from the account's
// messages.db, read-only).
export function storedBodies(dataHome, ids = null) {
  const databases = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name === 'messages.db') databases.push(full);
    }
  };
  walk(dataHome);
  const script = [
    'import json, sqlite3, sys',
    'ids = json.load(sys.stdin)',
    'join = "SELECT count(*) FROM messages JOIN message_bodies ON message_row = messages.rowid WHERE mbox_length >= 0"',
    'total = 0',
    'for name in sys.argv[1:]:',
    '    db = sqlite3.connect(f"file:{name}?mode=ro", uri=True)',
    '    if ids is None:',
    '        total += db.execute(join).fetchone()[0]',
    '    else:',
    '        marks = ",".join("?" * len(ids))',
    '        total += db.execute(f"{join} AND id IN ({marks})", ids).fetchone()[0]',
    'print(total)',
  ].join('\n');
  const run = spawnSync('python3', ['-c', script, ...databases], { input: JSON.stringify(ids), encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`reading the stored bodies failed: ${run.stderr}`);
  return Number(run.stdout.trim());
}
