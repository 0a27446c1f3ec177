#!/bin/sh
# The program's main job, end to end, on a private X server and D-Bus
# session: install everything, build the Debian packages and install them
# with apt (as a user would), play a login
# (which starts lumara-server, the lumara-desktop background drawer and
# gtk-lumara --nodisplay from their autostart entries), wait for the first
# refresh, report what happened and save a screenshot of the desktop.
# Usage: scripts/demo.sh [--desktop bare|mate]
#   bare  a plain X session: lumara-desktop draws the background (default)
#   mate  MATE's own desktop (caja) draws it, from the settings lumara-desktop
#         writes for it
set -eu
desktop=bare
while [ $# -gt 0 ]; do
  case $1 in
    --desktop) [ $# -ge 2 ] || { echo "demo.sh: --desktop needs bare or mate" >&2; exit 2; }
               desktop=$2; shift 2 ;;
    --desktop=*) desktop=${1#--desktop=}; shift ;;
    *) echo "usage: demo.sh [--desktop bare|mate]" >&2; exit 2 ;;
  esac
done
case $desktop in
  bare|mate) ;;
  *) echo "demo.sh: unknown desktop '$desktop' (bare or mate)" >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

./scripts/install-deps.sh

./scripts/build-packages.sh "$top/out/packages"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install --reinstall -y -q \
  "$top"/out/packages/gtk-lumara_*.deb "$top"/out/packages/lumara-desktop_*.deb \
  "$top"/out/packages/lumara-server_*.deb

out="$top/out"
mkdir -p "$out"
# A throw-away HOME for the whole session: the GConf daemon that the bus
# starts keeps its database there too.
home=$(mktemp -d /tmp/lumara-demo-XXXXXX)
# The user of the demo has ticked "Start automatically at login", so has used
# gtk-lumara before: its folder is there, and the login entries of the server
# and the bridge keep them running for this account.
mkdir -p "$home/.gnome2/Orvanta" "$home/.config/autostart"
mkdir -m 0700 "$home/.runtime"
# The bus hands its own environment to the services it starts (GConf, dconf,
# xfconfd): they must see the throw-away HOME and runtime folder too.
unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_DATA_HOME DESKTOP_SESSION \
      MATE_DESKTOP_SESSION_ID XDG_CURRENT_DESKTOP
export GIO_USE_VFS=local
HOME="$home" XDG_RUNTIME_DIR="$home/.runtime" exec xvfb-run -a -s "-screen 0 1600x900x24 -nolisten tcp" \
  dbus-run-session -- "$top/scripts/demo-session.sh" "$out" "$desktop"
