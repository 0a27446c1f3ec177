# A fresh Xfce account on Debian 13: xfdesktop 4.20 writes no /backdrop
# property at its start, and the installed lumara-desktop must make the
# paths for the connected output itself; xfdesktop then draws the picture
# (read back from the screen, away from its icons at the top left).
. "$(dirname "$0")/lib.sh"

gs() { gsettings set org.orvanta.lumara.background "$@"; }
convert -size 640x480 xc:'#20a040' "$HOME/green.jpg"

xfdesktop > "$HOME/xfdesktop.log" 2>&1 &
xfdesktop=$!
# xfconfd comes with xfdesktop; the channel then holds no /backdrop yet.
if wait_for 30 xfconf-query -c xfce4-desktop -l; then
  if xfconf-query -c xfce4-desktop -l | grep -q '^/backdrop'; then
    fail "xfdesktop wrote /backdrop itself: $(xfconf-query -c xfce4-desktop -l | head -3)"
  else
    pass "a fresh xfce4-desktop channel without /backdrop"
  fi
else
  pass "no xfce4-desktop channel at all yet"
fi

gs picture-options stretched
gs color-shading-type solid
gs primary-color '#102030'
gs picture-filename "$HOME/green.jpg"
XDG_CURRENT_DESKTOP=XFCE lumara-desktop > "$HOME/bridge-xfce.log" 2>&1 &
bridge=$!
last_image() {
  xfconf-query -c xfce4-desktop -p /backdrop/screen0/monitorscreen/workspace0/last-image
}
names_ours() { last_image | grep -q lumara-desktop/pictures/; }
if wait_for 30 names_ours; then
  pass "the bridge made /backdrop/screen0/monitorscreen/workspace0/last-image: $(last_image)"
else
  fail "last-image is '$(last_image 2>&1)'"
  xfconf-query -c xfce4-desktop -lv 2>&1 | head -20
  cat "$HOME/bridge-xfce.log"
fi
if wait_for 30 screen_near '#20a040'; then
  pass "xfdesktop 4.20 draws the picture ($(pixel 700 500))"
else
  fail "xfdesktop's screen shows $(pixel 700 500) and $(pixel 900 700), not #20a040"
  cat "$HOME/xfdesktop.log" "$HOME/bridge-xfce.log"
fi
kill "$bridge" "$xfdesktop" 2> /dev/null || true
finish
