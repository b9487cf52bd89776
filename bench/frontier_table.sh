#!/bin/bash
# The performance frontier in one table: every extraction and search shape, ours on all cores, on one
# thread and on two cores (taskset -c 0,1; all threads and one), against the peers one archive after
# another and $(nproc) at a time (xargs -P), `cp -r` of the extracted tree one process and $(nproc) at a
# time, and the bare parallel walk, then the ratios the targets name, each marked met or missed. Prints
# Markdown on standard output (progress goes to standard error).
#
# Each cell is the best and the median of N rounds (default 3), the rounds alternating between tools, the
# page cache warm (the archives read and one untimed run of ours before the first round), every output in
# one folder on the file system of the data, removed between runs. Once per shape the tree each tool wrote
# (names, and sizes of files) is checked against ours; peers run $(nproc) at a time write each archive
# into a folder of its own, which the check leaves out. Ratios are of the best times.
#
# Usage: bench/frontier_table.sh BUILD_DIR [--quick] [--rounds N] [--no-flush] [--make-only] [SHAPE...]
#   --quick      one round (about a third of the time)
#   --rounds N   N rounds (default 3)
#   --no-flush   ours leaves bringing the files onto the disk to the system, as the peers and cp do (by
#                default it ends once everything is on the disk, as the window says "Completed")
#   --make-only  build the missing archives and trees, then stop
#   shapes: mixed (300 archives, 1 GiB), many-archives (10,000 small ones), many-files (one archive of
#   100,000 small files), stored (stored entries), log (one 2 GB deflated log), half-random (one 2 GB
#   deflated entry of text and random bytes in turn), bzip2 (one 200 MB bzip2 entry), search-300k,
#   search-3m (trees of 300,000 and 3,000,000 entries). Default: all of them.
# The data is kept and reused: extraction shapes under $QUILLMERE_BENCH_DATA (/tmp/quillmere-extract-shapes),
# the 2 GB entries in BUILD_DIR/parallel-inflate (as bench/parallel_inflate_bench.sh keeps them), the
# search trees under $QUILLMERE_SEARCH_DATA (/tmp/quillmere-search-trees); about 8 GB in all. Scratch
# (at most about 6 GB, the 2 GB shapes) goes to a folder of its own in $QUILLMERE_BENCH_WORK (/tmp), on
# the file system of the data, and is removed at the end, also on interruption.
set -euo pipefail
build=$(cd "${1:?usage: frontier_table.sh BUILD_DIR [--quick] [--rounds N] [--no-flush] [--make-only] [SHAPE...]}" && pwd)
shift
rounds=3
make_only=0
flush=()
shapes=()
while [ $# -gt 0 ]; do
    case $1 in
    --quick) rounds=1 ;;
    --rounds) rounds=${2:?--rounds takes a number}; shift ;;
    --make-only) make_only=1 ;;
    --no-flush) flush=(--no-flush) ;;
    -*) echo "frontier_table.sh: unknown option $1" >&2; exit 2 ;;
    *) shapes+=("$1") ;;
    esac
    shift
