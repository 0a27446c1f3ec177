#!/bin/sh
# Peak memory of lumara-server serving the six pictures at a screen's size:
# started with --size WIDTH, each of the six classic paths fetched once (so
# each frame is rendered and kept), then its peak resident size read.
# Usage: bench/serve4k.sh [BUILD_DIR] [WIDTH]
# Prints one line:
#   serving the six pictures at WIDTH px: peak RSS N MiB (goal <= 64 MiB)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-bench"}
width=${2:-3840}

. "$top/bench/common.sh"
server="$build/server/lumara-server"
ensure_built "$build" build-serve4k.log lumara-server

work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-serve4k.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail() {
  echo "serve4k: $*" >&2
  exit 1
}

: > "$work/server.log"
"$server" --port 0 --period 86400 --size "$width" --time 2024-03-20T12:00:00Z >> "$work/server.log" 2>&1 &
server_pid=$!
port=$(server_port "$work/server.log" "$server_pid")
for p in /earth/mercator/1600.jpg /earth/peters/1600.jpg /earth/mollweide/1600.jpg \
         /earth/rectangular/1600.jpg /earth/hemisphere/1600.jpg /moon/800.jpg; do
  curl -sS --fail --max-time 60 -o "$work/pic.jpg" "http://127.0.0.1:$port$p" || fail "cannot fetch $p"
done
peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
python3 -c "import sys; m=int(sys.argv[1])/1024; print('serving the six pictures at %s px: peak RSS %.0f MiB (goal <= 64 MiB)%s' % (sys.argv[2], m, '' if m <= 64 else '  <- goal missed'))" "$peak" "$width"
