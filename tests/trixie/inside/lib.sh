# Sourced by the tests that run inside the Debian 13 chroot (../stage.sh
# starts each in its own PID, mount and network namespaces, so whatever they
# start ends with them). Gives the test a throw-away home, a private X server
# and D-Bus session, and the helpers below; the test's own lines run after
# this file, inside that session. A test that needs another screen sets
# LUMARA_INSIDE_SCREEN (Xvfb's WIDTHxHEIGHTxDEPTH) before sourcing this.
set -eu

if [ -z "${LUMARA_INSIDE_SESSION:-}" ]; then
  HOME=$(mktemp -d /tmp/home.XXXXXX)
  export HOME LUMARA_INSIDE_SESSION=1
  export XDG_RUNTIME_DIR="$HOME/.run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  # ~/.gnome2 as the menu entry's launcher makes it for a fresh account.
  mkdir -p "$HOME/.config" "$HOME/.cache" "$HOME/.local/share" "$HOME/.gnome2"
  # GVfs, which caja brings, would start its daemons on the session bus.
  export GIO_USE_VFS=local
  # The namespace is ours alone, so any display number is free; Xvfb says
  # which it took once it accepts clients.
  Xvfb -displayfd 3 -screen 0 "${LUMARA_INSIDE_SCREEN:-1024x768x24}" -nolisten tcp -noreset \
    3> "$HOME/.display" > "$HOME/xvfb.log" 2>&1 &
  i=0
  until [ -s "$HOME/.display" ]; do
    i=$((i + 1))
    [ $i -le 100 ] || { echo "FAIL: Xvfb did not start"; cat "$HOME/xvfb.log"; exit 1; }
    sleep 0.1
  done
  DISPLAY=:$(cat "$HOME/.display")
  export DISPLAY
  exec dbus-run-session -- sh "$0" "$@"
fi

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# wait_for SECONDS CMD ARGS...: true once CMD succeeds, false when time is up.
wait_for() {
  limit=$(($(date +%s) + $1))
  shift
  until "$@" > /dev/null 2>&1; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.2
  done
}

# key NAME: a background key as gtk-lumara and lumara-desktop keep it here.
key() { gsettings get org.orvanta.lumara.background "$1"; }

# pixel X Y: the screen's colour there, as #rrggbb.
pixel() {
  import -silent -window root -crop "1x1+$1+$2" -depth 8 txt:- | awk 'NR == 2 { print tolower($3) }'
}

# near EXPECTED ACTUAL: two #rrggbb colours, every channel within 6 (flat
# pictures survive JPEG within a step or two a channel).
near() {
  [ -n "$2" ] || return 1
  python3 - "$1" "$2" <<'PY'
import sys
a, b = (bytes.fromhex(v.lstrip('#')) for v in sys.argv[1:3])
sys.exit(0 if max(abs(x - y) for x, y in zip(a, b)) <= 6 else 1)
PY
}
# screen_near COLOUR: the screen shows it at two places away from desktop
# icons (top left) and panels (bottom).
screen_near() { near "$1" "$(pixel 700 500)" && near "$1" "$(pixel 900 700)"; }

# The installed image server on its usual port: this namespace has only
# loopback, and it is ours alone.
start_server() {
  lumara-server > "$HOME/server.log" 2>&1 &
  wait_for 20 curl -sf -o /dev/null http://127.0.0.1:8642/moon/800.jpg || {
    fail "lumara-server did not answer on 127.0.0.1:8642"; cat "$HOME/server.log"; exit 1; }
}

finish() {
  [ "$failures" -eq 0 ]
}
