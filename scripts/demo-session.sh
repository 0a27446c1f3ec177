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

# The installed gtk-lumara keeps the background keys in GConf where the
# release has it (Debian 12), otherwise in its own GSettings schema.
if dpkg-query -W -f='${Depends}' gtk-lumara 2> /dev/null | grep -q gconf2; then
  store=gconf
  key_name=/desktop/gnome/background/picture_filename
else
  store=gsettings
  key_name="org.orvanta.lumara.background picture-filename"
fi
# background_key NAME: a key by its GConf-style name ("picture_filename"),
# unquoted; empty when unset.
background_key() {
  if [ "$store" = gconf ]; then
    gconftool-2 --get "/desktop/gnome/background/$1" 2> /dev/null || true
  else
    gsettings get org.orvanta.lumara.background "$(echo "$1" | tr _ -)" 2> /dev/null \
      | sed "s/^'\(.*\)'$/\1/" || true
  fi
}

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

pictures="$HOME/.gnome2/Orvanta/gtk-lumara"
i=0
until [ -n "$(ls -A "$pictures" 2>/dev/null)" ] &&
      [ "$(background_key picture_filename)" = "$pictures/$(ls "$pictures")" ]; do
  i=$((i + 1))
  if [ "$i" -gt 240 ]; then
    echo "no wallpaper was set within two minutes" >&2
    exit 1
  fi
  sleep 0.5
done
stored=$(ls "$pictures")
if [ "$desktop" = mate ]; then
  # caja draws what the bridge wrote into MATE's own settings.
  i=0
  until gsettings get org.mate.background picture-filename 2>/dev/null | grep -q lumara-desktop/pictures/; do
    i=$((i + 1))
    [ "$i" -le 40 ] || { echo "MATE's settings were not written within 20 s" >&2; exit 1; }
    sleep 0.5
  done
fi
# The desktop has drawn the wallpaper once the screen shows it (caja fades
# it in; the bare drawer paints it at once).
style=$(background_key picture_options)
shown=yes
i=0
until likeness=$("$top/tools/screen-shows" "$pictures/$stored" "${style:-zoom}" 2>&1); do
  i=$((i + 1))
  if [ "$i" -gt 60 ]; then
    echo "the screen did not show the wallpaper within 30 s (difference $likeness)" >&2
    shown=no
    break
  fi
  sleep 0.5
done

url=$(grep -o "'http://[^']*'" "$HOME/.gnome2/Orvanta/get_image.sh" | tr -d "'")
echo "== refreshed"
echo "URL:          $url"
echo "stored file:  $pictures/$stored ($(stat -c%s "$pictures/$stored") bytes)"
echo "key $key_name: $(background_key picture_filename)"
if [ "$desktop" = mate ]; then
  echo "MATE org.mate.background picture-filename: $(gsettings get org.mate.background picture-filename)"
  echo "MATE org.mate.background picture-options:  $(gsettings get org.mate.background picture-options)"
fi
shot="$out/desktop.png"
wallpaper="$out/wallpaper.jpg"
[ "$desktop" = bare ] || { shot="$out/desktop-$desktop.png"; wallpaper="$out/wallpaper-$desktop.jpg"; }
cp "$pictures/$stored" "$wallpaper"
printf '%s\n' "${style:-zoom}" > "$wallpaper.style"
import -window root "$shot"
echo "screenshot of the desktop: $shot"
echo "the wallpaper fetched:     $wallpaper (placed: ${style:-zoom}; screen against it: $likeness)"
# What the screen shows was kept above either way; the demo failed if it
# is not the wallpaper.
[ "$shown" = yes ]
