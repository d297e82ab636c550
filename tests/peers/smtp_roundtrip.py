#!/usr/bin/python3
"""Sends one message file through a real SMTP server (aiosmtpd) on
127.0.0.1 with smtplib and writes the DATA bytes the server received."""
import socket
import smtplib
import sys
import threading

from aiosmtpd.controller import Controller

message_path, received_path = sys.argv[1], sys.argv[2]
done = threading.Event()


class Keep:
    async def handle_DATA(self, server, session, envelope):
        with open(received_path, "wb") as f:
            f.write(envelope.original_content)
        done.set()
        return "250 OK"


with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
controller = Controller(Keep(), hostname="127.0.0.1", port=port)
controller.start()
try:
    with open(message_path, "rb") as f:
        data = f.read()
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
        client.sendmail("sender@example.org", ["rcpt@example.org"], data)
    if not done.wait(30):
        sys.exit("the server received nothing")
finally:
    controller.stop()
