#!/bin/bash
# Times the program's extraction on all cores (also looking for clashes first, as the window does: ours-clashes)
# and on one against unzip, bsdtar, 7-Zip and python's zipfile,
# each run one archive after another and run the way a user could in parallel (xargs -P$(nproc), each
# archive into a folder of its own), with `cp -r` of the extracted tree as the reference, on several
# shapes, in alternating rounds (best of three; QUILLMERE_BENCH_ROUNDS sets another number). Checks that all cores and one thread give the same tree.
# Usage: bench/extract_bench.sh BUILD_DIR [--durability] [SHAPE...]
#   --durability: the cost of bringing the files onto the disk instead: our extraction (which ends once
#   everything is on the disk) against `cp -r` of the same tree followed by `sync`, and against our run
#   without flushing (extract-bench --no-flush), on all cores and on one; shapes mixed, many-files and
#   many-archives unless named.
#   shapes: mixed (300 archives, 1 GiB out), many-archives (10,000 small ones), many-files (one archive of
#   100,000 small files), one-large (one 2 GB deflated file, half random), one-large-text (a 2 GB log),
#   stored (stored entries)
# QUILLMERE_BENCH_TOOLS picks the tools (see below); QUILLMERE_BENCH_WORK the scratch folder.
set -euo pipefail
build=${1:?build folder}
shift
durability=0
if [ "${1:-}" = --durability ]; then durability=1; shift; fi
shapes=("$@")
if [ ${#shapes[@]} -eq 0 ]; then
    if [ $durability = 1 ]; then shapes=(mixed many-files many-archives)
    else shapes=(mixed many-archives many-files one-large one-large-text stored); fi
fi
here=$(cd "$(dirname "$0")" && pwd)
data=${QUILLMERE_BENCH_DATA:-/tmp/quillmere-extract-shapes}
work=${QUILLMERE_BENCH_WORK:-/tmp/quillmere-extract-work}
cores=$(nproc)
for tool in unzip bsdtar 7zz bc; do
    command -v "$tool" >/dev/null || { echo "installing peers"; apt-get install -y -qq unzip libarchive-tools 7zip bc >/dev/null; break; }
done
bench="$build/bench/extract-bench"

archives_of() { # SHAPE: its archives, one a line
    case $1 in
    mixed) [ -d "$data/mixed" ] || python3 "$here/make_extract_corpus.py" "$data/mixed" >/dev/null ;;
    *) [ -d "$data/$1" ] || python3 "$here/make_extract_shapes.py" "$data" "$1" >/dev/null ;;
    esac
    ls -d "$data/$1"/*.zip
}

# One tool on the shape's archives (in $list), into $work/out. Sequential tools take the archives one after
# another into one folder; parallel ones take them $cores at a time, each into a folder of its own.
run_tool() {
    local out="$work/out"
    case $1 in
    ours) "$bench" "$out" $(cat "$list") ;;
    ours-1) "$bench" --threads 1 "$out" $(cat "$list") ;;
    ours-clashes) "$bench" --clashes rename "$out" $(cat "$list") ;; # looks for clashes first, as the window does
    unzip) while read -r a; do unzip -qq -o "$a" -d "$out"; done <"$list" ;;
    bsdtar) while read -r a; do bsdtar -xf "$a" -C "$out"; done <"$list" ;;
    7zz) while read -r a; do 7zz x -y -bd -o"$out" "$a" >/dev/null; done <"$list" ;;
    python) python3 -c 'import sys, zipfile
for a in sys.argv[2:]:
    zipfile.ZipFile(a).extractall(sys.argv[1])' "$out" $(cat "$list") ;;
    unzip-P) xargs -P"$cores" -I{} sh -c 'd="$1/$(basename "$2")"; mkdir -p "$d"; unzip -qq -o "$2" -d "$d"' _ "$out" {} <"$list" ;;
    bsdtar-P) xargs -P"$cores" -I{} sh -c 'd="$1/$(basename "$2")"; mkdir -p "$d"; bsdtar -xf "$2" -C "$d"' _ "$out" {} <"$list" ;;
    7zz-P) xargs -P"$cores" -I{} sh -c 'd="$1/$(basename "$2")"; 7zz x -y -bd -o"$d" "$2" >/dev/null' _ "$out" {} <"$list" ;;
    python-P) xargs -P"$cores" -I{} python3 -c 'import os, sys, zipfile
zipfile.ZipFile(sys.argv[2]).extractall(os.path.join(sys.argv[1], os.path.basename(sys.argv[2])))' "$out" {} <"$list" ;;
    cp-r) cp -r "$work/reference" "$out/copy" ;;
    # cp -r on all cores: the folders made first, then the files copied $cores batches at a time.
    cp-r-P) mkdir -p "$out/copy" && (cd "$work/reference" && find . -type d -print0 | (cd "$out/copy" && xargs -0 mkdir -p) &&
        find . -type f -print0 | xargs -0 -P"$cores" -n 256 cp --parents -t "$out/copy") ;;
    esac
}

if [ $durability = 1 ]; then
    printf "%-14s %-16s %9s %14s %14s\n" shape run seconds "x cp -r+sync" "x no flush"
    for shape in "${shapes[@]}"; do
        list=$(mktemp)
        archives_of "$shape" >"$list"
        cat $(cat "$list") >/dev/null # warm the cache
        rm -rf "$work"; mkdir -p "$work/out"
        "$bench" --no-flush "$work/out" $(cat "$list") >/dev/null 2>&1 || true
        mv "$work/out" "$work/reference"; sync
        runs=(ours ours-no-flush ours-1 ours-1-no-flush cp-r-sync)
        declare -A best=()
        for round in $(seq "${QUILLMERE_BENCH_ROUNDS:-3}"); do
            for run in "${runs[@]}"; do
                rm -rf "$work/out"; mkdir -p "$work/out"; sync
                start=$(date +%s.%N)
                case $run in
                ours) "$bench" "$work/out" $(cat "$list") >/dev/null 2>&1 || true ;;
                ours-no-flush) "$bench" --no-flush "$work/out" $(cat "$list") >/dev/null 2>&1 || true ;;
                ours-1) "$bench" --threads 1 "$work/out" $(cat "$list") >/dev/null 2>&1 || true ;;
                ours-1-no-flush) "$bench" --threads 1 --no-flush "$work/out" $(cat "$list") >/dev/null 2>&1 || true ;;
                cp-r-sync) cp -r "$work/reference" "$work/out/copy"; sync ;;
                esac
                end=$(date +%s.%N)
                t=$(echo "$end - $start" | bc -l)
                if [ -z "${best[$run]:-}" ] || [ "$(echo "$t < ${best[$run]}" | bc -l)" = 1 ]; then best[$run]=$t; fi
            done
        done
        for run in "${runs[@]}"; do
            plain=${run%-no-flush}
            [ "$plain" = cp-r-sync ] || plain=${plain}-no-flush
            ratio=$(echo "${best[$run]} / ${best[$plain]:-${best[$run]}}" | bc -l)
            [ "$run" = cp-r-sync ] && ratio=1
            printf "%-14s %-16s %9.2f %14.2f %14.2f\n" "$shape" "$run" "${best[$run]}" \
                "$(echo "${best[$run]} / ${best[cp-r-sync]}" | bc -l)" "$ratio"
        done
        unset best
        rm -f "$list"
    done
    rm -rf "$work"
    exit 0
fi

# QUILLMERE_BENCH_TOOLS: a subset of these, in this order (ours first: the ratios are to it).
read -r -a tools <<<"${QUILLMERE_BENCH_TOOLS:-ours ours-clashes ours-1 unzip bsdtar 7zz python unzip-P bsdtar-P 7zz-P python-P cp-r cp-r-P}"
printf "%-14s %-10s %9s %9s %9s %s\n" shape tool seconds "x ours" "x cp -r" "peak memory (ours)"
for shape in "${shapes[@]}"; do
    list=$(mktemp)
    archives_of "$shape" >"$list"
    cat $(cat "$list") >/dev/null # warm the cache
    # The reference tree for cp -r, and the check that all cores and one thread give the same tree.
    rm -rf "$work"; mkdir -p "$work/out"
    "$bench" --threads 1 "$work/out" $(cat "$list") >"$work.one.txt" 2>/dev/null || true
    mv "$work/out" "$work/reference"; mkdir -p "$work/out"
    "$bench" "$work/out" $(cat "$list") >"$work.all.txt" 2>/dev/null || true
    same="same tree and report on all cores and on one"
    (cd "$work/reference" && find . -printf '%p %m %s %T@\n' | grep -v '^\. ' | sed 's/ [0-9.]*$//' | sort) >"$work.a"
    (cd "$work/out" && find . -printf '%p %m %s %T@\n' | grep -v '^\. ' | sed 's/ [0-9.]*$//' | sort) >"$work.b"
    if ! cmp -s "$work.a" "$work.b" || ! diff -rq "$work/reference" "$work/out" >/dev/null || \
       ! cmp -s "$work.one.txt" "$work.all.txt"; then
        same="DIFFERENT TREES OR REPORTS ON ALL CORES AND ON ONE"
    fi
    declare -A best=()
    for round in $(seq "${QUILLMERE_BENCH_ROUNDS:-3}"); do
        for tool in "${tools[@]}"; do
            rm -rf "$work/out"; mkdir -p "$work/out"; sync
            start=$(date +%s.%N)
            run_tool "$tool" >/dev/null 2>"$work.err" || [ "${tool%%-*}" = ours ] ||
                echo "$shape: $tool failed: $(head -c 300 "$work.err")" >&2
            end=$(date +%s.%N)
            t=$(echo "$end - $start" | bc -l)
            if [ -z "${best[$tool]:-}" ] || [ "$(echo "$t < ${best[$tool]}" | bc -l)" = 1 ]; then best[$tool]=$t; fi
        done
    done
    rm -rf "$work/out"; mkdir -p "$work/out"
    /usr/bin/time -o "$work.mem" -f "%M" "$bench" "$work/out" $(cat "$list") >/dev/null 2>&1 || true
    memory=$(tail -1 "$work.mem")
    rm -rf "$work/out"; mkdir -p "$work/out"
    /usr/bin/time -o "$work.mem" -f "%M" "$bench" --threads 1 "$work/out" $(cat "$list") >/dev/null 2>&1 || true
    memory_one=$(tail -1 "$work.mem")
    for tool in "${tools[@]}"; do
        extra=""
        [ "$tool" = ours ] && extra="$((memory / 1024)) MiB"
        [ "$tool" = ours-1 ] && extra="$((memory_one / 1024)) MiB"
        printf "%-14s %-10s %9.2f %9.2f %9.2f %s\n" "$shape" "$tool" "${best[$tool]}" \
            "$(echo "${best[$tool]} / ${best[ours]}" | bc -l)" "$(echo "${best[$tool]} / ${best[cp-r]}" | bc -l)" "$extra"
    done
    echo "$shape: $same"
    unset best
    rm -f "$list"
done
rm -rf "$work" "$work.one.txt" "$work.all.txt" "$work.a" "$work.b" "$work.mem" "$work.err"
