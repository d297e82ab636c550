// How long the main window takes to draw the mailbox tree of 3 accounts with
// 200 mailboxes between them, in the real program's web view, beside a raw
// reference: the same 200 rows built with plain DOM calls in the same page.
// Both are timed from the change to the rows being laid out (style and
// layout inside both figures; painting is left to the compositor).
//   tests/gui/run-with-display node bench/ui/tree_draw.bench.mjs <program> [rounds]
import fs from 'node:fs';
import path from 'node:path';
import { freshProfile, startProgram } from '../../ui/e2e/driver.mjs';

const [program, roundsText] = process.argv.slice(2);
if (!program) {
  console.error('usage: tree_draw.bench.mjs <program> [rounds]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 30);
const { home, env } = freshProfile('larkwhistle-tree-bench-');

// 200 mailboxes: 67, 67 and 66, each account with the special folders, a
// few nested levels and many siblings.
function mailboxesFor(accountId, count) {
  const special = [
    ['INBOX', 'inbox'],
    ['Drafts', 'drafts'],
    ['Sent', 'sent'],
    ['Archive', 'archive'],
    ['Junk', 'spam'],
    ['Trash', 'trash'],
  ];
  const list = special.map(([p, type]) => [p, type]);
  for (let i = 0; list.length < count; i++) {
    const top = `Project ${String(i).padStart(2, '0')}`;
    list.push([top, 'custom']);
    for (let j = 0; j < 3 && list.length < count; j++) list.push([`${top}/Part ${j}`, 'custom']);
    if (list.length < count) list.push([`${top}/Part 0/Notes`, 'custom']);
  }
  return list.slice(0, count).map(([p, type], n) => ({
    id: `${accountId}:${p}`,
    accountId,
    name: p.slice(p.lastIndexOf('/') + 1),
    path: p,
    localPath: `${p.replaceAll('/', '.')}.mbox`,
    delimiter: '/',
    type,
    totalMessages: 100 + n * 37,
    unreadMessages: n % 7,
  }));
}

let session;
try {
  session = await startProgram(program, env, home);
  const { browser, inPage, invoke } = session;
  await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25 });
  await inPage(() => localStorage.setItem('licenseSeenVersion', 'gpl-3.0'));
  const ids = [];
  for (const [n, count] of [
    [1, 67],
    [2, 67],
    [3, 66],
  ]) {
    const made = await invoke('add_account', {
      account: {
        name: `Account ${n}`,
        email: `user${n}@example.test`,
        protocol: 'imap',
        incoming: { host: '127.0.0.1', port: 9, security: 'tls', auth: 'password' },
        outgoing: { host: '127.0.0.1', port: 9, security: 'tls', auth: 'password' },
        enabled: true,
      },
    });
    if (!made.ok) throw new Error(`add_account: ${made.reason}`);
    ids.push(made.value.id);
    fs.writeFileSync(
      path.join(made.value.storagePath, 'mailboxes.json'),
      JSON.stringify(mailboxesFor(made.value.id, count), null, 2),
    );
  }
  // Every mailbox with children open, so that all three levels are drawn.
  await inPage(() => {
    const open = [];
    for (let i = 0; i < 40; i++) {
      const top = `Project ${String(i).padStart(2, '0')}`;
      open.push(top, `${top}/Part 0`);
    }
    localStorage.setItem('expandedMailboxes', JSON.stringify(['INBOX', ...open]));
    localStorage.setItem('collapsedAccounts', '[]');
  });
  await browser.url('larkwhistle://localhost/index.html');
  await browser.waitUntil(async () => (await inPage(() => document.querySelectorAll('[data-mailbox-id]').length)) === 200, {
    timeout: 20000,
    timeoutMsg: 'the tree did not show 200 mailboxes',
  });

  // One round: collapse the three accounts, then time their expansion up to
  // the rows being laid out (the observer sees the tree once the framework
  // has written all of it; reading a row's box forces style and layout).
  // The reference builds, inserts and lays out 200 plain rows the same way.
  const timeTree = () =>
    browser.executeAsync((done) => {
      const toggles = () => [...document.querySelectorAll('.account-toggle')];
      const rows = () => document.querySelectorAll('[data-mailbox-id]');
      for (const t of toggles()) t.click();
      setTimeout(() => {
        let start = 0;
        const observer = new MutationObserver(() => {
          const list = rows();
          if (list.length !== 200) return;
          const written = performance.now() - start;
          list[list.length - 1].getBoundingClientRect();
          const ms = performance.now() - start;
          observer.disconnect();
          done({ ms, written, rows: list.length });
        });
        observer.observe(document.querySelector('.accounts'), { childList: true, subtree: true });
        start = performance.now();
        for (const t of toggles()) t.click();
      }, 50);
    });
  const timeReference = () =>
    browser.executeAsync((done) => {
      const host = document.querySelector('.accounts');
      const start = performance.now();
      const box = document.createElement('ul');
      for (let i = 0; i < 200; i++) {
        const li = document.createElement('li');
        const row = document.createElement('div');
        row.className = 'mailbox';
        row.style.paddingLeft = `${8 + (i % 3) * 12}px`;
        for (const [cls, text] of [
          ['icon', '▹'],
          ['name', `Mailbox ${i}`],
          ['unread', String(i % 7)],
        ]) {
          const span = document.createElement('span');
          span.className = cls;
          span.textContent = text;
          row.append(span);
        }
        li.append(row);
        box.append(li);
      }
      host.append(box);
      const written = performance.now() - start;
      box.lastElementChild.getBoundingClientRect();
      const ms = performance.now() - start;
      box.remove();
      setTimeout(() => done({ ms, written, rows: 200 }), 50);
    });

  const tree = [];
  const reference = [];
  const treeWritten = [];
  const referenceWritten = [];
  for (let i = 0; i < rounds; i++) {
    const a = await timeTree();
    if (a.rows !== 200) throw new Error(`the tree drew ${a.rows} rows`);
    tree.push(a.ms);
    treeWritten.push(a.written);
    const b = await timeReference();
    reference.push(b.ms);
    referenceWritten.push(b.written);
  }
  const median = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length / 2)];
  const p90 = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length * 0.9)];
  const fmt = (n) => n.toFixed(1);
  console.log(`mailbox tree, 3 accounts, 200 mailboxes, ${rounds} rounds (change to laid-out rows)`);
  console.log(`  tree       median ${fmt(median(tree))} ms   p90 ${fmt(p90(tree))} ms   max ${fmt(Math.max(...tree))} ms`);
  console.log(`  reference  median ${fmt(median(reference))} ms   p90 ${fmt(p90(reference))} ms   max ${fmt(Math.max(...reference))} ms  (200 plain DOM rows)`);
  console.log(`  written into the page (before layout): tree median ${fmt(median(treeWritten))} ms, reference median ${fmt(median(referenceWritten))} ms`);
  console.log(median(tree) < 50 ? 'target < 50 ms: met' : 'target < 50 ms: NOT met');
} finally {
  if (session) await session.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
