#!/usr/bin/python3
"""An SMTP server for tests (aiosmtpd): a plain listener that offers
STARTTLS and an implicit-TLS listener, on free loopback ports.

    smtpd.py --dir FOLDER [--tls-dir CA_FOLDER] [--auth-required]
             [--auth-require-tls] [--require-starttls] [--line-limit N]
             [--script FILE] [--refuse-rcpt ADDR]... [--refuse-mail-from ADDR]...
             [--fail-data]

Prints, once both listeners are up:

    READY smtp=PORT smtps=PORT

and runs until SIGTERM/SIGINT or until its parent dies.

AUTH PLAIN and LOGIN take alice / alice-secret; AUTH XOAUTH2 takes
tokenuser with bearer token ya29.test-token (a wrong token gets the usual
334 error challenge, then 535).

Every accepted message is saved as FOLDER/messages/NNNNNN.eml, the DATA
content exactly as received after dot-unstuffing, and NNNNNN.json, its
envelope ({"mail_from", "rcpt_to", "mail_options", "rcpt_options", "helo",
"auth_user", "tls": "none"|"starttls"|"implicit"}). Both are in place before
the 250 reply goes out; the .json is written last.

The script (JSON, reread whenever the file is replaced) holds rules tried
in order at each MAIL, RCPT, DATA (after the content), AUTH, EHLO, RSET,
NOOP and QUIT:

    {"rules": [
      {"command": "RCPT", "match": "nobody@example.test", "reply": "550 5.1.1 No such user"},
      {"command": "DATA", "reply": "451 4.3.0 Try again later", "times": 1},
      {"command": "MAIL", "delay": 3},
      {"command": "RCPT", "close": true}
    ]}

"match" compares the address (MAIL, RCPT) or mechanism (AUTH) without case;
absent, it matches any. "reply" replaces the server's answer ("\\r\\n" inside
makes a multi-line reply; "{arg}" is replaced by the command's argument as
received, for servers that echo the client's line); without it the command goes on as usual after
"delay" seconds. "close" drops the connection instead of answering. "times"
limits how often a rule fires. A DATA rule with a reply other than 2xx means
the message is not saved.
"""

import argparse
import asyncio
import base64
import collections
import binascii
import json
import logging
import os
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

from peer_common import RuleFile, run_until_stopped, server_tls_context

PASSWORDS = {"alice": "alice-secret"}
TOKENS = {"tokenuser": "ya29.test-token"}
XOAUTH2_ERROR = json.dumps({"status": "401", "schemes": "Bearer", "scope": "mail"})


class Script(RuleFile):
    """The rules, reloaded when the script file is replaced."""

    def take(self, command, argument):
        """The first rule for this command and argument that may still fire."""
        def matches(rule):
            if rule.get("command", "").upper() != command:
                return False
            match = rule.get("match")
            return match is None or (argument or "").lower() == match.lower()
        return self.first(matches)


class ScriptedSMTP(SMTP):
    """Applies the script before the usual handling of each hooked command."""

    def __init__(self, handler, script, tls_mode, **kwargs):
        super().__init__(handler, **kwargs)
        self.script = script
        self.tls_mode = tls_mode
        # Room for real-world XOAUTH2 tokens: the defaults cap commands at 512
        # bytes and every read at the line limit (DATA lines keep their own check).
        self.command_size_limits = collections.defaultdict(lambda: 8192)

    def _client_connected_cb(self, reader, writer):
        reader._limit = max(8192, self.line_length_limit)
        super()._client_connected_cb(reader, writer)

    async def _call_handler_hook(self, command, *args):
        argument = None
        if command in ("MAIL", "RCPT"):
            argument = args[0]
        elif command == "AUTH":
            argument = args[0][0] if args and args[0] else None
        rule = self.script.take(command, argument)
        if rule is not None:
            if rule.get("delay"):
                await asyncio.sleep(float(rule["delay"]))
            if rule.get("close"):
                self.transport.abort()
                if command == "EHLO":
                    return []
                return ""
            if "reply" in rule:
                reply = rule["reply"].replace("{arg}", echoed_argument(command, args))
                if command == "EHLO":
                    return reply.split("\r\n")
                return reply
        return await super()._call_handler_hook(command, *args)


def echoed_argument(command, args):
    """The argument of a hooked command as the client sent it."""
    if not args:
        return ""
    if command == "AUTH":
        return " ".join(args[0] or [])
    return str(args[0])


