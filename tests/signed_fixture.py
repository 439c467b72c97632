#!/usr/bin/env python3
"""The unsigned half of a signed upgrade archive, written from the archive's documented layout
(not with the tool's code): XGATE clock records, non-XGATE clock records and a GPS image, then
the signature record naming the key's fingerprint, whose offset is where the signature goes.
  signed_fixture.py OUT FINGERPRINT     (FINGERPRINT empty: an unsigned archive, no signature record)
Sign OUT with `openssl dgst -sha256 -sign KEY.pem` and append the signature to it."""
import struct, sys

def scramble(block):
    key, out = block[0], bytearray(block)
    for p in range(1, len(out)):
        out[p] ^= (key + p + 0x2D) & 0xFF
    return bytes(out)

def gps_image():
    header = bytearray(128)
    header[0] = 0x5A
    header[3:13] = b"ZRV-GPSIMG"
    header[13:17] = struct.pack(">I", 0x1000)
    header[17:21] = struct.pack(">I", 128)
    body = bytes((i * 7 + 3) & 0xFF for i in range(128))
    return scramble(bytes(header)) + body

entries = [(14, b"F2.30", bytes((i * 13 + 1) & 0xFF for i in range(2 * 1027))),
           (13, b"E1.14", bytes((i * 5 + 2) & 0xFF for i in range(2 * 515))),
           (4, b"1.60", gps_image())]
fingerprint = sys.argv[2].encode()

def record(t, name, version, offset, length):
    return bytes([t, len(name)]) + name + bytes([len(version)]) + version + struct.pack("<II", offset, length) + b"\0"

size = 6 + sum(len(record(t, b"", v, 0, 0)) for t, v, _ in entries) + 1
if fingerprint:
    size += len(record(83, b"signature", fingerprint, 0, 0))
out, at = b"QORPAK", size
for t, v, body in entries:
    out += record(t, b"", v, at, len(body))
    at += len(body)
if fingerprint:
    out += record(83, b"signature", fingerprint, at, 0)
out += b"\0" + b"".join(body for _, _, body in entries)
assert len(out) == at
open(sys.argv[1], "wb").write(out)
