#!/usr/bin/env python3
"""Packet surgery on binary OpenPGP certificates that gpg will not make.

  pgp_packets.py strip-user-ids IN OUT
      drops every user id and user attribute with the signatures over them
  pgp_packets.py drop-self-signatures IN OUT TEXT KEYID
      for each user id containing TEXT, drops the signatures over it issued
      by KEYID (16 hex digits), leaving signatures by other keys
  pgp_packets.py rebind-encryption-subkeys IN OUT FLAGS,...
      IN: an unprotected secret key whose primary key is Ed25519; signs the
      bindings of its ECDH subkeys again, in order, with the key flags given
      (hex: 08 for storage encryption alone, 04 for mail); OUT: the public
      certificate
"""
import hashlib
import sys

USER_ID, USER_ATTRIBUTE, SIGNATURE = 13, 17, 2
SECRET_KEY, PUBLIC_KEY, SECRET_SUBKEY, PUBLIC_SUBKEY = 5, 6, 7, 14
ECDH, EDDSA = 18, 22
SUBKEY_BINDING, KEY_FLAGS = 0x18, 27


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


def subpackets(area):
    """The subpackets of a signature's subpacket area: (kind, whole, value)."""
    i = 0
    while i < len(area):
        first = area[i]
        if first < 192:
            length, start = first, i + 1
        elif first < 255:
            length, start = ((first - 192) << 8) + area[i + 1] + 192, i + 2
        else:
            length, start = int.from_bytes(area[i + 1:i + 5], "big"), i + 5
        yield area[start] & 0x7F, area[i:start + length], area[start + 1:start + length]
        i = start + length


def issuers(body):
    """Key ids named in a version 4 signature (issuer and issuer fingerprint)."""
    found = set()
    if body[0] != 4:
        return found
    at = 4
    for _ in range(2):  # hashed, then unhashed subpackets
        size = int.from_bytes(body[at:at + 2], "big")
        area, at = body[at + 2:at + 2 + size], at + 2 + size
        for kind, _, value in subpackets(area):
            if kind == 16:
                found.add(value.hex().upper())
            elif kind == 33:
                found.add(value[1:][-8:].hex().upper())
    return found


def new_packet(tag, body):
    if len(body) < 192:
        length = bytes([len(body)])
    elif len(body) < 8384:
        n = len(body) - 192
        length = bytes([(n >> 8) + 192, n & 0xFF])
    else:
        length = b"\xff" + len(body).to_bytes(4, "big")
    return bytes([0xC0 | tag]) + length + body


def mpi_end(body, at):
    bits = int.from_bytes(body[at:at + 2], "big")
    return at + 2 + (bits + 7) // 8


def public_end(body):
    """Where the public part of a version 4 EdDSA or ECDH key packet ends."""
    at = 6 + 1 + body[6]  # version, time, algorithm; the curve's OID
    at = mpi_end(body, at)
    if body[5] == ECDH:
        at += 1 + body[at]  # KDF parameters
    return at


def mpi(value):
    value = value.lstrip(b"\0")
    bits = len(value) * 8 - (8 - value[0].bit_length()) if value else 0
    return bits.to_bytes(2, "big") + value


def with_flags(area, flags):
    kept = b"".join(whole for kind, whole, _ in subpackets(area) if kind != KEY_FLAGS)
    return kept + bytes([2, KEY_FLAGS, flags])


def rebound(old, prefix, flags, seed):
    """The subkey binding `old` with the key flags set, signed again by `seed`."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    hashed_size = int.from_bytes(old[4:6], "big")
    unhashed_at = 6 + hashed_size
    unhashed_size = int.from_bytes(old[unhashed_at:unhashed_at + 2], "big")
    unhashed = old[unhashed_at:unhashed_at + 2 + unhashed_size]
    area = with_flags(old[6:unhashed_at], flags)
    signed = old[0:4] + len(area).to_bytes(2, "big") + area
    digest = hashlib.new({8: "sha256", 9: "sha384", 10: "sha512"}[old[3]],
                         prefix + signed + b"\x04\xff" + len(signed).to_bytes(4, "big")).digest()
    signature = Ed25519PrivateKey.from_private_bytes(seed).sign(digest)
    return signed + unhashed + digest[:2] + mpi(signature[:32]) + mpi(signature[32:])


def rebind_encryption_subkeys(data, flags):
    flags = list(flags)
    out = bytearray()
    primary = seed = subkey = None
    for tag, whole, body in packets(data):
        if tag == SECRET_KEY:
            end = public_end(body)
            if body[5] != EDDSA or body[end] != 0:
                sys.exit("the primary key must be an unprotected Ed25519 key")
            primary = body[:end]
            value = body[end + 1:mpi_end(body, end + 1)][2:]
            seed = value.rjust(32, b"\0")
            out += new_packet(PUBLIC_KEY, primary)
        elif tag == SECRET_SUBKEY:
            part = body[:public_end(body)]
            subkey = part if body[5] == ECDH else None
            out += new_packet(PUBLIC_SUBKEY, part)
        elif tag == SIGNATURE and subkey is not None and body[1] == SUBKEY_BINDING:
            key = lambda part: b"\x99" + len(part).to_bytes(2, "big") + part
            out += new_packet(SIGNATURE, rebound(body, key(primary) + key(subkey), flags.pop(0), seed))
        else:
            if tag != SIGNATURE:
                subkey = None
            out += whole
    return bytes(out)


def main():
    command, source, target = sys.argv[1:4]
    if command == "rebind-encryption-subkeys":
        data = open(source, "rb").read()
        flags = [int(f, 16) for f in sys.argv[4].split(",")]
        open(target, "wb").write(rebind_encryption_subkeys(data, flags))
        return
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
