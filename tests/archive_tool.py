#!/usr/bin/env python3
"""Upgrade archives for the end-to-end scripts, written independently of the tool's own code
(an oracle, not a copy):
  archive_tool.py split ARCHIVE PREFIX   writes PREFIX-<type>.bin for every entry
  archive_tool.py make OUT TYPE:VERSION:FILE...   an archive of these entries, in this order
  archive_tool.py rom OUT   a GPS image of 64 KB as S1 records (a transfer long enough to watch)"""
import struct, sys

def entries(data):
    assert data[:6] == b"QORPAK", "not an archive"
    pos, out = 6, []
    while data[pos] != 0:
        t = data[pos]; n = data[pos + 1]; pos += 2 + n
        v = data[pos]; version = data[pos + 1:pos + 1 + v]; pos += 1 + v
        off, length = struct.unpack_from("<II", data, pos); pos += 8
        x = data[pos]; pos += 1 + x
        out.append((t, version, data[off:off + length]))
    return out

def make(parts):
    def head(offsets):
        out = b"QORPAK"
        for (t, version, body), off in zip(parts, offsets):
            out += bytes([t, 0, len(version)]) + version + struct.pack("<II", off, len(body)) + b"\0"
        return out + b"\0"
    offsets, at = [], len(head([0] * len(parts)))
    for _, _, body in parts:
        offsets.append(at)
        at += len(body)
    return head(offsets) + b"".join(body for _, _, body in parts)

if sys.argv[1] == "split":
    for t, _, body in entries(open(sys.argv[2], "rb").read()):
        open("%s-%d.bin" % (sys.argv[3], t), "wb").write(body)
elif sys.argv[1] == "make":
    parts = []
    for entry in sys.argv[3:]:
        t, version, path = entry.split(":", 2)
        parts.append((int(t), version.encode(), open(path, "rb").read()))
    open(sys.argv[2], "wb").write(make(parts))
elif sys.argv[1] == "rom":
    lines = []
    for a in range(0, 0x10000, 32):
        data = bytes(((a + i) * 7 + (a >> 8)) & 0xFF for i in range(32))
        body = bytes([3 + len(data), a >> 8, a & 0xFF]) + data
        lines.append("S1" + body.hex().upper() + "%02X" % (~sum(body) & 0xFF))
    open(sys.argv[2], "w").write("\n".join(lines) + "\n")
else:
    sys.exit("usage: archive_tool.py split ARCHIVE PREFIX | make OUT TYPE:VERSION:FILE... | rom OUT")
