#!/usr/bin/env bash
# Runs one end-to-end benchmark function of tst_e2e_boost (network
# namespaces, needs root) and prints its figures:
#   bench/e2e_bench.sh <function> <enabling variable> <line prefix>
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TW_BUILD_DIR:-$PWD/build}
cmake --build "$BUILD" --target tst_e2e_boost tidewell-relay >/dev/null
env "$2=1" QT_QPA_PLATFORM=offscreen "$BUILD/tests/e2e/tst_e2e_boost" "$1" 2>&1 |
  grep -E "$3|PASS|FAIL|SKIP|Loc"
