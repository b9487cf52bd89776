#!/bin/sh
# bench/parallel_inflate_bench.sh BUILD [MiB]: one deflated entry of MiB (default 2048) log-like text and
# one of text and random bytes in turn, each inflated serially and in parallel on 1, 2, 4, 8 and 15
# threads, beside bsdtar's time for the same archive. The archives are kept in BUILD/parallel-inflate.
set -eu
build=${1:?usage: parallel_inflate_bench.sh BUILD [MiB]}
size=${2:-2048}
bench="$build/bench/parallel-inflate-bench"
work="$build/parallel-inflate"
mkdir -p "$work"
for kind in log half-random; do
    archive="$work/$kind-$size.zip"
    [ -f "$archive" ] || "$bench" make "$kind" "$size" "$archive"
    cat "$archive" > /dev/null # from the page cache, as the others will read it
    echo "== $kind, $size MiB; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$bench" run "$archive" 1 2 4 8 15
    /usr/bin/time -f "bsdtar:      %e s" bsdtar -xOf "$archive" > /dev/null
done
