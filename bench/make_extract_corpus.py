#!/usr/bin/env python3
"""Builds the extraction benchmark's corpus: about 300 archives holding about 1 GiB, mostly deflate with a
few stored: many small text-like files in nested folders, and some large semi-compressible files.
Deterministic."""
import os
import random
import sys
import zipfile

out = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
os.makedirs(out, exist_ok=True)
rng = random.Random(11)
words = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et "
         "dolore magna aliqua quarterly report invoice total customer order shipped pending").split()


def text(size):
    parts, n = [], 0
    while n < size:
        line = " ".join(rng.choice(words) for _ in range(12)) + f" {rng.randrange(10**6)}\n"
        parts.append(line)
        n += len(line)
    return "".join(parts)[:size].encode()


def semi(size):
    # Half random bytes, half repeated text: compresses to about 60 %.
    block = bytearray()
    while len(block) < size:
        block += os.urandom(4096) + text(4096)
    return bytes(block[:size])


total = 0
for i in range(count):
    method = zipfile.ZIP_STORED if i % 10 == 9 else zipfile.ZIP_DEFLATED
    path = os.path.join(out, f"archive-{i:03d}.zip")
    with zipfile.ZipFile(path, "w", compression=method) as z:
        if i % 15 == 0:
            data = semi(rng.randrange(20, 40) << 20)
            z.writestr(f"big/large-{i}.bin", data)
            total += len(data)
        for k in range(rng.randrange(20, 60)):
            depth = rng.randrange(1, 4)
            folder = "/".join(f"dir{rng.randrange(5)}" for _ in range(depth))
            data = text(rng.randrange(1000, 60000))
            z.writestr(f"project-{i}/{folder}/file-{k}.txt", data)
            total += len(data)
print(f"{count} archives, {total / 2**30:.2f} GiB uncompressed")
