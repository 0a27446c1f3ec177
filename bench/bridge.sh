#!/bin/sh
# What lumara-desktop costs as the bridge into a desktop's own settings, in a
# MATE session on a private X server and session bus:
#   - wake-ups and CPU over an idle stretch with nothing changing,
#   - the time from a GConf change to the change in org.mate.background,
#   - its resident memory next to a bare GLib program on the same bus.
# Usage: bench/bridge.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a build of the project holding src/desktop/lumara-desktop
#              (default build-bench-desktop, built here in release mode)
# Prints three lines:
#   bridge idle N s: C ms CPU, W wake-ups (goal: none)
#   bridge latency N changes: median M ms, max X ms (goal: under 200 ms)
#   bridge RSS R KiB (A KiB its own), bare GLib program ...: ratio Q (goal: near 1)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-bench-desktop"}
seconds=${2:-10}

if [ -z "${LUMARA_BRIDGE_BENCH_INSIDE:-}" ]; then
  if [ ! -x "$build/src/desktop/lumara-desktop" ] || [ ! -x "$build/bare-glib" ]; then
    mkdir -p "$build"
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMARA_BUILD_TESTS=OFF \
      > "$build/build.log" 2>&1 || { cat "$build/build.log" >&2; exit 1; }
    cmake --build "$build" -j2 --target lumara-desktop >> "$build/build.log" 2>&1 \
      || { cat "$build/build.log" >&2; exit 1; }
    cc -O2 -o "$build/bare-glib" "$top/bench/bare_glib.c" $(pkg-config --cflags --libs gio-2.0)
  fi
  home=$(mktemp -d "${TMPDIR:-/tmp}/lumara-bridge-bench.XXXXXX")
  status=0
  HOME="$home" XDG_RUNTIME_DIR="$home" LUMARA_BRIDGE_BENCH_INSIDE=1 \
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    dbus-run-session -- sh "$0" "$build" "$seconds" || status=$?
  rm -rf "$home"
  exit $status
fi

fail() { echo "bridge: $*" >&2; exit 1; }
export XDG_CURRENT_DESKTOP=MATE
pids=
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

# Something for the bridge to carry: a picture and a style set in GConf.
convert -size 64x64 xc:'#3366cc' "$HOME/picture.jpg"
gconftool-2 --type string --set /desktop/gnome/background/picture_filename "$HOME/picture.jpg"
gconftool-2 --type string --set /desktop/gnome/background/picture_options centered

"$build/src/desktop/lumara-desktop" > "$HOME/desktop.log" 2>&1 &
desktop=$!
pids="$desktop"
"$build/bare-glib" &
bare=$!
pids="$pids $bare"

i=0
until [ "$(gsettings get org.mate.background picture-options)" = "'centered'" ]; do
  i=$((i + 1))
  [ $i -lt 100 ] || fail "lumara-desktop did not write org.mate.background: $(cat "$HOME/desktop.log")"
  sleep 0.1
done
sleep 1

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'; }
cpu0=$(cpu_ticks $desktop); sw0=$(switches $desktop)
sleep "$seconds"
cpu1=$(cpu_ticks $desktop); sw1=$(switches $desktop)
cpu_ms=$(( (cpu1 - cpu0) * 1000 / $(getconf CLK_TCK) ))
wakeups=$((sw1 - sw0))
verdict=""
[ "$wakeups" -eq 0 ] && [ "$cpu_ms" -eq 0 ] || verdict="  <- goal missed"
echo "bridge idle $seconds s: $cpu_ms ms CPU, $wakeups wake-ups (goal: none)$verdict"

line=$(/usr/bin/python3 "$top/bench/bridge_latency.py" 20) || fail "latency run failed; lumara-desktop said: $(cat "$HOME/desktop.log")"
max=$(printf '%s\n' "$line" | sed -n 's/.*max \([0-9]*\) ms.*/\1/p')
verdict=""
[ "${max:-999}" -lt 200 ] || verdict="  <- goal missed"
echo "bridge $line (goal: under 200 ms)$verdict"

# Resident memory in all, and the part of it the process owns alone (its
# heap and stacks, not the shared libraries' pages).
field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
ours=$(field $desktop VmRSS); peer=$(field $bare VmRSS)
ours_anon=$(field $desktop RssAnon); peer_anon=$(field $bare RssAnon)
echo "bridge RSS $ours KiB ($ours_anon KiB its own), bare GLib program $peer KiB ($peer_anon KiB its own):" \
  "ratio $(awk "BEGIN {printf \"%.2f\", $ours / $peer}") ($(awk "BEGIN {printf \"%.2f\", $ours_anon / $peer_anon}") own) (goal: near 1)"
