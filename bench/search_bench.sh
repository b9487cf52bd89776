#!/bin/bash
# Times the program's search against find, bfs and fdfind over the same tree, in one run, warm cache.
# Usage: bench/search_bench.sh BUILD_DIR [TREE_DIR]
set -euo pipefail
build=${1:?build folder}
tree=${2:-/tmp/quillmere-search-tree}
here=$(cd "$(dirname "$0")" && pwd)
for tool in bfs fdfind; do
    command -v "$tool" >/dev/null || { echo "installing peers (bfs fd-find)"; apt-get install -y -qq bfs fd-find >/dev/null; break; }
done
[ -d "$tree" ] || python3 "$here/make_search_tree.py" "$tree"
bench="$build/bench/search-bench"

best() { # best of 5 wall-clock seconds of a command
    local best=999
    for _ in 1 2 3 4 5; do
        local start end t
        start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc -l)
        best=$(echo "if ($t < $best) $t else $best" | bc -l)
    done
    echo "$best"
}
find "$tree" >/dev/null # warm the cache
ours=$(best "$bench" "$tree")
findt=$(best find "$tree" -iname '*.zip')
bfst=$(best bfs "$tree" -iname '*.zip')
fdt=$(best fdfind -u -e zip . "$tree")
echo "archives: ours $("$bench" "$tree" 2>/dev/null | wc -l), find $(find "$tree" -iname '*.zip' | wc -l)"
printf "find    %.3f s  1.00\n" "$findt"
for row in "ours:$ours" "bfs:$bfst" "fdfind:$fdt"; do
    printf "%-7s %.3f s  %.2f\n" "${row%%:*}" "${row#*:}" "$(echo "${row#*:} / $findt" | bc -l)"
done
/usr/bin/time -f "ours: peak memory %M KiB" "$bench" "$tree" >/dev/null