done
all_shapes=(mixed many-archives many-files stored log half-random bzip2 search-300k search-3m)
[ ${#shapes[@]} -gt 0 ] || shapes=("${all_shapes[@]}")
for shape in "${shapes[@]}"; do
    [[ " ${all_shapes[*]} " == *" $shape "* ]] || { echo "frontier_table.sh: unknown shape $shape" >&2; exit 2; }
done
here=$(cd "$(dirname "$0")" && pwd)
data=${QUILLMERE_BENCH_DATA:-/tmp/quillmere-extract-shapes}
trees=${QUILLMERE_SEARCH_DATA:-/tmp/quillmere-search-trees}
cores=$(nproc)
extract="$build/bench/extract-bench"
search="$build/bench/search-bench"
inflate="$build/bench/parallel-inflate-bench"
for program in "$extract" "$search" "$build/bench/bare-walk" "$inflate"; do
    [ -x "$program" ] || { echo "frontier_table.sh: $program is missing (build the bench targets)" >&2; exit 2; }
done
for tool in unzip bsdtar 7zz bfs fdfind bc taskset /usr/bin/time; do
    command -v "$tool" >/dev/null || {
        echo "installing peers" >&2
        apt-get install -y -qq unzip libarchive-tools 7zip bfs fd-find bc util-linux time >/dev/null
        break
    }
done
two=0
[ "$cores" -ge 2 ] && two=1
say() { echo "[$(date +%H:%M:%S)] $*" >&2; }

work=$(mktemp -d "${QUILLMERE_BENCH_WORK:-/tmp}/quillmere-frontier.XXXXXX")
trap 'rm -rf "$work"' EXIT

# --- the data -------------------------------------------------------------------------------------------
# Each maker writes into a folder of its own first and moves it into place when complete, so that an
# interrupted run (or another one at the same time) never leaves half an archive to be measured.
make_shape() { # SHAPE: makes it if missing
    local shape=$1 part
    case $shape in
    mixed)
        [ -d "$data/mixed" ] && return
        say "making $shape"; part="$data/.making-$$-mixed"
        python3 "$here/make_extract_corpus.py" "$part" >/dev/null
        mv "$part" "$data/mixed" ;;
    many-archives | many-files | stored)
        [ -d "$data/$shape" ] && return
        say "making $shape"; part="$data/.making-$$"
        python3 "$here/make_extract_shapes.py" "$part" "$shape" >/dev/null
        mv "$part/$shape" "$data/$shape"; rmdir "$part" ;;
    log | half-random)
        [ -f "$build/parallel-inflate/$shape-2048.zip" ] && return
        say "making $shape"; mkdir -p "$build/parallel-inflate"
        "$inflate" make "$shape" 2048 "$build/parallel-inflate/.making-$$.zip" >/dev/null
        mv "$build/parallel-inflate/.making-$$.zip" "$build/parallel-inflate/$shape-2048.zip" ;;
    bzip2)
        [ -f "$data/bzip2/bzip2-200m.zip" ] && return
        say "making $shape"; part="$data/.making-$$-bzip2"
        mkdir -p "$part"
        "$inflate" make log 200 "$part/log.zip" >/dev/null # the same kind of log, 200 MiB
        unzip -p "$part/log.zip" >"$part/service.log"
        (cd "$part" && 7zz a -tzip -mm=BZip2 -bd bzip2-200m.zip service.log >/dev/null)
        rm "$part/log.zip" "$part/service.log"
        mv "$part" "$data/bzip2" ;;
    search-300k | search-3m)
        local name=${shape#search-}
        [ -d "$trees/$name" ] && return
        say "making $shape"
        local folders=30000
        [ "$name" = 3m ] && folders=300000
        python3 "$here/make_search_tree.py" "$trees/.making-$$" "$folders" 9 >/dev/null
        mv "$trees/.making-$$" "$trees/$name" ;;
    esac
}
mkdir -p "$data" "$trees"
for shape in "${shapes[@]}"; do make_shape "$shape"; done
[ $make_only = 1 ] && exit 0

