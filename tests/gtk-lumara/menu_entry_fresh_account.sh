#!/bin/sh
# A fresh account on one of today's desktops has no ~/.gnome2. Choosing the
# menu entry must still open the window (the launcher makes the folder), and a
# direct call without the folder must still end at once with status 1.
# Usage: menu_entry_fresh_account.sh GTK_LUMARA DESKTOP_FILE
set -eu
gtk=$1
entry=$2

if [ -z "${LUMARA_MENU_HOME:-}" ]; then
  LUMARA_MENU_HOME=$(mktemp -d /tmp/lumara-menu.XXXXXX)
  status=0
  HOME="$LUMARA_MENU_HOME" LUMARA_MENU_HOME="$LUMARA_MENU_HOME" \
    dbus-run-session -- sh "$0" "$@" || status=$?
  rm -rf "$LUMARA_MENU_HOME"
  exit $status
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

# The direct call keeps its rule: no folder, no window, nothing printed.
rc=0
"$gtk" > "$HOME/direct.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "a direct call without ~/.gnome2 ended with $rc, not 1"
[ ! -s "$HOME/direct.out" ] || fail "a direct call printed: $(cat "$HOME/direct.out")"
[ ! -e "$HOME/.gnome2" ] || fail "a direct call made ~/.gnome2"

# The menu: launch the entry the way a desktop's menu does (its TryExec looks
# the program up on the search path).
PATH="$(dirname "$gtk"):$PATH" gio launch "$entry" > "$HOME/launch.out" 2>&1 || fail "gio launch: $(cat "$HOME/launch.out")"
trap 'killall -q -u "$(id -un)" gtk-lumara 2>/dev/null || true' EXIT
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Orvanta Preferences$' | head -n1) \
  || fail "no window within 20 s of choosing the menu entry"
[ -n "$window" ] || fail "no window"
[ -d "$HOME/.gnome2/Orvanta/gtk-lumara" ] || fail "the program's folders were not made"
mode=$(stat -c %a "$HOME/.gnome2")
[ "$mode" = 700 ] || fail "~/.gnome2 was made with mode $mode, not 700"

# A file in the folder's place is the user's: the launcher leaves it alone.
killall -q -u "$(id -un)" gtk-lumara || true
rm -rf "$HOME/.gnome2"
printf 'mine' > "$HOME/.gnome2"
"$(sed -n 's/^Exec=//p' "$entry")" || :
[ "$(cat "$HOME/.gnome2")" = mine ] || fail "the launcher touched a file named ~/.gnome2"
echo "menu entry opens the window on a fresh account"
