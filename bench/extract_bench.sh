#!/bin/bash
# Times the program's extraction against unzip, bsdtar, 7-Zip and python's zipfile on the same corpus,
# each into a fresh folder, in one run. Usage: bench/extract_bench.sh BUILD_DIR [CORPUS_DIR] [WORK_DIR]
set -euo pipefail
build=${1:?build folder}
corpus=${2:-/tmp/quillmere-extract-corpus}
work=${3:-/tmp/quillmere-extract-work}
here=$(cd "$(dirname "$0")" && pwd)
for tool in unzip bsdtar 7zz; do
    command -v "$tool" >/dev/null || { echo "installing peers"; apt-get install -y -qq unzip libarchive-tools 7zip >/dev/null; break; }
done
[ -d "$corpus" ] || python3 "$here/make_extract_corpus.py" "$corpus"
archives=("$corpus"/*.zip)
cat "${archives[@]}" >/dev/null # warm the cache

run() { # NAME COMMAND...: best of three runs of one tool, each into a fresh folder
    local name=$1; shift
    local best=999999
    for _ in 1 2 3; do
        rm -rf "$work"; mkdir -p "$work/out"
        sync
        local start end t
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1 || true
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc -l)
        best=$(echo "if ($t < $best) $t else $best" | bc -l)
    done
    echo "$name $best"
}
each() { for a in "${archives[@]}"; do "$@" "$a"; done; }
unzip_one() { unzip -q -o "$1" -d "$work/out"; }
bsdtar_one() { bsdtar -xf "$1" -C "$work/out"; }
sevenz_one() { 7zz x -y -o"$work/out" "$1"; }
python_all() {
    python3 -c 'import sys, zipfile
for a in sys.argv[2:]:
    zipfile.ZipFile(a).extractall(sys.argv[1])' "$work/out" "${archives[@]}"
}
results=$(
    run unzip each unzip_one
    run bsdtar each bsdtar_one
    run 7zz each sevenz_one
    run python python_all
    run ours "$build/bench/extract-bench" "$work/out" "${archives[@]}"
)
unzip_time=$(echo "$results" | awk '$1=="unzip"{print $2}')
python_time=$(echo "$results" | awk '$1=="python"{print $2}')
echo "$results" | while read -r name t; do
    printf "%-7s %7.2f s  %.2f of unzip\n" "$name" "$t" "$(echo "$t / $unzip_time" | bc -l)"
done
ours_time=$(echo "$results" | awk '$1=="ours"{print $2}')
printf "ours / python (fastest peer): %.2f\n" "$(echo "$ours_time / $python_time" | bc -l)"
rm -rf "$work"; mkdir -p "$work/out"
/usr/bin/time -f "ours: peak memory %M KiB" "$build/bench/extract-bench" "$work/out" "${archives[@]}" >/dev/null
rm -rf "$work"