archives_of() { # SHAPE: its archives, one a line
    case $1 in
    log | half-random) echo "$build/parallel-inflate/$1-2048.zip" ;;
    *) ls -d "$data/$1"/*.zip ;;
    esac
}

# --- timing ---------------------------------------------------------------------------------------------
declare -A times=()  # "shape tool" -> the seconds of each round, space-separated
declare -A memory=() # "shape tool" -> peak resident KiB over the rounds
declare -A check=()  # shape -> what the tree checks found
measure=(/usr/bin/time -v -o "$work/time.txt") # ours' peak memory, at no cost to its time
timed() { # SHAPE TOOL COMMAND...: runs the command once, adds its seconds (and peak memory for ours)
    local key="$1 $2" start end status=0
    shift 2
    start=$(date +%s.%N)
    rm -f "$work/time.txt"
    "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
    end=$(date +%s.%N)
    if [ -s "$work/time.txt" ]; then # ours ran under /usr/bin/time
        local kib
        kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
        if [ -z "${memory[$key]:-}" ] || [ "${kib:-0}" -gt "${memory[$key]}" ]; then memory[$key]=${kib:-0}; fi
    fi
    [ $status = 0 ] || say "$key exited with $status: $(head -c 300 "$work/stderr")"
    times[$key]="${times[$key]:-} $(echo "$end - $start" | bc -l)"
}
best() { tr ' ' '\n' <<<"${times[$1]:-}" | grep . | sort -g | head -1; }
median() { # the middle one, or the mean of the two middle ones
    tr ' ' '\n' <<<"${times[$1]:-}" | grep . | sort -g |
        awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
seconds() { awk -v s="$1" 'BEGIN { printf(s < 10 ? "%.3f" : "%.2f", s) }'; }
cell() { # "SHAPE TOOL": best / median, or a dash
    [ -n "${times[$1]:-}" ] || { printf -- "—"; return; }
    if [ "$rounds" = 1 ]; then seconds "$(best "$1")"
    else printf "%s / %s" "$(seconds "$(best "$1")")" "$(seconds "$(median "$1")")"; fi
}

# The tree a tool wrote: folders and files with their sizes, sorted, each once. STRIP=1 leaves out the
# first level (the folder of its own each archive gets when a peer runs $(nproc) at a time), which leaves
# a folder that several archives hold (big/ in the mixed batch) once for each.
tree_of() { # FOLDER STRIP
    (cd "$1" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P %s\n' \)) |
        if [ "$2" = 1 ]; then sed -n 's|^[^/]*/\(.\)|\1|p'; else cat; fi | LC_ALL=C sort -u
}
check_tree() { # SHAPE TOOL FOLDER STRIP: compares with ours (in $work/reference.txt)
    tree_of "$3" "$4" >"$work/tree.txt"
    if cmp -s "$work/reference.txt" "$work/tree.txt"; then check[$1]="${check[$1]:-} $2 same;"
    else check[$1]="${check[$1]:-} **$2 DIFFERS** ($(diff "$work/reference.txt" "$work/tree.txt" | grep -c '^[<>]' || true) lines);"; fi
}

# cp -r run $(nproc) at a time: the folders above the first level of the reference tree that has enough
# entries to share out are made first, then that level's entries are copied in $(nproc) batches at once.
copy_plan() { # REFERENCE: writes $work/copy-folders and $work/copy-items (relative, NUL-separated)
    local depth=1 count
    while :; do
        count=$(cd "$1" && find . -mindepth "$depth" -maxdepth "$depth" | wc -l)
        [ "$count" -ge $((4 * cores)) ] && break
        [ "$(cd "$1" && find . -mindepth "$depth" -maxdepth "$depth" -type d | wc -l)" -gt 0 ] || break
        depth=$((depth + 1))
    done
    (cd "$1" && find . -mindepth 1 -maxdepth $((depth - 1)) -type d -printf '%P\0') >"$work/copy-folders"
    { [ "$depth" -gt 1 ] && (cd "$1" && find . -mindepth 1 -maxdepth $((depth - 1)) \! -type d -printf '%P\0')
      (cd "$1" && find . -mindepth "$depth" -maxdepth "$depth" -printf '%P\0'); } >"$work/copy-items"
    copy_batch=$((($(tr -cd '\0' <"$work/copy-items" | wc -c) + 4 * cores - 1) / (4 * cores)))
}
copy_parallel() { # REFERENCE DEST
    mkdir -p "$2"
    (cd "$2" && xargs -0 -r mkdir -p <"$work/copy-folders")
    (cd "$1" && xargs -0 -r -P"$cores" -n"$copy_batch" cp -r --parents -t "$2" <"$work/copy-items")
}

