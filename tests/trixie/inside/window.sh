# The window of the installed gtk-lumara on Debian 13 shows the style,
# shading and colours kept in GSettings: read by name through the
# accessibility bus, the colours from the screen inside the colour buttons.
. "$(dirname "$0")/lib.sh"

gs() { gsettings set org.orvanta.lumara.background "$@"; }
gs picture-options centered
gs color-shading-type vertical-gradient
gs primary-color '#1a6b3c'
gs secondary-color '#c8327d'

GTK_MODULES=gail:atk-bridge NO_AT_BRIDGE=0 gtk-lumara > "$HOME/program.out" 2> "$HOME/program.err" &
program=$!
if /usr/bin/python3 "$(dirname "$0")/window.py" "$program" "Centered" "Vertical gradient" '#1a6b3c' '#c8327d'; then
  pass "the window shows centered, vertical gradient, #1a6b3c to #c8327d"
else
  fail "the window does not show the stored background"
  cat "$HOME/program.out" "$HOME/program.err"
fi
kill "$program" 2> /dev/null || true
finish
