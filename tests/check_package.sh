#!/bin/bash
# Builds the Debian package from BUILD_DIR and checks its control fields and file list.
set -euo pipefail
build=$1
if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
    echo "SKIPPED: dpkg-deb and dpkg-shlibdeps are needed"
    exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/quillmere-unzipper_*.deb)
fail() { echo "package: $*"; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = quillmere-unzipper ] || fail "wrong name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libarchive13 libicu72 libc6 qt6-qpa-plugins; do
    echo "$depends" | grep -q "$lib" || fail "no dependency on $lib: $depends"
done
# The inflate library: ISA-L where the build found it, else zlib.
echo "$depends" | grep -qE "libisal2|zlib1g" || fail "no inflate library among: $depends"
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/quillmere-unzipper ./usr/bin/unzipper \
         ./usr/share/applications/org.quillmere.Unzipper.desktop \
         ./usr/share/applications/org.quillmere.Unzipper.Short.desktop \
         ./usr/share/metainfo/org.quillmere.Unzipper.metainfo.xml \
         ./usr/share/icons/hicolor/scalable/apps/org.quillmere.Unzipper.svg \
         ./usr/share/icons/hicolor/48x48/apps/org.quillmere.Unzipper.png \
         ./usr/share/icons/hicolor/256x256/apps/org.quillmere.Unzipper.png \
         ./usr/share/man/man1/quillmere-unzipper.1 ./usr/share/man/man1/unzipper.1; do
    echo "$files" | grep -qxF "$f" || fail "missing $f"
done
echo "$files" | grep -qE 'bench|tests|gtest|render-icons' && fail "a build tool or test is packaged"
if command -v desktop-file-validate >/dev/null; then
    dpkg-deb -x "$deb" "$out/root"
    desktop-file-validate "$out"/root/usr/share/applications/*.desktop
    if command -v appstreamcli >/dev/null; then
        appstreamcli validate --no-net "$out/root/usr/share/metainfo/org.quillmere.Unzipper.metainfo.xml" >/dev/null
    fi
fi
echo "package checks passed: $(basename "$deb")"
echo "Depends: $depends"
