#!/usr/bin/env python3
"""Extracts the whole real-world corpus as one batch into one folder (names clash across archives, the
same files come twice, folders meet files), once on one thread and once on eight, and checks that the
trees (names, types, modes, file times, contents) and the reports are the same. Skips, with a message,
where the corpus is not beside the checkout."""
import hashlib
import os
import stat
import subprocess
import sys
import tempfile
import time

HEAVY = {"5GB_of_Zeros_WinZip.zip", "100k_Files_WindowsCompressedFolders.zip", "zbsm.zip"}


def tree_state(root, run_started_ns):
    items = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            relative = os.path.relpath(path, root).encode("utf-8", "surrogateescape")
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                # A file without a stored time has the time it was written: "now" in either run.
                mtime = "now" if st.st_mtime_ns >= run_started_ns else st.st_mtime_ns
                items[relative] = (st.st_mode, mtime, digest)
            else:
                items[relative] = (st.st_mode,)  # a folder's time is when it was written to
    return items


def main():
    if len(sys.argv) != 3:
        print("usage: thread_determinism.py EXTRACT_BENCH CORPUS_DIR", file=sys.stderr)
        return 2
    bench, corpus = sys.argv[1], sys.argv[2]
    real = os.path.join(corpus, "real")
    if not os.path.isdir(real):
        print(f"SKIPPED: no corpus at {corpus}")
        return 77
    archives = []
    for folder, dirs, files in os.walk(real):
        dirs[:] = sorted(d for d in dirs if d != "expected")
        archives += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".zip") and f not in HEAVY]
    runs = []
    with tempfile.TemporaryDirectory() as box:
        for i, threads in enumerate((1, 8)):
            dest = os.path.join(box, f"run-{i}")
            os.mkdir(dest)
            started = time.time_ns() - 1_000_000_000  # file times have coarser clocks than this one
            done = subprocess.run([bench, "--threads", str(threads), dest] + archives, capture_output=True,
                                  env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=600)
            runs.append((threads, done.stdout, tree_state(dest, started)))
    _, report, tree = runs[0]
    lines = report.count(b"\n")
    print(f"{len(archives)} archives, {len(tree)} items, {lines} report lines")
    failed = False
    for threads, other_report, other_tree in runs[1:]:
        if other_report != report:
            print(f"the report on {threads} threads differs from one thread's")
            failed = True
        if other_tree != tree:
            differing = sorted(set(tree.items()) ^ set(other_tree.items()))[:10]
            print(f"the tree on {threads} threads differs from one thread's, e.g. {differing}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
