#!/bin/bash
# Kills an extraction with SIGKILL at several moments: whatever stands in the destination afterwards must
# be complete files with their full contents, and no temporary may be left (unnamed files vanish with the
# process).
set -euo pipefail
bench=$1
box=$(mktemp -d)
trap 'rm -rf "$box"' EXIT
python3 - "$box/big.zip" <<'PY'
import sys, zipfile
chunk = b"\0" * (1 << 20)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for i in range(6):
        with z.open(f"part{i}.bin", "w", force_zip64=True) as out:
            for _ in range(160):
                out.write(chunk)
PY
for delay in 0.05 0.1 0.2 0.3 0.4; do
    rm -rf "$box/dest"
    mkdir "$box/dest"
    "$bench" "$box/dest" "$box/big.zip" >/dev/null 2>&1 &
    pid=$!
    sleep "$delay"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if ls -A "$box/dest" | grep -q '^\.qmu-'; then
        echo "a temporary was left after a kill at $delay s"; ls -la "$box/dest"; exit 1
    fi
    for f in "$box/dest"/*; do
        [ -e "$f" ] || continue
        size=$(stat -c %s "$f")
        [ "$size" = $((160 << 20)) ] || { echo "partial file $f ($size bytes) after a kill at $delay s"; exit 1; }
    done
    echo "killed at $delay s: $(ls "$box/dest" | wc -l) complete files, nothing else"
done
