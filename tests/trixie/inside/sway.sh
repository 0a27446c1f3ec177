# sway 1.10 (Debian 13) headless, its one output a 4K panel at scale 2 and
# XWayland on, run as the user nobody (sway refuses root). lumara-server
# --size auto learns the physical 3840 from sway's IPC, not XWayland's 1920,
# and follows without a restart as the mode changes and as an output is
# added and then removed (which sway 1.7 cannot do headless).
. "$(dirname "$0")/lib.sh"

w=$(mktemp -d /tmp/lumara-sway.XXXXXX)
chmod 755 "$w"
mkdir -m 700 "$w/run"
mkdir "$w/home"
chown nobody "$w/run" "$w/home"
printf 'output HEADLESS-1 mode --custom 3840x2160 scale 2\nxwayland enable\n' > "$w/sway.conf"
chmod 644 "$w/sway.conf"
as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin HOME="$w/home" \
    XDG_RUNTIME_DIR="$w/run" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    ${swaysock:+SWAYSOCK="$swaysock" WAYLAND_DISPLAY=wayland-1} "$@"
}
# sway takes a SWAYSOCK it finds as where to listen: none for sway itself.
as_nobody sway -c "$w/sway.conf" > "$w/sway.log" 2>&1 &
sway=$!
ipc() { ls "$w"/run/sway-ipc.*.sock > /dev/null 2>&1; }
if ! wait_for 30 ipc; then
  fail "sway made no IPC socket"
  ls -la "$w/run"
  ps -o pid,user,stat,args -u nobody
  cat "$w/sway.log"
  finish
fi
swaysock=$(ls "$w"/run/sway-ipc.*.sock)
# Appending, so that the log can be emptied between the steps.
as_nobody lumara-server --size auto --port 0 --period 86400 >> "$w/server.log" 2>&1 &
server=$!
says() { grep -q "$1" "$w/server.log"; }
# step TEXT WANT COMMAND...: sway told COMMAND, the server's line then says
# the classic paths answer at WANT px.
step() {
  text=$1 want=$2
  shift 2
  as_nobody swaymsg -- "$@" > "$w/swaymsg.log" 2>&1 || true
  if wait_for 15 says "answer at $want px"; then
    pass "$text: the classic paths answer at $want px"
  else
    fail "$text: the server says '$(tail -n 1 "$w/server.log")', not $want px"
    cat "$w/swaymsg.log"
    tail -n 3 "$w/sway.log"
  fi
  : > "$w/server.log"
}
if wait_for 30 says "serving on"; then
  if says "answer at 3840 px (the moon 2160 px), the largest monitor as sway's IPC"; then
    pass "3840x2160 at scale 2: 3840 px, from sway's IPC"
  else
    fail "at start the server says: $(head -2 "$w/server.log")"
  fi
  : > "$w/server.log"
  step "the output at 2560x1440, scale 1" 2560 output HEADLESS-1 mode --custom 2560x1440 scale 1
  as_nobody swaymsg create_output > "$w/swaymsg.log" 2>&1 || true
  step "a second output at 5120x2880 added" 5120 output HEADLESS-2 mode --custom 5120x2880
  step "the second output disabled" 2560 output HEADLESS-2 disable
else
  fail "lumara-server did not start under sway"
  cat "$w/server.log"
fi
kill "$server" "$sway" 2> /dev/null || true
finish
