#!/bin/bash
# What a cut archive gives back: bench/recovery_bench.sh BUILD_DIR [WORK_DIR]. Makes an archive of 40 files
# (about 6 MB; half text, half incompressible) twice, once with its sizes in the local headers and once
# streamed (data descriptors), cuts each at ten points, extracts every cut copy with extract-bench, bsdtar
# and 7zz, and prints for each the files given back whole and the files left partial (written but not
# equal to their source). bsdtar and 7zz come from Debian's libarchive-tools and 7zip packages.
set -euo pipefail
build=${1:?build folder}
work=${2:-/tmp/quillmere-recovery}
command -v bsdtar >/dev/null || apt-get install -y -qq libarchive-tools >/dev/null
command -v 7zz >/dev/null || apt-get install -y -qq 7zip >/dev/null
rm -rf "$work"
mkdir -p "$work/src"
python3 - "$work" <<'PY'
import io, os, random, sys, zipfile
work = sys.argv[1]
rng = random.Random(15)
words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))) for _ in range(3000)]
names = []
for i in range(40):
    name = "file%02d.%s" % (i, "txt" if i % 2 == 0 else "bin")
    if i % 2 == 0:
        data = " ".join(rng.choice(words) for _ in range(60000)).encode()[:300000]
    else:
        data = rng.randbytes(220000)
    with open(os.path.join(work, "src", name), "wb") as f:
        f.write(data)
    names.append(name)
# Sizes in the local headers (a seekable file)...
with zipfile.ZipFile(os.path.join(work, "sized.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for name in names:
        z.write(os.path.join(work, "src", name), name)
# ...and streamed to a pipe: data descriptors after each entry.
class Stream(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open(os.path.join(work, "streamed.zip"), "wb") as f:
    with zipfile.ZipFile(Stream(f), "w", zipfile.ZIP_DEFLATED) as z:
        for name in names:
            with open(os.path.join(work, "src", name), "rb") as s, z.open(name, "w") as out:
                out.write(s.read())
PY

# Prints "WHOLE PARTIAL" for the files in folder $1 compared with the sources.
count() {
    python3 - "$1" "$work/src" <<'PY'
import os, sys
out, src = sys.argv[1], sys.argv[2]
whole = partial = 0
for root, _, files in os.walk(out):
    for name in files:
        path = os.path.join(root, name)
        source = os.path.join(src, os.path.relpath(path, out))
        if os.path.isfile(source) and open(source, "rb").read() == open(path, "rb").read():
            whole += 1
        else:
            partial += 1
print(whole, partial)
PY
}

printf '%-9s %5s %9s | %6s %6s %6s | %s\n' archive cut bytes ours bsdtar 7zz "partial (ours/bsdtar/7zz)"
for kind in sized streamed; do
    size=$(stat -c %s "$work/$kind.zip")
    for percent in 5 10 20 30 40 50 60 70 80 95; do
        cut=$((size * percent / 100))
        head -c "$cut" "$work/$kind.zip" >"$work/cut.zip"
        for tool in ours bsdtar 7zz; do
            rm -rf "$work/out-$tool" && mkdir "$work/out-$tool"
        done
        "$build/bench/extract-bench" --threads 4 "$work/out-ours" "$work/cut.zip" >/dev/null 2>&1 || true
        bsdtar -xf "$work/cut.zip" -C "$work/out-bsdtar" >/dev/null 2>&1 || true
        7zz x -y -o"$work/out-7zz" "$work/cut.zip" >/dev/null 2>&1 || true
        read -r ours oursPartial <<<"$(count "$work/out-ours")"
        read -r bsd bsdPartial <<<"$(count "$work/out-bsdtar")"
        read -r sz szPartial <<<"$(count "$work/out-7zz")"
        printf '%-9s %4s%% %9s | %6s %6s %6s | %s/%s/%s\n' "$kind" "$percent" "$cut" "$ours" "$bsd" "$sz" \
            "$oursPartial" "$bsdPartial" "$szPartial"
    done
done
