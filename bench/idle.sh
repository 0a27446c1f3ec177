#!/bin/sh
# What a serving lumara-server does while nobody asks: it is started with a
# one-second period, asked for one picture, left alone for a while, then asked
# again. Counted over the idle stretch: frames rendered (from X-Lumara-Frame,
# which numbers each picture's frames), CPU time and thread wake-ups (context
# switches of all its threads).
# Usage: bench/idle.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a build of bench/ (default build-bench; built here if needed)
# Prints one line:
#   idle N s (period 1 s): R renders, C ms CPU, W wake-ups (goal: no renders, no CPU)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-bench"}
seconds=${2:-10}
path=/moon/800.jpg

. "$top/bench/common.sh"
server="$build/server/lumara-server"
ensure_built "$build" build-idle.log lumara-server

work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-idle.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail() { echo "idle: $*" >&2; exit 1; }

: > "$work/log"
"$server" --port 0 --period 1 >> "$work/log" 2>&1 &
pid=$!
port=$(server_port "$work/log" "$pid")

frame() {
  curl -sS --fail --max-time 10 -D - -o /dev/null "http://127.0.0.1:$port$path" \
    | sed -n 's/^X-Lumara-Frame: \([0-9]*\) .*/\1/p'
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
switches() { cat /proc/"$pid"/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'; }

first=$(frame)
[ -n "$first" ] || fail "no X-Lumara-Frame header"
sleep 1
cpu0=$(cpu_ticks)
sw0=$(switches)
sleep "$seconds"
cpu1=$(cpu_ticks)
sw1=$(switches)
second=$(frame)
ticks_per_s=$(getconf CLK_TCK)

# The request after the idle stretch renders one frame itself; any more were
# rendered while nobody asked.
renders=$((second - first - 1))
cpu_ms=$(( (cpu1 - cpu0) * 1000 / ticks_per_s ))
wakeups=$((sw1 - sw0))
verdict=""
[ "$renders" -eq 0 ] && [ "$cpu_ms" -eq 0 ] || verdict="  <- goal missed"
echo "idle $seconds s (period 1 s): $renders renders, $cpu_ms ms CPU, $wakeups wake-ups (goal: no renders, no CPU)$verdict"
