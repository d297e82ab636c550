#!/usr/bin/env python3
"""Packet surgery on binary OpenPGP certificates that gpg will not make.

  pgp_packets.py strip-user-ids IN OUT
      drops every user id and user attribute with the signatures over them
  pgp_packets.py drop-self-signatures IN OUT TEXT KEYID
      for each user id containing TEXT, drops the signatures over it issued
      by KEYID (16 hex digits), leaving signatures by other keys
"""
import sys

USER_ID, USER_ATTRIBUTE, SIGNATURE = 13, 17, 2


def packets(data):
    at = 0
    while at < len(data):
        start = at
        head = data[at]
        at += 1
        if head & 0x40:
            tag = head & 0x3F
            first = data[at]
            if first < 192:
                length, at = first, at + 1
            elif first < 224:
                length, at = ((first - 192) << 8) + data[at + 1] + 192, at + 2
            elif first == 255:
                length, at = int.from_bytes(data[at + 1:at + 5], "big"), at + 5
            else:
                raise ValueError("partial lengths do not occur in keys")
        else:
            tag = (head >> 2) & 0x0F
            size = {0: 1, 1: 2, 2: 4}[head & 3]
            length, at = int.from_bytes(data[at:at + size], "big"), at + size
        yield tag, data[start:at + length], data[at:at + length]
        at += length


def issuers(body):
    """Key ids named in a version 4 signature (issuer and issuer fingerprint)."""
    found = set()
    if body[0] != 4:
        return found
    at = 4
    for _ in range(2):  # hashed, then unhashed subpackets
        size = int.from_bytes(body[at:at + 2], "big")
        area, at = body[at + 2:at + 2 + size], at + 2 + size
        i = 0
        while i < len(area):
            first = area[i]
            if first < 192:
                length, i = first, i + 1
            elif first < 255:
                length, i = ((first - 192) << 8) + area[i + 1] + 192, i + 2
            else:
                length, i = int.from_bytes(area[i + 1:i + 5], "big"), i + 5
            kind = area[i] & 0x7F
            value = area[i + 1:i + length]
            if kind == 16:
                found.add(value.hex().upper())
            elif kind == 33:
                found.add(value[1:][-8:].hex().upper())
            i += length
    return found


def main():
    command, source, target = sys.argv[1:4]
    data = open(source, "rb").read()
    out = bytearray()
    in_user_id = False
    match = False
    for tag, whole, body in packets(data):
        if command == "strip-user-ids":
            if tag in (USER_ID, USER_ATTRIBUTE):
                in_user_id = True
                continue
            if tag == SIGNATURE and in_user_id:
                continue
            in_user_id = False
            out += whole
        elif command == "drop-self-signatures":
            text, keyid = sys.argv[4].encode(), sys.argv[5].upper()
            if tag in (USER_ID, USER_ATTRIBUTE):
                match = tag == USER_ID and text in body
            elif tag != SIGNATURE:
                match = False
            elif match and keyid in issuers(body):
                continue
            out += whole
        else:
            sys.exit("unknown command " + command)
    open(target, "wb").write(bytes(out))


if __name__ == "__main__":
    main()
