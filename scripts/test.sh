#!/bin/sh
# Installs what is needed, builds a test configuration and runs every test
# under a private X server and D-Bus session, then the Debian 13 stage
# (tests/trixie/stage.sh: the packages built, installed and tried in a trixie
# chroot). LUMARA_TRIXIE_STAGE=0 leaves the stage out.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

./scripts/install-deps.sh

build="$top/build-test"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DLUMARA_DATA_DIR="$top/data" \
  -DLUMARA_ICON_PATH="$top/data/gtk-lumara.png" \
  -DLUMARA_LOCALE_DIR="$build/locale" \
  -DLUMARA_IMAGE_BASE_URL=http://127.0.0.1:18642 \
  -DLUMARA_DOWNLOAD_TIMEOUT=10 \
  -DLUMARA_CONNECT_TIMEOUT=2 \
  -DLUMARA_CHECK_PICTURE="$build/src/gtk-lumara/lumara-check-picture" \
  -DLUMARA_LAUNCHER="$build/data/gtk-lumara-launch" \
  -DLUMARA_PROGRAM="$build/src/gtk-lumara/gtk-lumara"
cmake --build "$build" -j2

cd "$build"
# caja (tested against) brings GVfs; programs on the outer session bus below
# would start its daemon, which makes ~/.cache/gvfs in the real home.
export GIO_USE_VFS=local
# Xvfb starts over whenever its last client leaves, and refuses connections
# meanwhile; with tests coming and going side by side, one would now and then
# find no display.
status=0
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" \
  dbus-run-session -- ctest --output-on-failure -j2 "$@" || status=$?

if [ "${LUMARA_TRIXIE_STAGE:-1}" != 0 ]; then
  "$top/tests/trixie/stage.sh" "$top" || status=1
fi
exit $status
