#!/bin/sh
# Installs the Debian packages gtk-lumara needs, as the release in hand has
# them (Debian 12 keeps the background keys in GConf; Debian 13 has no GConf
# and keeps them in GSettings). Safe to run again; never asks questions.
#
#   scripts/install-deps.sh                 everything to build and test: the
#       programs' build and run-time needs, the desktops lumara-desktop is
#       tested against (MATE's caja, XFCE's xfdesktop, Cinnamon's
#       csd-background, LXQt's pcmanfm-qt, GNOME's gnome-shell, sway with
#       swaybg, grim and XWayland), the benchmark's peers, and clang with libFuzzer and
#       the sanitizers for the fuzz targets
#   scripts/install-deps.sh --demo [bare|mate]
#       only what the demo needs: the packages' build dependencies as
#       debian/control has them, an X server, a session bus, a screenshot
#       tool, and the desktop asked for
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

profile=test
desktop=bare
case ${1:-} in
  "") ;;
  --demo) profile=demo; desktop=${2:-bare} ;;
  *) echo "usage: install-deps.sh [--demo [bare|mate]]" >&2; exit 2 ;;
esac

release=unknown
if [ -r /etc/os-release ]; then
  # shellcheck disable=SC1091
  release=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_get() { $SUDO apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# The packages that exist under other names, or not at all, from one
# release to the next. An unknown (newer) release is asked through apt once
# its lists are fresh.
release_packages() {
  case $release in
    bookworm) echo "libgconf2-dev gconf2 libclang-rt-14-dev" ;;
    trixie) echo "libclang-rt-19-dev" ;;
    *)
      clang_major=$(apt-cache depends clang 2> /dev/null \
        | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -1)
      [ -z "$clang_major" ] || echo "libclang-rt-$clang_major-dev"
      if apt-cache show libgconf2-dev > /dev/null 2>&1; then echo "libgconf2-dev gconf2"; fi
      ;;
  esac
}

if [ "$profile" = demo ]; then
  PACKAGES="build-essential dpkg-dev debhelper fakeroot git
    xvfb xauth dbus dbus-x11 imagemagick python3 procps"
  case $desktop in
    bare) ;;
    mate) PACKAGES="$PACKAGES caja mate-desktop-common" ;;
    *) echo "install-deps.sh: unknown desktop '$desktop' (bare or mate)" >&2; exit 2 ;;
  esac
else
  PACKAGES="
    build-essential cmake g++ pkg-config git
    libgtk2.0-dev libpango1.0-dev libx11-dev libxrandr-dev libgtest-dev libjpeg-dev libpng-dev libcurl4-openssl-dev
    libturbojpeg0-dev zlib1g-dev librsvg2-common libjson-glib-dev libwayland-dev
    dbus dbus-x11 xvfb xauth x11-apps x11-utils x11-xserver-utils xdotool imagemagick
    psmisc curl python3 procps util-linux faketime locales
    libgail-common libatk-adaptor at-spi2-core python3-pyatspi gtk2-engines
    marble-qt-data xplanet xplanet-images nginx-light hyperfine wrk
    dpkg-dev debhelper fakeroot lintian desktop-file-utils appstream gettext man-db librsvg2-bin
    caja mate-desktop-common xfdesktop4 xfconf xfwm4 cinnamon-settings-daemon cinnamon-desktop-data
    pcmanfm-qt gsettings-desktop-schemas dconf-gsettings-backend dconf-service dconf-cli libglib2.0-bin
    gnome-shell python3-gi gir1.2-gdkpixbuf-2.0
    sway swaybg grim xwayland
    clang
    debootstrap iproute2
  "
fi

missing_of() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# A known release says what it lacks without asking apt, so that a machine
# that has everything needs neither the network nor root; another is asked
# through apt once its lists are fresh.
updated=no
case $release in
  bookworm|trixie)
    # shellcheck disable=SC2086
    missing=$(missing_of $PACKAGES $(release_packages))
    ;;
  *)
    echo "install-deps.sh: Debian '$release' is not one this tree is tested on (bookworm, trixie); asking apt" >&2
    apt_get update -q
    updated=yes
    # shellcheck disable=SC2086
    missing=$(missing_of $PACKAGES $(release_packages))
    ;;
esac
if [ -n "$missing" ]; then
  [ "$updated" = yes ] || apt_get update -q
  updated=yes
  # shellcheck disable=SC2086
  apt_get install -y -q --no-install-recommends $missing
fi

# The demo builds the packages: their build dependencies, as this release
# resolves debian/control's alternatives (GConf where it exists).
if [ "$profile" = demo ]; then
  if ! apt-get -s -q build-dep "$top" 2> /dev/null | grep -q '^0 upgraded, 0 newly installed'; then
    [ "$updated" = yes ] || apt_get update -q
    apt_get build-dep -y -q --no-install-recommends "$top"
  fi
fi
