#!/usr/bin/env bash
# 5 % random loss each way on the game PC's link to the relays, in network
# namespaces (needs root): the game's datagrams without a reply and those
# more than 50 ms late, one path and multipath, with the relays asking for
# missing UP numbers and without, two interleaved rounds.
exec "$(dirname "$0")/e2e_bench.sh" lossyLinkBench TW_E2E_LOSSY_BENCH 'e2e-lossy: '
