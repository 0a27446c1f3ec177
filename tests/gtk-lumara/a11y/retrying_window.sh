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

# A home and a session bus of its own: the GConf daemon or dconf that the
# bus starts keeps its data in that home.
. "$src/tests/support/lib.sh"
private_session retry "$0" "$@"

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
