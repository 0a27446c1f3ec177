#!/bin/sh
# lumara-server --size auto in a GNOME session: the real gnome-shell,
# headless and without X (as GNOME on Wayland), with one 3840x2160 virtual
# monitor. The server, with no X display to ask, learns the monitor from
# Mutter's DisplayConfig and answers the classic paths at 3840.
# Usage: gnome_shell_size_test.sh LUMARA_SERVER SOURCE_DIR
set -eu
server=$1
src=$2
. "$src/tests/support/lib.sh"

gnome_shell_session "$0" "$@"

work=$LUMARA_GS_HOME
pids=
trap 'for p in $pids; do kill $p 2>/dev/null || true; done' EXIT
show_logs() { for f in shell.log server.log; do echo "--- $f"; tail -20 "$work/$f" || true; done; }

gnome-shell --headless --no-x11 --virtual-monitor 3840x2160 > "$work/shell.log" 2>&1 &
pids="$!"
mutter_answers() {
  gdbus call --session --dest org.gnome.Mutter.DisplayConfig --object-path /org/gnome/Mutter/DisplayConfig \
    --method org.gnome.Mutter.DisplayConfig.GetCurrentState --timeout 2
}
wait_for 60 mutter_answers || { show_logs; echo "FAIL: gnome-shell's Mutter did not answer"; exit 1; }

# Its Wayland display is there as well; Mutter is asked first.
WAYLAND_DISPLAY=wayland-0 "$server" --size auto --port 0 --time 2024-06-20T20:51:00Z > "$work/server.log" 2>&1 &
pids="$pids $!"
wait_for 30 grep -q 'serving on' "$work/server.log" || { show_logs; echo "FAIL: the server did not start"; exit 1; }
port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/server.log")

grep -q "at 3840 px (the moon 2160 px), the largest monitor as GNOME's Mutter DisplayConfig" "$work/server.log" \
  && pass "the start-up line names Mutter and 3840" || fail "the start-up line: $(head -1 "$work/server.log")"
curl -sS --max-time 60 -o "$work/map.jpg" "http://127.0.0.1:$port/earth/mercator/1600.jpg"
width=$(identify -format '%w' "$work/map.jpg" 2>/dev/null || echo none)
[ "$width" = 3840 ] && pass "the classic path answers at 3840" || fail "the classic path answers at $width"
finish || { show_logs; exit 1; }
