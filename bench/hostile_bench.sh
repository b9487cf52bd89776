#!/bin/bash
# Memory and time of the shapes that once exhausted the engine, beside unzip's:
# bench/hostile_bench.sh BUILD_DIR [WORK_DIR]. Prints wall seconds and peak memory (MiB) for each.
set -euo pipefail
build=${1:?build folder}
work=${2:-/tmp/quillmere-hostile}
here=$(cd "$(dirname "$0")" && pwd)
command -v unzip >/dev/null || apt-get install -y -qq unzip >/dev/null
[ -x /usr/bin/time ] || apt-get install -y -qq time >/dev/null
mkdir -p "$work/archives"
[ -f "$work/archives/same-name.zip" ] || python3 "$here/make_hostile_archives.py" "$work/archives"

clean() { # removes a tree of any depth
    [ -d "$1" ] || return 0
    python3 - "$1" <<'PY'
import os, stat, sys
# One folder open at a time, left with "..": any depth, no recursion.
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
names = []
while True:
    sub = None
    for name in os.listdir(fd):
        if stat.S_ISDIR(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode):
            sub = sub or name
        else:
            os.unlink(name, dir_fd=fd)
    if sub:
        child = os.open(sub, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        os.close(fd)
        fd = child
        names.append(sub)
        continue
    if not names:
        break
    parent = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = parent
    os.rmdir(names.pop(), dir_fd=fd)
os.close(fd)
os.rmdir(sys.argv[1])
PY
}

measure() { # LABEL COMMAND...: one run into a fresh folder
    local label=$1; shift
    clean "$work/out"; mkdir -p "$work/out"
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
    read -r seconds kib < <(tail -1 "$work/time.txt")
    printf "%-34s %8.2f s %8.1f MiB\n" "$label" "$seconds" "$(echo "$kib / 1024" | bc -l)"
}

printf "%-34s %10s %12s\n" "shape / tool" "wall" "peak memory"
for shape in entries-1m deep-name same-name; do
    measure "$shape: ours" "$build/bench/extract-bench" "$work/out" "$work/archives/$shape.zip"
    measure "$shape: unzip" unzip -q -o "$work/archives/$shape.zip" -d "$work/out"
done
clean "$work/out"
