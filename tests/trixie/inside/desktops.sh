# The installed lumara-desktop on Debian 13 hands the background keys kept in
# GSettings to MATE, whose caja 1.26 draws them (read back from the screen,
# away from caja's icons at the top left), and to GNOME 48's keys.
. "$(dirname "$0")/lib.sh"

gs() { gsettings set org.orvanta.lumara.background "$@"; }
convert -size 640x480 xc:'#d03020' "$HOME/red.jpg"
convert -size 640x480 xc:'#2040c0' "$HOME/blue.jpg"

gs picture-options stretched
gs color-shading-type solid
gs primary-color '#102030'
gs picture-filename "$HOME/red.jpg"

# --- MATE: caja draws org.mate.background -------------------------------------
caja -n --force-desktop > "$HOME/caja.log" 2>&1 &
caja=$!
XDG_CURRENT_DESKTOP=MATE lumara-desktop > "$HOME/bridge-mate.log" 2>&1 &
bridge=$!
mate_picture() { gsettings get org.mate.background picture-filename | grep -q lumara-desktop/pictures/; }
if wait_for 30 mate_picture; then
  pass "the bridge wrote org.mate.background picture-filename $(gsettings get org.mate.background picture-filename)"
else
  fail "org.mate.background never named our picture: $(gsettings get org.mate.background picture-filename)"
  cat "$HOME/bridge-mate.log"
fi
[ "$(gsettings get org.mate.background picture-options)" = "'stretched'" ] \
  && pass "org.mate.background picture-options stretched" \
  || fail "org.mate.background picture-options $(gsettings get org.mate.background picture-options)"
if wait_for 30 screen_near '#d03020'; then
  pass "caja draws the red picture ($(pixel 700 500))"
else
  fail "caja's screen shows $(pixel 700 500) and $(pixel 900 700), not #d03020"
  cat "$HOME/caja.log" "$HOME/bridge-mate.log"
fi
# A later change reaches the running desktop too.
gs picture-filename "$HOME/blue.jpg"
if wait_for 30 screen_near '#2040c0'; then
  pass "caja draws the next picture ($(pixel 700 500))"
else
  fail "after the change caja's screen shows $(pixel 700 500), not #2040c0"
fi
kill "$bridge" "$caja" 2> /dev/null || true
wait "$bridge" 2> /dev/null || true

# --- GNOME 48: org.gnome.desktop.background, light and dark ------------------
gs primary-color '#405060'
XDG_CURRENT_DESKTOP=GNOME lumara-desktop --once > "$HOME/bridge-gnome.log" 2>&1 \
  || { fail "lumara-desktop --once for GNOME failed"; cat "$HOME/bridge-gnome.log"; }
for k in picture-uri picture-uri-dark; do
  uri=$(gsettings get org.gnome.desktop.background "$k" | tr -d "'")
  file=${uri#file://}
  if [ "$uri" != "$file" ] && [ -f "$file" ] && cmp -s "$file" "$HOME/blue.jpg"; then
    pass "org.gnome.desktop.background $k is the picture: $uri"
  else
    fail "org.gnome.desktop.background $k is '$uri'"
  fi
done
for kv in "picture-options 'stretched'" "color-shading-type 'solid'" "primary-color '#405060'"; do
  k=${kv%% *}
  got=$(gsettings get org.gnome.desktop.background "$k")
  [ "$got" = "${kv#* }" ] && pass "org.gnome.desktop.background $k $got" \
    || fail "org.gnome.desktop.background $k is $got, not ${kv#* }"
done
finish
