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

# A private D-Bus session gives a private GConf daemon or dconf; they keep
# their data under the HOME the bus was started with, so that HOME is ours too.
. "$(dirname "$0")/../support/lib.sh"
private_session nginx "$0" "$@"

work=$HOME/work
mkdir -p "$work"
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

home="$HOME"
mkdir -p "$work/run"
store="$home/.gnome2/Orvanta/gtk-lumara"
(cd "$work/run" && HOME="$home" exec timeout 30 "$gtk" --nodisplay > "$work/gtk.log" 2>&1) &
gtk_pid=$!

stored() {
  for f in "$store"/lumara_wallpaper*.jpg; do
    [ -f "$f" ] && picture=$f && return 0
  done
  return 1
}
picture=
wait_for 25 stored || fail "gtk-lumara stored no wallpaper within 25 s"
stored

# The key is written right after the file is moved in.
key_names_picture() { [ "$(key_text picture_filename)" = "$picture" ]; }
wait_for 5 key_names_picture || true
key=$(key_text picture_filename)

cmp "$picture" "$work/www/earth/mercator/1600.jpg" || fail "stored wallpaper differs from the served map"
[ "$key" = "$picture" ] || fail "desktop picture key is '$key', expected '$picture'"
grep -q '"GET /earth/mercator/1600.jpg HTTP/1.1" 200' "$work/nginx/access.log" \
  || fail "nginx did not serve the map"
echo "PASS: gtk-lumara took $picture from nginx"
