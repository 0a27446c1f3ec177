#!/bin/sh
# GNOME's own compositor draws what the bridge hands it: gnome-shell in its
# headless mode (no X at all, as GNOME on Wayland), the bridge started
# without a display, the screen read back with the shell's own screenshot
# call. The dark style is on, so the picture only shows if the dark
# picture key is written too.
# Usage: gnome_shell_draws.sh LUMARA_DESKTOP SOURCE_DIR
set -eu
desktop=$1
src=$2
. "$src/tests/support/lib.sh"

gnome_shell_session "$0" "$@"

work=$LUMARA_GS_HOME
fail() { echo "FAIL: $*" >&2; for f in bridge.log shell.log; do echo "--- $f" >&2; tail -20 "$work/$f" >&2 || true; done; exit 1; }
pids=
trap 'for p in $pids; do kill $p 2>/dev/null || true; done' EXIT
screen() { /usr/bin/python3 "$src/tests/desktop/gnome_shell_screen.py" "$work/shot.png" 20 "$@"; }

# Four quadrants, and a second picture of two other colours, under names
# with a space.
convert -size 512x384 xc:'#ff0000' xc:'#00ff00' +append \
        \( -size 512x384 xc:'#0000ff' xc:'#ffff00' +append \) -append "$work/first picture.png"
convert -size 1024x384 xc:'#ff00ff' -size 1024x384 xc:'#00ffff' -append "$work/second picture.png"

# A background key by its GConf name, in the store LUMARA_KEY_STORE names.
set_key() {
  if [ "${LUMARA_KEY_STORE:-gconf}" = gsettings ]; then
    value=$(printf '%s' "$2" | sed "s/['\\\\]/\\\\&/g")
    dconf write "/org/orvanta/lumara/background/$(printf '%s' "$1" | tr _ -)" "'$value'"
  else
    gconftool-2 --type string --set "/desktop/gnome/background/$1" "$2"
  fi
}

gsettings set org.gnome.desktop.interface color-scheme prefer-dark
set_key picture_options stretched
set_key color_shading_type solid
set_key primary_color '#204a87'
set_key picture_filename "$work/first picture.png"

"$desktop" > "$work/bridge.log" 2>&1 &
pids="$!"
gnome-shell --headless --virtual-monitor 1024x768 --no-x11 > "$work/shell.log" 2>&1 &
pids="$pids $!"

# Away from the top bar and the notifications under it.
screen 150,300=ff0000 870,300=00ff00 150,650=0000ff 870,650=ffff00 \
  || fail "gnome-shell does not show the stretched quadrants"
# For a person to look at the shell's own drawing as well.
[ -z "${LUMARA_DESKTOP_SHOTS:-}" ] || cp "$work/shot.png" "$LUMARA_DESKTOP_SHOTS/GNOME.png"

# A new picture, while the shell runs.
set_key picture_filename "$work/second picture.png"
screen 150,300=ff00ff 870,300=ff00ff 150,650=00ffff 870,650=00ffff \
  || fail "gnome-shell does not show the new picture"

# Centred, with a picture smaller than the screen so the style shows.
convert -size 128x96 xc:'#ff0000' xc:'#00ff00' +append \
        \( -size 128x96 xc:'#0000ff' xc:'#ffff00' +append \) -append "$work/small picture.png"
set_key picture_options centered
set_key picture_filename "$work/small picture.png"
# The picture in the middle; around it not the picture (gnome-shell 43 in
# software rendering paints black there rather than the colour).
screen 460,350=ff0000 560,350=00ff00 460,420=0000ff 560,420=ffff00 \
       150,300!ff0000 870,650!ffff00 \
  || fail "gnome-shell does not show the picture centred"
[ ! -s "$work/bridge.log" ] || fail "the bridge said: $(cat "$work/bridge.log")"
echo "gnome-shell draws the picture the bridge handed it, in the dark style too"