run_extraction() { # TOOL, with $list, into $work/out
    local out="$work/out"
    case $1 in
    ours) "${measure[@]}" "$extract" "${flush[@]}" --list-file "$list" "$out" ;;
    ours-1) "${measure[@]}" "$extract" "${flush[@]}" --threads 1 --list-file "$list" "$out" ;;
    ours-2c) "${measure[@]}" taskset -c 0,1 "$extract" "${flush[@]}" --list-file "$list" "$out" ;;
    ours-1-2c) "${measure[@]}" taskset -c 0,1 "$extract" "${flush[@]}" --threads 1 --list-file "$list" "$out" ;;
    unzip) while read -r a; do unzip -qq -o "$a" -d "$out"; done <"$list" ;;
    bsdtar) while read -r a; do bsdtar -xf "$a" -C "$out"; done <"$list" ;;
    7zz) while read -r a; do 7zz x -y -bd -o"$out" "$a" >/dev/null; done <"$list" ;;
    unzip-P) xargs -P"$cores" -I{} sh -c 'd="$1/$(basename "$2")"; mkdir -p "$d"; unzip -qq -o "$2" -d "$d"' _ "$out" {} <"$list" ;;
    bsdtar-P) xargs -P"$cores" -I{} sh -c 'd="$1/$(basename "$2")"; mkdir -p "$d"; bsdtar -xf "$2" -C "$d"' _ "$out" {} <"$list" ;;
    7zz-P) xargs -P"$cores" -I{} sh -c '7zz x -y -bd -o"$1/$(basename "$2")" "$2" >/dev/null' _ "$out" {} <"$list" ;;
    cp-r) cp -r "$work/reference" "$out/copy" ;;
    cp-r-P) copy_parallel "$work/reference" "$out/copy" ;;
    esac
}

extraction_shape() { # SHAPE
    local shape=$1 round tool
    list="$work/list"
    archives_of "$shape" >"$list"
    local count
    count=$(wc -l <"$list")
    local tools=(ours ours-1)
    [ $two = 1 ] && tools+=(ours-2c ours-1-2c)
    tools+=(unzip bsdtar 7zz)
    # One archive run $(nproc) at a time is the same run as one after another: not timed twice.
    [ "$count" -gt 1 ] && tools+=(unzip-P bsdtar-P 7zz-P)
    tools+=(cp-r cp-r-P)
    say "$shape: $count archives, warming up"
    xargs -d '\n' cat <"$list" >/dev/null
    mkdir -p "$work/reference"
    "$extract" --list-file "$list" "$work/reference" >/dev/null 2>"$work/stderr" ||
        say "$shape: ours exited with $? on the warm-up: $(head -c 300 "$work/stderr")"
    tree_of "$work/reference" 0 >"$work/reference.txt"
    check[$shape]="$(wc -l <"$work/reference.txt") names:"
    copy_plan "$work/reference"
    for round in $(seq "$rounds"); do
        for tool in "${tools[@]}"; do
            say "$shape: round $round, $tool"
            rm -rf "$work/out"; mkdir -p "$work/out"; sync
            timed "$shape" "$tool" run_extraction "$tool"
            if [ "$round" = 1 ] && [[ $tool != cp-r* ]]; then
                local strip=0
                [[ $tool == *-P ]] && strip=1
                check_tree "$shape" "$tool" "$work/out" $strip
            fi
        done
    done
    rm -rf "$work/out" "$work/reference"
}

run_search() { # TOOL TREE
    case $1 in
    ours) "${measure[@]}" "$search" "$2" ;;
    ours-1) "${measure[@]}" "$search" --threads 1 "$2" ;;
    ours-2c) "${measure[@]}" taskset -c 0,1 "$search" "$2" ;;
    ours-1-2c) "${measure[@]}" taskset -c 0,1 "$search" --threads 1 "$2" ;;
    find) find "$2" -iname '*.zip' ;;
    bfs) bfs "$2" -iname '*.zip' ;;
    fdfind) fdfind -u -j 1 -e zip . "$2" ;;
    # find and bfs $(nproc) at a time: the entries of the first level deep enough to share out, in
    # batches, beside one run over the levels above it.
    find-P | bfs-P)
        local tool=${1%-P}
        # Line-buffered, so that lines of the finds at once do not cut into each other.
        stdbuf -oL "$tool" "$2" -maxdepth $((search_depth - 1)) -iname '*.zip' &
        (cd "$2" && xargs -0 -r -P"$cores" -n"$search_batch" sh -c 't=$1; shift; exec stdbuf -oL "$t" "$@" -iname "*.zip"' _ "$tool" \
            <"$work/search-items")
        wait ;;
    fdfind-P) fdfind -u -j "$cores" -e zip . "$2" ;;
    bare-walk) "$build/bench/bare-walk" "$cores" "$2" ;;
    bare-walk-2c) taskset -c 0,1 "$build/bench/bare-walk" 2 "$2" ;;
    esac
}

