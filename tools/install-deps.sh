#!/bin/sh
# Installs the Debian packages that building, running and testing need, where any is missing.
set -eu
packages="build-essential cmake pkg-config qt6-base-dev qt6-qpa-plugins libgl-dev libarchive-dev libicu-dev
zlib1g-dev tzdata liblzma-dev libbz2-dev libgtest-dev python3 fonts-dejavu-core util-linux qt6-svg-dev dpkg-dev file appstream
desktop-file-utils lintian xvfb at-spi2-core python3-pyatspi dbus libisal-dev libssl-dev"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
$sudo apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
