#!/usr/bin/python3
"""A tiny OAuth2 token endpoint over HTTPS on loopback, for refresh tests.

    token_endpoint.py --dir FOLDER [--tls-dir CA_FOLDER] [--script FILE]

Prints "READY port=PORT" once listening. Every POST to /token is appended
to FOLDER/requests.log as one JSON line (path and form fields). The answer
comes from the script (JSON, reread when replaced):

    {"status": 200, "body": {"access_token": "new", "expires_in": 3600},
     "headers": {"Location": "https://127.0.0.1:1/elsewhere"}}

Without a script it answers 200 with {"access_token": "fresh-token"}.

A script may instead hold {"routes": {"/path": ANSWER, ...}}: each request
gets the answer of its path (404 for others). A "body" given as a string is
sent as it is, with the answer's "content_type" (default text/xml). Every
request is logged with its Authorization header and raw body as well.
Bytes that are not text go as "body_base64"; "body_fill": N sends N bytes
of "A". A "content_type" of null sends no Content-Type header. "reason"
replaces the status line's phrase "Answer"; "delay" waits that many seconds
before answering; "stall" waits that many seconds between the head and the
body.
"""

import argparse
import asyncio
import base64
import json
import os
import urllib.parse

from peer_common import run_until_stopped, server_tls_context


class Endpoint:
    def __init__(self, args):
        self.dir = args.dir
        self.script = args.script

    def answer(self):
        if self.script and os.path.exists(self.script):
            with open(self.script) as f:
                return json.load(f)
        return {}

    async def handle(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            body = await reader.readexactly(int(headers.get("content-length", "0")))
            text = body.decode(errors="replace")
            form = dict(urllib.parse.parse_qsl(text, keep_blank_values=True))
            with open(os.path.join(self.dir, "requests.log"), "a") as log:
                log.write(json.dumps({"method": method, "path": path, "form": form,
                                      "authorization": headers.get("authorization"),
                                      "content_type": headers.get("content-type"), "body": text}) + "\n")
            script = self.answer()
            if "routes" in script:
                script = script["routes"].get(path, {"status": 404, "body": ""})
            status = script.get("status", 200)
            reason = script.get("reason", "Answer")
            if "delay" in script:
                await asyncio.sleep(script["delay"])
            answer = script.get("body", {"access_token": "fresh-token"})
            if "body_base64" in script or "body_fill" in script:
                payload = (base64.b64decode(script["body_base64"]) if "body_base64" in script
                           else b"A" * script["body_fill"])
                content_type = script.get("content_type", "application/octet-stream")
            elif isinstance(answer, str):
                payload = answer.encode()
                content_type = script.get("content_type", "text/xml")
            else:
                payload = json.dumps(answer).encode()
                content_type = "application/json"
            extra = "".join(f"{k}: {v}\r\n" for k, v in script.get("headers", {}).items())
            type_line = f"Content-Type: {content_type}\r\n" if content_type is not None else ""
            writer.write((f"HTTP/1.1 {status} {reason}\r\n{type_line}"
                          f"Content-Length: {len(payload)}\r\n{extra}Connection: close\r\n\r\n").encode())
            if "stall" in script:
                await writer.drain()
                await asyncio.sleep(script["stall"])
            writer.write(payload)
            await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, ValueError):
            pass
        finally:
            writer.close()


async def serve(args):
    context = server_tls_context(args.dir, args.tls_dir)
    endpoint = Endpoint(args)
    server = await asyncio.start_server(endpoint.handle, "127.0.0.1", 0, ssl=context)
    print(f"READY port={server.sockets[0].getsockname()[1]}", flush=True)
    await run_until_stopped(server)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls-dir")
    parser.add_argument("--script")
    args = parser.parse_args()
    args.dir = os.path.abspath(args.dir)
    os.makedirs(args.dir, exist_ok=True)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
