#!/bin/sh
# Runs inside the private display and bus that demo.sh sets up.
set -eu
out="$1"
top=$(cd "$(dirname "$0")/.." && pwd)

home="$HOME"
cleanup() {
  pkill -u "$(id -u)" -x gtk-lumara 2>/dev/null || true
  pkill -u "$(id -u)" -x lumara-desktop 2>/dev/null || true
  pkill -u "$(id -u)" -x lumara-server 2>/dev/null || true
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

url=$(grep -o "'http://[^']*'" "$HOME/.gnome2/Orvanta/get_image.sh" | tr -d "'")
stored=$(ls "$store")
echo "== refreshed"
echo "URL:          $url"
echo "stored file:  $store/$stored ($(stat -c%s "$store/$stored") bytes)"
echo "key $key: $(gconftool-2 --get $key)"
import -window root "$out/desktop.png"
echo "screenshot of the desktop: $out/desktop.png"
