#!/usr/bin/env python3
"""Writes the property-list fixtures with Python's plistlib, an implementation independent of ours.

Run from this folder: python3 make_fixtures.py
"""
import datetime
import plistlib


def values():
    # Keys out of sorted order, so that readers must keep the written order.
    return {
        "zeta": "last key first",
        "ascii": "plain text",
        "unicode": "Grüße 👋 日本 ä",
        "empty": "",
        "markup": "a < b & c > d",
        "integers": [0, 1, -1, 255, 256, 65535, 65536, 2**32, -(2**63), 2**63 - 1, 2**63, 2**64 - 1],
        "reals": [0.5, -1.25e300, 3.0, 5e-324],
        "flags": [True, False],
        "dates": [datetime.datetime(2023, 3, 8, 20, 26, 40), datetime.datetime(1970, 1, 1)],
        "data": b"\x00\x01\xfe\xff" * 20,
        "nothing": b"",
        "nested": {"list": [{"inner": [1, [2, [3, {}]]]}, []], "dict": {"k": {"k": {"k": "deep"}}}},
    }


def main():
    v = values()
    with open("types.xml.plist", "wb") as f:
        plistlib.dump(v, f, fmt=plistlib.FMT_XML, sort_keys=False)
    with open("types.binary.plist", "wb") as f:
        plistlib.dump(v, f, fmt=plistlib.FMT_BINARY, sort_keys=False)

    # Fractions of seconds survive only in the binary form.
    with open("fraction.binary.plist", "wb") as f:
        plistlib.dump([datetime.datetime(2001, 1, 1, 0, 0, 0, 500000)], f, fmt=plistlib.FMT_BINARY)

    # A keyed-archive shape with UIDs (plistlib writes UIDs only in the binary form).
    archive = {
        "$archiver": "NSKeyedArchiver",
        "$top": {"root": plistlib.UID(1)},
        "$objects": ["$null", {"NS.string": "hi", "$class": plistlib.UID(2)}, plistlib.UID(255),
                     plistlib.UID(256), plistlib.UID(2**32)],
        "$version": 100000,
    }
    with open("uid.binary.plist", "wb") as f:
        plistlib.dump(archive, f, fmt=plistlib.FMT_BINARY, sort_keys=False)

    # Duplicate keys: plistlib will not write them, so the second key "b" is renamed "a" in place.
    dup = plistlib.dumps({"a": 1, "b": 2}, fmt=plistlib.FMT_BINARY, sort_keys=False)
    assert dup.count(b"Qb") == 1
    with open("duplicate.binary.plist", "wb") as f:
        f.write(dup.replace(b"Qb", b"Qa"))
    xml = plistlib.dumps({"a": 1, "b": 2}, fmt=plistlib.FMT_XML, sort_keys=False)
    assert xml.count(b"<key>b</key>") == 1
    with open("duplicate.xml.plist", "wb") as f:
        f.write(xml.replace(b"<key>b</key>", b"<key>a</key>"))


if __name__ == "__main__":
    main()
