#!/usr/bin/env python3
"""Extracts every archive of the real-world corpus with extract-bench into a fresh folder of its own and
compares the result with the archive's expected tree (check_tree.py). Skips, with a message, where the
corpus is not beside the checkout. The heavy archives belong to the benchmark, not here."""
import concurrent.futures
import os
import subprocess
import sys
import tempfile

HEAVY = {"commons-compress/5GB_of_Zeros_WinZip.zip",
         "commons-compress/100k_Files_WindowsCompressedFolders.zip",
         "recursive-extractor/zbsm.zip"}
# Archives we knowingly do not extract as their tree asks, each with the reason.
EXCEPTIONS = set()  # archives we knowingly do not extract as their tree asks


def main():
    if len(sys.argv) != 3:
        print("usage: corpus_check.py EXTRACT_BENCH CORPUS_DIR", file=sys.stderr)
        return 2
    bench, corpus = sys.argv[1], sys.argv[2]
    real = os.path.join(corpus, "real")
    if not os.path.isdir(os.path.join(real, "expected")):
        print(f"SKIPPED: no corpus at {corpus}")
        return 77
    checker = os.path.join(corpus, "check_tree.py")
    expected_root = os.path.join(real, "expected")
    jobs = []
    for source in sorted(os.listdir(expected_root)):
        for tree in sorted(os.listdir(os.path.join(expected_root, source))):
            if not (tree.endswith(".tree") or tree.endswith(".tree.gz")):
                continue
            archive_rel = source + "/" + tree[: tree.rindex(".tree")]
            if archive_rel not in HEAVY and archive_rel not in EXCEPTIONS:
                jobs.append((archive_rel, os.path.join(expected_root, source, tree)))

    def check(job):
        archive_rel, tree_path = job
        with tempfile.TemporaryDirectory() as box:
            dest = os.path.join(box, "dest")
            os.mkdir(dest)
            run = subprocess.run([bench, dest, os.path.join(real, archive_rel)], capture_output=True, text=True,
                                 errors="replace", timeout=300)
            # A problem or failure exits 1; a renamed entry is a note (exit 0), but one the user is told of.
            reported = "yes" if run.returncode != 0 or "\u2192" in run.stdout else "no"
            result = subprocess.run([sys.executable, checker, dest, tree_path, "--sandbox", box,
                                     "--error-reported", reported], capture_output=True, text=True, errors="replace")
            if result.returncode == 0:
                return None
            return archive_rel, run.stdout.strip(), result.stdout.strip() + result.stderr.strip()

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        failures = [f for f in pool.map(check, jobs) if f]
    checked = len(jobs)
    for name, ours, mismatch in failures:
        print(f"FAIL {name}\n  ours: {ours[:600]}\n  check: {mismatch[:1200]}\n")
    print(f"{checked - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
