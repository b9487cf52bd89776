#!/bin/bash
# Times the program's search on all cores and on one against find, bfs and fdfind (fdfind on all cores),
# with a bare parallel walk as the reference, over two trees, warm cache, in alternating rounds (best of
# five). Checks that all cores and one thread give the same list, and times both on two cores alone.
# Usage: bench/search_bench.sh BUILD_DIR [SHAPE...]   shapes: 300k (30,000 folders, 300,000 entries),
# 3m (300,000 folders, 3,000,000 entries)
set -euo pipefail
build=${1:?build folder}
shift
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(300k 3m)
here=$(cd "$(dirname "$0")" && pwd)
data=${QUILLMERE_BENCH_DATA:-/tmp/quillmere-search-trees}
cores=$(nproc)
for tool in bfs fdfind bc; do
    command -v "$tool" >/dev/null || { echo "installing peers (bfs fd-find)"; apt-get install -y -qq bfs fd-find bc >/dev/null; break; }
done
bench="$build/bench/search-bench"
two=$( [ "$cores" -ge 2 ] && echo "taskset -c 0,1" || echo "")

run_tool() { # TOOL TREE
    case $1 in
    ours) "$bench" "$2" ;;
    ours-1) "$bench" --threads 1 "$2" ;;
    ours-2cores) $two "$bench" --threads 2 "$2" ;;
    ours-1-2cores) $two "$bench" --threads 1 "$2" ;;
    find) find "$2" -iname '*.zip' ;;
    bfs) bfs "$2" -iname '*.zip' ;;
    fdfind) fdfind -u -j "$cores" -e zip . "$2" ;;
    bare-walk) "$build/bench/bare-walk" "$cores" "$2" ;;
    esac
}

tools=(ours ours-1 ours-2cores ours-1-2cores find bfs fdfind bare-walk)
printf "%-6s %-14s %8s %9s %s\n" tree tool seconds "x find" "peak memory (ours)"
for shape in "${shapes[@]}"; do
    tree="$data/$shape"
    if [ ! -d "$tree" ]; then
        case $shape in
        300k) python3 "$here/make_search_tree.py" "$tree" 30000 9 >/dev/null ;;
        3m) python3 "$here/make_search_tree.py" "$tree" 300000 9 >/dev/null ;;
        esac
    fi
    find "$tree" >/dev/null # warm the cache
    same="same list on all cores and on one"
    cmp -s <("$bench" "$tree" 2>/dev/null) <("$bench" --threads 1 "$tree" 2>/dev/null) ||
        same="DIFFERENT LISTS ON ALL CORES AND ON ONE"
    declare -A best=()
    for round in 1 2 3 4 5; do
        for tool in "${tools[@]}"; do
            start=$(date +%s.%N)
            run_tool "$tool" "$tree" >/dev/null 2>&1 || true
            end=$(date +%s.%N)
            t=$(echo "$end - $start" | bc -l)
            if [ -z "${best[$tool]:-}" ] || [ "$(echo "$t < ${best[$tool]}" | bc -l)" = 1 ]; then best[$tool]=$t; fi
        done
    done
    memory_file=$(mktemp)
    /usr/bin/time -o "$memory_file" -f "%M" "$bench" "$tree" >/dev/null 2>&1 || true
    memory=$(tail -1 "$memory_file")
    rm -f "$memory_file"
    for tool in "${tools[@]}"; do
        extra=""
        [ "$tool" = ours ] && extra="$((memory / 1024)) MiB"
        printf "%-6s %-14s %8.3f %9.2f %s\n" "$shape" "$tool" "${best[$tool]}" \
            "$(echo "${best[$tool]} / ${best[find]}" | bc -l)" "$extra"
    done
    echo "$shape: $same; $(run_tool ours "$tree" 2>/dev/null | wc -l) archives"
    unset best
done
