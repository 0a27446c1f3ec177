#!/bin/sh
# Installs what is needed, builds a test configuration and runs every test
# under a private X server and D-Bus session, then the Debian 13 stage
# (tests/trixie/stage.sh: the packages installed and tried in a trixie
# chroot). The packages it tries are those the README's demo command built
# on a fresh Debian 13 (tests/trixie/fresh-demo.sh), which runs beside the
# build. LUMARA_TRIXIE_STAGE=0 leaves both out.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

./scripts/install-deps.sh

build="$top/build-test"
mkdir -p "$build"
# Making the Debian 13 chroot is mostly downloading and unpacking: it goes on
# beside the build and the suite, and the stage below waits for it. So does
# the demo on a fresh Debian 13: each test of the suite that starts
# gtk-lumara does so in process and network namespaces of its own (the
# build's LUMARA_TEST_NAMESPACES, on for root), where ending older instances
# by name cannot reach the demo's.
prepare=""
demo=""
if [ "${LUMARA_TRIXIE_STAGE:-1}" != 0 ]; then
  LUMARA_TRIXIE_PREPARE=1 "$top/tests/trixie/stage.sh" "$top" > "$build/trixie-prepare.log" 2>&1 &
  prepare=$!
  LUMARA_DEMO_OUT="$top/out/packages-demo" "$top/tests/trixie/fresh-demo.sh" "$top" \
    > "$build/demo.log" 2>&1 &
  demo=$!
fi
# The build the packages are made from: debian/rules' own configure step
# (its options, Debian's compiler flags), then the tests switched on. What
# the tests need to differ (the picture server, the time limits, where the
# files are before installing) their support hands the programs at run time.
configure_as_debian() {
  DH_OPTIONS="--buildsystem=cmake --builddirectory=$build" \
    make -s -f debian/rules override_dh_auto_configure
  cmake -S . -B "$build" -DLUMARA_BUILD_TESTS=ON -DCMAKE_VERBOSE_MAKEFILE=OFF > /dev/null
}
configure_as_debian
cmake --build "$build" -j2
# The fuzz targets need clang, libFuzzer and the sanitizers: a build of their own.
sh fuzz/run.sh "$build/fuzz"

status=0
cd "$build"
# caja (tested against) brings GVfs; programs on the outer session bus below
# would start its daemon, which makes ~/.cache/gvfs in the real home.
export GIO_USE_VFS=local
# Xvfb starts over whenever its last client leaves, and refuses connections
# meanwhile; with tests coming and going side by side, one would now and then
# find no display.
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" \
  dbus-run-session -- ctest --output-on-failure -j"${LUMARA_TEST_JOBS:-4}" "$@" || status=$?

if [ -n "$demo" ]; then
  wait "$demo" || status=1
  cat "$build/demo.log"
fi

if [ -n "$prepare" ]; then
  wait "$prepare" || { cat "$build/trixie-prepare.log"; status=1; }
  LUMARA_TRIXIE_BUILT="$top/out/packages-demo" "$top/tests/trixie/stage.sh" "$top" || status=1
fi
exit $status
