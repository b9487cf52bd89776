#!/bin/bash
# Times the window's own run against extract-bench on the same archives in the same order: the window driven
# from the keyboard (window-bench: from the Space key on "Unzip Displayed Files" to the "Completed" box), on a
# virtual display with a window manager (Xvfb and openbox) and headless (QT_QPA_PLATFORM=offscreen), against
# extract-bench with --clashes rename (which looks for files that would take new names first, as the window
# does) and plain. Each run writes into a fresh destination on the file system of the archives, in
# alternating rounds (three; QUILLMERE_BENCH_ROUNDS sets another number); best and median of each, with the
# load average the runs met. The list comes from the window's archive list and reaches extract-bench through
# --list-file. Checks that the window and extract-bench write the same names and sizes.
# Usage: bench/window_bench.sh BUILD_DIR [SHAPE...]
#   shapes: mixed (300 archives, 1 GiB out), many-archives (10,000 small ones), or any other of
#   make_extract_shapes.py; mixed and many-archives unless named. QUILLMERE_BENCH_CPUS (a taskset list) pins
#   every run to those cores.
set -euo pipefail
build=${1:?build folder}
shift
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(mixed many-archives)
here=$(cd "$(dirname "$0")" && pwd)
data=${QUILLMERE_BENCH_DATA:-/tmp/quillmere-extract-shapes}
work=${QUILLMERE_BENCH_WORK:-/tmp/quillmere-window-work}
rounds=${QUILLMERE_BENCH_ROUNDS:-3}
window="$build/bench/window-bench"
extract="$build/bench/extract-bench"
pin=()
[ -z "${QUILLMERE_BENCH_CPUS:-}" ] || pin=(taskset -c "$QUILLMERE_BENCH_CPUS")

archives_folder() { # SHAPE: the folder of its archives, made when missing
    case $1 in
    mixed) [ -d "$data/mixed" ] || python3 "$here/make_extract_corpus.py" "$data/mixed" >/dev/null ;;
    *) [ -d "$data/$1" ] || python3 "$here/make_extract_shapes.py" "$data" "$1" >/dev/null ;;
    esac
    echo "$data/$1"
}

# One virtual display with a window manager for all the runs that want one.
runs=(window-offscreen extract-clashes extract)
display=""
if command -v Xvfb >/dev/null && command -v openbox >/dev/null; then
    mkdir -p "$work"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    display=:$(cat "$work/display")
    DISPLAY=$display openbox >/dev/null 2>&1 &
    openbox_pid=$!
    sleep 1
    trap 'kill $openbox_pid $xvfb_pid 2>/dev/null || true' EXIT
    runs=(window-xvfb "${runs[@]}")
else
    echo "no Xvfb or openbox: headless only" >&2
fi

# One run of $run on the shape's archives ($source, $list) into a fresh $work/out; prints its seconds.
run_once() {
    local out="$work/out" log="$work/log"
    rm -rf "$out"; mkdir -p "$out"; sync
    case $run in
    window-xvfb) DISPLAY=$display QT_QPA_PLATFORM=xcb "${pin[@]}" "$window" "$source" "$out" >"$log" 2>"$log.err" ;;
    window-offscreen) QT_QPA_PLATFORM=offscreen "${pin[@]}" "$window" "$source" "$out" >"$log" 2>"$log.err" ;;
    extract-clashes) "${pin[@]}" "$extract" --clashes rename --list-file "$list" "$out" >/dev/null 2>"$log" ;;
    extract) "${pin[@]}" "$extract" --list-file "$list" "$out" >/dev/null 2>"$log" ;;
    esac || { echo "$shape: $run failed: $(head -c 300 "$log.err" "$log" 2>/dev/null)" >&2; }
    sed -n 's/.*seconds \([0-9.]*\).*/\1/p' "$log" | tail -1
}

best_of() { tr ' ' '\n' | grep . | sort -g | head -1; }
median_of() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf "%-14s %-17s %8s %8s %9s %9s %9s %9s  %s\n" shape run best median "x ext-cl" "(median)" "x ext" \
    "(median)" "load average (1 min) as each round's run started"
for shape in "${shapes[@]}"; do
    source=$(archives_folder "$shape")
    list="$work/$shape.list"
    mkdir -p "$work"
    cat "$source"/* >/dev/null # warm the cache
    # The list as the window shows it, from a first run that counts for nothing.
    rm -rf "$work/out"; mkdir -p "$work/out"
    QT_QPA_PLATFORM=offscreen "$window" --list-out "$list" "$source" "$work/out" >"$work/log" 2>&1 ||
        echo "$shape: window-bench failed: $(head -c 300 "$work/log")" >&2
    (cd "$work/out" && find . -printf '%P %s\n' | sort) >"$work/window.tree"
    declare -A times=() loads=()
    for round in $(seq "$rounds"); do
        for run in "${runs[@]}"; do
            load=$(cut -d' ' -f1 /proc/loadavg)
            t=$(run_once)
            times[$run]="${times[$run]:-} $t"
            loads[$run]="${loads[$run]:-} $load"
            shown=$(grep -o 'platform [a-z]*' "$work/log" || true)
            echo "round $round $shape $run ${t:-?} s ${shown:+($shown) }(load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
        done
    done
    (cd "$work/out" && find . -printf '%P %s\n' | sort) >"$work/extract.tree"
    same="the window and extract-bench wrote the same names and sizes ($(wc -l <"$list") archives)"
    cmp -s "$work/window.tree" "$work/extract.tree" || same="THE WINDOW AND EXTRACT-BENCH WROTE DIFFERENT TREES"
    base_cl_best=$(echo "${times[extract-clashes]}" | best_of)
    base_cl_median=$(echo "${times[extract-clashes]}" | median_of)
    base_best=$(echo "${times[extract]}" | best_of)
    base_median=$(echo "${times[extract]}" | median_of)
    for run in "${runs[@]}"; do
        b=$(echo "${times[$run]}" | best_of)
        m=$(echo "${times[$run]}" | median_of)
        printf "%-14s %-17s %8.3f %8.3f %9.2f %9.2f %9.2f %9.2f  %s\n" "$shape" "$run" "$b" "$m" \
            "$(echo "$b / $base_cl_best" | bc -l)" "$(echo "$m / $base_cl_median" | bc -l)" \
            "$(echo "$b / $base_best" | bc -l)" "$(echo "$m / $base_median" | bc -l)" "${loads[$run]# }"
    done
    echo "$shape: $same"
    unset times loads
done
rm -rf "$work/out"