class Handler:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 2.1.0 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, f"{self.count:06d}")
        tls = server.tls_mode if server.tls_mode == "implicit" else (
            "starttls" if server._tls_protocol is not None else "none")
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_to": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "rcpt_options": envelope.rcpt_options,
            "helo": session.host_name,
            "auth_user": session.auth_data if isinstance(session.auth_data, str) else None,
            "tls": tls,
        }
        write_atomic(base + ".eml", envelope.original_content)
        write_atomic(base + ".json", json.dumps(meta, indent=1).encode())
        return f"250 2.0.0 OK queued as {self.count:06d}"

    async def auth_XOAUTH2(self, server, args):
        if len(args) == 1:
            blob = await server.challenge_auth("", encode_to_b64=False)
            if blob is MISSING:
                return AuthResult(success=False, handled=True)
        else:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except binascii.Error:
                await server.push("501 5.5.2 Can't decode base64")
                return AuthResult(success=False, handled=True)
        fields = dict(f.split("=", 1) for f in blob.decode(errors="replace").split("\x01") if "=" in f)
        user = fields.get("user", "")
        if user in TOKENS and fields.get("auth", "") == "Bearer " + TOKENS[user]:
            return AuthResult(success=True, auth_data=user)
        # The client answers the error challenge with an empty line.
        if await server.challenge_auth(XOAUTH2_ERROR) is MISSING:
            return AuthResult(success=False, handled=True)
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 Username and Password not accepted")


def check_password(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        login = auth_data.login.decode(errors="replace")
        if PASSWORDS.get(login) == auth_data.password.decode(errors="replace"):
            return AuthResult(success=True, auth_data=login)
    return AuthResult(success=False, handled=False)


def write_atomic(path, data):
    temp = path + ".tmp"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)


def default_rules(args):
    rules = []
    for address in args.refuse_mail_from:
        rules.append({"command": "MAIL", "match": address,
                      "reply": f"553 5.7.1 <{address}>: Sender address rejected"})
    for address in args.refuse_rcpt:
        rules.append({"command": "RCPT", "match": address,
                      "reply": f"550 5.1.1 <{address}>: Recipient address rejected"})
    if args.fail_data:
        rules.append({"command": "DATA", "reply": "451 4.3.0 Temporary failure, try again later"})
    return rules


async def serve(args):
    context = server_tls_context(args.dir, args.tls_dir)

    messages = os.path.join(args.dir, "messages")
    os.makedirs(messages, exist_ok=True)
    handler = Handler(messages)
    script = Script(args.script and os.path.abspath(args.script), default_rules(args))
    if args.line_limit:
        ScriptedSMTP.line_length_limit = args.line_limit

    def factory(implicit):
        def make():
            return ScriptedSMTP(handler, script, "implicit" if implicit else "none",
                                hostname="localhost", ident="larkwhistle test smtpd",
                                enable_SMTPUTF8=True,
                                tls_context=None if implicit else context,
                                require_starttls=args.require_starttls and not implicit,
                                auth_required=args.auth_required,
                                auth_require_tls=args.auth_require_tls and not implicit,
                                authenticator=check_password)
        return make

    loop = asyncio.get_running_loop()
    plain = await loop.create_server(factory(False), "127.0.0.1", 0)
    implicit = await loop.create_server(factory(True), "127.0.0.1", 0, ssl=context)
    ports = (plain.sockets[0].getsockname()[1], implicit.sockets[0].getsockname()[1])
    print(f"READY smtp={ports[0]} smtps={ports[1]}", flush=True)

    await run_until_stopped(plain, implicit)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls-dir", help="test CA folder to use or make (default FOLDER/tls)")
    parser.add_argument("--auth-required", action="store_true", help="refuse MAIL before AUTH")
    parser.add_argument("--auth-require-tls", action="store_true", help="no AUTH on a plain connection")
    parser.add_argument("--require-starttls", action="store_true", help="refuse commands before STARTTLS")
    parser.add_argument("--line-limit", type=int, default=0, help="longest line with CRLF (RFC 5321: 1001)")
    parser.add_argument("--script", help="JSON rules file, reread when replaced")
    parser.add_argument("--refuse-rcpt", action="append", default=[], metavar="ADDRESS")
    parser.add_argument("--refuse-mail-from", action="append", default=[], metavar="ADDRESS")
    parser.add_argument("--fail-data", action="store_true", help="451 after every DATA")
    args = parser.parse_args()
    args.dir = os.path.abspath(args.dir)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
