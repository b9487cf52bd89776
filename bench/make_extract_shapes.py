#!/usr/bin/env python3
"""Builds the extraction benchmark's other shapes, each in a folder of its own under OUT:
  many-archives/  10,000 small archives (a few text files each)
  many-files/     one archive of 100,000 small files in 1,000 folders
  one-large/      one archive holding one 2 GB deflated file (half random bytes, half text)
  one-large-text/ one archive holding one 2 GB deflated text file (a log)
  stored/         50 archives of stored entries, 1 MiB to 16 MiB each
Deterministic. Usage: make_extract_shapes.py OUT [SHAPE...]"""
import os
import random
import sys
import zipfile

out = sys.argv[1]
shapes = sys.argv[2:] or ["many-archives", "many-files", "one-large", "one-large-text", "stored"]
rng = random.Random(7)
words = b"alpha beta gamma delta total invoice order shipped pending report quarter".split()


def text(size):
    line = b" ".join(rng.choice(words) for _ in range(16)) + b"\n"
    return (line * (size // len(line) + 1))[:size]


def folder(name):
    path = os.path.join(out, name)
    os.makedirs(path, exist_ok=True)
    return path


if "many-archives" in shapes:
    base = folder("many-archives")
    for i in range(10_000):
        with zipfile.ZipFile(os.path.join(base, f"small-{i:05}.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            for j in range(3):
                z.writestr(f"small-{i:05}/file-{j}.txt", text(rng.randrange(200, 4000)))

if "many-files" in shapes:
    base = folder("many-files")
    with zipfile.ZipFile(os.path.join(base, "hundred-thousand.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(100_000):
            z.writestr(f"tree/d{i // 100:03}/f{i:06}.txt", text(rng.randrange(100, 2000)))

if "one-large" in shapes:
    base = folder("one-large")
    block = bytearray()
    while len(block) < 8 << 20:
        block += rng.randbytes(4096) + text(4096)
    with zipfile.ZipFile(os.path.join(base, "two-gigabytes.zip"), "w", zipfile.ZIP_DEFLATED,
                         allowZip64=True) as z:
        with z.open("large.bin", "w", force_zip64=True) as entry:
            for _ in range(2 << 30 >> 23):
                entry.write(block)

if "one-large-text" in shapes:
    base = folder("one-large-text")
    lines = []
    for i in range(200_000):
        lines.append(b"2026-12-%02d %02d:%02d:%02d host%d service[%d]: %s %s %d\n" % (
            1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 13, 1000 + i % 977, rng.choice(words),
            b" ".join(rng.choice(words) for _ in range(6)), rng.randrange(10**6)))
    block = b"".join(lines)
    with zipfile.ZipFile(os.path.join(base, "two-gigabytes-of-log.zip"), "w", zipfile.ZIP_DEFLATED,
                         allowZip64=True) as z:
        with z.open("service.log", "w", force_zip64=True) as entry:
            written = 0
            while written < 2 << 30:
                entry.write(block)
                written += len(block)

if "stored" in shapes:
    base = folder("stored")
    for i in range(50):
        with zipfile.ZipFile(os.path.join(base, f"stored-{i:02}.zip"), "w", zipfile.ZIP_STORED) as z:
            for j in range(4):
                z.writestr(f"stored-{i:02}/part-{j}.bin", rng.randbytes(rng.randrange(1, 16) << 20))
