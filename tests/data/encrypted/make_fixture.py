#!/usr/bin/env python3
# Writes an encrypted phone backup with Python's own libraries (hashlib,
# plistlib, sqlite3, and the "cryptography" package for AES), so that the
# reader is checked against files it did not write. Run from this folder; the
# outputs under backup/ and expected.txt are committed.
import hashlib
import os
import plistlib
import random
import shutil
import sqlite3
import struct

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import aes_key_wrap

PASSWORD = "pässwörd 🔐"
rng = random.Random(20240301)


def entry(tag, value):
    return tag.encode() + struct.pack(">I", len(value)) + value


def be32(n):
    return struct.pack(">I", n)


def cbc_encrypt(key, plain):
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
    return enc.update(data) + enc.finalize()


salt, dpsl = rng.randbytes(20), rng.randbytes(20)
iterations, dpic = 10, 20
stage = hashlib.pbkdf2_hmac("sha256", PASSWORD.encode("utf-8"), dpsl, dpic, 32)
kek = hashlib.pbkdf2_hmac("sha1", stage, salt, iterations, 32)

class_keys = {c: rng.randbytes(32) for c in range(1, 12)}
keybag = (entry("VERS", be32(3)) + entry("TYPE", be32(1)) + entry("UUID", rng.randbytes(16)) +
          entry("HMCK", rng.randbytes(40)) + entry("WRAP", be32(0)) + entry("SALT", salt) +
          entry("ITER", be32(iterations)) + entry("DPWT", be32(1)) + entry("DPIC", be32(dpic)) +
          entry("DPSL", dpsl))
for c, key in class_keys.items():
    # Class 6 is kept under the device key only, as phones do for some classes.
    wrap = 1 if c == 6 else 3
    wpky = rng.randbytes(40) if wrap == 1 else aes_key_wrap(kek, key)
    keybag += (entry("UUID", rng.randbytes(16)) + entry("CLAS", be32(c)) + entry("WRAP", be32(wrap)) +
               entry("KTYP", be32(0)) + entry("WPKY", wpky))


def key_record(protection_class, key):
    return struct.pack("<I", protection_class) + aes_key_wrap(class_keys[protection_class], key)


def file_blob(size, record):
    root = {"$class": plistlib.UID(3), "EncryptionKey": plistlib.UID(2), "Flags": 0, "ProtectionClass": 3,
            "RelativePath": plistlib.UID(4)}
    if size is not None:
        root["Size"] = size
    archive = {
        "$version": 100000,
        "$archiver": "NSKeyedArchiver",
        "$top": {"root": plistlib.UID(1)},
        "$objects": ["$null", root, {"NS.data": record, "$class": plistlib.UID(5)},
                     {"$classname": "MBFile", "$classes": ["MBFile", "NSObject"]}, "path",
                     {"$classname": "NSMutableData", "$classes": ["NSMutableData", "NSData", "NSObject"]}],
    }
    return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY)


# (domain, relative path, size of the plain content, where it is stored)
FILES = [
    ("HomeDomain", "Library/SMS/sms.db", 5000, "hashed"),
    ("MediaDomain", "Library/SMS/Attachments/ab/12/IMG_0001.HEIC", 777, "snapshot"),
    ("HomeDomain", "Library/Voicemail/17.amr", 33, "hashed"),
    ("HomeDomain", "Library/Voicemail/voicemail.db", 0, "missing"),
    ("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite", 16, "hashed"),
    ("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0002.JPG", 100, "hashed"),
]

shutil.rmtree("backup", ignore_errors=True)
os.makedirs("backup")
rows = []
expected = []
for domain, path, size, where in FILES:
    file_id = hashlib.sha1(f"{domain}-{path}".encode()).hexdigest()
    plain = b"SQLite format 3\0" + rng.randbytes(size - 16) if path.endswith(".db") and size else rng.randbytes(size)
    file_key = rng.randbytes(32)
    rows.append((file_id, domain, path, 1, file_blob(size, key_record(3, file_key))))
    if where != "missing":
        folder = os.path.join("backup", "Snapshot" if where == "snapshot" else "", file_id[:2])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, file_id), "wb") as f:
            f.write(cbc_encrypt(file_key, plain))
    expected.append(f"{file_id} {domain} {path} {size} {where} {hashlib.sha256(plain).hexdigest()}")
rows.append((hashlib.sha1(b"HomeDomain-Library/SMS").hexdigest(), "HomeDomain", "Library/SMS", 2, b""))

db_path = "manifest-plain.db"
if os.path.exists(db_path):
    os.remove(db_path)
db = sqlite3.connect(db_path)
db.execute("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB)")
db.execute("CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB)")
db.executemany("INSERT INTO Files VALUES (?, ?, ?, ?, ?)", rows)
db.commit()
db.close()
manifest_key = rng.randbytes(32)
with open(db_path, "rb") as f:
    encrypted_db = cbc_encrypt(manifest_key, f.read())
os.remove(db_path)
with open("backup/Manifest.db", "wb") as f:
    f.write(encrypted_db)

with open("backup/Manifest.plist", "wb") as f:
    plistlib.dump({"BackupKeyBag": keybag, "Version": "10.0", "IsEncrypted": True,
                   "ManifestKey": key_record(4, manifest_key), "WasPasscodeSet": True,
                   "Lockdown": {"ProductVersion": "17.4.1", "DeviceName": "Fixture Phone"}},
                  f, fmt=plistlib.FMT_BINARY)
with open("backup/Info.plist", "wb") as f:
    plistlib.dump({"Device Name": "Fixture Phone", "Product Type": "iPhone15,3", "Product Version": "17.4.1",
                   "Serial Number": "F2LFIXTURE01", "Unique Identifier": "00008120-001A2B3C4D5E6F70"}, f)
with open("expected.txt", "w") as f:
    f.write("\n".join(expected) + "\n")
