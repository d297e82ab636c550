#!/usr/bin/python3
r"""A small IMAP server of our own that makes the faults real servers will
not: dropped links, failed messages, cut responses, malformed and oversized
data, silence, endless lines. Plain and implicit-TLS listeners on free
loopback ports.

    fake_imap.py --dir FOLDER [--tls-dir CA_FOLDER] [--messages N]
                 [--scenario NAME[:ARG]]... [--quirk NAME[:ARG]]... [--script FILE]

Prints "READY imap=PORT imaps=PORT" once listening; runs until SIGTERM/SIGINT
or until its parent dies.

Without faults it serves one mailbox, INBOX, of N messages (UIDs 1..N,
each also written to FOLDER/messages/UID.eml, byte for byte as served) to
alice / alice-secret: CAPABILITY, LOGIN, SELECT, EXAMINE, LIST, STATUS,
SEARCH, FETCH and their UID forms (UID, FLAGS, INTERNALDATE, RFC822.SIZE,
BODY[] and BODY.PEEK[] items), APPEND, NOOP, IDLE, LOGOUT. Every line it
receives is appended to FOLDER/commands.log as "CONNECTION LINE".

Beyond INBOX it keeps whatever mailboxes the client creates, with flags,
COPY, MOVE, EXPUNGE, UID EXPUNGE, STORE, SEARCH (ALL, DELETED, UID,
HEADER), RENAME, DELETE, AUTHENTICATE XOAUTH2 (alice with the bearer token
ya29.test-token) and the FETCH items ENVELOPE, BODYSTRUCTURE, BODY[HEADER]
and BODY[HEADER.FIELDS (...)].

Quirks make it behave like the real servers that differ from Dovecot:
    starttls                 plain port offers STARTTLS with LOGINDISABLED
                             until TLS is up
    logindisabled            LOGINDISABLED on the plain port, no STARTTLS
    late-move                MOVE is announced only after login
    no-greeting-caps         the greeting names no capabilities
    login-no-code            a refused LOGIN carries no response code
    auth-bare-lf             AUTHENTICATE's lines end in a bare LF
    inbox-prefix             every folder under "INBOX." with "." delimiter,
                             INBOX.Sent, INBOX.Drafts, INBOX.Trash exist
                             (NAMESPACE names the "INBOX." prefix)
    no-special-folders       with inbox-prefix: only INBOX exists, as on a
                             fresh account
    create-special-use       CREATE-SPECIAL-USE: "CREATE name (USE (\\Trash))"
                             gives the new mailbox that attribute
    nil-inbox                INBOX listed with a NIL delimiter, \NoInferiors
    lsub-noselect            LSUB lists INBOX as \Noselect
    no-uidnext               SELECT without UIDNEXT
    no-move, no-uidplus      the extension is neither announced nor obeyed
    no-literal-plus          LITERAL+ is not announced, and a command sending
                             a literal without waiting for "+" is answered BAD
    copy-lost                COPY answers OK and copies nothing
    no-keywords              PERMANENTFLAGS without \*
    keyword-bad              STORE of a keyword is answered BAD
    append-drops-flags       APPEND ignores its flags
    no-appenduid             APPEND answers without APPENDUID
    code-after-name          "NO APPEND [TRYCREATE] failed" for a missing target
    late-append:N            the Nth APPEND (counted over all connections) is
                             taken whole and never answered, and its message
                             is stored only once its connection is gone and
                             another connection logs out: a gone client's
                             last upload that the server finishes late
    nested-rfc822            BODYSTRUCTURE of every message: a message/rfc822
                             part with no space before its inner structure,
                             holding an attachment
    garbled:UID              that message's FETCH response cannot be parsed
    nil-envelope:UID         that message's ENVELOPE has NIL date and subject
                             (as a server does for a huge To header)
    empty-envelope:UID       asked for its ENVELOPE, that message is described
                             as empty: RFC822.SIZE 0, every envelope field NIL
                             (its header fields are still served)
    empty-digest:UID         that message's BODYSTRUCTURE is an empty
                             multipart: ( "digest" ("boundary" "foo") NIL NIL)
    silent-expunge           EXPUNGE announces nothing
    vanish-on-noop[:silent]  NOOP drops the lowest message, says "VANISHED"
                             (not with :silent) and a lower EXISTS
    bad-after-expunge        a UID set naming an expunged UID gets BAD
    placeholder:NAME         NAME is a \Noselect parent that refuses DELETE
    many-mailboxes:N         LIST names N more \Noselect folders ("Many/1"
                             ...) before all the others
    latin1-name:NAME         a mailbox NAME holding two messages, its name
                             listed in raw Latin-1 bytes (not modified
                             UTF-7); a name sent back as a literal is read
                             as Latin-1 when it is not UTF-8
    idle-push[:SECONDS]      while idling, a change of the selected mailbox's
                             message count is told as "* N EXISTS" at once
                             (or only every SECONDS seconds); without it
                             IDLE tells nothing
    idle-after-done          a change during IDLE is told only after DONE
    idle-keepalive:SECONDS   "* OK Still here" every SECONDS while idling

Named scenarios (each a shorthand for script rules):
    silent-greeting          accept, never say anything
    endless-greeting         a greeting line that never ends
    silent:COMMAND           never answer COMMAND (e.g. silent:SELECT)
    endless:COMMAND          answer COMMAND with a line that never ends
    flood:COMMAND[:EVERY[:FOR]]  before answering COMMAND (or its UID form),
                             "* OK still thinking" lines, one every EVERY
                             seconds (else as fast as they go), for FOR
                             seconds (else for ever)
    drop-after:K             a FETCH sends K messages, then the link drops
    connection-limit:K       a connection sends K FETCH responses in all,
                             over any number of commands, then drops
    fail-message:UID         a FETCH that names UID leaves it out and ends in NO
    truncate-search:K        SEARCH sends K UIDs, then the link drops mid-line
    oversized-literal:SIZE   a FETCH announces a literal of SIZE bytes
    malformed:KIND           a FETCH answered with a malformed response,
                             KIND one of literal, paren, garbage, tag
    bye:COMMAND              answer COMMAND with "* BYE" and close

The script (JSON, reread whenever the file is replaced) can also set the
greeting and hold rules tried in order for each command line received:

    {"greeting": "* OK hello",          (null: silent; {"endless": true}; or dripped,
                                         as for the action drip: {"text": "* OK ",
                                         "unit": "x", "every": 5}, with "after": N
                                         only after the first N connections)
     "rules": [
       {"command": "UID FETCH", "action": "drop_after", "count": 3},
       {"command": "LOGIN", "reply": ["{tag} NO [UNAVAILABLE] Try later"], "times": 1},
       {"line": "^EHLO", "reply": ["250 ok"]}
     ]}

"command" matches the IMAP command name (with "UID " for UID forms),
"line" a regular expression searched in the raw line (for other
protocols: set the greeting and script every line). "reply" lines are sent
as given ("{tag}" replaced, and "{line}" by the line received, for servers
that echo it) with CRLF; "raw" is sent verbatim. "action" is
one of silent, endless, flood (every: seconds between lines; for: seconds, then the
command is answered as usual), close, drop_after (count), fail_uid (uid, or uids: a list),
omit_uid (the same, but the FETCH still ends in OK), empty_record (the same
uids: a FETCH asking for BODYSTRUCTURE leaves them out and ends in NO, any
other describes them as empty, RFC822.SIZE 0, every ENVELOPE field NIL and
no header fields, as a server does for a message it cannot parse),
truncate (count), oversized_literal (size), malformed (kind), bye, drip
(sends "text" once, then "unit" again and again, one every "every"
seconds, for ever: a line growing a byte at a time, lines, a literal that
never ends; "{tag}" is replaced in both). "delay"
waits that many seconds first. "before" lines are sent ahead of the answer,
which then goes on as the rule says or as usual. "times" limits how often a rule fires,
counted over all connections, so a retry can succeed.
"""

