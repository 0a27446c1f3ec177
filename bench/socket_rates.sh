#!/bin/sh
# Whole pictures (200) and conditional GETs (304) per second from a user's
# own lumara-server on its UNIX domain socket, next to the same server over
# loopback TCP (--port) and nginx serving the same picture as a file over
# loopback TCP, in alternating rounds of the same run with the same client
# (lumara-http304, 8 persistent connections); the medians are compared.
# Usage: bench/socket_rates.sh [BUILD_DIR] [SECONDS] [ROUNDS] [PATH]
# Prints two lines:
#   200/s, 8 persistent connections: socket N, TCP M, nginx K; socket/TCP R.RRx (goal >= 1x), TCP/nginx S.SSx (goal >= 1x)
#   304/s, ... the same
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-bench"}
seconds=${2:-1}
rounds=${3:-5}
path=${4:-/earth/mercator/1600.jpg}

bench_name=socket_rates
. "$top/bench/common.sh"
server="$build/server/lumara-server"
client="$build/lumara-http304"
ensure_built "$build" build-socket-rates.log lumara-server lumara-http304

# The TCP server (on $port) and nginx, as the other rate scripts have them.
serve_pair "$server" "$path"

# The same server on the socket in a runtime folder of its own, at the same
# instant, so that both give the same bytes.
own_pid=
stop_all() {
  [ -n "$own_pid" ] && kill "$own_pid" 2>/dev/null && wait "$own_pid" 2>/dev/null || true
  stop_pair
}
trap stop_all EXIT INT TERM
mkdir -m 0700 "$work/run"
XDG_RUNTIME_DIR="$work/run" "$server" --period 86400 --time 2024-03-20T12:00:00Z > "$work/own.log" 2>&1 &
own_pid=$!
socket="$work/run/lumara-server.sock"
i=0
until curl -q -sf -o "$work/own.jpg" --unix-socket "$socket" "http://localhost$path"; do
  i=$((i + 1)); [ $i -lt 300 ] || fail "lumara-server on its socket did not answer"
  sleep 0.1
done
cmp -s "$work/own.jpg" "$work/www$path" || fail "the socket and TCP servers give different pictures"

for f in s200 t200 n200 s304 t304 n304; do : > "$work/$f"; done
r=0
while [ $r -lt "$rounds" ]; do
  for code in 200 304; do
    "$client" "$socket" "$path" 8 "$seconds" "$code" >> "$work/s$code" || fail "load on the socket failed"
    "$client" "$port" "$path" 8 "$seconds" "$code" >> "$work/t$code" || fail "load on TCP failed"
    "$client" "$nginx_port" "$path" 8 "$seconds" "$code" >> "$work/n$code" || fail "load on nginx failed"
  done
  r=$((r + 1))
done

python3 - "$work" <<'PY'
import statistics, sys
w = sys.argv[1]
def med(name):
    return statistics.median(float(x) for x in open(w + "/" + name).read().split())
for code in ("200", "304"):
    s, t, n = med("s" + code), med("t" + code), med("n" + code)
    missed = "" if s >= t and t >= n else "  <- goal missed"
    print("%s/s, 8 persistent connections: socket %.0f, TCP %.0f, nginx %.0f; socket/TCP %.2fx (goal >= 1x),"
          " TCP/nginx %.2fx (goal >= 1x)%s" % (code, s, t, n, s / t, t / n, missed))
PY
