#!/usr/bin/env bash
# A real game played through the boost, judged by the game server's own ping
# figure (needs root, Xvfb and a few minutes).
#
# The game is OpenArena (Debian's ioquake3 engine): its dedicated server
# computes every player's ping from the snapshots the client acknowledges and
# prints it with `status`, which this script asks for over rcon once a second.
# Teeworlds 0.7 was the first choice, but its server's `status` prints no
# ping. This benchmark lies outside the test suite, so it installs the game
# itself when it is missing (Debian packages openarena, openarena-server,
# xvfb; about 450 MB).
#
# Lab, as in tests/e2e: namespaces game (10.88.1.2: the client, the program,
# Xvfb), router (nfdelay: 40 ms each way on the direct path to the server
# only) and inet (the server 203.0.113.10:27960, relays A 203.0.113.21:7000 and
# B 203.0.113.22:7000). The program is the real `tidewell --tray`, with
# auto boost and the game configured by its executable's file name
# (ioquake3; the dedicated server is ioq3ded and does not match).
#
# Cases (each prints the server's ping for the player, min/median/max, where
# the server hears the player from, and whether the session stayed whole:
# the same client slot in every sample, no connect, disconnect or timeout in
# the server's console):
#   1 direct      no program running
#   2 boosted     the program boosts, the client joins 2 s later
#   3 mid-game    the program starts while the client plays: stays direct
#   4 exit restart  the boosted session's exit relay killed and restarted 2 s later
#   5 quit        the program ends with SIGTERM during the boosted session
# Switching the boost off from the window is not covered (no window here).
#
#   bench/e2e_realgame.sh            # about 2.5 minutes
#   TW_RG_SECONDS=30 bench/e2e_realgame.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TW_BUILD_DIR:-$PWD/build}
SECS=${TW_RG_SECONDS:-15}
[[ $(id -u) == 0 ]] || { echo "needs root (network namespaces, netfilter)" >&2; exit 1; }

dpkg -s openarena openarena-server xvfb >/dev/null 2>&1 ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y openarena openarena-server xvfb >/dev/null
flock "${TW_BUILD_LOCK:-/tmp/tw-build.lock}" cmake --build "$BUILD" --target tidewell tidewell-relay nfdelay >/dev/null

APP=$BUILD/tidewell/app/tidewell
RELAY=$BUILD/relay/tidewell-relay
NFDELAY=$BUILD/tests/e2e/nfdelay
IPT=iptables
[[ -x /usr/sbin/iptables-legacy ]] && IPT=iptables-legacy
SERVER=203.0.113.10
RELAYS=(203.0.113.21 203.0.113.22)
SECRET=e2e-secret
RCON=rg$$pw
ID=$$
G=twrgg$ID R=twrgr$ID I=twrgi$ID
WORK=$(mktemp -d /tmp/tw-realgame.XXXXXX)
declare -A RELAY_PID
PIDS=()
APP_PID=""
CLIENT_PID=""

log() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }

