#!/bin/sh
# How fast lumara-server answers conditional GETs (If-None-Match and
# If-Modified-Since, both matching: 304) on persistent connections, next to
# nginx serving the same picture as a file on the same machine. Both get two
# threads (nginx: two workers), both run on loopback at the same time of day,
# in alternating rounds; the medians are compared.
# Usage: bench/http304.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#   BUILD_DIR  a build of bench/ (default build-bench, configured and built
#              here when it lacks the two programs)
# Prints one line:
#   304/s on persistent connections: lumara-server N, nginx M, ratio R.RRx (goal >= 0.8x)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-bench"}
seconds=${2:-1}
rounds=${3:-7}
connections=8
path=/earth/mercator/1600.jpg

bench_name=http304
. "$top/bench/common.sh"
server="$build/server/lumara-server"
client="$build/lumara-http304"
ensure_built "$build" build-http304.log lumara-server lumara-http304

serve_pair "$server" "$path"

: > "$work/ours"
: > "$work/nginx.rates"
r=0
while [ $r -lt "$rounds" ]; do
  "$client" "$port" "$path" "$connections" "$seconds" >> "$work/ours" || fail "load on lumara-server failed"
  "$client" "$nginx_port" "$path" "$connections" "$seconds" >> "$work/nginx.rates" || fail "load on nginx failed"
  r=$((r + 1))
done

python3 - "$work/ours" "$work/nginx.rates" <<'PY'
import statistics, sys
ours = statistics.median(float(x) for x in open(sys.argv[1]).read().split())
theirs = statistics.median(float(x) for x in open(sys.argv[2]).read().split())
ratio = ours / theirs
print("304/s on persistent connections: lumara-server %.0f, nginx %.0f, ratio %.2fx (goal >= 0.8x)%s"
      % (ours, theirs, ratio, "" if ratio >= 0.8 else "  <- goal missed"))
PY
