#!/usr/bin/env bash
# The speed test's figures against token-bucket rate limits in network
# namespaces (needs root): prints configured and measured Mbit/s per
# direction, from tst_e2e_speedtest (which also holds them to wide bounds).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TW_BUILD_DIR:-$PWD/build}
cmake --build "$BUILD" --target tst_e2e_speedtest tidewell-api >/dev/null
QT_QPA_PLATFORM=offscreen "$BUILD/tests/e2e/tst_e2e_speedtest" 2>&1 |
  grep -E "speedtest-rate: |PASS|FAIL|SKIP|Loc"
