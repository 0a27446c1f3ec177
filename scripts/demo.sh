#!/bin/sh
# The program's main job, end to end, on a private X server and D-Bus
# session: install what the demo needs, build the Debian packages and install them
# with apt (as a user would), play a login
# (which starts lumara-server, the lumara-desktop background drawer and
# gtk-lumara --nodisplay from their autostart entries), wait for the first
# refresh and for the screen to show it, report what happened and save a
# screenshot of the desktop beside the picture fetched.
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

./scripts/install-deps.sh --demo "$desktop"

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
# Xvfb picks a display nobody uses (by trying it, not by lock files, which
# another /tmp would not show) and says which once it accepts clients. Only
# this session's clients may connect: the server takes every cookie of its
# file whatever the display; the clients look theirs up by number. As in a
# real session, the server stays up when its first clients leave (a reset
# would refuse the next one, the background drawer perhaps).
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
xauth -q -f "$home/.xvfb-auth" add :0 . "$cookie"
Xvfb -displayfd 3 -auth "$home/.xvfb-auth" -screen 0 1600x900x24 -nolisten tcp -noreset \
  3> "$home/.display" > "$home/.xvfb.log" 2>&1 &
xvfb=$!
i=0
until [ -s "$home/.display" ]; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 "$xvfb" 2> /dev/null; then
    echo "demo.sh: the X server did not start:" >&2
    cat "$home/.xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
display=":$(cat "$home/.display")"
xauth -q -f "$home/.Xauthority" add "$display" . "$cookie"
status=0
HOME="$home" XDG_RUNTIME_DIR="$home/.runtime" DISPLAY="$display" XAUTHORITY="$home/.Xauthority" \
  dbus-run-session -- "$top/scripts/demo-session.sh" "$out" "$desktop" || status=$?
kill "$xvfb" 2> /dev/null || true
wait "$xvfb" 2> /dev/null || true
rm -rf "$home"
exit $status
