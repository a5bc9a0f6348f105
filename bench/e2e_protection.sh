#!/usr/bin/env bash
# The loss protection against its alternatives, in network namespaces (needs
# root): 5 % random loss each way on the game PC's link to the relays, the
# game at 200 datagrams/s; no protection, the repair groups, duplicates and
# multipath, two interleaved rounds. Printed: game-visible loss (no reply or
# more than 50 ms late), the median round trip, the bytes on the PC's link.
exec "$(dirname "$0")/e2e_bench.sh" lossProtectionBench TW_E2E_PROTECTION_BENCH 'e2e-protection: '
