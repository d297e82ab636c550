// The back end's connection errors, worded as src/email/tls.cpp,
// src/email/imap/login.cpp, src/email/smtp/session.cpp, src/email/pop3/session.cpp
// and src/email/line_stream.cpp word them, shown in the window's language
// with the library's or the server's words kept as the detail.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { linkReasonText, linkWarningText, readableError, shownError } from '../src/lib/errorTexts';
import { setLocale } from '../src/lib/i18n.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';

const CREDENTIALS =
  'The server did not accept this username and password. Where an account has two-factor authentication, the ' +
  'ordinary password is usually refused and an app password is what it wants.';
const GERMAN_CREDENTIALS =
  'Der Server hat diesen Benutzernamen und dieses Passwort nicht angenommen. Bei Konten mit ' +
  'Zwei-Faktor-Authentifizierung wird das normale Passwort meist abgelehnt; erwartet wird dann ein App-Passwort.';

describe('connection errors in the window language', () => {
  beforeEach(() => installFakeShell({ update_ui_preferences: () => null, set_menu_locale: () => null }));
  afterEach(async () => {
    await setLocale('en');
    removeFakeShell();
  });

  // [case, the back end's text, in English where the catalog words it anew, in German]
  it.each<[string, string, string] | [string, string, string, string]>([
    [
      'a plain port asked for TLS, the usual port',
      'Port 143 does not speak TLS; try STARTTLS or port 993 (wrong version number)',
      'Port 143 spricht kein TLS; versuchen Sie STARTTLS oder Port 993 (wrong version number)',
    ],
    [
      'a plain port asked for TLS, another port, after the step that failed',
      "Failed to connect: Port 31143 does not speak TLS; try STARTTLS or the server's TLS port (993 for IMAP, 995 for " +
        'POP3, 465 for SMTP) (packet length too long (in a record))',
      'Failed to connect: Port 31143 spricht kein TLS; versuchen Sie STARTTLS oder den TLS-Port des Servers (993 für ' +
        'IMAP, 995 für POP3, 465 für SMTP) (packet length too long (in a record))',
    ],
    [
      'a refused connection',
      '127.0.0.1 refused the connection on port 1: the server is not running, or the port is not its mail port; ' +
        'check the server name and port (Connection refused)',
      '127.0.0.1 hat die Verbindung auf Port 1 abgelehnt: Der Server läuft nicht, oder der Port ist nicht sein ' +
        'Mail-Port; prüfen Sie Servername und Port (Connection refused)',
    ],
    [
      'an unknown server name',
      'The server name mail.example.invalid was not found; check its spelling and the network (Host not found)',
      'Der Servername mail.example.invalid wurde nicht gefunden; prüfen Sie die Schreibweise und das Netzwerk (Host not found)',
    ],
    [
      'an unreachable server',
      '10.9.9.9 cannot be reached from here; check the network (Network is unreachable)',
      '10.9.9.9 ist von hier aus nicht erreichbar; prüfen Sie das Netzwerk (Network is unreachable)',
    ],
    [
      'a connection that took too long',
      'Connection to mail.example.test:993 timed out',
      'Connecting to mail.example.test on port 993 took too long; check the server name, the port and the network',
      'Die Verbindung zu mail.example.test auf Port 993 dauerte zu lange; prüfen Sie Servername, Port und Netzwerk',
    ],
    [
      'a silent server',
      'The SMTP server did not answer within 15 seconds',
      'Der SMTP-Server hat nicht innerhalb von 15 Sekunden geantwortet',
    ],
    [
      'a refused IMAP password',
      `${CREDENTIALS} (the server said: [AUTHENTICATIONFAILED] Authentication failed.)`,
      `${GERMAN_CREDENTIALS} (Antwort des Servers: [AUTHENTICATIONFAILED] Authentication failed.)`,
    ],
    [
      'a refused SMTP password',
      `${CREDENTIALS} (the server said: AUTH PLAIN failed: 5.7.8 Authentication credentials invalid)`,
      `${GERMAN_CREDENTIALS} (Antwort des Servers: AUTH PLAIN failed: 5.7.8 Authentication credentials invalid)`,
    ],
    [
      'a refused POP3 password',
      'POP3 rejected the password: -ERR [AUTH] Authentication failed.',
      `${CREDENTIALS} (the server said: -ERR [AUTH] Authentication failed.)`,
      `${GERMAN_CREDENTIALS} (Antwort des Servers: -ERR [AUTH] Authentication failed.)`,
    ],
    ['text it does not know', 'Failed to select mailbox: Mailbox does not exist', 'Failed to select mailbox: Mailbox does not exist'],
    [
      'one line for each server',
      `Incoming: ${CREDENTIALS} (the server said: NO [AUTHENTICATIONFAILED])\nOutgoing: 127.0.0.1 refused the connection on ` +
        'port 1: the server is not running, or the port is not its mail port; check the server name and port (Connection refused)',
      `Eingang: ${GERMAN_CREDENTIALS} (Antwort des Servers: NO [AUTHENTICATIONFAILED])\nAusgang: 127.0.0.1 hat die ` +
        'Verbindung auf Port 1 abgelehnt: Der Server läuft nicht, oder der Port ist nicht sein Mail-Port; prüfen Sie ' +
        'Servername und Port (Connection refused)',
    ],
  ])('%s', async (_, text, ...shown) => {
    const [english, german] = shown.length === 2 ? shown : [text, shown[0]];
    expect(readableError(text)).toBe(english);
    await setLocale('de');
    expect(readableError(text)).toBe(german);
  });

  it('shows nothing for no error', () => {
    expect(readableError(null)).toBe('');
    expect(readableError('')).toBe('');
  });

  it('gives the link check\'s reasons in the language, as a reason and as a sentence', async () => {
    await setLocale('de');
    expect(linkReasonText('says bank.example.com but goes to evil.example.net')).toBe(
      'gibt bank.example.com an, führt aber zu evil.example.net',
    );
    expect(linkWarningText('links to the numeric address 192.168.0.10')).toBe(
      'Der Link führt zur numerischen Adresse 192.168.0.10, nicht zu einer benannten Website.',
    );
    expect(linkReasonText('a reason of another kind')).toBe('a reason of another kind');
  });
});

