# KDE Plasma's own compositor, KWin, on Wayland (its virtual backend, which
# needs no screen) with one output at scale 2, as a HiDPI laptop under
# Plasma has it: 2560x1440 logical, 5120x2880 pixels. lumara-server
# --size auto draws the classic paths at the output's pixels, so that the
# wallpaper is sharp, not at its logical size.
. "$(dirname "$0")/lib.sh"

if ! command -v kwin_wayland > /dev/null; then
  fail "kwin_wayland is not installed"
  finish
fi
kwin_wayland --virtual --width 2560 --height 1440 --scale 2 --socket lumara-kwin --no-lockscreen \
  > "$HOME/kwin.log" 2>&1 &
kwin=$!
if ! wait_for 30 test -S "$XDG_RUNTIME_DIR/lumara-kwin"; then
  fail "KWin made no Wayland socket"
  cat "$HOME/kwin.log"
  finish
fi
# Only the Wayland compositor: no X server to fall back on.
env -u DISPLAY WAYLAND_DISPLAY=lumara-kwin lumara-server --size auto --port 0 --period 86400 \
  > "$HOME/server-kwin.log" 2>&1 &
server=$!
port() { sed -n 's|.*serving on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$HOME/server-kwin.log"; }
serving() { test -n "$(port)"; }
if ! wait_for 30 serving; then
  fail "lumara-server did not start under KWin"
  cat "$HOME/server-kwin.log"
else
  if grep -q "the classic paths answer at 5120 px (the moon 2880 px), the largest monitor as the Wayland compositor's outputs" \
      "$HOME/server-kwin.log"; then
    pass "under KWin at scale 2 the server sizes the classic paths at 5120 px"
  else
    fail "the server's sizes under KWin: $(head -3 "$HOME/server-kwin.log")"
  fi
  # The maps keep their shape, at the output's width; the moon fills its height.
  for want in "earth/mercator/1600.jpg 5120x3840" "moon/800.jpg 2880x2880"; do
    path=${want% *} size=
    curl -sf -o "$HOME/picture.jpg" "http://127.0.0.1:$(port)/$path" &&
      size=$(identify -format '%wx%h' "$HOME/picture.jpg" 2>&1)
    if [ "$size" = "${want#* }" ]; then
      pass "/$path answers with a $size picture"
    else
      fail "/$path answers with '$size', not ${want#* }"
    fi
  done
fi
kill "$server" "$kwin" 2> /dev/null || true
finish
