#!/bin/sh
# The program's main job, end to end, on a private X server and D-Bus
# session: install everything, build and install to /usr, play a login
# (which starts lumara-server, the lumara-desktop background drawer and
# gtk-lumara --nodisplay from their autostart entries), wait for the first
# refresh, report what happened and save a screenshot of the desktop.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

./scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DLUMARA_BUILD_TESTS=OFF
cmake --build build -j2
cmake --install build

out="$top/out"
mkdir -p "$out"
# A throw-away HOME for the whole session: the GConf daemon that the bus
# starts keeps its database there too.
home=$(mktemp -d /tmp/lumara-demo-XXXXXX)
mkdir -p "$home/.gnome2" "$home/.config/autostart"
HOME="$home" exec xvfb-run -a -s "-screen 0 1600x900x24 -nolisten tcp" \
  dbus-run-session -- "$top/scripts/demo-session.sh" "$out"
