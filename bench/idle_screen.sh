#!/bin/sh
# What watching the screen costs a serving lumara-server --size auto while
# nothing changes: for each session this machine can run (an X server alone;
# a headless sway with XWayland, run as the user nobody since sway refuses
# root), the server's wake-ups (voluntary context switches of all its
# threads) over the idle stretch, after the start-up has settled. Then one
# change, to show the watch is awake: the line says whether the server
# followed it.
# Usage: bench/idle_screen.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a build of bench/ (default build-bench; built here if needed)
# Prints one line per session:
#   idle N s watching SOURCE: W wake-ups, followed a change: yes (goal: 0 wake-ups)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-bench"}
seconds=${2:-10}
bench_name=idle_screen

. "$top/bench/common.sh"
server="$build/server/lumara-server"
ensure_built "$build" build-idle.log lumara-server

work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-idle-screen.XXXXXX")
chmod 755 "$work"
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

switches() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }

# until SECONDS COMMAND...: waits for the command to succeed.
until_true() {
  _n=$(( $1 * 10 ))
  shift
  while ! "$@" > /dev/null 2>&1; do
    _n=$((_n - 1))
    [ $_n -gt 0 ] || return 1
    sleep 0.1
  done
}

# measure LABEL CHANGE_COMMAND: the server in the current environment;
# prints the line. The change must make the classic paths answer otherwise.
measure() {
  : > "$work/server.log"
  "$server" --size auto --port 0 --period 86400 >> "$work/server.log" 2>&1 &
  spid=$!
  pids="$pids $spid"
  server_port "$work/server.log" "$spid" > /dev/null
  source=$(sed -n 's/.*the largest monitor as \(.*\)$/\1/p' "$work/server.log")
  sleep 1
  before=$(switches "$spid")
  sleep "$seconds"
  after=$(switches "$spid")
  sh -c "$2" > /dev/null 2>&1 || true
  followed=no
  until_true 10 grep -q 'the screen changed' "$work/server.log" && followed=yes
  kill "$spid"
  wait "$spid" 2>/dev/null || true
  wakeups=$((after - before))
  verdict=""
  [ "$wakeups" -eq 0 ] && [ "$followed" = yes ] || verdict="  <- goal missed"
  echo "idle $seconds s watching ${source:-$1}: $wakeups wake-ups, followed a change: $followed (goal: 0 wake-ups)$verdict"
}

# An X server alone: RandR.
if command -v Xvfb > /dev/null; then
  Xvfb -displayfd 1 -screen 0 2560x1440x24 -nolisten tcp > "$work/xdisplay" 2> /dev/null &
  pids="$pids $!"
  until_true 10 test -s "$work/xdisplay" || fail "Xvfb did not start"
  (
    export DISPLAY=":$(cat "$work/xdisplay")"
    unset WAYLAND_DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS
    measure "X11 RandR" "xrandr --setmonitor BIG 3840/1016x2160/572+0+0 none"
  )
else
  echo "idle watching X11 RandR: not measured (no Xvfb)"
fi

# sway: its IPC, with XWayland running beside it.
if command -v sway > /dev/null && getent passwd nobody > /dev/null && [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$work/run" "$work/home"
  chown nobody "$work/run" "$work/home"
  chmod 700 "$work/run"
  printf 'output HEADLESS-1 resolution 3840x2160 scale 2\nxwayland enable\n' > "$work/sway.conf"
  chmod 644 "$work/sway.conf"
  setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin HOME="$work/home" \
    XDG_RUNTIME_DIR="$work/run" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    sway -c "$work/sway.conf" > "$work/sway.log" 2>&1 &
  pids="$pids $!"
  until_true 15 sh -c "ls '$work'/run/sway-ipc.*.sock" || fail "sway did not start"
  (
    SWAYSOCK=$(ls "$work"/run/sway-ipc.*.sock)
    export SWAYSOCK XDG_RUNTIME_DIR="$work/run" WAYLAND_DISPLAY=wayland-1
    unset DISPLAY DBUS_SESSION_BUS_ADDRESS
    measure "sway's IPC" "swaymsg output HEADLESS-1 resolution 2560x1440 scale 1"
  )
else
  echo "idle watching sway's IPC: not measured (needs sway and root, to run it as nobody)"
fi
