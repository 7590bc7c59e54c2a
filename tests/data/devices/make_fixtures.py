#!/usr/bin/env python3
# Writes the property-list fixtures of the device and backup-discovery tests
# with Python's own plistlib, so that our reader is checked against files it
# did not write. Run from this folder; the outputs are committed.
import datetime
import plistlib

# plistlib takes naive datetimes as UTC.
info = {
    "Product Type": "iPhone15,3",
    "Product Version": "17.4.1",
    "Device Name": "Binary Phone",
    "Unique Identifier": "abcdef0123456789abcdef0123456789abcdef01",
    "Serial Number": "F2LXK0ABCDEF",
    "Last Backup Date": datetime.datetime(2024, 5, 9, 10, 34, 56, 500000),
}
with open("info_binary.plist", "wb") as f:
    plistlib.dump(info, f, fmt=plistlib.FMT_BINARY, sort_keys=False)

with open("manifest_encrypted_binary.plist", "wb") as f:
    plistlib.dump({"IsEncrypted": True, "Version": "10.0"}, f, fmt=plistlib.FMT_BINARY)
