#!/bin/sh
# Builds the Debian packages from a clean copy of the source tree into a
# temporary directory (scripts/build-packages.sh) and checks
# what a user gets: every expected file in its package, lintian without
# errors or unexplained warnings, a valid menu entry, AppStream description
# and man pages, and catalogs that really translate. Given BUILD_DIR (a
# build with the tests), the installed packages then pass tests of their
# own (installed_packages.sh).
# Usage: build_packages.sh SOURCE_DIR [BUILD_DIR]
set -eu
src=$(cd "$1" && pwd)
build=${2:-}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

"$src/scripts/build-packages.sh" "$work" > /dev/null || { echo "FAIL: the packages do not build" >&2; exit 1; }

deb() { ls "$work/${1}"_*.deb; }

# Each package's file list.
grep -v '^#' "$here/package_files.txt" | while read -r package path; do
  [ -n "$package" ] || continue
  dpkg-deb -c "$(deb "$package")" | awk '{ print substr($6, 2) }' > "$work/$package.list"
  grep -qx "$path" "$work/$package.list" || { echo "FAIL: $package lacks $path" >&2; echo x; }
done > "$work/missing"
[ ! -s "$work/missing" ] || failures=$((failures + 1))

# lintian: no errors, and every warning left has an override with a reason.
lintian --fail-on error,warning \
  "$work"/gtk-lumara_*.changes > "$work/lintian.log" 2>&1 || fail "lintian: $(cat "$work/lintian.log")"
grep -v "running with root privileges" "$work/lintian.log" || true

# The login entries are configuration: dpkg keeps a user's edits and
# removes them on purge.
for package in lumara-desktop lumara-server; do
  dpkg-deb --ctrl-tarfile "$(deb "$package")" | tar -xOf - ./conffiles 2> /dev/null \
    | grep -qx "/etc/xdg/autostart/$package.desktop" || fail "$package's login entry is not a conffile"
done

# Where GConf is there to build with (Debian 12), the keys stay in GConf:
# gtk-lumara needs its tool and ships no schema of its own. The GSettings
# side is checked on Debian 13 by tests/trixie/stage.sh.
if pkg-config --exists gconf-2.0; then
  case ", $(dpkg-deb -f "$(deb gtk-lumara)" Depends)," in
    *", gconf2,"*) ;;
    *) fail "gtk-lumara built with GConf does not depend on gconf2" ;;
  esac
  ! grep -q 'glib-2.0/schemas' "$work/gtk-lumara.list" || fail "gtk-lumara built with GConf ships a GSettings schema"
fi

# The shipped files, as installed.
for package in gtk-lumara lumara-desktop lumara-server; do
  dpkg-deb -x "$(deb "$package")" "$work/root"
done
root=$work/root
for entry in "$root/usr/share/applications/gtk-lumara.desktop" "$root"/etc/xdg/autostart/*.desktop; do
  out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate $entry: $out"
done
grep -qx 'Categories=GTK;Settings;DesktopSettings;' "$root/usr/share/applications/gtk-lumara.desktop" \
  || fail "the menu entry is not among the desktop settings"
grep -q '^Name\[de\]=' "$root/usr/share/applications/gtk-lumara.desktop" \
  || fail "the menu entry is not translated"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml > "$work/appstream.log" 2>&1 \
  || fail "appstreamcli validate: $(cat "$work/appstream.log")"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 > "$work/page") \
    && [ -z "$out" ] && grep -q '^NAME' "$work/page" || fail "man page $page: $out"
done
# Each icon is the size its directory promises; the scalable one renders.
for png in "$root"/usr/share/icons/hicolor/*x*/apps/gtk-lumara.png; do
  dir=$(basename "$(dirname "$(dirname "$png")")")
  size=$(identify -format '%wx%h' "$png" 2>&1)
  [ "$size" = "$dir" ] || fail "$png is $size"
done
svg=$root/usr/share/icons/hicolor/scalable/apps/gtk-lumara.svg
rsvg-convert -w 64 -h 64 "$svg" -o "$work/svg.png" 2> "$work/svg.log" \
  && [ "$(identify -format '%wx%h' "$work/svg.png")" = 64x64 ] || fail "$svg does not render: $(cat "$work/svg.log")"
for check in "de Orvanta-Einstellungen" "fr Préférences d'Orvanta"; do
  lang=${check%% *}
  msgunfmt "$root/usr/share/locale/$lang/LC_MESSAGES/gtk-lumara.mo" | grep -qF "msgstr \"${check#* }\"" \
    || fail "the $lang catalog does not translate the window's title"
done

[ "$failures" -eq 0 ] || exit 1
echo "PASS: packages built, $(cat "$work"/*.list | wc -l) files, lintian clean"
if [ -n "$build" ]; then
  status=0
  sh "$here/installed_packages.sh" "$work" "$build" || status=$?
  if [ "$status" -eq 77 ]; then
    # Built and checked, but not tried installed: said as a skip, not a pass.
    echo "SKIP: no private mount namespace here to install the packages into"
    exit 77
  fi
  [ "$status" -eq 0 ] || exit 1
fi
