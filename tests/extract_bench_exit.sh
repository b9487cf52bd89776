#!/bin/sh
# extract-bench's exit status: 0 when every archive is ok, also with entries written under new names
# (notes, not problems); 1 when one had problems or failed; 2 for a usage error.
set -u
bench=$1
box=$(mktemp -d)
trap 'rm -rf "$box"' EXIT
mkdir "$box/dest"
python3 - "$box" <<'PY'
import sys, zipfile
box = sys.argv[1]
with zipfile.ZipFile(box + "/one.zip", "w") as z:
    z.writestr("same.txt", "first")
with zipfile.ZipFile(box + "/two.zip", "w") as z:
    z.writestr("same.txt", "second, other contents")
with open(box + "/broken.zip", "wb") as f:
    f.write(b"PK\x03\x04 this is no archive")
PY
expect() {
    want=$1; shift
    out=$("$bench" "$@" 2>&1)
    got=$?
    [ "$got" = "$want" ] || { echo "expected exit $want, got $got: $*"; echo "$out"; exit 1; }
    printf '%s\n' "$out"
}
out=$(expect 0 "$box/dest" "$box/one.zip" "$box/two.zip") || { echo "$out"; exit 1; }
echo "$out" | grep -q "same.txt → same (2).txt" || { echo "no rename reported"; echo "$out"; exit 1; }
[ "$(cat "$box/dest/same (2).txt")" = "second, other contents" ] || { echo "not written under a new name"; exit 1; }
out=$(expect 1 "$box/dest" "$box/one.zip" "$box/broken.zip") || { echo "$out"; exit 1; }
out=$(expect 2 "$box/dest") || { echo "$out"; exit 1; }
out=$(expect 2 --threads 0 "$box/dest" "$box/one.zip") || { echo "$out"; exit 1; }
echo "exit statuses as documented"
