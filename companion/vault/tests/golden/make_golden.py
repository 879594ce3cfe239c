#!/usr/bin/env python3
"""Writes the vault files the reader tests open, made without our own code.

Argon2id comes from Debian's `argon2` command (package argon2), AES-256-GCM
from python3-cryptography. The layouts are written out here field by field,
so a reader that opens these files agrees with them on byte order, the AAD
ranges, the tag position and the order of the Argon2 arguments (t, m, p).

Run from anywhere: python3 make_golden.py  (rewrites the files beside it).
"""
import json
import os
import struct
import subprocess

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))

PASSWORD = "Gölden pässphrase 7 – tiers!"  # non-ASCII: the KDF takes UTF-8 bytes
MASTER_SECRET = bytes(range(0x40, 0x60))
SMALL_SALT = b"orvane-golden-salt-0123456789abc"
WRITER_SALT = b"orvane-writer-salt-9876543210xyz"


def argon2id(password, salt, t, m_kib, p):
    out = subprocess.run(
        ["argon2", salt.decode("ascii"), "-id", "-t", str(t), "-k", str(m_kib), "-p", str(p),
         "-l", "32", "-r", "-v", "13"],
        input=password.encode("utf-8"), capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def seal(path, m_kib, t, p, salt, counter, nonce):
    assert len(salt) == 32 and len(nonce) == 12
    header = b"ORSL" + bytes([2]) + struct.pack(">IIII", m_kib, t, p, 0) + salt + struct.pack(">Q", counter)
    assert len(header) == 61
    kek = argon2id(PASSWORD, salt, t, m_kib, p)
    sealed = AESGCM(kek).encrypt(nonce, MASTER_SECRET, header)  # ciphertext || tag
    data = header + nonce + sealed
    assert len(data) == 121
    with open(os.path.join(HERE, path), "wb") as f:
        f.write(data)


def enc(path, counter, nonce, plaintext):
    header = b"ORTV" + bytes([2]) + struct.pack(">Q", counter)
    assert len(header) == 13
    sealed = AESGCM(MASTER_SECRET).encrypt(nonce, plaintext, header)
    with open(os.path.join(HERE, path), "wb") as f:
        f.write(header + nonce + sealed)


ITEMS = {
    "port": "8181",
    "bind": "127.0.0.1:8181",
    "master_key": "cd" * 32,
    "console_token": "ab" * 32,
    "note": "caf\u00e9 \u2014 \u6f22\u5b57",
}

# Small stored parameters keep the many reader tests fast; t, m and p all
# differ so an argument mix-up cannot go unnoticed.
seal("small.seal", 256, 3, 2, SMALL_SALT, 0x0102030405060708, bytes(range(1, 13)))
# The writer's own constants.
seal("writer.seal", 131072, 4, 4, WRITER_SALT, 1, bytes(range(0x21, 0x2d)))
enc("small.enc", 0x1112131415161718, bytes(range(0x31, 0x3d)),
    json.dumps(ITEMS, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
# Exactly 41 bytes: an empty plaintext with a valid tag.
enc("empty.enc", 5, bytes(12), b"")
enc("not-a-string-map.enc", 6, bytes([7] * 12), b'{"port":8181}')
enc("not-an-object.enc", 7, bytes([8] * 12), b'["port"]')
