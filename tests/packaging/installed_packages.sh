#!/bin/sh
# What `apt-get install ./gtk-lumara_*.deb ...` installs must pass the tests
# that otherwise run against the build tree: a real refresh of the installed
# gtk-lumara (with its own lumara-check-picture and data files) and the
# installed lumara-desktop handing the wallpaper to MATE's own desktop.
# apt-get installs into a private mount namespace whose /usr, /etc and /var
# are overlays on throw-away folders, so the machine itself is not touched.
# Usage: installed_packages.sh PACKAGE_DIR BUILD_DIR
# Exits 77 (skipped) where mount namespaces or overlays are not allowed.
set -eu
packages=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

if [ -z "${LUMARA_INSTALLED_INSIDE:-}" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-installed.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  status=0
  LUMARA_INSTALLED_INSIDE=$work unshare --mount --propagation private sh "$0" "$@" || status=$?
  exit $status
fi
work=$LUMARA_INSTALLED_INSIDE
fail() { echo "FAIL: $*" >&2; exit 1; }

mount -t tmpfs tmpfs "$work" 2> /dev/null || exit 77
for dir in usr etc var; do
  mkdir -p "$work/$dir/upper" "$work/$dir/work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/$dir/upper,workdir=$work/$dir/work" \
    "/$dir" 2> /dev/null || exit 77
done

DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "$packages"/gtk-lumara_*.deb "$packages"/lumara-server_*.deb "$packages"/lumara-desktop_*.deb \
  > "$work/apt.log" 2>&1 || { tail -30 "$work/apt.log" >&2; fail "apt-get install failed"; }
for program in /usr/bin/gtk-lumara /usr/bin/lumara-desktop /usr/bin/lumara-server \
               /usr/libexec/gtk-lumara/lumara-check-picture /usr/share/lumara/lumara.glade; do
  [ -e "$program" ] || fail "$program is not installed"
done

# The installed programs find their own files: only the test values (the
# loopback test server, short time limits) are handed to them.
unset GTK_LUMARA_DATA_DIR GTK_LUMARA_LOCALE_DIR GTK_LUMARA_CHECK_PICTURE
export LUMARA_TEST_INSTALLED=/usr
failures=0
"$build/tests/gtk-lumara/test_refresh" \
  --gtest_filter='RefreshPaths.HostileHomePathIsNeverExecuted:RefreshHeadless.AFailedRefreshPrintsOneLineOnStandardError' \
  > "$work/refresh.log" 2>&1 || { cat "$work/refresh.log" >&2; failures=$((failures + 1)); }
grep -q '^\[  PASSED  \] 2 tests' "$work/refresh.log" || { cat "$work/refresh.log" >&2; failures=$((failures + 1)); }
"$build/tests/desktop/test_desktop_bridge" \
  --gtest_filter='Desktops/RealDesktop.DrawsTheKeysItself/MATE:GnomeKeys.WithinASecond' \
  > "$work/bridge.log" 2>&1 || { cat "$work/bridge.log" >&2; failures=$((failures + 1)); }
grep -q '^\[  PASSED  \] 2 tests' "$work/bridge.log" || { cat "$work/bridge.log" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] || fail "the installed programs failed $failures of the runs"
echo "PASS: the installed packages refresh and hand the wallpaper to MATE"
