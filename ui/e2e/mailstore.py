#!/usr/bin/python3
"""Puts mail into the test's Dovecot over IMAPS on 127.0.0.1, as alice.

    mailstore.py PORT CA_FILE seed      folders and messages the tree shows
    mailstore.py PORT CA_FILE deliver   one new unread message in INBOX
    mailstore.py PORT CA_FILE mbox FILE writes a three-message mbox to FILE
    mailstore.py PORT CA_FILE append FOLDER FILE...   the raw messages, unread
"""
import imaplib
import ssl
import sys
import time

USER, PASSWORD = "alice", "alice-secret"

# (folder, number of messages, how many of them are read)
SEED = [("INBOX", 4, 1), ("Archive", 2, 2), ("Projects", 3, 1), ("Projects/Alpha", 1, 0)]


def message(n, folder):
    return (
        f"From: Sender {n} <sender{n}@example.test>\r\n"
        f"To: alice@example.test\r\n"
        f"Subject: {folder} message {n}\r\n"
        f"Date: Thu, 17 Dec 2026 10:{n:02d}:00 +0000\r\n"
        f"Message-ID: <{folder.replace('/', '.')}.{n}.{time.time_ns()}@example.test>\r\n"
        "\r\n"
        f"Body of message {n} in {folder}.\r\n"
    ).encode()


def connect(port, ca):
    context = ssl.create_default_context(cafile=ca)
    imap = imaplib.IMAP4_SSL("127.0.0.1", int(port), ssl_context=context)
    imap.login(USER, PASSWORD)
    return imap


def main():
    port, ca, what = sys.argv[1:4]
    if what == "mbox":
        with open(sys.argv[4], "wb") as out:
            for n in range(1, 4):
                out.write(f"From sender{n}@example.test Thu Dec 17 10:0{n}:00 2026\n".encode())
                out.write(message(n, "Imported").replace(b"\r\n", b"\n"))
                out.write(b"\n")
        return
    imap = connect(port, ca)
    if what == "seed":
        for folder, count, seen in SEED:
            if folder != "INBOX":
                imap.create(folder)
            for n in range(count):
                flags = "(\\Seen)" if n < seen else "()"
                imap.append(folder, flags, None, message(n + 1, folder))
    elif what == "append":
        for name in sys.argv[5:]:
            with open(name, "rb") as f:
                imap.append(sys.argv[4], "()", None, f.read())
    elif what == "deliver":
        imap.append("INBOX", "()", None, message(99, "INBOX"))
    imap.logout()


if __name__ == "__main__":
    main()
