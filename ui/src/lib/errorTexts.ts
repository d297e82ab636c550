// Sentences of the back end in the window's language: the failures of
// commands whose sentence has a stable name, the link check's reasons, and
// the connection errors. The back end words each failure of a connection
// once (what happened, what to try, and in brackets what the server or the
// library said), and these texts also arrive as data (a sync's last error,
// a connection test's lines); this table knows those sentences and shows the
// catalog's text in their place, with the server's or the library's own
// words kept after it as the detail. Text it does not know is shown as it is.
import { codedFailure, errorText } from './bridge';
import { hasText, t } from './i18n.svelte';

// A failed command as the window's language words it: a sentence with a
// stable name is the catalog's text for that name (`errors.<name>`), after
// the contexts before it as they are; any other failure is its text, with
// the connection errors in it worded anew. A name the catalogs do not know
// shows the text as it is.
export function shownError(reason: unknown): string {
  const coded = codedFailure(reason);
  if (coded && hasText(`errors.${coded.code}`)) return coded.before + t(`errors.${coded.code}`, coded.args);
  return readableError(errorText(reason));
}

// Brackets holding the detail, which may hold one level of brackets itself.
const DETAIL = String.raw`\(((?:[^()]|\([^()]*\))*)\)`;

interface Rule {
  pattern: RegExp;
  key: string;
  // The catalog values from the match; `detail` is shown after the text.
  values: (match: RegExpExecArray) => Record<string, string>;
}

const rule = (source: string, key: string, names: string[]): Rule => ({
  pattern: new RegExp(source),
  key,
  values: (match) => Object.fromEntries(names.map((name, i) => [name, match[i + 1] ?? ''])),
});

const RULES: Rule[] = [
  rule(String.raw`Port (\d+) does not speak TLS; try STARTTLS or port (\d+) ${DETAIL}`, 'connectionErrors.notTls', [
    'port',
    'tlsPort',
    'detail',
  ]),
  rule(
    String.raw`Port (\d+) does not speak TLS; try STARTTLS or the server's TLS port \(993 for IMAP, 995 for POP3, 465 for SMTP\) ${DETAIL}`,
    'connectionErrors.notTlsOtherPort',
    ['port', 'detail'],
  ),
  rule(
    String.raw`(\S+) refused the connection on port (\d+): the server is not running, or the port is not its mail port; check the server name and port ${DETAIL}`,
    'connectionErrors.refused',
    ['host', 'port', 'detail'],
  ),
  rule(
    String.raw`The server name (\S+) was not found; check its spelling and the network ${DETAIL}`,
    'connectionErrors.hostNotFound',
    ['host', 'detail'],
  ),
  rule(String.raw`(\S+) cannot be reached from here; check the network ${DETAIL}`, 'connectionErrors.unreachable', [
    'host',
    'detail',
  ]),
  rule(String.raw`Connection to (\S+?):(\d+) timed out`, 'connectionErrors.connectTimeout', ['host', 'port']),
  rule(String.raw`TLS handshake with (\S+) timed out`, 'connectionErrors.handshakeTimeout', ['host']),
  rule(String.raw`The (IMAP|SMTP|POP3) server did not answer within (\d+) seconds?`, 'connectionErrors.noAnswer', [
    'protocol',
    'seconds',
  ]),
  rule(
    String.raw`The server did not accept this username and password\. Where an account has two-factor authentication, the ordinary password is usually refused and an app password is what it wants\. \(the server said: (.*)\)`,
    'connectionErrors.credentials',
    ['said'],
  ),
  rule(String.raw`POP3 rejected the password: (.*)`, 'connectionErrors.credentials', ['said']),
  rule(
    String.raw`The provider has disabled this account\. \(the server said: (.*)\)`,
    'connectionErrors.accountDisabled',
    ['said'],
  ),
  rule(
    String.raw`The server is refusing new connections from here for the moment\. It usually clears on its own\. \(the server said: (.*)\)`,
    'connectionErrors.tooMany',
    ['said'],
  ),
  rule(
    String.raw`IMAP is switched off for this account in the provider's own settings\. \(the server said: (.*)\)`,
    'connectionErrors.imapOff',
    ['said'],
  ),
];

// `text` with the connection error each of its lines holds in the window's
// language (the wizard shows one line for each server); what stands before
// it on its line (the server, the step that failed) is kept.
export function readableError(text: string | null | undefined): string {
  if (!text) return '';
  return text.split('\n').map(readableLine).join('\n');
}

// The connection test names the server a line is about.
const SIDES: Record<string, string> = { Incoming: 'wizard.summaryIncoming', Outgoing: 'wizard.summaryOutgoing' };

function readableLine(text: string): string {
  const side = /^(Incoming|Outgoing): /.exec(text);
  const line = side ? text.slice(side[0].length) : text;
  const prefix = side ? `${t(SIDES[side[1]])}: ` : '';
  return prefix + readableSentence(line);
}

function readableSentence(line: string): string {
  for (const { pattern, key, values } of RULES) {
    const match = pattern.exec(line);
    if (!match) continue;
    const found = values(match);
    let shown = t(key, found);
    if (found.detail) shown += ` (${found.detail})`;
    if (found.said !== undefined) shown += ` (${t('connectionErrors.serverSaid', { text: found.said })})`;
    return line.slice(0, match.index) + shown + line.slice(match.index + match[0].length);
  }
  return line;
}

// The link check's reason ("says a.test but goes to b.test", "links to the
// numeric address 10.0.0.1") in the window's language, with the catalog's
// texts for the two kinds of reason.
function linkReason(reason: string, says: string, numeric: string): string {
  const named = /^says (.+) but goes to (.+)$/.exec(reason);
  if (named) return t(says, { shown: named[1], target: named[2] });
  const number = /^links to the numeric address (.+)$/.exec(reason);
  if (number) return t(numeric, { target: number[1] });
  return reason;
}

// As the link warning lists it after the link's text.
export function linkReasonText(reason: string): string {
  return linkReason(reason, 'messageView.reasonSays', 'messageView.reasonNumeric');
}

// As a sentence about the link, for the question before it opens.
export function linkWarningText(reason: string): string {
  return linkReason(reason, 'messageView.linkSays', 'messageView.linkNumeric');
}
