#!/bin/sh
# A fresh account on one of today's desktops has no ~/.gnome2. Choosing the
# menu entry must still open the window (the launcher makes the folder), and a
# direct call without the folder must still end at once with status 1.
# The login entries started neither the picture server nor the bridge for
# this account, so the launcher does, and the first Apply fetches the
# picture from that server, at its own address.
# Usage: menu_entry_fresh_account.sh GTK_LUMARA DESKTOP_FILE [SERVER_DIR DESKTOP_DIR]
# SERVER_DIR and DESKTOP_DIR hold lumara-server and lumara-desktop when they
# are not on the search path.
set -eu
gtk=$1
entry=$2
[ -z "${3:-}" ] || PATH="$3:$PATH"
[ -z "${4:-}" ] || PATH="$4:$PATH"
export PATH

# In a PID namespace of its own, so that the launcher's question whether
# the server and the bridge already run for this user sees only this
# session's programs, not those of tests running beside it.
. "$(dirname "$0")/../support/lib.sh"
LUMARA_SESSION_WRAP="unshare --pid --fork --mount --mount-proc" private_session menu "$0" "$@"
# A fresh account: nothing of gtk-lumara's yet.
rmdir "$HOME/.gnome2"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The session's own runtime folder, where the user's server listens (the
# one its bus has: dconf's service tells its clients of each write there).
[ -d "${XDG_RUNTIME_DIR:-}" ] || fail "the session has no runtime folder"
socket=$XDG_RUNTIME_DIR/lumara-server.sock

# The direct call keeps its rule: no folder, no window, nothing printed.
rc=0
"$gtk" > "$HOME/direct.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "a direct call without ~/.gnome2 ended with $rc, not 1"
[ ! -s "$HOME/direct.out" ] || fail "a direct call printed: $(cat "$HOME/direct.out")"
[ ! -e "$HOME/.gnome2" ] || fail "a direct call made ~/.gnome2"

# This account's programs, told apart from anyone else's by their HOME.
ours() {
  for dir in /proc/[0-9]*; do
    [ "$(cat "$dir/comm" 2>/dev/null)" = "$1" ] || continue
    tr '\0' '\n' < "$dir/environ" 2>/dev/null | grep -qxF "HOME=$HOME" && echo "${dir#/proc/}"
  done
  return 0
}
stop_ours() {
  for name in gtk-lumara lumara-server lumara-desktop; do
    for pid in $(ours "$name"); do kill "$pid" 2>/dev/null || :; done
  done
}
trap stop_ours EXIT

# The menu: launch the entry the way a desktop's menu does (its TryExec looks
# the program up on the search path), with no address given but the default.
PATH="$(dirname "$gtk"):$PATH" env -u GTK_LUMARA_PICTURE_SERVER gio launch "$entry" \
  > "$HOME/launch.out" 2>&1 || fail "gio launch: $(cat "$HOME/launch.out")"
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Orvanta Preferences$' | head -n1) \
  || fail "no window within 20 s of choosing the menu entry"
[ -n "$window" ] || fail "no window"
[ -d "$HOME/.gnome2/Orvanta/gtk-lumara" ] || fail "the program's folders were not made"
mode=$(stat -c %a "$HOME/.gnome2")
[ "$mode" = 700 ] || fail "~/.gnome2 was made with mode $mode, not 700"
[ -n "$(ours lumara-server)" ] || fail "the first use did not start lumara-server"
[ -n "$(ours lumara-desktop)" ] || fail "the first use did not start lumara-desktop"

# The first Apply: the picture comes from the server the launcher started.
xdotool windowfocus --sync "$window" 2>/dev/null || :
i=0
key=""
until case "$key" in "$HOME/.gnome2/Orvanta/gtk-lumara/lumara_wallpaper"*) true ;; *) false ;; esac; do
  i=$((i + 1))
  [ $i -le 60 ] || fail "no wallpaper 30 s after the first Apply: key '$key'"
  [ $((i % 10)) -ne 1 ] || xdotool key --window "$window" alt+a
  sleep 0.5
  key=$(key_text picture_filename)
done
[ -s "$key" ] || fail "the key names $key, which is not there"

# Started again, with the folder there, the launcher starts nothing more.
stop_ours
none_of_ours() { [ -z "$(ours gtk-lumara)$(ours lumara-server)$(ours lumara-desktop)" ]; }
wait_for 10 none_of_ours || fail "this account's programs did not end"
"$(sed -n 's/^Exec=//p' "$entry")" > /dev/null 2>&1 &
timeout 20 xdotool search --sync --onlyvisible --name '^Orvanta Preferences$' > /dev/null \
  || fail "no window on the second start"
[ -z "$(ours lumara-server)$(ours lumara-desktop)" ] \
  || fail "a later start started the server or the bridge again"

# A session begun before an upgrade: its server of before listens on TCP
# alone (0.4.0's on 127.0.0.1:8642), not on the socket the new gtk-lumara
# asks. The launcher starts a server there too.
stop_ours
sleep 0.5
lumara-server --port 0 > "$HOME/before.log" 2>&1 &
i=0
until grep -q "serving on http://127.0.0.1:" "$HOME/before.log"; do
  i=$((i + 1)); [ $i -le 300 ] || fail "the server of before did not start: $(cat "$HOME/before.log")"
  sleep 0.1
done
[ ! -e "$socket" ] || fail "a server on TCP made the socket"
"$(sed -n 's/^Exec=//p' "$entry")" > /dev/null 2>&1 &
i=0
until curl -q -sf -o /dev/null --max-time 5 --unix-socket "$socket" http://localhost/moon/800.jpg; do
  i=$((i + 1)); [ $i -le 60 ] || fail "after an upgrade, the launcher left the socket without a server"
  sleep 0.5
done
[ "$(ours lumara-server | wc -l)" -eq 2 ] || fail "not one server of before and one on the socket: $(ours lumara-server)"

# A file in the folder's place is the user's: the launcher leaves it alone.
stop_ours
rm -rf "$HOME/.gnome2"
printf 'mine' > "$HOME/.gnome2"
"$(sed -n 's/^Exec=//p' "$entry")" || :
[ "$(cat "$HOME/.gnome2")" = mine ] || fail "the launcher touched a file named ~/.gnome2"
echo "menu entry opens the window on a fresh account"
