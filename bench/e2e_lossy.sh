#!/usr/bin/env bash
# 5 % random loss each way on the game PC's link to the relays, in network
# namespaces (needs root): the game's datagrams without a reply and those
# more than 50 ms late, one path and multipath, with the relays asking for
# missing UP numbers and without, two interleaved rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TW_BUILD_DIR:-$PWD/build}
cmake --build "$BUILD" --target tst_e2e_boost tidewell-relay >/dev/null
TW_E2E_LOSSY_BENCH=1 QT_QPA_PLATFORM=offscreen "$BUILD/tests/e2e/tst_e2e_boost" lossyLinkBench 2>&1 |
  grep -E 'e2e-lossy: |PASS|FAIL|SKIP|Loc'
