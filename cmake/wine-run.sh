#!/usr/bin/env bash
# CTest emulator for the Windows build: runs one test executable under Wine.
# The prefix is prepared once by scripts/test (wineboot, AeDebug, null driver).
set -u
export WINEPREFIX="${WINEPREFIX:-${TW_WINEPREFIX:-$HOME/.cache/tidewell/wineprefix}}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
exec /usr/lib/wine/wine64 "$@"
