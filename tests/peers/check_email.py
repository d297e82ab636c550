#!/usr/bin/python3
"""Parses each message file with the standard library's email package
(policy default) and prints one JSON line per file: the defects found in
any part, the subject, and every leaf part's type, file name and content."""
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
                      payload.decode("utf-8", "replace") if part.get_content_maintype() == "text" else ""])
    print(json.dumps({"defects": defects, "subject": str(message["subject"]),
                      "top": message.get_content_type(), "parts": parts}, ensure_ascii=False))
