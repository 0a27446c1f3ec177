#!/bin/sh
# Installs every Debian package that building, running and testing gtk-lumara
# and lumara-server needs, the desktops lumara-desktop is tested against (MATE's
# caja, XFCE's xfdesktop, Cinnamon's csd-background, LXQt's pcmanfm-qt, GNOME's
# gnome-shell, sway with swaybg and grim to read its screen) included. Safe to
# run again; never asks questions.
set -eu

PACKAGES="
  build-essential cmake g++ pkg-config git
  libgtk2.0-dev libgconf2-dev libx11-dev libxrandr-dev libgtest-dev libjpeg-dev libpng-dev
  libturbojpeg0-dev zlib1g-dev librsvg2-common
  gconf2 dbus dbus-x11 xvfb xauth x11-apps x11-utils x11-xserver-utils xdotool imagemagick
  psmisc curl python3 procps util-linux faketime
  libgail-common libatk-adaptor at-spi2-core python3-pyatspi gtk2-engines
  marble-qt-data xplanet xplanet-images nginx-light hyperfine
  dpkg-dev debhelper fakeroot lintian desktop-file-utils appstream gettext man-db librsvg2-bin
  caja mate-desktop-common xfdesktop4 xfconf xfwm4 cinnamon-settings-daemon cinnamon-desktop-data
  pcmanfm-qt gsettings-desktop-schemas dconf-gsettings-backend dconf-service dconf-cli libglib2.0-bin
  gnome-shell python3-gi gir1.2-gdkpixbuf-2.0
  sway swaybg grim
  debootstrap iproute2
"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done

if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  # shellcheck disable=SC2086
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing
fi
