#!/bin/bash
# Builds the Debian package from BUILD_DIR and checks its control fields, its file list, lintian's verdict
# and the desktop entries and AppStream metainfo it installs. SOURCE_DIR holds the README's pictures that
# the metainfo's screenshots name.
set -euo pipefail
build=$1
source_dir=$2
missing=""
for tool in dpkg-deb dpkg-shlibdeps lintian appstreamcli desktop-file-validate; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    echo "SKIPPED: tools/install-deps.sh installs what is missing:$missing"
    exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/quillmere-unzipper_*.deb)
fail() { echo "package: $*"; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = quillmere-unzipper ] || fail "wrong name"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libarchive13 libicu72 libc6 qt6-qpa-plugins; do
    echo "$depends" | grep -q "$lib" || fail "no dependency on $lib: $depends"
done
# The inflate library: ISA-L where the build found it, else zlib.
echo "$depends" | grep -qE "libisal2|zlib1g" || fail "no inflate library among: $depends"

# Description: the summary, then the long text as continuation lines, each beginning with a space,
# an empty line written " .", none wider than 80 columns and none carrying a list separator of CMake.
description=$(dpkg-deb -f "$deb" Description)
[ "$(echo "$description" | wc -l)" -ge 3 ] || fail "no long description: $description"
echo "$description" | tail -n +2 | while IFS= read -r line; do
    case $line in
        " ;"* | *";") fail "a CMake list separator in the description: '$line'" ;;
        " ." | " "[!\ ]*) ;;
        *) fail "description line not in Debian form: '$line'" ;;
    esac
    [ ${#line} -le 80 ] || fail "description line longer than 80 columns: '$line'"
done
homepage=$(dpkg-deb -f "$deb" Homepage)
[ -n "$homepage" ] || fail "no Homepage field"

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/quillmere-unzipper ./usr/bin/unzipper \
         ./usr/share/applications/org.quillmere.Unzipper.desktop \
         ./usr/share/applications/org.quillmere.Unzipper.Short.desktop \
         ./usr/share/metainfo/org.quillmere.Unzipper.metainfo.xml \
         ./usr/share/icons/hicolor/scalable/apps/org.quillmere.Unzipper.svg \
         ./usr/share/icons/hicolor/48x48/apps/org.quillmere.Unzipper.png \
         ./usr/share/icons/hicolor/256x256/apps/org.quillmere.Unzipper.png \
         ./usr/share/man/man1/quillmere-unzipper.1.gz ./usr/share/man/man1/unzipper.1.gz \
         ./usr/share/doc/quillmere-unzipper/copyright ./usr/share/doc/quillmere-unzipper/changelog.gz; do
    echo "$files" | grep -qxF "$f" || fail "missing $f"
done
echo "$files" | grep -qE 'bench|tests|gtest|render-icons' && fail "a build tool or test is packaged"

# Every tag of level error or warning fails. The info tags left (shown in the log with -I) come from
# the compiler, not the package: .comment sections that CPack's plain strip keeps, the hardening flags
# of dpkg-buildflags, which a CMake build does not take, and a "spelling error" ("nott") made of two
# overlapping pieces of the inlined literal "cannot open: not a regular file".
lintian --fail-on error,warning -I --tag-display-limit 0 "$deb" || fail "lintian reports errors or warnings"

dpkg-deb -x "$deb" "$out/root"
doc=$out/root/usr/share/doc/quillmere-unzipper
metainfo=$out/root/usr/share/metainfo/org.quillmere.Unzipper.metainfo.xml
desktop-file-validate "$out"/root/usr/share/applications/*.desktop || fail "desktop entries are not valid"
# --strict fails on warnings and infos too; pedantic hints (such as the upper-case letters of an id
# that must match the desktop entry's name) are not shown.
appstreamcli validate --no-net --strict "$metainfo" || fail "the AppStream metainfo is not valid"
grep -n '@[A-Z_]*@' "$metainfo" && fail "a placeholder left unconfigured in the metainfo"

# The version the package, its changelog and the metainfo's newest release state is one.
changelog_version=$(zcat "$doc/changelog.gz" | sed -n '1s/^quillmere-unzipper (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "changelog's version '$changelog_version' is not $version"
release_version=$(grep -o '<release version="[^"]*"' "$metainfo" | head -1 | cut -d'"' -f2)
[ "$release_version" = "$version" ] || fail "metainfo's newest release '$release_version' is not $version"
grep -qxF "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$doc/copyright" ||
    fail "copyright file not in the machine-readable format"

# The homepage is the package's, and each screenshot is one of the README's pictures.
grep -qF "<url type=\"homepage\">$homepage</url>" "$metainfo" || fail "metainfo's homepage is not $homepage"
shots=$(grep -o '<image>[^<]*</image>' "$metainfo" | sed 's/<[^>]*>//g')
[ -n "$shots" ] || fail "no screenshots in the metainfo"
for url in $shots; do
    [ -f "$source_dir/docs/$(basename "$url")" ] || fail "screenshot $url is not in docs/"
done
echo "package checks passed: $(basename "$deb")"
echo "Depends: $depends"
