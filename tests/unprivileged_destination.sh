#!/bin/sh
# Extracts into a read-only destination as an unprivileged user (root would ignore the permission bits):
# the run must fail with the destination's reason and write nothing.
set -u
bench=$1
# Root switches to nobody; anyone else is unprivileged already.
as_user=
if [ "$(id -u)" = 0 ]; then
    command -v setpriv >/dev/null 2>&1 || { echo "SKIPPED: root needs setpriv to switch to an unprivileged user"; exit 77; }
    as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
box=$(mktemp -d)
trap 'rm -rf "$box"' EXIT
mkdir "$box/dest"
python3 - "$box/a.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("inside.txt", "data")
PY
chmod 755 "$box"
chmod 555 "$box/dest"
chmod 644 "$box/a.zip"
out=$($as_user "$bench" "$box/dest" "$box/a.zip" 2>&1)
status=$?
echo "$out"
[ "$status" = 1 ] || { echo "expected exit 1, got $status"; exit 1; }
echo "$out" | grep -q "Cannot write to folder \"$box/dest\": Permission denied" || { echo "no destination failure"; exit 1; }
[ -z "$(ls -A "$box/dest")" ] || { echo "something was written"; exit 1; }
# The same destination made writable: the unprivileged user extracts normally.
chmod 777 "$box/dest"
$as_user "$bench" "$box/dest" "$box/a.zip" || exit 1
[ "$(cat "$box/dest/inside.txt")" = data ] || { echo "not extracted"; exit 1; }
echo "unprivileged extraction checks passed"
