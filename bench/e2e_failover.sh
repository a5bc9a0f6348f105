#!/usr/bin/env bash
# A relay of the boost's route killed while the game plays at 200
# datagrams/s, in network namespaces (needs root): the longest time without
# a reply and the datagrams lost, three rounds per case (one path, its exit
# restarted 2 s later; multipath losing the second path's entry; multipath,
# the shared exit restarted 2 s later).
exec "$(dirname "$0")/e2e_bench.sh" failoverBench TW_E2E_FAILOVER_BENCH 'e2e-failover: '