search_shape() { # SHAPE
    local shape=$1 tree="$trees/${1#search-}" round tool
    local tools=(ours ours-1)
    [ $two = 1 ] && tools+=(ours-2c ours-1-2c)
    tools+=(find bfs fdfind find-P bfs-P fdfind-P bare-walk)
    [ $two = 1 ] && tools+=(bare-walk-2c)
    say "$shape: warming up"
    search_depth=1
    while [ "$(find "$tree" -mindepth "$search_depth" -maxdepth "$search_depth" -type d | wc -l)" -lt $((16 * cores)) ]; do
        search_depth=$((search_depth + 1))
    done
    (cd "$tree" && find . -mindepth "$search_depth" -maxdepth "$search_depth" -printf '%P\0') >"$work/search-items"
    search_batch=$((($(tr -cd '\0' <"$work/search-items" | wc -c) + 4 * cores - 1) / (4 * cores)))
    "$search" "$tree" 2>/dev/null | LC_ALL=C sort >"$work/reference.txt" # also the warm-up
    check[$shape]="$(wc -l <"$work/reference.txt") archives:"
    for round in $(seq "$rounds"); do
        for tool in "${tools[@]}"; do
            say "$shape: round $round, $tool"
            timed "$shape" "$tool" run_search "$tool" "$tree"
            if [ "$round" = 1 ] && [[ $tool != bare-walk* ]]; then
                # find-P prints paths from inside the tree: put the tree in front.
                if [[ $tool == find-P || $tool == bfs-P ]]; then
                    sed "s|^\./||; \|^$tree/|! s|^|$tree/|" "$work/stdout" | LC_ALL=C sort >"$work/list.txt"
                else
                    LC_ALL=C sort "$work/stdout" >"$work/list.txt"
                fi
                if cmp -s "$work/reference.txt" "$work/list.txt"; then check[$shape]="${check[$shape]} $tool same;"
                else check[$shape]="${check[$shape]} **$tool DIFFERS** ($(diff "$work/reference.txt" "$work/list.txt" | grep -c '^[<>]' || true) lines);"; fi
            fi
        done
    done
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
free_gib=$(df -k --output=avail "$work" | tail -1 | awk '{ print int($1 / 1048576) }')
[ "$free_gib" -ge 8 ] || { echo "frontier_table.sh: only $free_gib GiB free beside $work; 8 needed" >&2; exit 1; }
for shape in "${shapes[@]}"; do
    case $shape in
    search-*) search_shape "$shape" ;;
    *) extraction_shape "$shape" ;;
    esac
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# --- the table ------------------------------------------------------------------------------------------
rnd() { awk -v x="$1" 'BEGIN { printf("%.2f", x) }'; }
ratio() { [ -n "$(best "$1")" ] && [ -n "$(best "$2")" ] && awk -v a="$(best "$1")" -v b="$(best "$2")" 'BEGIN { printf("%.2f", a / b) }'; }
targets=()
target() { # WHAT MEASURED LIMIT [<]: met when MEASURED ≤ LIMIT (or < LIMIT)
    [ -n "$2" ] || return 0
    local verdict=missed op=${4:-≤}
    awk -v r="$2" -v l="$3" -v strict="${4:-}" 'BEGIN { exit !(strict ? r < l : r <= l) }' && verdict=met
    targets+=("| $1 | $2 | $op $3 | $verdict |")
}
rss() { local k=${memory[$1]:-}; [ -n "$k" ] && echo "$((k / 1024)) MiB" || echo "—"; }
has() { [[ " ${shapes[*]} " == *" $1 "* ]]; }

echo "## Frontier table"
echo
echo "$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo "?") on $(hostname), $cores cores, $started;" \
    "$([ "$rounds" = 1 ] && echo "one round a cell (seconds)" || echo "$rounds rounds a cell (best / median, seconds)");" \
    "ours $([ ${#flush[@]} = 0 ] && echo "ends once everything is on the disk" || echo "run with --no-flush"); load average" \
    "at start $load_start, at end $load_end."
