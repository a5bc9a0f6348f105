#!/usr/bin/env bash
# A boost in network namespaces (needs root) with the engine's thread free
# and with it busy 30 ms of every 50 ms, as a window rendering in software
# holds it: the game's boosted round trips (p50/p99) and the relay round trip
# the prober reports, three interleaved rounds of each, with the relays some
# 10 ms from the game (a delay line on the lab router). Pairs per round:
# TW_E2E_PAIRS (default 300).
exec "$(dirname "$0")/e2e_bench.sh" boostUnderAStalledUiThread TW_E2E_STALL_BENCH 'e2e-stall: '
