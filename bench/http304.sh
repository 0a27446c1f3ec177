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

. "$top/bench/common.sh"
server="$build/server/lumara-server"
client="$build/lumara-http304"
ensure_built "$build" build-http304.log lumara-server lumara-http304

work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-http304.XXXXXX")
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

fail() {
  echo "http304: $*" >&2
  for f in "$work/server.log" "$work/nginx/error.log"; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 10 "$f"; } >&2
  done
  exit 1
}

# A fixed instant and a day-long period: no render happens while measuring.
# The log exists before the server starts, for the loop below to read.
: > "$work/server.log"
"$server" --port 0 --period 86400 --time 2024-03-20T12:00:00Z >> "$work/server.log" 2>&1 &
server_pid=$!
port=$(server_port "$work/server.log" "$server_pid")

# nginx serves the very picture lumara-server made.
mkdir -p "$work/www${path%/*}" "$work/nginx/tmp"
curl -sS --fail --max-time 10 -o "$work/www$path" "http://127.0.0.1:$port$path" || fail "cannot fetch $path"
chmod -R a+rX "$work"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user_line=
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { image/jpeg jpg; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
i=0
until curl -s --max-time 2 -o "$work/probe.jpg" "http://127.0.0.1:$nginx_port$path" \
    && cmp -s "$work/probe.jpg" "$work/www$path"; do
  kill -0 "$nginx_pid" 2>/dev/null || fail "nginx exited"
  i=$((i + 1))
  [ $i -lt 50 ] || fail "nginx did not serve the picture"
  sleep 0.1
done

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
