#!/usr/bin/env bash
# A boost in network namespaces (needs root) with the engine's thread free
# and with it busy 30 ms of every 50 ms, as a window rendering in software
# holds it: the game's boosted round trips (p50/p99) and the relay round trip
# the prober reports, three interleaved rounds of each, with the relays some
# 10 ms from the game (a delay line on the lab router). Pairs per round:
# TW_E2E_PAIRS (default 300).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TW_BUILD_DIR:-$PWD/build}
cmake --build "$BUILD" --target tst_e2e_boost >/dev/null
TW_E2E_STALL_BENCH=1 QT_QPA_PLATFORM=offscreen "$BUILD/tests/e2e/tst_e2e_boost" boostUnderAStalledUiThread 2>&1 |
  grep -E 'e2e-stall: |PASS|FAIL|SKIP'
