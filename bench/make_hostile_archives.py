#!/usr/bin/env python3
"""Writes the three shapes that once exhausted the engine: make_hostile_archives.py FOLDER
  entries-1m.zip   1,000,000 tiny stored entries in 1,000 folders
  deep-name.zip    one file whose name is 32,767 levels deep (a/a/.../f)
  same-name.zip    5,000 entries all named same.txt, each with other contents
"""
import os
import struct
import sys
import zlib


def write_zip(path, entries):
    """entries: iterable of (name bytes, data bytes), stored, written with plain headers."""
    central = []
    with open(path, "wb") as out:
        offset = 0
        count = 0
        for name, data in entries:
            crc = zlib.crc32(data)
            local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x5A21, crc, len(data), len(data),
                                len(name), 0)
            out.write(local + name + data)
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 3 << 8 | 30, 20, 0, 0, 0, 0x5A21, crc,
                                       len(data), len(data), len(name), 0, 0, 0, 0, 0o100644 << 16, offset) + name)
            offset += len(local) + len(name) + len(data)
            count += 1
        directory = b"".join(central)
        out.write(directory)
        if count >= 0xFFFF:
            record = offset + len(directory)
            out.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(directory), offset))
            out.write(struct.pack("<IIQI", 0x07064B50, 0, record, 1))
            out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))
        else:
            out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(directory), offset, 0))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    write_zip(os.path.join(folder, "entries-1m.zip"),
              ((b"d%03d/f%06d" % (i % 1000, i), b"x") for i in range(1_000_000)))
    write_zip(os.path.join(folder, "deep-name.zip"), [(b"a/" * 32767 + b"f", b"bottom")])
    write_zip(os.path.join(folder, "same-name.zip"), ((b"same.txt", b"v%06d" % i) for i in range(5000)))


if __name__ == "__main__":
    main()
