#!/bin/sh
# The pictures reach users through any plain web server: lumara-server writes
# them to a directory, real nginx serves it on the loopback port the test
# build of gtk-lumara asks, and gtk-lumara --nodisplay must put exactly the
# served Mercator map on the desktop.
# Usage: nginx_refresh_test.sh LUMARA_SERVER GTK_LUMARA
set -eu

server=$1
gtk=$2
port=18642

# A private D-Bus session gives a private GConf daemon; the daemon keeps its
# database under the HOME the bus was started with, so that HOME is ours too.
if [ -z "${LUMARA_TEST_WORK:-}" ]; then
  LUMARA_TEST_WORK=$(mktemp -d "${TMPDIR:-/tmp}/lumara-nginx.XXXXXX")
  mkdir -p "$LUMARA_TEST_WORK/home/.gnome2"
  HOME="$LUMARA_TEST_WORK/home" LUMARA_TEST_WORK="$LUMARA_TEST_WORK" \
    exec dbus-run-session -- sh "$0" "$@"
fi

work=$LUMARA_TEST_WORK
. "$(dirname "$0")/nginx.sh"
nginx_pid=
gtk_pid=
cleanup() {
  [ -n "$gtk_pid" ] && kill "$gtk_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/nginx/error.log "$work"/nginx/access.log "$work"/gtk.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; } >&2
  done
  exit 1
}

"$server" --output-dir "$work/www" --time 2024-03-20T12:00:00Z || fail "lumara-server could not write the pictures"
chmod -R a+rX "$work"

start_nginx "$work/nginx" "$work/www" "$port" /earth/mercator/1600.jpg 1 "access_log $work/nginx/access.log;"

home="$work/home"
mkdir -p "$work/run"
store="$home/.gnome2/Orvanta/gtk-lumara"
(cd "$work/run" && HOME="$home" exec timeout 30 "$gtk" --nodisplay > "$work/gtk.log" 2>&1) &
gtk_pid=$!

picture=
i=0
while [ -z "$picture" ]; do
  for f in "$store"/lumara_wallpaper*.jpg; do
    [ -f "$f" ] && picture=$f
  done
  [ -n "$picture" ] && break
  i=$((i + 1))
  [ $i -lt 250 ] || fail "gtk-lumara stored no wallpaper within 25 s"
  sleep 0.1
done

# The key is written right after the file is moved in.
key=
i=0
while [ "$key" != "$picture" ] && [ $i -lt 50 ]; do
  if [ "${LUMARA_KEY_STORE:-gconf}" = gsettings ]; then
    key=$(dconf read /org/orvanta/lumara/background/picture-filename | sed "s/^'//; s/'\$//")
  else
    key=$(gconftool-2 --get /desktop/gnome/background/picture_filename 2>/dev/null || true)
  fi
  i=$((i + 1))
  sleep 0.1
done

cmp "$picture" "$work/www/earth/mercator/1600.jpg" || fail "stored wallpaper differs from the served map"
[ "$key" = "$picture" ] || fail "desktop picture key is '$key', expected '$picture'"
grep -q '"GET /earth/mercator/1600.jpg HTTP/1.1" 200' "$work/nginx/access.log" \
  || fail "nginx did not serve the map"
echo "PASS: gtk-lumara took $picture from nginx"
