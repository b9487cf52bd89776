#!/bin/bash
# Starts the program on a virtual display with the accessibility bus, and checks its at-spi tree.
set -u
program=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb dbus-run-session /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "SKIPPED: python3-pyatspi is not installed"; exit 77; }
exec dbus-run-session -- bash -c '
    display=:$((100 + RANDOM % 800))
    Xvfb "$display" -screen 0 1024x768x24 >/dev/null 2>&1 &
    xvfb=$!
    export DISPLAY=$display
    sleep 1
    /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
    bus=$!
    sleep 1
    # The tree is read from this display whatever platform the caller chose (CI often sets offscreen).
    unset WAYLAND_DISPLAY
    QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 "$0" >/dev/null 2>&1 &
    app=$!
    /usr/bin/python3 "$1/accessibility_dump.py" "Quillmere Unzipper"
    status=$?
    kill $app $bus $xvfb 2>/dev/null
    wait 2>/dev/null
    exit $status
' "$program" "$here"
