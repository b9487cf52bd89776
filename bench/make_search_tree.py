#!/usr/bin/env python3
"""Builds a tree for the search benchmark: about 300,000 entries in 30,000 folders, 3,000 of them archive
names (mixed case, spaces, non-ASCII). Deterministic: the same tree each time."""
import os
import random
import sys

root = sys.argv[1]
folders_wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 30000
files_per_folder = int(sys.argv[3]) if len(sys.argv) > 3 else 9
archives_wanted = folders_wanted // 10
rng = random.Random(7)
names = ["report", "Photos 2021", "données", "résumé", "backup", "part", "Übersicht", "notes", "draft", "日本"]
exts = [".txt", ".jpg", ".pdf", ".docx", ".csv", ".png", ".log", ".md"]
zips = [".zip", ".ZIP", ".Zip"]

folders = [root]
os.makedirs(root, exist_ok=True)
while len(folders) < folders_wanted:
    parent = folders[rng.randrange(len(folders))]
    path = os.path.join(parent, f"{rng.choice(names)} {len(folders)}")
    os.mkdir(path)
    folders.append(path)
archive_folders = set(rng.sample(range(len(folders)), archives_wanted))
for i, folder in enumerate(folders):
    for k in range(files_per_folder):
        name = f"{rng.choice(names)}-{k}{rng.choice(exts)}"
        if k == 0 and i in archive_folders:
            name = f"{rng.choice(names)} part{rng.randrange(100)}{rng.choice(zips)}"
        open(os.path.join(folder, name), "w").close()
print(f"{len(folders)} folders, {len(folders) * files_per_folder} files, {archives_wanted} archives")
