#!/bin/sh
# Starts the real gtk-lumara in a language and reads its window back over the
# accessibility bus, as a screen reader would hear it.
# Usage: translated_window.sh GTK_LUMARA SOURCE_DIR LANGUAGE [SESSION.py]
# SESSION.py (in this folder) does the reading, translated_window.py by default.
set -eu
gtk=$1
src=$2
lang=$3
session=${4:-translated_window.py}

# A home and a session bus of its own: the GConf daemon or dconf that the
# bus starts keeps its data in that home.
. "$src/tests/support/lib.sh"
private_session lang "$0" "$@"

# The user's locale and LANGUAGE are how a user's language choice reaches
# the program.
(use_language "$lang") || exit 1
(
  use_language "$lang"
  exec env GTK_MODULES=gail:atk-bridge NO_AT_BRIDGE=0 "$gtk"
) > "$HOME/program.out" 2> "$HOME/program.err" &
program=$!
trap 'kill $program 2>/dev/null || true' EXIT

# Debian's interpreter carries the AT-SPI bindings.
/usr/bin/python3 "$src/tests/gtk-lumara/a11y/$session" "$program" "$lang"
