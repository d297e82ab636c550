#!/usr/bin/python3
"""A small IMAP server of our own that makes the faults real servers will
not: dropped links, failed messages, cut responses, malformed and oversized
data, silence, endless lines. Plain and implicit-TLS listeners on free
loopback ports.

    fake_imap.py --dir FOLDER [--tls-dir CA_FOLDER] [--messages N]
                 [--scenario NAME[:ARG]]... [--script FILE]

Prints "READY imap=PORT imaps=PORT" once listening; runs until SIGTERM/SIGINT
or until its parent dies.

Without faults it serves one mailbox, INBOX, of N messages (UIDs 1..N,
each also written to FOLDER/messages/UID.eml, byte for byte as served) to
alice / alice-secret: CAPABILITY, LOGIN, SELECT, EXAMINE, LIST, STATUS,
SEARCH, FETCH and their UID forms (UID, FLAGS, INTERNALDATE, RFC822.SIZE,
BODY[] and BODY.PEEK[] items), APPEND, NOOP, IDLE, LOGOUT. Every line it
receives is appended to FOLDER/commands.log as "CONNECTION LINE".

Named scenarios (each a shorthand for script rules):
    silent-greeting          accept, never say anything
    endless-greeting         a greeting line that never ends
    silent:COMMAND           never answer COMMAND (e.g. silent:SELECT)
    endless:COMMAND          answer COMMAND with a line that never ends
    drop-after:K             a FETCH sends K messages, then the link drops
    fail-message:UID         a FETCH leaves UID out and ends in NO
    truncate-search:K        SEARCH sends K UIDs, then the link drops mid-line
    oversized-literal:SIZE   a FETCH announces a literal of SIZE bytes
    malformed:KIND           a FETCH answered with a malformed response,
                             KIND one of literal, paren, garbage, tag
    bye:COMMAND              answer COMMAND with "* BYE" and close

The script (JSON, reread whenever the file is replaced) can also set the
greeting and hold rules tried in order for each command line received:

    {"greeting": "* OK hello",          (null: silent; {"endless": true})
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
one of silent, endless, close, drop_after (count), fail_uid (uid),
truncate (count), oversized_literal (size), malformed (kind), bye. "delay"
waits that many seconds first. "times" limits how often a rule fires,
counted over all connections, so a retry can succeed.
"""

import argparse
import asyncio
import os
import re
import ssl
import sys
import time

from peer_common import RuleFile, run_until_stopped, server_tls_context

USER, PASSWORD = "alice", "alice-secret"
CAPABILITY = "IMAP4rev1 LITERAL+ IDLE UIDPLUS MOVE AUTH=PLAIN"
UIDVALIDITY = 1234
CHUNK = b"x" * 65536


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
    fetch = {"command": "FETCH", "also_uid": True}
    if name == "drop-after":
        return {"rules": [dict(fetch, action="drop_after", count=int(arg))]}
    if name == "fail-message":
        return {"rules": [dict(fetch, action="fail_uid", uid=int(arg))]}
    if name == "oversized-literal":
        return {"rules": [dict(fetch, action="oversized_literal", size=int(arg))]}
    if name == "malformed":
        return {"rules": [dict(fetch, action="malformed", kind=arg)]}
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


class Dropped(Exception):
    """The scenario ends the connection."""


