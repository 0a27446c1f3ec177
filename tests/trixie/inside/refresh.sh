# A headless refresh on Debian 13 by the installed programs: gtk-lumara
# --nodisplay fetches a picture from lumara-server on loopback, stores it and
# names it in GSettings, where dconf keeps it in the home folder.
. "$(dirname "$0")/lib.sh"

start_server
gtk-lumara --nodisplay > "$HOME/program.out" 2> "$HOME/program.err" &

store=$HOME/.gnome2/Orvanta/gtk-lumara
named_picture() {
  file=$(key picture-filename | tr -d "'")
  case $file in "$store"/*) [ -f "$file" ] ;; *) return 1 ;; esac
}
if wait_for 120 named_picture; then
  file=$(key picture-filename | tr -d "'")
  pass "picture-filename names the stored picture $file"
  format=$(identify -format '%m %wx%h' "$file" 2> /dev/null || true)
  case $format in
    "JPEG "*) pass "the stored picture is a JPEG ($format)" ;;
    *) fail "the stored picture is not a JPEG: '$format'" ;;
  esac
  [ "$(ls "$store")" = "$(basename "$file")" ] && pass "one picture stored" \
    || fail "the store holds $(ls "$store" | tr '\n' ' ')"
else
  fail "no picture named within 120 s: picture-filename $(key picture-filename)"
  cat "$HOME/program.out" "$HOME/program.err"
fi

# dconf keeps the key in the user's database, and nothing looks for GConf.
if [ -s "$HOME/.config/dconf/user" ]; then pass "dconf wrote ~/.config/dconf/user"
else fail "no dconf database in the home folder"; fi
if command -v gconftool-2 > /dev/null || [ -e "$HOME/.gconf" ]; then fail "GConf is on this system or in the home"
else pass "no GConf anywhere"; fi
if [ -s "$HOME/program.err" ]; then fail "gtk-lumara complained: $(cat "$HOME/program.err")"; fi
finish