import argparse
import asyncio
import base64
import email.parser
import email.utils
import os
import re
import ssl
import sys
import time

from peer_common import RuleFile, run_until_stopped, server_tls_context

USER, PASSWORD = "alice", "alice-secret"
TOKEN = "ya29.test-token"
UIDVALIDITY = 1234
CHUNK = b"x" * 65536
SYSTEM_FLAGS = "\\Answered \\Flagged \\Deleted \\Seen \\Draft"


def make_message(uid):
    body = "".join(f"line {i} of message {uid}\r\n" for i in range(uid % 7 + 3))
    return (f"From: Sender <sender@example.test>\r\n"
            f"To: Alice <alice@example.test>\r\n"
            f"Subject: message {uid}\r\n"
            f"Message-ID: <{uid}@fake.example.test>\r\n"
            f"Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
            f"\r\n{body}").encode()


def scenario_script(spec):
    """The script rules of a named scenario."""
    name, _, arg = spec.partition(":")
    if name == "silent-greeting":
        return {"greeting": None}
    if name == "endless-greeting":
        return {"greeting": {"endless": True}}
    simple = {"silent": "silent", "endless": "endless", "bye": "bye"}
    if name in simple:
        return {"rules": [{"command": arg.upper(), "action": simple[name]}]}
    if name == "flood":
        command, _, rest = arg.partition(":")
        every, _, lasting = rest.partition(":")
        return {"rules": [{"command": command.upper(), "also_uid": True, "action": "flood",
                           "every": float(every or 0), "for": float(lasting) if lasting else None}]}
    fetch = {"command": "FETCH", "also_uid": True}
    if name == "drop-after":
        return {"rules": [dict(fetch, action="drop_after", count=int(arg))]}
    if name == "fail-message":
        return {"rules": [dict(fetch, action="fail_uid", uid=int(arg))]}
    if name == "oversized-literal":
        return {"rules": [dict(fetch, action="oversized_literal", size=int(arg))]}
    if name == "malformed":
        return {"rules": [dict(fetch, action="malformed", kind=arg)]}
    if name == "connection-limit":
        return {"connection_limit": int(arg)}
    if name == "truncate-search":
        return {"rules": [{"command": "SEARCH", "also_uid": True, "action": "truncate", "count": int(arg)}]}
    sys.exit(f"unknown scenario {spec}")


class Script(RuleFile):
    def __init__(self, path, base):
        super().__init__(path, base.get("rules", []))
        self.base = base

    @property
    def greeting(self):
        return self.reload().get("greeting", self.base.get("greeting", "default"))

    def take(self, command, line):
        def matches(rule):
            if "line" in rule:
                return re.search(rule["line"], line) is not None
            if "command" in rule:
                wanted = rule["command"].upper()
                return command == wanted or (rule.get("also_uid") and command == "UID " + wanted)
            return True
        return self.first(matches)