// A failure whose sentence has a stable name, as the shell's page bridge
// rejects with it: an Error whose message is the whole text, with the name,
// the sentence's values and the contexts before it.
function coded(text: string, code: string, args: Record<string, string> = {}, before = ''): Error {
  return Object.assign(new Error(text), { name: 'CommandError', code, args, before });
}

describe('failures with a stable name in the window language', () => {
  beforeEach(() => installFakeShell({ update_ui_preferences: () => null, set_menu_locale: () => null }));
  afterEach(async () => {
    await setLocale('en');
    removeFakeShell();
  });

  const REJECTED =
    'That passphrase does not open this key. It is sealed with AES-256, which this build can do, so the passphrase ' +
    'itself is what was rejected.';
  // [case, the rejection, in English, in Japanese]; English is the back end's own text
  it.each<[string, unknown, string, string]>([
    [
      'a wrong passphrase, with the cipher named',
      coded(REJECTED, 'passphraseRejected', { ciphers: 'AES-256' }),
      REJECTED,
      'このパスフレーズではこの鍵を開けません。鍵は AES-256 で保護されており、このビルドはそれに対応しているため、拒否されたのはパスフレーズそのものです。',
    ],
    [
      'a cipher this build cannot do',
      coded('x', 'cipherUnsupported', { ciphers: 'IDEA' }),
      'This key is sealed with IDEA, which this build of Larkwhistle cannot do — so it would refuse any passphrase, ' +
        'including the right one. (OpenSSL 3 keeps these ciphers in a "legacy" provider; if it is missing from this ' +
        'system, that is why.)',
      'この鍵は IDEA で保護されていますが、この Larkwhistle のビルドはそれに対応していません。そのため、正しいものも含めてどのパスフレーズも受け付けません。(OpenSSL 3 はこれらの暗号を「legacy」プロバイダーに収めています。このシステムにそれがない場合は、それが原因です。)',
    ],
    [
      'an unreachable update server: the library words kept',
      coded('Could not reach the update server: Could not connect to server', 'updateUnreachable', {
        detail: 'Could not connect to server',
      }),
      'Could not reach the update server: Could not connect to server',
      'アップデートサーバーに接続できませんでした: Could not connect to server',
    ],
    [
      'a refusing update server',
      coded('The update server answered 503 Service Unavailable.', 'updateRefused', { status: '503 Service Unavailable' }),
      'The update server answered 503 Service Unavailable.',
      'アップデートサーバーの応答: 503 Service Unavailable。',
    ],
    [
      'the contexts before the sentence stay as they are',
      coded('Failed to save: That passphrase does not open this key', 'wrongPassphrase', {}, 'Failed to save: '),
      'Failed to save: That passphrase does not open this key',
      'Failed to save: このパスフレーズではこの鍵を開けません',
    ],
    [
      'a name the catalogs do not know shows the text',
      coded('Something new went wrong', 'somethingNew'),
      'Something new went wrong',
      'Something new went wrong',
    ],
    [
      'a plain text holding a connection error',
      'Failed to connect: The SMTP server did not answer within 15 seconds',
      'Failed to connect: The SMTP server did not answer within 15 seconds',
      'Failed to connect: SMTP サーバーが 15 秒以内に応答しませんでした',
    ],
    ['a plain text it does not know', 'Mailbox does not exist', 'Mailbox does not exist', 'Mailbox does not exist'],
    ['an Error without a name', new Error('Not running inside a window'), 'Not running inside a window', 'Not running inside a window'],
  ])('%s', async (_, reason, english, japanese) => {
    expect(shownError(reason)).toBe(english);
    await setLocale('ja');
    expect(shownError(reason)).toBe(japanese);
  });
});
