#!/bin/sh
# A build with CMake's default prefix, /usr/local, installed there (a tmpfs
# over /usr/local in a private mount namespace, so the machine keeps its
# own): the installed gtk-lumara opens its window from the files it
# installed, in German from its installed catalog; a headless refresh
# fetches the picture through the installed lumara-check-picture; and the
# installed menu entry works for a fresh account.
# Usage: installed_prefix.sh SOURCE_DIR
# Exits 77 (skipped) where mount namespaces are not allowed.
set -eu
src=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../support/lib.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -z "${LUMARA_PREFIX_WORK:-}" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-prefix.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr/local -DLUMARA_BUILD_TESTS=OFF \
    > "$work/build.log" 2>&1 && cmake --build "$work/build" -j2 >> "$work/build.log" 2>&1 \
    || { tail -30 "$work/build.log" >&2; fail "the /usr/local build failed"; }
  status=0
  LUMARA_PREFIX_WORK=$work unshare --mount --propagation private sh "$0" "$@" || status=$?
  exit $status
fi
work=$LUMARA_PREFIX_WORK

if [ -z "${LUMARA_SESSION_HOME:-}" ]; then
  mount -t tmpfs tmpfs /usr/local 2> /dev/null || exit 77
  cmake --install "$work/build" > "$work/install.log" 2>&1 \
    || { tail -30 "$work/install.log" >&2; fail "cmake --install failed"; }
  for file in bin/gtk-lumara libexec/gtk-lumara/lumara-check-picture share/lumara/lumara.glade \
              share/lumara/images/moon_small.jpg share/locale/de/LC_MESSAGES/gtk-lumara.mo \
              share/applications/gtk-lumara.desktop; do
    [ -e "/usr/local/$file" ] || fail "/usr/local/$file was not installed"
  done
  # The installed program finds its own files: only the test server and the
  # time limits are handed to it.
  unset GTK_LUMARA_DATA_DIR GTK_LUMARA_LOCALE_DIR GTK_LUMARA_CHECK_PICTURE
  export PATH="/usr/local/bin:$PATH"
  sh "$here/../gtk-lumara/menu_entry_fresh_account.sh" /usr/local/bin/gtk-lumara \
    /usr/local/share/applications/gtk-lumara.desktop || fail "the installed menu entry"
  private_session prefix "$0" "$@"
fi

server=
program=
cleanup() { kill $program $server 2> /dev/null || :; }
trap cleanup EXIT

# The window, in German: its description and its catalog from /usr/local.
(use_language de && exec /usr/local/bin/gtk-lumara) > "$HOME/window.log" 2>&1 &
program=$!
timeout 20 xdotool search --sync --onlyvisible --name '^Orvanta-Einstellungen$' > /dev/null \
  || fail "no German window from /usr/local: $(cat "$HOME/window.log")"
kill $program
wait $program 2> /dev/null || :

# A headless refresh: the picture passes the installed check and lands.
python3 "$src/tools/image-test-server.py" --image "$src/tests/fixtures/picture.jpg" \
  --ready-file "$HOME/server.ready" --log "$HOME/requests.log" > /dev/null 2>&1 &
server=$!
wait_for 10 test -f "$HOME/server.ready" || fail "the test server did not start"
/usr/local/bin/gtk-lumara --nodisplay > "$HOME/refresh.log" 2>&1 &
program=$!
store=$HOME/.gnome2/Orvanta/gtk-lumara
i=0
key=
until case "$key" in "$store"/lumara_wallpaper*.jpg) true ;; *) false ;; esac; do
  i=$((i + 1)); [ $i -lt 100 ] || fail "no refresh from /usr/local: $(cat "$HOME/refresh.log")"
  sleep 0.2
  key=$(key_text picture_filename)
done
cmp -s "$key" "$src/tests/fixtures/picture.jpg" || fail "the stored picture is not the one served"
[ ! -s "$HOME/refresh.log" ] || fail "the refresh printed: $(cat "$HOME/refresh.log")"
echo "PASS: a /usr/local build installs and runs from there"
