#!/usr/bin/env bash
# The real program: start time, CPU while idle, and how long it takes to
# quit, with a small and with a large library, hidden and shown, with the
# window's effects on and off.
#
#   bench/window_idle.sh [seconds of idle measurement, default 20]
#
# Each case gets a data directory of its own with a config.json holding that
# many games and relays (no secret, so the relays are not probed and the
# figures are the window's and the facade's own) and the effects switched on
# or off by the user's choice (which overrides the low-end rule). The program
# runs off screen with the software renderer, hidden (--tray) or shown.
# Printed per case:
#   start   launch until the event loop runs (from its log), in ms
#   idle    CPU time over the idle period, as % of one core
#   quit    SIGTERM until the process has ended, in ms
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TW_BUILD_DIR:-$PWD/build}
IDLE=${1:-20}
cmake --build "$BUILD" --target tidewell >/dev/null
BIN=$BUILD/tidewell/app/tidewell
TICKS=$(getconf CLK_TCK)
WORK=$(mktemp -d)
RUNS=0
trap 'rm -rf "$WORK"' EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }

cpu_ticks() { # utime + stime of a process; the fields after the command name, which may hold spaces
  local f
  read -ra f <<<"$(sed 's/^.*) //' "/proc/$1/stat")"
  echo $((f[11] + f[12]))
}

write_config() { # dir games relays effects(0|1)
  local dir=$1 games=$2 relays=$3 lite=true i sep=""
  [[ $4 == 1 ]] && lite=false
  mkdir -p "$dir/Tidewell"
  {
    printf '{"tour_done": true, "secret": "", "lite_fx": %s, "lite_fx_chosen": true, "relays": [' "$lite"
    for ((i = 0; i < relays; i++)); do
      printf '%s"Relay %d|sa|10.%d.%d.%d:7000"' "$sep" "$i" $((i / 65536 % 256)) $((i / 256 % 256)) $((i % 256 + 1))
      sep=","
    done
    printf '], "games": {'
    sep=""
    for ((i = 0; i < games; i++)); do
      printf '%s"Jogo %04d": "jogo%04d.exe"' "$sep" "$i" "$i"
      sep=","
    done
    printf '}}\n'
  } >"$dir/Tidewell/config.json"
}

run_case() { # games relays shown(0|1) effects(0|1)
  RUNS=$((RUNS + 1))
  local dir=$WORK/$RUNS-$1-$2 start pid ready t0 t1 c0 c1 quit args=(--tray) mode
  [[ $3 == 1 ]] && args=()
  write_config "$dir" "$1" "$2" "$4"
  start=$(now_ms)
  APPDATA=$dir QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software "$BIN" "${args[@]}" >/dev/null 2>&1 &
  pid=$!
  while ! grep -q "ui: entering event loop" "$dir/Tidewell/app.log" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "the program ended during start-up" >&2; exit 1; }
    sleep 0.02
  done
  ready=$(($(now_ms) - start))
  sleep 3 # the first ticks and lazy page loads settle
  c0=$(cpu_ticks "$pid")
  t0=$(now_ms)
  sleep "$IDLE"
  c1=$(cpu_ticks "$pid")
  t1=$(now_ms)
  start=$(now_ms)
  kill -TERM "$pid"
  wait "$pid" || true
  quit=$(($(now_ms) - start))
  mode="$([[ $3 == 1 ]] && echo shown || echo hidden), effects $([[ $4 == 1 ]] && echo on || echo off)"
  awk -v g="$1" -v r="$2" -v m="$mode" -v s="$ready" -v c=$((c1 - c0)) -v hz="$TICKS" -v ms=$((t1 - t0)) -v q="$quit" \
    'BEGIN { printf "%5d games %4d relays  %-20s start %5d ms   idle %6.2f %%   quit %4d ms\n", g, r, m, s, 100 * c / hz / (ms / 1000), q }'
}

echo "${IDLE} s idle per case"
for round in 1 2; do
  run_case 1 1 0 1
  run_case 1000 500 0 1
  run_case 1 1 1 1
  run_case 1 1 1 0
  run_case 1000 500 1 1
done