class Session:
    def __init__(self, server, reader, writer, number):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.number = number
        self.selected = False

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def line(self, text):
        await self.send(text.encode() + b"\r\n")

    async def endless(self, start=b""):
        await self.send(start)
        while True:
            await self.send(CHUNK)

    async def run(self):
        self.server.script.reload()
        greeting = self.server.script.greeting
        if greeting is None:
            await asyncio.Event().wait()
        if isinstance(greeting, dict) and greeting.get("endless"):
            await self.endless(b"* OK ")
        await self.line(f"* OK [CAPABILITY {CAPABILITY}] fake ready" if greeting == "default" else greeting)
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
        if action == "close":
            raise Dropped()
        if action == "bye":
            await self.line("* BYE Server shutting down")
            raise Dropped()
        if action in ("drop_after", "fail_uid", "oversized_literal", "malformed"):
            await self.fetch(tag, name, args, rule)
            return True
        if action == "truncate":
            numbers = self.everything()
            await self.send(("* SEARCH " + " ".join(map(str, numbers[:rule["count"]]))).encode())
            raise Dropped()
        return False

    def everything(self):
        # Nothing is ever expunged here, so UIDs equal sequence numbers.
        return list(range(1, len(self.server.messages) + 1))

    async def serve(self, tag, name, args, literal):
        messages = self.server.messages
        if name == "CAPABILITY":
            await self.line(f"* CAPABILITY {CAPABILITY}")
        elif name == "LOGIN":
            words = args.replace('"', "").split()
            if words != [USER, PASSWORD]:
                return await self.line(f"{tag} NO [AUTHENTICATIONFAILED] Authentication failed.")
        elif name in ("SELECT", "EXAMINE"):
            self.selected = True
            await self.line("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)")
            await self.line(f"* {len(messages)} EXISTS")
            await self.line("* 0 RECENT")
            await self.line(f"* OK [UIDVALIDITY {UIDVALIDITY}] UIDs valid")
            await self.line(f"* OK [UIDNEXT {len(messages) + 1}] Predicted next UID")
            mode = "READ-WRITE" if name == "SELECT" else "READ-ONLY"
            return await self.line(f"{tag} OK [{mode}] {name.capitalize()} completed.")
        elif name == "LIST":
            await self.line('* LIST (\\HasNoChildren) "/" INBOX')
        elif name == "STATUS":
            await self.line(f"* STATUS INBOX (MESSAGES {len(messages)} UIDNEXT {len(messages) + 1} "
                            f"UIDVALIDITY {UIDVALIDITY})")
        elif name in ("SEARCH", "UID SEARCH"):
            await self.line("* SEARCH " + " ".join(map(str, self.everything())))
        elif name in ("FETCH", "UID FETCH"):
            return await self.fetch(tag, name, args, {})
        elif name == "APPEND":
            messages.append(literal or b"")
            uid = len(messages)
            self.server.write_message(uid)
            return await self.line(f"{tag} OK [APPENDUID {UIDVALIDITY} {uid}] Append completed.")
        elif name == "IDLE":
            await self.line("+ idling")
            while (await self.reader.readuntil(b"\n")).strip().upper() != b"DONE":
                pass
        elif name == "LOGOUT":
            await self.line("* BYE Logging out")
            await self.line(f"{tag} OK Logout completed.")
            raise Dropped()
        elif name not in ("NOOP", "CHECK", "ENABLE", "ID"):
            return await self.line(f"{tag} BAD Unknown command.")
        await self.line(f"{tag} OK {name.capitalize()} completed.")

    async def fetch(self, tag, name, args, rule):
        messages = self.server.messages
        numbers, _, items = args.partition(" ")
        items = items.upper()
        wanted = [n for n in parse_set(numbers, len(messages)) if 1 <= n <= len(messages)]
        action = rule.get("action")
        for index, n in enumerate(wanted):
            if action == "drop_after" and index == rule["count"]:
                raise Dropped()
            if action == "fail_uid" and n == rule["uid"]:
                continue
            data = messages[n - 1]
            if action == "oversized_literal":
                await self.send(f"* {n} FETCH (UID {n} BODY[] {{{rule['size']}}}\r\n".encode())
                # Stream as much as the client takes, never the whole size.
                await self.endless()
            if action == "malformed":
                await self.send(malformed(rule["kind"], n, tag))
                await self.line(f"{tag} OK Fetch completed.")
                return
            fields = [f"UID {n}"]
            if "FLAGS" in items:
                fields.append("FLAGS ()")
            if "INTERNALDATE" in items:
                fields.append('INTERNALDATE "14-Nov-2023 22:13:20 +0000"')
            if "RFC822.SIZE" in items:
                fields.append(f"RFC822.SIZE {len(data)}")
            head = f"* {n} FETCH (" + " ".join(fields)
            if re.search(r"BODY(\.PEEK)?\[\]|\bRFC822\b(?!\.)", items):
                await self.send(f"{head} BODY[] {{{len(data)}}}\r\n".encode() + data + b")\r\n")
            else:
                await self.line(head + ")")
        if action == "fail_uid":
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
    def __init__(self, args):
        self.dir = args.dir
        self.messages = [make_message(uid) for uid in range(1, args.messages + 1)]
        base = {"rules": []}
        for spec in args.scenario:
            extra = scenario_script(spec)
            if "greeting" in extra:
                base["greeting"] = extra["greeting"]
            base["rules"] += extra.get("rules", [])
        self.script = Script(args.script and os.path.abspath(args.script), base)
        self.connections = 0
        self.log = open(os.path.join(self.dir, "commands.log"), "a", buffering=1)
        os.makedirs(os.path.join(self.dir, "messages"), exist_ok=True)
        for uid in range(1, len(self.messages) + 1):
            self.write_message(uid)

    def write_message(self, uid):
        path = os.path.join(self.dir, "messages", f"{uid}.eml")
        with open(path + ".tmp", "wb") as f:
            f.write(self.messages[uid - 1])
        os.replace(path + ".tmp", path)

    def log_command(self, number, text):
        self.log.write(f"{number} {text}\n")

    async def handle(self, reader, writer):
        self.connections += 1
        session = Session(self, reader, writer, self.connections)
        try:
            await session.run()
        except (Dropped, ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ssl.SSLError):
            pass
        finally:
            writer.transport.abort()


async def serve(args):
    context = server_tls_context(args.dir, args.tls_dir)
    server = Server(args)
    limit = 1 << 20
    plain = await asyncio.start_server(server.handle, "127.0.0.1", 0, limit=limit)
    implicit = await asyncio.start_server(server.handle, "127.0.0.1", 0, ssl=context, limit=limit)
    print(f"READY imap={plain.sockets[0].getsockname()[1]} imaps={implicit.sockets[0].getsockname()[1]}",
          flush=True)

    await run_until_stopped(plain, implicit)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls-dir", help="test CA folder to use or make (default FOLDER/tls)")
    parser.add_argument("--messages", type=int, default=10)
    parser.add_argument("--scenario", action="append", default=[])
    parser.add_argument("--script", help="JSON script, reread when replaced")
    args = parser.parse_args()
    args.dir = os.path.abspath(args.dir)
    os.makedirs(args.dir, exist_ok=True)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