echo
if has mixed || has many-archives || has many-files || has stored || has log || has half-random || has bzip2; then
    echo "### Extraction"
    echo
    echo "| shape | ours | ours 1 thread | ours 2 cores | ours 1 thread, 2 cores | unzip | bsdtar | 7zz |" \
        "unzip -P$cores | bsdtar -P$cores | 7zz -P$cores | cp -r | cp -r -P$cores | peak RSS ours (1 thread) |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for shape in "${shapes[@]}"; do
        [[ $shape == search-* ]] && continue
        row="| $shape"
        for tool in ours ours-1 ours-2c ours-1-2c unzip bsdtar 7zz unzip-P bsdtar-P 7zz-P cp-r cp-r-P; do
            row+=" | $(cell "$shape $tool")"
        done
        echo "$row | $(rss "$shape ours") ($(rss "$shape ours-1")) |"
    done
    echo
    echo "One archive run $cores at a time is the run one after another (—). \`cp -r\` copies the tree ours wrote."
    echo
fi
if has search-300k || has search-3m; then
    echo "### Search"
    echo
    echo "| tree | ours | ours 1 thread | ours 2 cores | ours 1 thread, 2 cores | find | bfs | fdfind -j1 |" \
        "find -P$cores | bfs -P$cores | fdfind -j$cores | bare walk | bare walk, 2 cores | peak RSS ours |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for shape in "${shapes[@]}"; do
        [[ $shape == search-* ]] || continue
        row="| ${shape#search-}"
        for tool in ours ours-1 ours-2c ours-1-2c find bfs fdfind find-P bfs-P fdfind-P bare-walk bare-walk-2c; do
            row+=" | $(cell "$shape $tool")"
        done
        echo "$row | $(rss "$shape ours") |"
    done
    echo
    echo "find and bfs -P$cores: the entries of the first level with at least $((16 * cores)) folders, in" \
        "$((4 * cores)) batches run $cores at a time, beside one run over the levels above."
    echo
fi

if has mixed; then
    fastest=$(for peer in unzip-P bsdtar-P 7zz-P; do
        b=$(best "mixed $peer")
        [ -z "$b" ] || echo "$b $peer"
    done | sort -g | head -1 | cut -d' ' -f2)
    [ -n "$fastest" ] && target "mixed: ours / fastest parallel peer ($fastest)" "$(ratio "mixed ours" "mixed $fastest")" 0.6
    target "mixed: ours / cp -r -P$cores" "$(ratio "mixed ours" "mixed cp-r-P")" 1.5
fi
has many-files && target "many-files: ours / unzip" "$(ratio "many-files ours" "many-files unzip")" 0.25
has many-archives && target "many-archives: ours / ours 1 thread" "$(ratio "many-archives ours" "many-archives ours-1")" 0.6
has log && target "log: ours / bsdtar" "$(ratio "log ours" "log bsdtar")" 0.25
has half-random && target "half-random: ours / bsdtar" "$(ratio "half-random ours" "half-random bsdtar")" 0.6
has bzip2 && target "bzip2: ours / 7zz" "$(ratio "bzip2 ours" "bzip2 7zz")" 0.3
for shape in search-300k search-3m; do
    has $shape && target "$shape: ours / bare walk" "$(ratio "$shape ours" "$shape bare-walk")" 1.3
done
for shape in "${shapes[@]}"; do
    target "$shape: ours on all cores / one thread ($cores cores)" "$(ratio "$shape ours" "$shape ours-1")" 1.0
    [ $two = 1 ] && target "$shape: ours on 2 cores / one thread on 2 cores" "$(ratio "$shape ours-2c" "$shape ours-1-2c")" 1.0
done
for shape in log half-random bzip2; do
    kib=${memory["$shape ours"]:-}
    if has $shape && [ -n "$kib" ]; then
        target "$shape: peak RSS of the parallel decode, MiB" "$((kib / 1024))" 256 "<"
    fi
done
echo "### Targets"
echo
echo "| target | measured | limit | |"
echo "|---|---|---|---|"
printf '%s\n' "${targets[@]}"
echo
echo "### Same trees"
echo
for shape in "${shapes[@]}"; do echo "- $shape: ${check[$shape]:-not checked}"; done