def parse_set(text, highest):
    """Numbers of an IMAP sequence set, "*" being `highest`."""
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition(":")
        a = highest if lo == "*" else int(lo)
        b = a if not hi else (highest if hi == "*" else int(hi))
        out.extend(range(min(a, b), max(a, b) + 1))
    return out


def tokens(text):
    """IMAP arguments: atoms, quoted strings (unescaped) and (lists) as text."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == " ":
            i += 1
        elif c == '"':
            j, value = i + 1, ""
            while text[j] != '"':
                if text[j] == "\\":
                    j += 1
                value += text[j]
                j += 1
            out.append(value)
            i = j + 1
        elif c == "(":
            depth, j = 0, i
            while True:
                depth += {"(": 1, ")": -1}.get(text[j], 0)
                if depth == 0:
                    break
                j += 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            j = text.find(" ", i)
            j = len(text) if j < 0 else j
            out.append(text[i:j])
            i = j
    return out


def quoted(value):
    if value is None:
        return "NIL"
    return '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'


def envelope(data, nil_date_and_subject=False):
    head = email.parser.BytesHeaderParser().parsebytes(data)
    date, subject = (None, None) if nil_date_and_subject else (head.get("Date"), head.get("Subject"))

    def addresses(field):
        value = head.get(field)
        if not value:
            return "NIL"
        out = []
        for name, address in email.utils.getaddresses([value]):
            mailbox, _, host = address.partition("@")
            out.append(f"({quoted(name or None)} NIL {quoted(mailbox)} {quoted(host)})")
        return "(" + "".join(out) + ")"

    return (f"({quoted(date)} {quoted(subject)} {addresses('From')} {addresses('From')} "
            f"{addresses('From')} {addresses('To')} {addresses('Cc')} NIL {quoted(head.get('In-Reply-To'))} "
            f"{quoted(head.get('Message-ID'))})")


def body_structure(data, nested):
    text = '("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" {} {} NIL NIL NIL NIL)'
    if not nested:
        return text.format(len(data), data.count(b"\n"))
    inner_env = '("Mon, 1 Jan 2024 00:00:00 +0000" "inner" NIL NIL NIL NIL NIL NIL NIL NIL)'
    attachment = ('("APPLICATION" "PDF" ("NAME" "a.pdf") NIL NIL "BASE64" 100 NIL '
                  '("ATTACHMENT" ("FILENAME" "a.pdf")) NIL NIL)')
    inner = f'({text.format(10, 1)}{attachment} "MIXED")'
    # No space between the envelope and the inner structure, as some servers send it.
    message = f'("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 300 {inner_env}{inner} 9 NIL NIL NIL NIL)'
    return f'({text.format(10, 1)}{message} "MIXED")'


def header_fields(data, names):
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    out, keep = [], False
    for line in head.split("\r\n"):
        if line[:1] in (" ", "\t"):
            if keep:
                out.append(line)
            continue
        keep = line.split(":", 1)[0].strip().upper() in names
        if keep:
            out.append(line)
    return ("\r\n".join(out) + "\r\n\r\n" if out else "\r\n").encode("latin-1")


class Message:
    def __init__(self, uid, data, flags=()):
        self.uid = uid
        self.data = data
        self.flags = list(flags)

    def has(self, flag):
        return any(f.lower() == flag.lower() for f in self.flags)


class Box:
    def __init__(self, name, attributes=()):
        self.name = name
        self.attributes = list(attributes)
        self.messages = []
        self.uidnext = 1
        self.expunged = set()

    def add(self, data, flags=()):
        m = Message(self.uidnext, data, flags)
        self.uidnext += 1
        self.messages.append(m)
        return m


class Dropped(Exception):
    """The scenario ends the connection."""


class Session:
    def __init__(self, server, reader, writer, number, tls):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.number = number
        self.tls = tls
        self.authed = False
        self.selected = None
        self.told = 0  # the message count of the selected mailbox last told
        self.fetched = 0  # FETCH responses sent on this connection

    def quirk(self, name):
        return name in self.server.quirks

    def capabilities(self):
        if self.quirk("starttls") and not self.tls:
            return "IMAP4rev1 STARTTLS LOGINDISABLED"
        caps = ["IMAP4rev1", "LITERAL+", "IDLE", "UIDPLUS", "MOVE", "NAMESPACE", "AUTH=PLAIN", "AUTH=XOAUTH2"]
        if self.quirk("create-special-use"):
            caps.append("CREATE-SPECIAL-USE")
        if self.quirk("no-uidplus"):
            caps.remove("UIDPLUS")
        if self.quirk("no-literal-plus"):
            caps.remove("LITERAL+")
        if self.quirk("no-move") or (self.quirk("late-move") and not self.authed):
            caps.remove("MOVE")
        if self.quirk("logindisabled") and not self.tls:
            caps.append("LOGINDISABLED")
        return " ".join(caps)

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def line(self, text, end="\r\n"):
        await self.send(text.encode() + end.encode())

    async def endless(self, start=b""):
        await self.send(start)
        while True:
            await self.send(CHUNK)

    async def drip(self, how, tag=""):
        """Sends how["text"], then how["unit"] every how["every"] seconds, for ever."""
        await self.send(how.get("text", "").replace("{tag}", tag).encode("latin-1"))
        unit = how["unit"].replace("{tag}", tag).encode("latin-1")
        every = float(how.get("every", 0))
        while True:
            await self.send(unit)
            await asyncio.sleep(every)

    async def run(self):
        self.server.script.reload()
        greeting = self.server.script.greeting
        if greeting is None:
            await asyncio.Event().wait()
        if isinstance(greeting, dict) and greeting.get("endless"):
            await self.endless(b"* OK ")
        if isinstance(greeting, dict) and "unit" in greeting:
            if self.number > int(greeting.get("after", 0)):
                await self.drip(greeting)
            greeting = "default"
        if greeting == "default":
            greeting = ("* OK fake ready" if self.quirk("no-greeting-caps")
                        else f"* OK [CAPABILITY {self.capabilities()}] fake ready")
        await self.line(greeting)
        while True:
            raw = await self.reader.readuntil(b"\n")
            text = raw.rstrip(b"\r\n").decode("utf-8", errors="replace")
            self.server.log_command(self.number, text)
            literal = re.search(r"\{(\d+)(\+?)\}$", text)
            if literal:
                # APPEND's message: take it whole before answering.
                if not literal.group(2):
                    await self.line("+ go ahead")
                data = await self.reader.readexactly(int(literal.group(1)))
                rest = await self.reader.readuntil(b"\n")
                if literal.group(2) and self.quirk("no-literal-plus"):
                    tag = text.split(" ", 1)[0]
                    await self.line(f"{tag} BAD Literals must wait for the continuation here")
                    continue
                words = text.split(" ", 2)
                if len(words) > 1 and words[1].upper() != "APPEND":
                    # A literal argument (an 8-bit mailbox name) read as a quoted one.
                    try:
                        value = data.decode("utf-8")
                    except UnicodeDecodeError:
                        value = data.decode("latin-1")
                    text = text[:literal.start()] + quoted(value) + rest.rstrip(b"\r\n").decode("utf-8", "replace")
                    await self.command(text, None, b"")
                    continue
                await self.command(text, data, rest)
            else:
                await self.command(text, None, b"")

    async def command(self, text, literal, rest):
        parts = text.split(" ", 2)
        tag = parts[0]
        name = parts[1].upper() if len(parts) > 1 else ""
        args = parts[2] if len(parts) > 2 else ""
        if name == "UID" and args:
            sub, _, args = args.partition(" ")
            name = "UID " + sub.upper()
        rule = self.server.script.take(name, text)
        if rule is not None:
            if rule.get("delay"):
                await asyncio.sleep(float(rule["delay"]))
            if await self.apply(rule, tag, name, args, text):
                return
        await self.serve(tag, name, args, literal)

    async def apply(self, rule, tag, name, args, text=""):
        """Carries out a rule; False lets the command go on as usual."""
        action = rule.get("action")
        for before in rule.get("before", []):
            await self.line(before.replace("{tag}", tag))
        if "reply" in rule:
            for reply in rule["reply"]:
                await self.line(reply.replace("{tag}", tag).replace("{line}", text))
            return True
        if "raw" in rule:
            await self.send(rule["raw"].replace("{tag}", tag).encode("latin-1"))
            return True
        if action == "silent":
            await asyncio.Event().wait()
        if action == "endless":
            await self.endless(b"* OK ")
        if action == "flood":
            every = float(rule.get("every", 0))
            lasting = rule.get("for")
            until = None if lasting is None else time.monotonic() + float(lasting)
            while until is None or time.monotonic() < until:
                await self.line("* OK still thinking")
                await asyncio.sleep(every)
            return False
        if action == "drip":
            await self.drip(rule, tag)
        if action == "close":
            raise Dropped()
        if action == "bye":
            await self.line("* BYE Server shutting down")
            raise Dropped()
        if action in ("drop_after", "fail_uid", "omit_uid", "empty_record", "oversized_literal", "malformed"):
            await self.fetch(tag, name, args, rule)
            return True
        if action == "truncate":
            uids = [m.uid for m in self.box().messages]
            await self.send(("* SEARCH " + " ".join(map(str, uids[:rule["count"]]))).encode())
            raise Dropped()
        return False

    def box(self):
        return self.server.boxes[self.selected or "INBOX"]

    def pick(self, box, text, by_uid):
        """The messages a set names; by UID or by sequence number."""
        messages = box.messages
        if by_uid:
            highest = messages[-1].uid if messages else 0
            wanted = set(parse_set(text, highest))
            return [m for m in messages if m.uid in wanted], wanted
        wanted = set(parse_set(text, len(messages)))
        return [m for i, m in enumerate(messages) if i + 1 in wanted], set()

    def seq(self, box, message):
        return box.messages.index(message) + 1

    async def serve(self, tag, name, args, literal):
        server = self.server
        by_uid = name.startswith("UID ")
        base = name[4:] if by_uid else name
        words = tokens(args) if name not in ("FETCH", "UID FETCH", "AUTHENTICATE") else []
        if name == "CAPABILITY":
            await self.line(f"* CAPABILITY {self.capabilities()}")
        elif name == "STARTTLS" and self.quirk("starttls") and not self.tls:
            await self.line(f"{tag} OK Begin TLS negotiation now.")
            await self.writer.start_tls(server.context)
            self.tls = True
            return
        elif name == "LOGIN":
            if "LOGINDISABLED" in self.capabilities().split():
                return await self.line(f"{tag} NO [PRIVACYREQUIRED] Plaintext authentication disallowed.")
            if words != [USER, PASSWORD]:
                if self.quirk("login-no-code"):
                    return await self.line(f"{tag} NO Login failed.")
                return await self.line(f"{tag} NO [AUTHENTICATIONFAILED] Authentication failed.")
            self.authed = True
        elif name == "AUTHENTICATE":
            end = "\n" if self.quirk("auth-bare-lf") else "\r\n"
            await self.line("+ ", end)
            answer = (await self.reader.readuntil(b"\n")).strip()
            try:
                decoded = base64.b64decode(answer).decode()
            except ValueError:
                decoded = ""
            if decoded == f"user={USER}\x01auth=Bearer {TOKEN}\x01\x01":
                self.authed = True
                return await self.line(f"{tag} OK Logged in.", end)
            await self.line("+ " + base64.b64encode(b'{"status":"401"}').decode(), end)
            await self.reader.readuntil(b"\n")
            return await self.line(f"{tag} NO [AUTHENTICATIONFAILED] Authentication failed.", end)
        elif name in ("SELECT", "EXAMINE"):
            box = server.boxes.get(words[0] if words else "")
            if box is None or "\\Noselect" in box.attributes:
                self.selected = None
                return await self.line(f"{tag} NO Mailbox doesn't exist: {words[0] if words else ''}")
            if len(words) > 1:
                return await self.line(f"{tag} BAD Unknown SELECT parameter.")
            self.selected = box.name
            permanent = SYSTEM_FLAGS if self.quirk("no-keywords") else SYSTEM_FLAGS + " \\*"
            await self.line(f"* FLAGS ({SYSTEM_FLAGS})")
            await self.line(f"* OK [PERMANENTFLAGS ({permanent})] Flags permitted.")
            await self.line(f"* {len(box.messages)} EXISTS")
            self.told = len(box.messages)
            await self.line("* 0 RECENT")
            await self.line(f"* OK [UIDVALIDITY {UIDVALIDITY}] UIDs valid")
            if not self.quirk("no-uidnext"):
                await self.line(f"* OK [UIDNEXT {box.uidnext}] Predicted next UID")
            mode = "READ-WRITE" if name == "SELECT" else "READ-ONLY"
            return await self.line(f"{tag} OK [{mode}] {name.capitalize()} completed.")
        elif name == "LIST":
            for n in range(1, server.many_mailboxes + 1):
                await self.line(f'* LIST (\\Noselect) {quoted(server.delimiter)} "Many/{n}"')
            for box in server.boxes.values():
                delimiter = "NIL" if box.name == "INBOX" and self.quirk("nil-inbox") else quoted(server.delimiter)
                attributes = list(box.attributes)
                if box.name == "INBOX" and self.quirk("nil-inbox"):
                    attributes.append("\\NoInferiors")
                entry = f"* LIST ({' '.join(attributes)}) {delimiter} {quoted(box.name)}"
                if box.name in server.latin1_names:
                    await self.send(entry.encode("latin-1") + b"\r\n")
                else:
                    await self.line(entry)
        elif name == "LSUB":
            if self.quirk("lsub-noselect"):
                await self.line(f'* LSUB (\\Noselect) {quoted(server.delimiter)} "INBOX"')
        elif name == "STATUS":
            box = server.boxes.get(words[0] if words else "")
            if box is None:
                return await self.line(f"{tag} NO Mailbox doesn't exist")
            await self.line(f"* STATUS {quoted(box.name)} (MESSAGES {len(box.messages)} UIDNEXT {box.uidnext} "
                            f"UIDVALIDITY {UIDVALIDITY})")
        elif base == "SEARCH":
            box = self.box()
            found = box.messages
            upper = [w.upper() for w in words]
            if upper[:1] == ["DELETED"]:
                found = [m for m in found if m.has("\\Deleted")]
            elif upper[:1] == ["UID"]:
                found = self.pick(box, words[1], True)[0]
            elif upper[:1] == ["HEADER"]:
                needle = f"{words[1]}: {words[2]}".lower().encode()
                found = [m for m in found if needle in m.data.lower()]
            numbers = [m.uid if by_uid else self.seq(box, m) for m in found]
            await self.line("* SEARCH" + "".join(f" {n}" for n in numbers))
        elif base == "FETCH":
            return await self.fetch(tag, name, args, {})
        elif base == "STORE":
            return await self.store(tag, by_uid, words)
        elif base in ("COPY", "MOVE"):
            return await self.copy(tag, base, by_uid, words)
        elif name == "EXPUNGE" or name == "UID EXPUNGE":
            if by_uid and self.quirk("no-uidplus"):
                return await self.line(f"{tag} BAD Unknown command.")
            box = self.box()
            chosen = self.pick(box, words[0], True)[0] if by_uid else box.messages
            await self.expunge(box, [m for m in chosen if m.has("\\Deleted")])
        elif name == "NAMESPACE":
            prefix = "INBOX." if self.quirk("inbox-prefix") else ""
            await self.line(f"* NAMESPACE (({quoted(prefix)} {quoted(server.delimiter)})) NIL NIL")
        elif name == "CREATE":
            if words[0] in server.boxes:
                return await self.line(f"{tag} NO [ALREADYEXISTS] Mailbox already exists")
            use = re.search(r"\(USE \(([^)]*)\)\)", args)
            if use and not self.quirk("create-special-use"):
                return await self.line(f"{tag} BAD Unexpected arguments.")
            server.boxes[words[0]] = Box(words[0], use.group(1).split() if use else ())
        elif name == "DELETE":
            box = server.boxes.get(words[0])
            if box is None:
                return await self.line(f"{tag} NO [NONEXISTENT] Mailbox doesn't exist")
            if words[0] in server.placeholders:
                return await self.line(f"{tag} NO [CANNOT] Mailbox has children")
            del server.boxes[words[0]]
        elif name == "RENAME":
            box = server.boxes.pop(words[0], None)
            if box is None:
                return await self.line(f"{tag} NO [NONEXISTENT] Mailbox doesn't exist")
            box.name = words[1]
            server.boxes[words[1]] = box
        elif name == "APPEND":
            box = server.boxes.get(words[0])
            if box is None:
                if self.quirk("code-after-name"):
                    return await self.line(f"{tag} NO APPEND [TRYCREATE] failed")
                return await self.line(f"{tag} NO [TRYCREATE] Mailbox doesn't exist")
            flags = []
            if len(words) > 1 and words[1].startswith("(") and not self.quirk("append-drops-flags"):
                flags = words[1][1:-1].split()
            server.appends += 1
            if server.appends == server.late_append:
                server.holding += 1
                try:
                    while await self.reader.read(65536):
                        pass
                finally:
                    server.holding -= 1
                    server.late.append((box, literal or b"", flags))
                raise Dropped()
            m = server.store(box, literal or b"", flags)
            if self.quirk("no-appenduid") or self.quirk("no-uidplus"):
                return await self.line(f"{tag} OK Append completed.")
            return await self.line(f"{tag} OK [APPENDUID {UIDVALIDITY} {m.uid}] Append completed.")
        elif name == "IDLE":
            await self.idle()
        elif name == "NOOP" and self.quirk("vanish-on-noop") and self.selected:
            box = self.box()
            if box.messages:
                gone = box.messages.pop(0)
                box.expunged.add(gone.uid)
                if not server.vanish_silently:
                    await self.line(f"* VANISHED {gone.uid}")
                await self.line(f"* {len(box.messages)} EXISTS")
        elif name == "NOOP" and self.selected:
            # As every server does: a changed message count is told.
            box = self.box()
            if len(box.messages) != self.told:
                self.told = len(box.messages)
                await self.line(f"* {self.told} EXISTS")
        elif name == "LOGOUT":
            # A held upload whose client is going lands now, once it is gone.
            until = time.monotonic() + 5
            while server.holding and time.monotonic() < until:
                await asyncio.sleep(0.01)
            for box, data, flags in server.late:
                server.store(box, data, flags)
            server.late.clear()
            await self.line("* BYE Logging out")
            await self.line(f"{tag} OK Logout completed.")
            raise Dropped()
        elif name not in ("NOOP", "CHECK", "ENABLE", "ID"):
            return await self.line(f"{tag} BAD Unknown command.")
        await self.line(f"{tag} OK {name.capitalize()} completed.")

    async def idle(self):
        await self.line("+ idling")
        box = self.box() if self.selected else None
        told = self.told if box else 0
        push = self.server.idle_push
        keepalive = self.server.idle_keepalive
        step = 0.02
        waited = 0.0
        since_push = 0.0
        line = asyncio.ensure_future(self.reader.readuntil(b"\n"))
        try:
            while True:
                done, _ = await asyncio.wait({line}, timeout=step)
                if done:
                    if line.result().strip().upper() == b"DONE":
                        break
                    line = asyncio.ensure_future(self.reader.readuntil(b"\n"))
                    continue
                waited += step
                since_push += step
                if keepalive and waited >= keepalive:
                    waited = 0.0
                    await self.line("* OK Still here")
                if box is not None and push is not None and since_push >= push and len(box.messages) != told:
                    since_push = 0.0
                    told = len(box.messages)
                    await self.line(f"* {told} EXISTS")
        finally:
            if not line.done():
                line.cancel()
        if box is not None and self.quirk("idle-after-done") and len(box.messages) != told:
            told = len(box.messages)
            await self.line(f"* {told} EXISTS")
        if box is not None:
            self.told = told

    async def bad_after_expunge(self, tag, box, text):
        named = {int(n) for part in text.split(",") for n in part.split(":") if n.isdigit()}
        if self.quirk("bad-after-expunge") and named & box.expunged:
            await self.line(f"{tag} BAD Error in IMAP command: Invalid uidset")
            return True
        return False

    async def expunge(self, box, gone):
        for m in gone:
            n = self.seq(box, m)
            box.messages.remove(m)
            box.expunged.add(m.uid)
            if not self.quirk("silent-expunge"):
                await self.line(f"* {n} EXPUNGE")

    async def store(self, tag, by_uid, words):
        box = self.box()
        if by_uid and await self.bad_after_expunge(tag, box, words[0]):
            return
        item, flags = words[1].upper(), words[2][1:-1].split()
        if self.quirk("keyword-bad") and any(not f.startswith("\\") for f in flags):
            return await self.line(f"{tag} BAD Invalid characters in keyword")
        for m in self.pick(box, words[0], by_uid)[0]:
            if item.startswith("+"):
                m.flags += [f for f in flags if not m.has(f)]
            elif item.startswith("-"):
                m.flags = [f for f in m.flags if f.lower() not in {x.lower() for x in flags}]
            else:
                m.flags = list(flags)
            if not item.endswith(".SILENT"):
                uid = f"UID {m.uid} " if by_uid else ""
                await self.line(f"* {self.seq(box, m)} FETCH ({uid}FLAGS ({' '.join(m.flags)}))")
        await self.line(f"{tag} OK Store completed.")

    async def copy(self, tag, verb, by_uid, words):
        if verb == "MOVE" and "MOVE" not in self.capabilities().split():
            return await self.line(f"{tag} BAD Unknown command.")
        box, target = self.box(), self.server.boxes.get(words[1])
        if target is None:
            return await self.line(f"{tag} NO [TRYCREATE] Mailbox doesn't exist")
        chosen = self.pick(box, words[0], by_uid)[0]
        if verb == "COPY" and self.quirk("copy-lost"):
            return await self.line(f"{tag} OK Copy completed.")
        pairs = [(m.uid, target.add(m.data, [f for f in m.flags if f != "\\Recent"]).uid) for m in chosen]
        code = ""
        if pairs and not self.quirk("no-uidplus"):
            code = (f"[COPYUID {UIDVALIDITY} {','.join(str(a) for a, _ in pairs)} "
                    f"{','.join(str(b) for _, b in pairs)}] ")
        if verb == "MOVE":
            await self.line(f"* OK {code}Moved UIDs.")
            await self.expunge(box, chosen)
            return await self.line(f"{tag} OK Move completed.")
        await self.line(f"{tag} OK {code}Copy completed.")

    async def fetch(self, tag, name, args, rule):
        box = self.box()
        numbers, _, items = args.partition(" ")
        items = items.upper()
        by_uid = name.startswith("UID ")
        if by_uid and await self.bad_after_expunge(tag, box, numbers):
            return
        wanted = self.pick(box, numbers, by_uid)[0]
        action = rule.get("action")
        fields_wanted = re.search(r"HEADER\.FIELDS \(([^)]*)\)", items)
        failed = False
        for index, m in enumerate(wanted):
            n = self.seq(box, m)
            if action == "drop_after" and index == rule["count"]:
                raise Dropped()
            if self.server.connection_limit and self.fetched >= self.server.connection_limit:
                raise Dropped()
            self.fetched += 1
            if action in ("fail_uid", "omit_uid") and m.uid in rule.get("uids", [rule.get("uid")]):
                failed = action == "fail_uid"
                continue
            # A message the server cannot parse: asked for its structure the
            # FETCH fails; without, it is described as empty, its header
            # fields too.
            record_lost = action == "empty_record" and m.uid in rule.get("uids", [rule.get("uid")])
            if record_lost and "BODYSTRUCTURE" in items:
                failed = True
                continue
            data = m.data
            if action == "oversized_literal":
                await self.send(f"* {n} FETCH (UID {m.uid} BODY[] {{{rule['size']}}}\r\n".encode())
                # Stream as much as the client takes, never the whole size.
                await self.endless()
            if action == "malformed":
                await self.send(malformed(rule["kind"], n, tag))
                await self.line(f"{tag} OK Fetch completed.")
                return
            if m.uid in self.server.garbled:
                await self.line(f"* {n} FETCH (UID {m.uid} ENVELOPE (NIL))")
                continue
            fields = [f"UID {m.uid}"]
            if "FLAGS" in items:
                fields.append(f"FLAGS ({' '.join(m.flags)})")
            if "INTERNALDATE" in items:
                fields.append('INTERNALDATE "14-Nov-2023 22:13:20 +0000"')
            empty = record_lost or ("ENVELOPE" in items and m.uid in self.server.uid_quirks["empty-envelope"])
            if "RFC822.SIZE" in items:
                fields.append(f"RFC822.SIZE {0 if empty else len(data)}")
            if "ENVELOPE" in items:
                if empty:
                    fields.append("ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)")
                elif m.uid in self.server.uid_quirks["nil-envelope"]:
                    fields.append("ENVELOPE " + envelope(data, nil_date_and_subject=True))
                else:
                    fields.append("ENVELOPE " + envelope(data))
            if "BODYSTRUCTURE" in items:
                if m.uid in self.server.uid_quirks["empty-digest"]:
                    fields.append('BODYSTRUCTURE ( "digest" ("boundary" "foo") NIL NIL)')
                else:
                    fields.append("BODYSTRUCTURE " + body_structure(data, self.quirk("nested-rfc822")))
            out = f"* {n} FETCH (" + " ".join(fields)
            if fields_wanted:
                names = fields_wanted.group(1).split()
                block = b"\r\n" if record_lost else header_fields(data, set(names))
                out += f" BODY[HEADER.FIELDS ({' '.join(names)})] {{{len(block)}}}\r\n"
                out = out.encode() + block
            elif re.search(r"BODY(\.PEEK)?\[HEADER\]", items):
                block = b"\r\n" if record_lost else data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
                out = (out + f" BODY[HEADER] {{{len(block)}}}\r\n").encode() + block
            else:
                out = out.encode()
            if re.search(r"BODY(\.PEEK)?\[\]|\bRFC822\b(?!\.)", items):
                await self.send(out + f" BODY[] {{{len(data)}}}\r\n".encode() + data + b")\r\n")
            else:
                await self.send(out + b")\r\n")
        if failed:
            return await self.line(f"{tag} NO [SERVERBUG] Some messages could not be fetched.")
        await self.line(f"{tag} OK Fetch completed.")


def malformed(kind, n, tag):
    return {
        "literal": f"* {n} FETCH (UID {n} BODY[] {{12x}}\r\nhello)\r\n",
        "paren": f"* {n} FETCH (UID {n} FLAGS (\\Seen)\r\n",
        "garbage": "* \x00\x01\xff FETCH ((((\r\n",
        "tag": f"{tag}x OK not yours\r\n* {n} FETCH UID\r\n",
    }[kind].encode("latin-1")


class Server:
    def __init__(self, args, context):
        self.dir = args.dir
        self.context = context
        self.quirks = set()
        self.garbled = set()
        self.placeholders = set()
        self.vanish_silently = "vanish-on-noop:silent" in args.quirk
        self.idle_push = None  # seconds between looks while idling; None: IDLE tells nothing
        self.idle_keepalive = 0
        self.many_mailboxes = 0
        self.latin1_names = set()
        self.late_append = 0
        self.appends = 0  # APPENDs taken so far
        self.holding = 0  # held APPENDs whose connection is still open
        self.late = []    # (box, message, flags) taken from gone connections, not yet stored
        self.uid_quirks = {"nil-envelope": set(), "empty-envelope": set(), "empty-digest": set()}
        for spec in args.quirk:
            name, _, arg = spec.partition(":")
            if name == "idle-push":
                self.idle_push = float(arg) if arg else 0.0
            elif name == "idle-keepalive":
                self.idle_keepalive = float(arg)
            elif name == "garbled":
                self.garbled.add(int(arg))
            elif name == "placeholder":
                self.placeholders.add(arg)
            elif name == "many-mailboxes":
                self.many_mailboxes = int(arg)
            elif name == "latin1-name":
                self.latin1_names.add(arg)
            elif name == "late-append":
                self.late_append = int(arg)
            elif name in self.uid_quirks:
                self.uid_quirks[name].add(int(arg))
            self.quirks.add(name)
        prefix = "inbox-prefix" in self.quirks
        self.delimiter = "." if prefix else "/"
        self.boxes = {"INBOX": Box("INBOX")}
        if prefix and "no-special-folders" not in self.quirks:
            for name, attribute in (("Sent", "\\Sent"), ("Drafts", "\\Drafts"), ("Trash", "\\Trash")):
                self.boxes["INBOX." + name] = Box("INBOX." + name, ["\\HasNoChildren", attribute])
        for name in self.placeholders:
            self.boxes[name] = Box(name, ["\\Noselect", "\\HasChildren"])
            child = name + self.delimiter + "Child"
            self.boxes[child] = Box(child, ["\\HasNoChildren"])
        for name in self.latin1_names:
            box = self.boxes[name] = Box(name, ["\\HasNoChildren"])
            for uid in (1, 2):
                box.add(make_message(100 + uid))
        inbox = self.boxes["INBOX"]
        for uid in range(1, args.messages + 1):
            inbox.add(make_message(uid))
        base = {"rules": []}
        self.connection_limit = 0
        for spec in args.scenario:
            extra = scenario_script(spec)
            if "connection_limit" in extra:
                self.connection_limit = extra["connection_limit"]
                continue
            if "greeting" in extra:
                base["greeting"] = extra["greeting"]
            base["rules"] += extra.get("rules", [])
        self.script = Script(args.script and os.path.abspath(args.script), base)
        self.connections = 0
        self.log = open(os.path.join(self.dir, "commands.log"), "a", buffering=1)
        os.makedirs(os.path.join(self.dir, "messages"), exist_ok=True)
        for m in inbox.messages:
            self.write_message(m.uid, m.data)

    def store(self, box, data, flags):
        m = box.add(data, flags)
        if box.name == "INBOX":
            self.write_message(m.uid, m.data)
        return m

    def write_message(self, uid, data):
        path = os.path.join(self.dir, "messages", f"{uid}.eml")
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)

    def log_command(self, number, text):
        self.log.write(f"{number} {text}\n")

    def handler(self, tls):
        async def handle(reader, writer):
            self.connections += 1
            session = Session(self, reader, writer, self.connections, tls)
            try:
                await session.run()
            except (Dropped, ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ssl.SSLError):
                pass
            finally:
                writer.transport.abort()
        return handle


async def serve(args):
    context = server_tls_context(args.dir, args.tls_dir)
    server = Server(args, context)
    limit = 1 << 20
    plain = await asyncio.start_server(server.handler(False), "127.0.0.1", 0, limit=limit)
    implicit = await asyncio.start_server(server.handler(True), "127.0.0.1", 0, ssl=context, limit=limit)
    print(f"READY imap={plain.sockets[0].getsockname()[1]} imaps={implicit.sockets[0].getsockname()[1]}",
          flush=True)

    await run_until_stopped(plain, implicit)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls-dir", help="test CA folder to use or make (default FOLDER/tls)")
    parser.add_argument("--messages", type=int, default=10)
    parser.add_argument("--scenario", action="append", default=[])
    parser.add_argument("--quirk", action="append", default=[])
    parser.add_argument("--script", help="JSON script, reread when replaced")
    args = parser.parse_args()
    args.dir = os.path.abspath(args.dir)
    os.makedirs(args.dir, exist_ok=True)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
