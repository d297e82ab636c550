#!/usr/bin/python3
"""Parses each message file with the standard library's email package
(policy default) and prints one JSON line per file: the defects found in
any part, the subject, the From, To and Cc addresses ([name, address]
pairs), and every leaf part's type, file name, content and Content-ID."""
import email
import email.policy
import json
import sys

for path in sys.argv[1:]:
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    defects = [type(d).__name__ for part in message.walk() for d in part.defects]
    parts = []
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        parts.append([part.get_content_type(), part.get_filename(), len(payload),
                      payload.decode("utf-8", "replace") if part.get_content_maintype() == "text" else "",
                      str(part["Content-ID"]) if part["Content-ID"] is not None else None])

    def addresses(field):
        header = message[field]
        return [[a.display_name, a.addr_spec] for a in header.addresses] if header is not None else []

    print(json.dumps({"defects": defects, "subject": str(message["subject"]),
                      "from": addresses("from"), "to": addresses("to"), "cc": addresses("cc"),
                      "top": message.get_content_type(), "parts": parts}, ensure_ascii=False))
