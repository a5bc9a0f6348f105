#!/usr/bin/env bash
# End-to-end boost measurement in network namespaces (needs root): the game's
# round trips on a plain path, on a plain relay hop, on a slow and lossy
# direct path, and boosted through the relays (with what the engine adds over
# the plain relay hop), plus the time from boost start to the relayed route
# and the TCP tunnel. Pairs per phase: TW_E2E_PAIRS (default 1000 here).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TW_BUILD_DIR:-$PWD/build}
cmake --build "$BUILD" --target tst_e2e_boost >/dev/null
TW_E2E_PAIRS=${TW_E2E_PAIRS:-1000} QT_QPA_PLATFORM=offscreen "$BUILD/tests/e2e/tst_e2e_boost" 2>&1 |
  grep -E 'e2e: |PASS|FAIL|SKIP'
