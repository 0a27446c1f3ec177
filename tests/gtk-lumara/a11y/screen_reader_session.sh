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

# A home and a session bus of its own: the GConf daemon or dconf that the
# bus starts keeps its data in that home.
. "$src/tests/support/lib.sh"
private_session a11y "$0" "$@"

# The user's language, if given, is the program's alone (below).
[ -z "$lang" ] || (use_language "$lang") || exit 1
printf '%s' "$answers" > "$HOME/answers.json"
python3 "$src/tools/image-test-server.py" --image "$src/tests/fixtures/picture.jpg" \
  --script "$HOME/answers.json" --ready-file "$HOME/server.ready" --log "$HOME/requests.log" > /dev/null &
server=$!
(
  [ -z "$lang" ] || use_language "$lang"
  exec env GTK_MODULES=gail:atk-bridge NO_AT_BRIDGE=0 "$gtk"
) > "$HOME/program.out" 2> "$HOME/program.err" &
program=$!
trap 'kill $program $server 2>/dev/null || true' EXIT

wait_for 10 test -f "$HOME/server.ready" || { echo "image server did not start" >&2; exit 1; }

# Debian's interpreter carries the AT-SPI bindings.
/usr/bin/python3 "$src/tests/gtk-lumara/a11y/$session" "$program" $lang
