#!/bin/sh
# The crafted pictures (bombs of CPU and memory, odd codings, data after the
# end, and honest pictures beside them) through lumara-check-picture and
# lumara-desktop --once on a private X server: each one's verdict, CPU time
# and peak memory, against the goals (desktop at most 2 s of CPU and 150 MiB
# for a picture it draws, check at most 3 s).
# Usage: bench/pictures.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  a release build of the whole project (default build-bench-pictures;
#              configured and built here)
#   RUNS       runs of each program on each picture; the median CPU is shown
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-bench-pictures"}
runs=${2:-3}

mkdir -p "$build"
log="$build/build-pictures.log"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release > "$log" 2>&1 || { cat "$log" >&2; exit 1; }
cmake --build "$build" -j2 --target lumara-check-picture lumara-desktop lumara-make-crafted \
  >> "$log" 2>&1 || { cat "$log" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-pictures.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
"$build/tests/pictures/lumara-make-crafted" "$work" > "$work/table.tsv"

# A private X server and session bus, so the desktop's keys and root window
# are nobody else's; the bus daemon's own chatter is left out.
HOME="$work" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- \
  python3 "$top/bench/pictures.py" "$build/src/gtk-lumara/lumara-check-picture" \
  "$build/src/desktop/lumara-desktop" "$work/table.tsv" "$runs" 2> "$work/stderr" || {
  grep -v '^dbus-daemon\[' "$work/stderr" >&2; exit 1; }
grep -v '^dbus-daemon\[' "$work/stderr" >&2 || true
