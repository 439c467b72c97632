"""Writes the payload built into the test build of the desktop tool: an upgrade archive with
one entry of two 515-byte clock records (bytes 01 02 repeated), version E1.13."""
import struct, sys

records = bytes((1, 2)) * 515
def entry(offset):
    return bytes([13, 0, 5]) + b"E1.13" + struct.pack("<II", offset, len(records)) + b"\0"
directory = len(b"QORPAK") + len(entry(0)) + 1
open(sys.argv[1], "wb").write(b"QORPAK" + entry(directory) + b"\0" + records)
