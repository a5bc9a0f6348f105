#!/usr/bin/env bash
# A relay of the boost's route killed while the game plays at 200
# datagrams/s, in network namespaces (needs root): the longest time without
# a reply and the datagrams lost, three rounds per case (one path; multipath
# losing the second path's entry; multipath losing the shared exit).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TW_BUILD_DIR:-$PWD/build}
cmake --build "$BUILD" --target tst_e2e_boost >/dev/null
TW_E2E_FAILOVER_BENCH=1 QT_QPA_PLATFORM=offscreen "$BUILD/tests/e2e/tst_e2e_boost" failoverBench 2>&1 |
  grep -E 'e2e-failover: |PASS|FAIL|SKIP|Loc'
