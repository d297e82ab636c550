#!/usr/bin/env python3
"""Prints how Python's email package reads each message file given, as one
JSON object per file: the From, To and Cc addresses, the first plain-text
body that is not an attachment, and the file names of the other leaves
(forwarded messages are one leaf and are not looked into; OpenPGP
signature and encryption-control parts are not listed)."""
import email
import email.policy
import json
import sys


def addresses(msg, name):
    """Every header of that name, in order."""
    try:
        headers = msg.get_all(name) or []
        return [{"name": a.display_name or None, "email": a.addr_spec} for h in headers for a in h.addresses]
    except Exception:  # a header Python cannot parse
        return None


def leaves(part):
    if part.is_multipart() and part.get_content_maintype() == "multipart":
        for sub in part.iter_parts():
            yield from leaves(sub)
    else:
        yield part


def read(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    body = None
    body_part = None
    for part in leaves(msg):
        if part.get_content_type() == "text/plain" and not part.is_attachment():
            body_part = part
            try:
                body = part.get_content()
            except Exception:
                body = None
            break
    html_part = None
    for part in leaves(msg):
        if part.get_content_type() == "text/html" and not part.is_attachment():
            html_part = part
            break
    openpgp = ("application/pgp-signature", "application/pgp-encrypted")
    names = [p.get_filename() for p in leaves(msg)
             if p is not body_part and p is not html_part and p.get_content_type() not in openpgp and p.get_filename()]
    return {
        "from": addresses(msg, "from"),
        "to": addresses(msg, "to"),
        "cc": addresses(msg, "cc"),
        "textBody": body,
        "attachmentNames": names,
    }


if __name__ == "__main__":
    out = {}
    for path in sys.argv[1:]:
        out[path] = read(path)
    json.dump(out, sys.stdout)
