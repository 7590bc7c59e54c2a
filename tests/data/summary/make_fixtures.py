#!/usr/bin/env python3
"""Writes the summary fixtures with Python's plistlib, independently of our codec (naive datetimes are UTC)."""
import datetime
import os
import plistlib

HEAD = (b"\x04\x0bstreamtyped\x81\xe8\x03\x84\x01\x40\x84\x84\x84\x12NSAttributedString"
        b"\x00\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+")


def attributed(text):
    raw = text.encode()
    n = len(raw)
    if n < 128:
        form = bytes([n])
    elif n < 65536:
        form = b"\x81" + n.to_bytes(2, "little")
    else:
        form = b"\x82" + n.to_bytes(4, "little")
    return HEAD + form + raw + b"\x86\x84\x02\x69\x49\x01"


summary = {
    "otr": {"0": {"le": 11, "lo": 0}, "1": {"le": 4, "lo": 11}},
    "ep": [0],
    "rp": [1],
    "ec": {
        "0": [
            {"d": datetime.datetime(2024, 3, 5, 9, 15, 0), "t": attributed("Hello there")},
            {"d": datetime.datetime(2024, 3, 5, 9, 16, 30), "t": attributed("Hello there \ufffc\U0001F600 ")},
        ],
    },
    "euh": ["ignored"],
}

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "edited.bplist"), "wb") as f:
    plistlib.dump(summary, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
with open(os.path.join(here, "edited.xml"), "wb") as f:
    plistlib.dump(summary, f, fmt=plistlib.FMT_XML, sort_keys=False)
