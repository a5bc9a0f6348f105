#!/usr/bin/env bash
# CTest emulator for the Windows build: runs one test executable under Wine.
# The prefix is prepared once by scripts/test (wineboot, AeDebug, null driver).
set -u
export WINEPREFIX="${TW_WINEPREFIX:-${WINEPREFIX:-$HOME/.cache/tidewell/wineprefix}}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
# Wine's helper processes (services.exe, explorer.exe) inherit our output and
# outlive the test; going through a file keeps CTest from waiting on them.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
/usr/lib/wine/wine64 "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
exit $rc
