#!/bin/bash
# The three heavy archives of the real-world corpus, too big for CI: each extracted alone into a fresh
# folder, checked against its expected tree, with time and peak memory.
# Usage: bench/heavy_corpus.sh BUILD_DIR [CORPUS_DIR] [WORK_DIR]
set -uo pipefail
build=${1:?build folder}
corpus=${2:-$(dirname "$0")/../../shared/corpus}
work=${3:-/tmp/quillmere-heavy}
for archive in commons-compress/5GB_of_Zeros_WinZip.zip commons-compress/100k_Files_WindowsCompressedFolders.zip \
               recursive-extractor/zbsm.zip; do
    rm -rf "$work"; mkdir -p "$work/dest"
    /usr/bin/time -f "  %e s, peak memory %M KiB" "$build/bench/extract-bench" "$work/dest" "$corpus/real/$archive"
    status=$?
    tree=$(ls "$corpus/real/expected/$archive".tree* | head -1)
    reported=no; [ $status = 0 ] || reported=yes
    python3 "$corpus/check_tree.py" "$work/dest" "$tree" --sandbox "$work" --error-reported "$reported" --quiet \
        && echo "  matches its expected tree" || echo "  does not match its expected tree"
done
rm -rf "$work"
