#!/usr/bin/env bash
# The loss protection against its alternatives, in network namespaces (needs
# root): 5 % random loss each way on the game PC's link to the relays, the
# game at 200 datagrams/s; no protection, the repair groups, duplicates and
# multipath, two interleaved rounds. Printed: game-visible loss (no reply or
# more than 50 ms late), the median round trip, the bytes on the PC's link.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TW_BUILD_DIR:-$PWD/build}
cmake --build "$BUILD" --target tst_e2e_boost tidewell-relay >/dev/null
TW_E2E_PROTECTION_BENCH=1 QT_QPA_PLATFORM=offscreen "$BUILD/tests/e2e/tst_e2e_boost" lossProtectionBench 2>&1 |
  grep -E 'e2e-protection: |PASS|FAIL|SKIP|Loc'
