#!/usr/bin/python3
"""Prints how python's vobject (Debian's python3-vobject) reads the vCard
file given: one JSON object per card, with its FN, NOTE and NICKNAME values
(null where the card has none). A file it cannot read whole ends this with
vobject's error and a non-zero status."""
import json
import sys

import vobject


def value(card, name):
    return getattr(card, name).value if hasattr(card, name) else None


with open(sys.argv[1], encoding="utf-8", newline="") as f:
    text = f.read()
cards = [{"fn": value(c, "fn"), "note": value(c, "note"), "nickname": value(c, "nickname")}
         for c in vobject.readComponents(text)]
print(json.dumps(cards))
