// The program on a fresh profile with one IMAP account on a Dovecot the test
// starts on 127.0.0.1 (with a keyring on a bus of its own): the licence
// notice acknowledged, the wizard declined, the account added the way the
// wizard adds it, and the page started again showing it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freshProfile, startProgram } from './driver.mjs';
import { addDovecotAccount, makeCa, startKeyring, startPeer, stopKeyring } from './peers.mjs';

export const LONG = 60000;

// `fill(imaps, ca, peers)` puts the test's mail on the server first;
// `prepare(home, env)` may set up the profile before the program starts.
// With `options.smtp` an SMTP server is started too and the account sends
// through it (its folder: `smtpDir`; `options.smtpArgs`: more of its
// switches). With `options.dialogAnswers` the file
// chooser is answered from the file `env.LARKWHISTLE_AUTOMATION_DIALOG_ANSWERS`.
export async function startWithAccount(program, shots, name, fill, prepare = () => {}, options = {}) {
  const { home, env } = freshProfile(`larkwhistle-${name}-e2e-`);
  const peers = fs.mkdtempSync(path.join(os.tmpdir(), `larkwhistle-${name}-peers-`));
  fs.chmodSync(peers, 0o755);
  const keyringDir = path.join(peers, 'keyring');
  let dovecot;
  let smtp;
  let session;
  const stop = async () => {
    await session?.stop();
    dovecot?.process.kill('SIGTERM');
    smtp?.process.kill('SIGTERM');
    stopKeyring(keyringDir);
    fs.rmSync(peers, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  };
  try {
    const ca = makeCa(path.join(peers, 'tls'));
    dovecot = await startPeer('dovecot.py', ['--dir', path.join(peers, 'dovecot'), '--tls-dir', path.join(peers, 'tls')]);
    const imaps = Number(dovecot.ports.imaps);
    const smtpDir = path.join(peers, 'smtp');
    if (options.smtp) smtp = await startPeer('smtpd.py', ['--dir', smtpDir, ...(options.smtpArgs ?? [])]);
    await fill(imaps, ca, peers);
    env.SSL_CERT_FILE = ca;
    // The native file chooser's answers, once the test writes them.
    if (options.dialogAnswers) env.LARKWHISTLE_AUTOMATION_DIALOG_ANSWERS = path.join(peers, 'dialog-answers');
    env.DBUS_SESSION_BUS_ADDRESS = startKeyring(keyringDir);
    await prepare(home, env);

    session = await startProgram(program, env, shots);
    const { browser, inPage, invoke } = session;
    await browser.waitUntil(async () => (await browser.getTitle()) === 'Larkwhistle', { interval: 25, timeout: LONG });
    await browser.$('h1=Larkwhistle is free software').waitForDisplayed({ timeout: LONG });
    await browser.$('button=Continue').click();
    await browser.$('button=Skip for now').waitForDisplayed({ timeout: LONG });
    const accountId = await addDovecotAccount(invoke, imaps, 'Test Mail', smtp ? Number(smtp.ports.smtp) : 25);
    await inPage(() => {
      localStorage.setItem('showWelcomeOnStart', 'false');
      localStorage.setItem('donationSilenced', 'true');
    });
    await browser.url('larkwhistle://localhost/index.html');
    return { session, env, accountId, imaps, ca, peers, smtpDir, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
