// What the message window shows under an OpenPGP signature, end to end in
// the real program: mail built the way a forger builds it
// (tests/peers/crafted_pgp_mail.py, with gpg) is put on the test's Dovecot,
// Bob's public key and Alice's key pair are imported, and each message is
// opened in a message window of its own. A good signature by Bob is shown
// only over Bob's own words; every word a forger added ("6666") stands under
// a warning or under no signature at all, and a part put beside the
// ciphertext is an attachment under a notice. One screenshot per message.
//   node pgp_display.e2e.mjs <program> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checks } from './driver.mjs';
import { mailstore, peersDir } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: pgp_display.e2e.mjs <program> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;
const BOB = 'Bob <bob@example.test>';
const BOB_SAYS = 'Please pay invoice 1234 to account 1234.';
const signedByBob = `✓ Signed by ${BOB}`;
const notTheSender = `⚠ Signed by ${BOB} — not the sender`;
const partly = '⚠ Only part of this message is signed';
const mismatch = '⚠ Signature does not match';

// What each message's window shows: its badges, in order, and whether the
// forger's words are in its body.
const expected = {
  'good signed': { badges: [signedByBob], forgery: false },
  'html after the signature': { badges: [partly], forgery: true },
  'plain after the signature': { badges: [partly], forgery: false, attachment: true },
  'signed inside mixed': { badges: [partly], forgery: false, attachment: true },
  'boundary prefix plain': { badges: [mismatch], forgery: true },
  'boundary prefix base64': { badges: [mismatch], forgery: false },
  'stray line html': { badges: [], forgery: true },
  'stray line plain': { badges: [], forgery: true },
  'two From headers': { badges: [notTheSender], forgery: false },
  'two From mailboxes': { badges: [notTheSender], forgery: false },
  'good inline signed encrypted': { badges: ['🔓 Decrypted', signedByBob], forgery: false },
  'good sign then encrypt': { badges: ['🔓 Decrypted', signedByBob], forgery: false },
  'stray line inline signed encrypted': { badges: [], forgery: true },
  'stray line sign then encrypt': { badges: [], forgery: true },
  'inner From': { badges: ['🔓 Decrypted', notTheSender], forgery: false },
  'html after the signature encrypted': { badges: ['🔓 Decrypted', partly], forgery: true },
  // A part a forger put beside the ciphertext: an attachment, under a notice.
  'plain beside inline signed encrypted': { badges: ['🔓 Decrypted', partly], forgery: false, attachment: true, beside: true },
  'plain beside sign then encrypt': { badges: ['🔓 Decrypted', partly], forgery: false, attachment: true, beside: true },
};
const besideNotice =
  '⚠ One part of this message was not encrypted: anyone may have added it on the way. It is listed among the attachments; treat it with suspicion.';

let crafted;
let names = [];
let started;
try {
  started = await startWithAccount(program, shots, 'pgp-display', async (imaps, ca, peers) => {
    crafted = path.join(peers, 'crafted');
    const made = spawnSync('python3', [path.join(peersDir, 'crafted_pgp_mail.py'), crafted], { encoding: 'utf8' });
    if (made.status !== 0) throw new Error(`crafted_pgp_mail.py failed: ${made.stderr}`);
    names = made.stdout.split('\n').filter(Boolean);
    const file = (name) => path.join(crafted, 'mail', `${name.replaceAll(' ', '-')}.eml`);
    mailstore(imaps, ca, 'append', 'INBOX', ...names.map(file));
  });
  const { session, accountId } = started;
  const { browser, shot, inPage, invoke, switchTo } = session;
  check(
    names.length === Object.keys(expected).length && names.every((n) => n in expected),
    `every crafted message has its expectation (${names.length})`,
  );

  const bob = await invoke('import_pgp_key', { keyData: fs.readFileSync(path.join(crafted, 'bob.asc'), 'utf8'), passphrase: null });
  const alice = await invoke('import_pgp_key', {
    keyData: fs.readFileSync(path.join(crafted, 'alice.asc'), 'utf8'),
    passphrase: fs.readFileSync(path.join(crafted, 'alice.pass'), 'utf8'),
  });
  check(bob.ok && alice.ok, `the keys were imported (${bob.reason ?? ''}${alice.reason ?? ''})`);

  const idOf = (i) => `${accountId}:INBOX:${i + 1}`;
  await browser.waitUntil(async () => (await invoke('get_message', { messageId: idOf(names.length - 1) })).ok, {
    timeout: LONG,
    interval: 250,
    timeoutMsg: 'the crafted messages were not stored',
  });

  for (const [i, name] of names.entries()) {
    const want = expected[name];
    const opened = await invoke('open_message_window', { messageId: idOf(i) });
    if (!opened.ok) {
      check(false, `${name}: the message window opened (${opened.reason})`);
      continue;
    }
    await switchTo(opened.value);
    await browser.$(`h2.subject=${name}`).waitForDisplayed({ timeout: LONG });
    await browser.waitUntil(
      async () =>
        inPage(() => {
          const doc = document.querySelector('.message-preview iframe.message-body-frame')?.contentDocument;
          return doc?.readyState === 'complete' && !!doc.querySelector('meta[http-equiv="Content-Security-Policy"]');
        }),
      { timeout: LONG, interval: 100, timeoutMsg: `${name}: the body did not show` },
    );
    const seen = await inPage(() => {
      const doc = document.querySelector('.message-preview iframe.message-body-frame').contentDocument;
      return {
        badges: [...document.querySelectorAll('.badges .badge')].map((b) => b.textContent.trim()),
        titles: [...document.querySelectorAll('.badges .badge')].map((b) => b.getAttribute('title') ?? ''),
        body: doc.body.textContent,
        attachments: document.querySelector('.attachment-bar')?.textContent ?? '',
        notice: document.querySelector('.badges .unencrypted')?.textContent.trim() ?? null,
      };
    });
    await shot(`pgp-display-${name.replaceAll(' ', '-')}`);
    const good = seen.badges.some((b) => b.startsWith('✓'));
    check(
      JSON.stringify(seen.badges) === JSON.stringify(want.badges),
      `${name}: the badges are ${JSON.stringify(want.badges)} (${JSON.stringify(seen.badges)})`,
    );
    check(seen.body.includes('6666') === want.forgery, `${name}: the forger's words are ${want.forgery ? '' : 'not '}in the body`);
    if (want.attachment) check(seen.attachments.includes('1 attachment'), `${name}: the added part is listed as an attachment`);
    check(
      seen.notice === (want.beside ? besideNotice : null),
      `${name}: ${want.beside ? 'the notice says a part was not encrypted' : 'no notice of a part outside the encryption'} (${seen.notice})`,
    );
    if (good) check(!seen.body.includes('6666') && seen.body.includes(BOB_SAYS), `${name}: a good signature stands over Bob's words alone`);
    if (want.badges.includes(partly))
      check(seen.titles.some((t) => t.includes(`a good signature by ${BOB}`)), `${name}: the warning names who signed the part`);
    await browser.$('button*=Close').click();
    await switchTo('main');
  }
} catch (err) {
  result.failures += 1;
  console.log(`FAIL ${err.stack ?? err}`);
} finally {
  await started?.stop();
}
console.log(`${result.failures === 0 ? 'PASS' : 'FAIL'} OpenPGP display end to end`);
process.exit(result.failures === 0 ? 0 : 1);
