#!/bin/sh
# The real gtk-lumara in a language, with the picture server down, read over
# the accessibility bus while its refresh retries.
# Usage: retrying_window.sh GTK_LUMARA SOURCE_DIR LANGUAGE LOCALE_DIR [PAUSE]
# PAUSE: seconds that a fake `sleep` waits instead of the script's 5, to
# shorten the run; the real pause when not given.
set -eu
gtk=$1
src=$2
lang=$3
locale_dir=$4
pause=${5:-}

if [ -z "${LUMARA_A11Y_HOME:-}" ]; then
  # A HOME and a bus of our own: the GConf daemon the bus starts keeps its
  # database under HOME.
  LUMARA_A11Y_HOME=$(mktemp -d /tmp/lumara-retry.XXXXXX)
  mkdir -p "$LUMARA_A11Y_HOME/.gnome2"
  status=0
  HOME="$LUMARA_A11Y_HOME" LUMARA_A11Y_HOME="$LUMARA_A11Y_HOME" \
    dbus-run-session -- sh "$0" "$@" || status=$?
  rm -rf "$LUMARA_A11Y_HOME"
  exit $status
fi

path=$PATH
if [ -n "$pause" ]; then
  mkdir -p "$HOME/fake_paced_sleep"
  printf '#!/bin/sh\nexec /bin/sleep %s\n' "$pause" > "$HOME/fake_paced_sleep/sleep"
  chmod 755 "$HOME/fake_paced_sleep/sleep"
  path="$HOME/fake_paced_sleep:$PATH"
fi

# The session holds the picture server's port without listening on it (so
# every connection is refused) before the program starts; it starts the
# program itself once it has the port.
exec /usr/bin/python3 "$src/tests/gtk-lumara/a11y/retrying_window.py" "$gtk" "$lang" \
  "$locale_dir" "$path"
