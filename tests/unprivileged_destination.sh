#!/bin/sh
# Extracts into a read-only destination as an unprivileged user (root would ignore the permission bits):
# the run must fail with the destination's reason and write nothing.
set -u
bench=$1
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null 2>&1; then
    echo "SKIPPED: needs root and setpriv to switch to an unprivileged user"
    exit 77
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
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$bench" "$box/dest" "$box/a.zip" 2>&1)
status=$?
echo "$out"
[ "$status" = 1 ] || { echo "expected exit 1, got $status"; exit 1; }
echo "$out" | grep -q "Cannot write to folder \"$box/dest\": Permission denied" || { echo "no destination failure"; exit 1; }
[ -z "$(ls -A "$box/dest")" ] || { echo "something was written"; exit 1; }
# The same destination made writable: the unprivileged user extracts normally. Of two leftover
# temporaries of a killed run, it removes its own (already given its entry's read-only mode) and leaves
# root's, though it could open that one.
chmod 777 "$box/dest"
echo half > "$box/dest/.qmu-4000000-00000000000000aa.part"
chmod 666 "$box/dest/.qmu-4000000-00000000000000aa.part"
echo half > "$box/dest/.qmu-4000000-00000000000000bb.part"
chown 65534:65534 "$box/dest/.qmu-4000000-00000000000000bb.part"
chmod 444 "$box/dest/.qmu-4000000-00000000000000bb.part"
setpriv --reuid=65534 --regid=65534 --clear-groups "$bench" "$box/dest" "$box/a.zip" || exit 1
[ "$(cat "$box/dest/inside.txt")" = data ] || { echo "not extracted"; exit 1; }
[ -e "$box/dest/.qmu-4000000-00000000000000aa.part" ] || { echo "another user's temporary was removed"; exit 1; }
[ ! -e "$box/dest/.qmu-4000000-00000000000000bb.part" ] || { echo "our own leftover was not removed"; exit 1; }
echo "unprivileged extraction checks passed"
