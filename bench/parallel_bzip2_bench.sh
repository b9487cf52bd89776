#!/bin/sh
# bench/parallel_bzip2_bench.sh BUILD [MiB] [ROUNDS]: one zip with a single bzip2 entry of MiB (default 200)
# log-like text, made by 7zz (-mm=BZip2, its default level: 900 kB blocks). The decoder alone, serially and
# on 4, 8 and all threads; then the whole extraction, ROUNDS times each (default 3), best and median: ours
# on all cores, on one thread, on two cores (taskset -c 0,1) and on one thread on those two (other benchmarks
# may pin their work there too: the pair compares like with like), 7zz x with its defaults, on all cores and
# on the two, and bsdtar, with the peak RSS of each. Other work on the machine shows in the load average printed with every round.
set -eu
build=${1:?usage: parallel_bzip2_bench.sh BUILD [MiB] [ROUNDS]}
size=${2:-200}
rounds=${3:-3}
bench="$build/bench/parallel-bzip2-bench"
unzipper="$build/app/unzipper"
work="$(cd "$build" && pwd)/parallel-bzip2"
mkdir -p "$work/source"
archive="$work/source/log-$size.zip"
if [ ! -f "$archive" ]; then
    "$bench" text "$size" "$work/log.txt"
    (cd "$work" && 7zz a -tzip -mm=BZip2 "$archive" log.txt > /dev/null)
    rm -f "$work/log.txt"
fi
cat "$archive" > /dev/null # from the page cache, as the others will read it
echo "== $size MiB of log text, $(stat -c %s "$archive") bytes zipped; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" run "$archive" 4 8 "$(nproc)"

# One timed run: "seconds peak-KiB" on standard output.
timed() {
    rm -rf "$work/out"
    mkdir "$work/out"
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>&1
    cat "$work/time"
}

summary() { # name, then one "seconds KiB" line per round on standard input
    sort -n | awk -v name="$1" '{ s[NR] = $1; if ($2 > m) m = $2; l = l " " $1 }
        END { printf "%-22s best %6.2f s  median %6.2f s  peak RSS %4d MiB   (%s )\n", name, s[1],
              s[int((NR + 1) / 2)], m / 1024, l }'
}

for what in ours-all ours-1-thread ours-2-cores ours-1-of-2-cores 7zz 7zz-2-cores bsdtar; do
    for round in $(seq "$rounds"); do
        case $what in
        ours-all) timed "$unzipper" --extract "$work/source" "$work/out" ;;
        ours-1-thread) timed "$unzipper" --extract "$work/source" "$work/out" --threads 1 ;;
        ours-2-cores) timed taskset -c 0,1 "$unzipper" --extract "$work/source" "$work/out" ;;
        ours-1-of-2-cores) timed taskset -c 0,1 "$unzipper" --extract "$work/source" "$work/out" --threads 1 ;;
        7zz) timed 7zz x -y "-o$work/out" "$archive" ;;
        7zz-2-cores) timed taskset -c 0,1 7zz x -y "-o$work/out" "$archive" ;;
        bsdtar) timed bsdtar -xf "$archive" -C "$work/out" ;;
        esac
        echo "load $(cut -d' ' -f1 /proc/loadavg)" >&2
    done 2> "$work/loads" | summary "$what"
    echo "                       load averages: $(cut -d' ' -f2 "$work/loads" | tr '\n' ' ')"
done
rm -rf "$work/out"
