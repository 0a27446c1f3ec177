#!/bin/sh
# Drives the real gtk-lumara the way a screen reader user does: through the
# accessibility bus (AT-SPI), by the names the controls announce.
# Usage: screen_reader_session.sh GTK_LUMARA SOURCE_DIR [SESSION.py [SERVER_ANSWERS [LANGUAGE]]]
# SESSION.py (in this folder) plays the user, screen_reader_session.py by
# default; SERVER_ANSWERS is the test server's JSON list of answers; LANGUAGE,
# when given, is the user's language, handed to SESSION.py as well.
set -eu
gtk=$1
src=$2
session=${3:-screen_reader_session.py}
answers=${4:-[]}
lang=${5:-}

if [ -z "${LUMARA_A11Y_HOME:-}" ]; then
  # A HOME of our own, set before the bus starts: the GConf daemon that the
  # bus launches keeps its database there.
  LUMARA_A11Y_HOME=$(mktemp -d /tmp/lumara-a11y.XXXXXX)
  mkdir -p "$LUMARA_A11Y_HOME/.gnome2"
  status=0
  HOME="$LUMARA_A11Y_HOME" LUMARA_A11Y_HOME="$LUMARA_A11Y_HOME" \
    dbus-run-session -- sh "$0" "$@" || status=$?
  rm -rf "$LUMARA_A11Y_HOME"
  exit $status
fi

printf '%s' "$answers" > "$HOME/answers.json"
python3 "$src/tools/image-test-server.py" --image "$src/tests/fixtures/picture.jpg" \
  --script "$HOME/answers.json" --ready-file "$HOME/server.ready" --log "$HOME/requests.log" > /dev/null &
server=$!
set -- env
if [ -n "$lang" ]; then
  # Only C.UTF-8 exists on a bare system; glibc honours LANGUAGE under it.
  set -- env -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 LANGUAGE="$lang"
fi
"$@" GTK_MODULES=gail:atk-bridge NO_AT_BRIDGE=0 "$gtk" > "$HOME/program.out" 2> "$HOME/program.err" &
program=$!
trap 'kill $program $server 2>/dev/null || true' EXIT

i=0
until [ -f "$HOME/server.ready" ]; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "image server did not start" >&2; exit 1; }
  sleep 0.1
done

# Debian's interpreter carries the AT-SPI bindings.
/usr/bin/python3 "$src/tests/gtk-lumara/a11y/$session" "$program" $lang