cleanup() {
  set +e
  for p in $APP_PID $CLIENT_PID "${RELAY_PID[@]}" "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for ns in $G $R $I; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  exec 7>&-
  [[ -n ${TW_RG_KEEP:-} ]] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

# --- the lab -------------------------------------------------------------------------
lab() {
  ip netns add $G
  ip netns add $R
  ip netns add $I
  ip link add vg$ID type veth peer name vrg$ID
  ip link set vg$ID netns $G
  ip link set vrg$ID netns $R
  ip link add vi$ID type veth peer name vri$ID
  ip link set vi$ID netns $I
  ip link set vri$ID netns $R
  for ns in $G $R $I; do ip -n $ns link set lo up; done
  ip -n $G addr add 10.88.1.2/24 dev vg$ID
  ip -n $G link set vg$ID up
  ip -n $G route add default via 10.88.1.1
  ip -n $R addr add 10.88.1.1/24 dev vrg$ID
  ip -n $R addr add 203.0.113.1/24 dev vri$ID
  ip -n $R link set vrg$ID up
  ip -n $R link set vri$ID up
  ip netns exec $R sysctl -qw net.ipv4.ip_forward=1
  ip -n $I addr add $SERVER/24 dev vi$ID
  for r in "${RELAYS[@]}"; do ip -n $I addr add "$r/24" dev vi$ID; done
  # rcon answers each address about once a second: the sampler takes turns
  # among four of its own.
  for a in 31 32 33 34; do ip -n $I addr add "203.0.113.$a/32" dev lo; done
  ip -n $I link set vi$ID up
  ip -n $I route add default via 203.0.113.1
  # The slow direct path: every UDP datagram and ping between the PC and the
  # game server waits 40 ms in the router, each way. The relays are close.
  for p in udp icmp; do
    ip netns exec $R $IPT -t mangle -A FORWARD -s 10.88.1.2 -d $SERVER -p $p -j NFQUEUE --queue-num 5
    ip netns exec $R $IPT -t mangle -A FORWARD -s $SERVER -d 10.88.1.2 -p $p -j NFQUEUE --queue-num 5
  done
}

start_relay() { # host
  ip netns exec $I "$RELAY" --listen "$1:7000" --secret $SECRET >"$WORK/relay-$1.log" 2>&1 &
  RELAY_PID[$1]=$!
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q "listening" "$WORK/relay-$1.log" 2>/dev/null && return 0
    sleep 0.05
  done
  log "relay $1 did not start"
}

# --- the game --------------------------------------------------------------------------
OA_CVARS=(+set com_basegame baseoa +set com_homepath .openarena +set com_legacyprotocol 71
  +set com_protocol 71 +set cl_motd 0 +set sv_master1 "" +set sv_master2 "" +set sv_master3 "")

start_server() {
  mkdir -p "$WORK/server"
  (cd "$WORK/server" && HOME=$WORK/server exec ip netns exec $I /usr/lib/ioquake3/ioq3ded \
    +set fs_basepath /usr/lib/openarena-server "${OA_CVARS[@]}" +set dedicated 1 +set net_ip $SERVER \
    +set net_port 27960 +set rconpassword $RCON +set sv_timeout 20 +set sv_pure 0 +set sv_fps 100 \
    +set g_inactivity 0 +map oa_dm1 </dev/null >"$WORK/server.log" 2>&1) &
  PIDS+=($!)
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q "Hunk_Clear\|AAS initialized\|Loading vm file vm/qagame" "$WORK/server.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
}

DISPLAY_NO=""
start_xvfb() {
  local n
  for ((n = 90; n < 200; n++)); do [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || break; done
  DISPLAY_NO=$n
  ip netns exec $G Xvfb ":$n" -screen 0 400x300x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  PIDS+=($!)
  for ((n = 0; n < 100; n++)); do [[ -e /tmp/.X11-unix/X$DISPLAY_NO ]] && return 0; sleep 0.05; done
  log "Xvfb did not start"
}

# The client reads console commands from a pipe (its stdin) we keep open.
CLIENTS=0
start_client() { # local port, then extra commands (+connect ...)
  local port=$1
  shift
  CLIENTS=$((CLIENTS + 1))
  local home=$WORK/client$CLIENTS
  mkdir -p "$home"
  exec 7>&-
  rm -f "$WORK/cmd"
  mkfifo "$WORK/cmd"
  exec 7<>"$WORK/cmd"
  (cd "$home" && HOME=$home DISPLAY=:$DISPLAY_NO LIBGL_ALWAYS_SOFTWARE=1 SDL_AUDIODRIVER=dummy \
    exec ip netns exec $G /usr/lib/ioquake3/ioquake3 +set fs_basepath /usr/lib/openarena "${OA_CVARS[@]}" \
    +set r_mode -1 +set r_customwidth 320 +set r_customheight 240 +set r_fullscreen 0 +set cl_renderer opengl1 \
    +set com_maxfps 60 +set cl_maxpackets 125 +set s_initsound 0 +set com_introplayed 1 +set name "p$CLIENTS" \
    +set net_port "$port" +set net_enabled 1 +set cl_timeout 30 "$@" <"$WORK/cmd" >"$WORK/client$CLIENTS.log" 2>&1) &
  CLIENT_PID=$!
  sleep 0.5
  CLIENT_EXE=$(readlink "/proc/$(pgrep -P "$CLIENT_PID" -n || echo "$CLIENT_PID")/exe" 2>/dev/null || true)
}
client_cmd() { printf '%s\n' "$*" >&7; }
stop_client() {
  client_cmd quit
  local i
  for ((i = 0; i < 50; i++)); do kill -0 "$CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
  kill "$CLIENT_PID" 2>/dev/null || true
  wait "$CLIENT_PID" 2>/dev/null || true
  CLIENT_PID=""
}

# rcon status, sampled from the server's namespace: one line per sample,
# "<ms since epoch> <slot> <ping> <address>" (slot "-" when no player).
cat >"$WORK/rcon.py" <<'EOF'
import socket, sys, time
host, pw, secs, every, name = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
socks = []
for a in (31, 32, 33, 34):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("203.0.113.%d" % a, 0))
    s.settimeout(0.3)
    socks.append(s)
end = time.time() + secs
n = 0
while True:
    t = time.time()
    s = socks[n % len(socks)]
    n += 1
    line = "%d - - -" % (t * 1000)
    try:
        s.sendto(b"\xff\xff\xff\xffrcon " + pw.encode() + b" status", (host, 27960))
        data = s.recv(65536).decode(errors="replace")
        for row in data.splitlines():
            f = row.split()
            if len(f) >= 6 and f[0].isdigit() and f[3].replace("^7", "") == name:
                addr = [f[-2]]
                line = "%d %s %s %s" % (t * 1000, f[0], f[2], addr[0].replace("^7", "") if addr else "?")
                break
    except socket.timeout:
        line = "%d - timeout -" % (t * 1000)
    print(line, flush=True)
    if time.time() >= end:
        break
    time.sleep(max(0.0, every - (time.time() - t)))
EOF
sample() { # seconds interval file
  ip netns exec $I python3 "$WORK/rcon.py" $SERVER $RCON "$1" "$2" "p$CLIENTS" >>"$3"
}
wait_player() { # until the server shows the player with a numeric ping (or 60 s)
  local i row
  for ((i = 0; i < 120; i++)); do
    row=$(ip netns exec $I python3 "$WORK/rcon.py" $SERVER $RCON 0 0 "p$CLIENTS")
    [[ $(awk '{print $3}' <<<"$row") =~ ^[0-9]+$ ]] && return 0
    sleep 0.5
  done
  log "the player never entered the game"
  return 1
}

# --- the program ----------------------------------------------------------------------
start_app() { # appdata
  mkdir -p "$1/Tidewell"
  [[ -f $1/Tidewell/config.json ]] || cat >"$1/Tidewell/config.json" <<EOF
{"relays": ["A|lab|${RELAYS[0]}:7000", "B|lab|${RELAYS[1]}:7000"], "secret": "$SECRET",
 "auto_boost": true, "tour_done": true, "games": {"OpenArena": "$GAME_EXE"}}
EOF
  ip netns exec $G env APPDATA="$1" QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software "$APP" --tray \
    >"$WORK/app-$(basename "$1").out" 2>&1 &
  APP_PID=$!
}
boosts() {
  local n
  n=$(grep -c "boost started" "$1/Tidewell/app.log" 2>/dev/null) || true
  echo "${n:-0}"
}
wait_boost() { # appdata count-before
  local i
  for ((i = 0; i < 300; i++)); do
    (($(boosts "$1") > $2)) && return 0
    sleep 0.1
  done
  log "the boost did not start"
  return 1
}
quit_app() {
  kill -TERM "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
}

# --- figures ---------------------------------------------------------------------------
RESULTS=()
# phase name, file of samples, server log line where it began, what happened
judge() { # case samples-file server-log-line note
  local out
  out=$(SRV_FROM=$3 python3 - "$2" "$WORK/server.log" <<'EOF'
import os, sys, statistics
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
rows = [r for r in rows if r[2] != "timeout"]  # rcon not answered: no sample
pings = [int(r[2]) for r in rows if r[2].isdigit() and int(r[2]) < 999]
slots = sorted({r[1] for r in rows if r[1] != "-"})
addrs = sorted({r[3].rsplit(":", 1)[0] for r in rows if r[3] not in ("-", "?")})
missing = sum(1 for r in rows if not (r[2].isdigit() and int(r[2]) < 999))
log = open(sys.argv[2], errors="replace").read().splitlines()[int(os.environ["SRV_FROM"]):]
drops = [l for l in log if any(k in l for k in ("timed out", "disconnected", "ClientDisconnect", "ClientConnect", "was kicked"))]
present = all(r[1] != "-" for r in rows)
whole = len(slots) == 1 and present and not drops
fmt = lambda v: "%d" % v
if pings:
    print("%s %s %s %d/%d %s %s %s" % (fmt(min(pings)), fmt(statistics.median(pings)), fmt(max(pings)), len(pings), len(rows),
          ",".join(addrs) or "-", "yes" if whole else "no", (";".join(d.strip() for d in drops))[:60].replace(" ", "_") or "-"))
else:
    print("- - - 0/%d %s no %s" % (len(rows), ",".join(addrs) or "-", (";".join(d.strip() for d in drops))[:60].replace(" ", "_") or "-"))
EOF
)
  RESULTS+=("$1|$out|$4")
  log "$1: $out ${4:-}"
}
srv_lines() { wc -l <"$WORK/server.log"; }

# --- the run ---------------------------------------------------------------------------
log "lab $G/$R/$I, work folder $WORK"
lab
ip netns exec $R "$NFDELAY" 5 40 >"$WORK/nfdelay.log" 2>&1 &
PIDS+=($!)
for r in "${RELAYS[@]}"; do start_relay "$r"; done
start_server
start_xvfb

# 1. direct, no program.
start_client 27971 +connect $SERVER:27960
GAME_EXE=$(basename "${CLIENT_EXE:-ioquake3}")
log "client executable: ${CLIENT_EXE:-?} (configured as $GAME_EXE)"
wait_player
sleep 2
from=$(srv_lines)
sample "$SECS" 1 "$WORK/1.txt"
judge "1 direct, no boost" "$WORK/1.txt" "$from" ""
stop_client
sleep 1

# 2. the program boosts, then the client joins.
A2=$WORK/app2
start_client 27972
sleep 1
before=$(boosts "$A2")
start_app "$A2"
wait_boost "$A2" "$before"
sleep 2
client_cmd "connect $SERVER:27960"
wait_player
sleep 2
from=$(srv_lines)
sample "$SECS" 1 "$WORK/2.txt"
exit_line=$(grep -m1 "flow to $SERVER:27960: exit" "$A2/Tidewell/app.log" || true)
EXIT=$(sed -n 's/.*: exit \([0-9.]*\):7000 chosen.*/\1/p' <<<"$exit_line")
judge "2 boost on, then join" "$WORK/2.txt" "$from" "exit ${EXIT:-direct}"
log "engine: ${exit_line#*engine: }"

# 4. the exit relay restarted mid-game.
if [[ -n $EXIT ]]; then
  from=$(srv_lines)
  : >"$WORK/4.txt"
  # What the server receives from the player (by the exit relay), counted
  # ten times a second: the gap is the outage the server saw.
  ip netns exec $I $IPT -I INPUT -s "$EXIT" -d $SERVER -p udp --dport 27960
  (end=$(($(date +%s) + 17)); while (($(date +%s) < end)); do
    echo "$(date +%s%3N) $(ip netns exec $I $IPT -nvxL INPUT | awk -v e="$EXIT" '$7 == e {print $1; exit}')"
    sleep 0.1
  done) >"$WORK/4in.txt" &
  counter=$!
  sample 3 0.25 "$WORK/4.txt"
  kill_ms=$(date +%s%3N)
  kill -KILL "${RELAY_PID[$EXIT]}"
  wait "${RELAY_PID[$EXIT]}" 2>/dev/null || true
  sample 2 0.25 "$WORK/4.txt"
  start_relay "$EXIT"
  back_ms=$(date +%s%3N)
  sample 10 0.25 "$WORK/4.txt"
  wait $counter || true
  heard=$(python3 - "$WORK/4in.txt" "$kill_ms" "$back_ms" <<'EOF'
import sys
rows = [l.split() for l in open(sys.argv[1]) if len(l.split()) == 2]
kill, back = int(sys.argv[2]), int(sys.argv[3])
last, prev, first = None, None, None
for t, n in ((int(a), int(b)) for a, b in rows):
    if prev is not None and n > prev:
        if t <= kill + 100:
            last = t
        elif first is None:
            first = t
    prev = n
print("server heard nothing for %s, again %s after the relay was back" %
      ("%.2fs" % ((first - last) / 1000) if first and last else "?",
       "%.2fs" % ((first - back) / 1000) if first else "never"))
EOF
)
  # Recovery: the first sample after the restart whose ping is within 25 ms of
  # the median before the kill, and no sample after it worse than 999.
  rec=$(python3 - "$WORK/4.txt" "$kill_ms" "$back_ms" <<'EOF'
import sys, statistics
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
kill, back = int(sys.argv[2]), int(sys.argv[3])
ok = lambda r: r[2].isdigit() and int(r[2]) < 999
before = [int(r[2]) for r in rows if int(r[0]) < kill and ok(r)]
base = statistics.median(before) if before else 0
worst = max([int(r[2]) for r in rows if int(r[0]) >= kill and ok(r)] or [0])
first = next((int(r[0]) for r in rows if int(r[0]) >= back and ok(r) and int(r[2]) <= base + 25), None)
print("before_p50=%d worst_after_kill=%d back_after=%s" % (base, worst, "%.2fs" % ((first - back) / 1000) if first else "never"))
EOF
)
  judge "4 exit relay restarted" "$WORK/4.txt" "$from" "$heard; ping $rec"
else
  RESULTS+=("4 exit relay restarted|- - - - - - - -|not run: the session was not relayed")
fi

# 5. the program quits (SIGTERM) during the boosted session.
from=$(srv_lines)
: >"$WORK/5.txt"
sample 3 0.5 "$WORK/5.txt"
quit_ms=$(date +%s%3N)
quit_app
sample 24 0.5 "$WORK/5.txt"
q=$(python3 - "$WORK/5.txt" "$quit_ms" <<'EOF'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
q = int(sys.argv[2])
rows = [r for r in rows if r[2] != "timeout"]
after = [r for r in rows if int(r[0]) >= q]
gone = next((int(r[0]) for r in after if r[1] == "-"), None)
bad = next((int(r[0]) for r in after if not (r[2].isdigit() and int(r[2]) < 999)), None)
print("after quit: ping lost %s, player gone %s" % ("%.1fs" % ((bad - q) / 1000) if bad else "never",
      "%.1fs" % ((gone - q) / 1000) if gone else "never"))
EOF
)
cl=$(grep -aE "^(Server disconnected|ERROR|.*timed out|.*Connection Interrupted)" "$WORK/client$CLIENTS.log" | tail -2 | tr '\n' ' ' | cut -c1-100 || true)
judge "5 program quits (SIGTERM)" "$WORK/5.txt" "$from" "$q; client: ${cl:-nothing}"
stop_client
sleep 1

# 3. the boost starts while the client plays.
A3=$WORK/app3
start_client 27973 +connect $SERVER:27960
wait_player
sleep 2
from=$(srv_lines)
sample 5 1 "$WORK/3a.txt"
before=$(boosts "$A3")
start_app "$A3"
wait_boost "$A3" "$before"
sleep 2
sample "$SECS" 1 "$WORK/3.txt"
kept=$(grep -c "under way before the boost" "$A3/Tidewell/app.log" || true)
cat "$WORK/3a.txt" "$WORK/3.txt" >"$WORK/3all.txt"
judge "3 boost on mid-game" "$WORK/3all.txt" "$from" "direct before: $(awk '$2!="-"{print $3}' "$WORK/3a.txt" | sort -n | sed -n 3p) ms p50; engine 'under way' lines: $kept"
quit_app
stop_client

echo
echo "OpenArena ($GAME_EXE) through the boost; ping as the game server reports it (ms), $SECS s per phase"
printf '%-28s %5s %5s %5s %8s  %-26s %-6s %s\n' case min p50 max samples "server hears the player" whole notes
for r in "${RESULTS[@]}"; do
  IFS='|' read -r name figs note <<<"$r"
  read -r mn md mx n addrs whole drops <<<"$figs"
  printf '%-28s %5s %5s %5s %8s  %-26s %-6s %s\n' "$name" "$mn" "$md" "$mx" "$n" "$addrs" "$whole" \
    "${note}$([[ $drops != - && -n $drops ]] && echo " server: ${drops//_/ }")"
done
echo "not covered: switching the boost off in the window (no window to click here)"
