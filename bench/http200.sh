#!/bin/sh
# Whole pictures (200) and conditional GETs (304) per second, as wrk measures
# them with 8 keep-alive connections, from lumara-server and from nginx
# serving the same picture as a file, in alternating rounds of the same run;
# the medians are compared. Both servers get two threads (nginx: two
# workers); wrk gets two.
# Usage: bench/http200.sh [BUILD_DIR] [SECONDS] [ROUNDS] [PATH]
# Prints two lines:
#   200/s, wrk, 8 keep-alive connections: lumara-server N, nginx M, ratio R.RRx (goal >= 1x)
#   304/s, wrk, 8 keep-alive connections: lumara-server N, nginx M, ratio R.RRx (goal >= 1x)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-bench"}
seconds=${2:-2}
rounds=${3:-5}
path=${4:-/earth/mercator/1600.jpg}

bench_name=http200
. "$top/bench/common.sh"
server="$build/server/lumara-server"
ensure_built "$build" build-http200.log lumara-server
command -v wrk > /dev/null || { echo "http200: wrk is not installed" >&2; exit 1; }

serve_pair "$server" "$path"

# Each server's own entity tag, for its 304s.
etag_of() {
  curl -sS -I --max-time 10 "http://127.0.0.1:$1$path" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p'
}
our_tag=$(etag_of "$port")
nginx_tag=$(etag_of "$nginx_port")
[ -n "$our_tag" ] && [ -n "$nginx_tag" ] || fail "no entity tags"

rate() {
  wrk -t2 -c8 -d"${seconds}s" "$@" 2>&1 | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}
for f in ours200 nginx200 ours304 nginx304; do : > "$work/$f"; done
r=0
while [ $r -lt "$rounds" ]; do
  rate "http://127.0.0.1:$port$path" >> "$work/ours200"
  rate "http://127.0.0.1:$nginx_port$path" >> "$work/nginx200"
  rate -H "If-None-Match: $our_tag" "http://127.0.0.1:$port$path" >> "$work/ours304"
  rate -H "If-None-Match: $nginx_tag" "http://127.0.0.1:$nginx_port$path" >> "$work/nginx304"
  r=$((r + 1))
done

python3 - "$work" <<'PY'
import statistics, sys
w = sys.argv[1]
def med(name):
    vals = [float(x) for x in open(w + "/" + name).read().split()]
    return statistics.median(vals) if vals else float("nan")
for code in ("200", "304"):
    ours, theirs = med("ours" + code), med("nginx" + code)
    ratio = ours / theirs
    print("%s/s, wrk, 8 keep-alive connections: lumara-server %.0f, nginx %.0f, ratio %.2fx (goal >= 1x)%s"
          % (code, ours, theirs, ratio, "" if ratio >= 1 else "  <- goal missed"))
PY
