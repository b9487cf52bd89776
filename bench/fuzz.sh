#!/bin/bash
# Runs the extraction fuzzer: bench/fuzz.sh SECONDS CORES. Builds it with clang (preset "fuzz"), seeds it
# with the test helpers' archives and the small archives of the shared corpus, and prints executions,
# coverage and findings. Inputs that break a promise are kept in build-fuzz/findings/; copy one into
# tests/fuzz/crashes/ so that the replay test keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cores=${2:-4}
cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target extract_fuzzer extract_fuzz_replay --parallel "$cores" >/dev/null
corpus=build-fuzz/corpus
findings=build-fuzz/findings
mkdir -p "$corpus" "$findings"
build-fuzz/tests/fuzz/extract_fuzz_replay --write-seeds "$corpus"
if [ -d ../shared/corpus/real ]; then
    find ../shared/corpus/real -name '*.zip' -size -64k -exec cp -n {} "$corpus"/ \; 2>/dev/null || true
fi
cp -n tests/fuzz/crashes/* "$corpus"/ 2>/dev/null || true
log=build-fuzz/fuzz.log
start=$(date +%s)
# Fork mode shares one corpus among the workers and goes on after a finding.
build-fuzz/tests/fuzz/extract_fuzzer "$corpus" -fork="$cores" -ignore_crashes=1 -max_total_time="$seconds" \
    -max_len=65536 -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$log" 2>&1 || true
end=$(date +%s)
last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
echo "fuzzed for $((end - start)) s on $cores cores"
echo "last status: $last"
echo "corpus: $(ls "$corpus" | wc -l) inputs"
echo "findings: $(ls "$findings" | wc -l) (in $findings)"
grep -E 'broken promise|ERROR: AddressSanitizer|runtime error|deadly signal' "$log" | sort | uniq -c | head -20 || true
