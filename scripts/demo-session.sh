#!/bin/sh
# Runs inside the private display and bus that demo.sh sets up.
set -eu
out="$1"
desktop="${2:-bare}"
top=$(cd "$(dirname "$0")/.." && pwd)

home="$HOME"
cleanup() {
  pkill -u "$(id -u)" -x gtk-lumara 2>/dev/null || true
  pkill -u "$(id -u)" -x lumara-desktop 2>/dev/null || true
  pkill -u "$(id -u)" -x lumara-server 2>/dev/null || true
  pkill -u "$(id -u)" -x caja 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

# The login entry exactly as the program's check box writes it.
{
  printf '[Desktop Entry]\nEncoding=UTF-8\nIcon=/usr/share/icons/hicolor/48x48/apps/gtk-lumara.png\n'
  printf 'Name=Orvanta\nComment=World lumara map every 30 minutes\nExec=gtk-lumara --nodisplay\n'
  printf 'Terminal=false\nType=Application\nCategories=Utility;\nStartupNotify=false\n'
  printf 'Hidden=false\nNoDisplay=false'
} > "$HOME/.config/autostart/lumara.desktop"

if [ "$desktop" = mate ]; then
  # The session a MATE login brings up, as far as the background goes: caja
  # draws the desktop window from org.mate.background, and lumara-desktop
  # (started below from its login entry) writes those settings.
  export XDG_CURRENT_DESKTOP=MATE
  echo "== starting MATE's desktop (caja -n --force-desktop)"
  caja -n --force-desktop > "$HOME/caja.log" 2>&1 &
fi

echo "== playing a login (autostart entries of $HOME/.config/autostart and /etc/xdg/autostart)"
"$top/tools/play-login"

key=/desktop/gnome/background/picture_filename
store="$HOME/.gnome2/Orvanta/gtk-lumara"
i=0
until [ -n "$(ls -A "$store" 2>/dev/null)" ] &&
      [ "$(gconftool-2 --get $key 2>/dev/null)" = "$store/$(ls "$store")" ]; do
  i=$((i + 1))
  if [ "$i" -gt 240 ]; then
    echo "no wallpaper was set within two minutes" >&2
    exit 1
  fi
  sleep 0.5
done
sleep 2  # let the background drawer repaint
if [ "$desktop" = mate ]; then
  # caja draws what the bridge wrote into MATE's own settings.
  i=0
  until gsettings get org.mate.background picture-filename 2>/dev/null | grep -q lumara-desktop/pictures/; do
    i=$((i + 1))
    [ "$i" -le 40 ] || { echo "MATE's settings were not written within 20 s" >&2; exit 1; }
    sleep 0.5
  done
  sleep 3  # caja fades the new picture in
fi

url=$(grep -o "'http://[^']*'" "$HOME/.gnome2/Orvanta/get_image.sh" | tr -d "'")
stored=$(ls "$store")
echo "== refreshed"
echo "URL:          $url"
echo "stored file:  $store/$stored ($(stat -c%s "$store/$stored") bytes)"
echo "key $key: $(gconftool-2 --get $key)"
if [ "$desktop" = mate ]; then
  echo "MATE org.mate.background picture-filename: $(gsettings get org.mate.background picture-filename)"
  echo "MATE org.mate.background picture-options:  $(gsettings get org.mate.background picture-options)"
fi
shot="$out/desktop.png"
[ "$desktop" = bare ] || shot="$out/desktop-$desktop.png"
import -window root "$shot"
echo "screenshot of the desktop: $shot"
