#!/bin/bash
# Times the search on a slow file system: a tree of 4,000 folders and 36,000 files (400 of them archives)
# mounted through bench/slow_fs.cpp, a FUSE layer that answers every metadata call after DELAY_US
# microseconds (default 1000), as a network share does. Ours on all cores, on one thread and on two
# cores, against fdfind (its defaults and -j 64), find and bfs (TOOLS chooses among them), each on a
# fresh mount, in alternating rounds (ROUNDS, default 3): best and median, the calls each made, and the
# load average. Checks that all cores, one thread and two cores give the same list, and that it holds the
# archives find, fdfind and bfs see.
# Needs root (or fusermount3) and /dev/fuse; installs fuse3 and libfuse3-dev when slow-fs is not built.
# Usage: bench/slow_fs_bench.sh BUILD_DIR [DELAY_US]
set -euo pipefail
build=${1:?build folder}
delay=${2:-1000}
rounds=${ROUNDS:-3}
here=$(cd "$(dirname "$0")" && pwd)
[ -e /dev/fuse ] || { echo "no /dev/fuse here" >&2; exit 1; }
for tool in bfs fdfind bc; do
    command -v "$tool" >/dev/null || { apt-get install -y -qq bfs fd-find bc >/dev/null; break; }
done
if ! pkg-config --exists fuse3 2>/dev/null || ! command -v fusermount3 >/dev/null; then
    echo "installing fuse3 and libfuse3-dev"
    apt-get install -y -qq fuse3 libfuse3-dev >/dev/null
    cmake "$build" >/dev/null # finds libfuse3 now
fi
cmake --build "$build" --target slow-fs search-bench --parallel 4 >/dev/null
slowfs="$build/bench/slow-fs"
bench="$build/bench/search-bench"

work=$(mktemp -d /tmp/quillmere-slow-fs.XXXXXX)
mnt="$work/mnt"
mkdir "$mnt"
cleanup() {
    mountpoint -q "$mnt" && umount "$mnt"
    rm -rf "$work"
}
trap cleanup EXIT
python3 "$here/make_search_tree.py" "$work/tree" 4000 9 >/dev/null

run_tool() { # TOOL
    case $1 in
    ours) "$bench" "$mnt" ;;
    ours-1) "$bench" --threads 1 "$mnt" ;;
    ours-2cores) taskset -c 0,1 "$bench" --threads 2 "$mnt" ;;
    fdfind) fdfind -u -t f -e zip . "$mnt" ;;
    fdfind-j64) fdfind -j 64 -u -t f -e zip . "$mnt" ;;
    find) find "$mnt" -iname '*.zip' ;;
    bfs) bfs "$mnt" -iname '*.zip' ;;
    esac
}

# Mounts, runs TOOL with its list in $work/TOOL.list, unmounts: prints the seconds and the calls made.
timed() {
    "$slowfs" --delay "$delay" --stats "$work/calls" "$work/tree" "$mnt"
    local start end
    start=$(date +%s.%N)
    run_tool "$1" >"$work/$1.list" 2>/dev/null || true
    end=$(date +%s.%N)
    umount "$mnt"
    for _ in $(seq 100); do [ -s "$work/calls" ] && break; sleep 0.05; done # written as the server ends
    echo "$(echo "$end - $start" | bc -l) $(awk '{ n += $2 } END { print n }' "$work/calls")"
    rm -f "$work/calls"
}

tools=(${TOOLS:-ours ours-1 ours-2cores fdfind fdfind-j64 find bfs})
echo "slow file system: ${delay} us a call, $rounds rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A times=() calls=()
for round in $(seq "$rounds"); do
    for tool in "${tools[@]}"; do
        read -r t n < <(timed "$tool")
        times[$tool]="${times[$tool]:-} $t"
        calls[$tool]=$n
    done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
best() { tr ' ' '\n' | grep . | sort -g | head -1; }
fd_median=$(echo "${times[fdfind]}" | median)
printf "%-12s %8s %8s %10s %8s\n" tool best median "x fdfind" calls
for tool in "${tools[@]}"; do
    m=$(echo "${times[$tool]}" | median)
    printf "%-12s %8.3f %8.3f %10.2f %8d\n" "$tool" "$(echo "${times[$tool]}" | best)" "$m" \
        "$(echo "$m / $fd_median" | bc -l)" "${calls[$tool]}"
done
echo "load afterwards $(cut -d' ' -f1-3 /proc/loadavg)"

# The list: all cores and one thread alike, and the archives the others find (the tree has no hidden
# names and no split archives, so find's list is ours).
names() { sed "s|^$mnt/||" "$1" | sort; }
for other in ours-1 ours-2cores; do
    [ -e "$work/$other.list" ] || continue
    cmp -s "$work/ours.list" "$work/$other.list" && echo "same list as all cores: $other" ||
        echo "DIFFERENT LIST: $other"
done
for peer in find fdfind bfs; do
    [ -e "$work/$peer.list" ] || continue
    cmp -s <(names "$work/ours.list") <(names "$work/$peer.list") &&
        echo "same archives as $peer ($(wc -l <"$work/ours.list"))" || echo "NOT THE ARCHIVES $peer FINDS"
done
