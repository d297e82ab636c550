#!/usr/bin/python3
"""Puts mail into the test's Dovecot over IMAPS on 127.0.0.1, as alice.

    mailstore.py PORT CA_FILE seed      folders and messages the tree shows
    mailstore.py PORT CA_FILE deliver   one new unread message in INBOX
    mailstore.py PORT CA_FILE mbox FILE writes a three-message mbox to FILE
    mailstore.py PORT CA_FILE append FOLDER FILE...   the raw messages, unread
    mailstore.py PORT CA_FILE bulk FOLDER N   creates FOLDER holding N read messages
    mailstore.py PORT CA_FILE state FOLDER    prints "subject<TAB>flags" per message
    mailstore.py PORT CA_FILE send FOLDER SUBJECT   one unread message dated now
"""
import datetime
import email.utils
import imaplib
import re
import ssl
import sys
import time

USER, PASSWORD = "alice", "alice-secret"

# The first bulk message's date; each next one is a minute later.
BULK_START = datetime.datetime(2026, 12, 1, tzinfo=datetime.timezone.utc)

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
    elif what == "bulk":
        folder, count = sys.argv[4], int(sys.argv[5])
        if folder != "INBOX":
            imap.create(folder)
        # Dovecot re-reads a folder's whole UID list for every APPEND to a
        # folder that is not selected.
        imap.select(folder)
        for n in range(count):
            text = (
                f"From: Bulk Sender <bulk{n}@example.test>\r\n"
                f"To: alice@example.test\r\n"
                f"Subject: {folder} item {n + 1:03d}\r\n"
                f"Date: {email.utils.format_datetime(BULK_START + datetime.timedelta(minutes=n))}\r\n"
                f"Message-ID: <bulk.{n}.{time.time_ns()}@example.test>\r\n"
                "\r\n"
                f"Item {n + 1}.\r\n"
            ).encode()
            imap.append(folder, "(\\Seen)", None, text)
    elif what == "send":
        folder, subject = sys.argv[4], sys.argv[5]
        text = (
            "From: Late Sender <late@example.test>\r\n"
            "To: alice@example.test\r\n"
            f"Subject: {subject}\r\n"
            f"Date: {email.utils.formatdate()}\r\n"
            f"Message-ID: <late.{time.time_ns()}@example.test>\r\n"
            "\r\n"
            "Just arrived.\r\n"
        ).encode()
        imap.append(folder, "()", None, text)
    elif what == "state":
        imap.select(sys.argv[4], readonly=True)
        _, data = imap.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        for item in data:
            if not isinstance(item, tuple):
                continue
            flags = re.search(rb"FLAGS \(([^)]*)\)", item[0])
            subject = item[1].decode().strip().removeprefix("Subject:").strip()
            print(f"{subject}\t{flags.group(1).decode() if flags else ''}")
    imap.logout()


if __name__ == "__main__":
    main()
