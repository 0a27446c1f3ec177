#!/bin/sh
# One account's graphical session for accounts_test.sh, run as that account
# inside its own D-Bus session: its own X server, lumara-server started as
# the login entry starts it, and a refresh by gtk-lumara each time the
# driver asks for one.
# Usage (as the account): accounts_session.sh GTK_LUMARA LUMARA_SERVER
# HOME and XDG_RUNTIME_DIR are the account's; the driver talks through
# files in $HOME/ctl: it writes refresh-N, this answers done-N with the
# picture key's value after the refresh (or "none"); stop ends the session.
set -u
gtk=$1
server=$2
ctl=$HOME/ctl

key() {
  if [ "${LUMARA_KEY_STORE:-gconf}" = gconf ]; then
    gconftool-2 --get /desktop/gnome/background/picture_filename 2>/dev/null
  else
    gsettings get org.orvanta.lumara.background picture-filename 2>/dev/null | tr -d "'"
  fi
}

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$ctl/display" 2> "$HOME/xvfb.log" &
xvfb=$!
i=0
while [ ! -s "$ctl/display" ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { echo "Xvfb did not start" > "$ctl/failed"; exit 1; }
  sleep 0.1
done
DISPLAY=:$(cat "$ctl/display")
export DISPLAY

# As /etc/xdg/autostart/lumara-server.desktop starts it.
lumara_server=$server
"$lumara_server" --login --size auto > "$HOME/server.log" 2>&1 &
echo $! > "$ctl/server.pid"
: > "$ctl/ready"

n=1
while [ ! -e "$ctl/stop" ]; do
  if [ -e "$ctl/refresh-$n" ]; then
    before=$(key)
    "$gtk" --nodisplay > "$HOME/gtk-$n.out" 2> "$HOME/gtk-$n.err" &
    pid=$!
    i=0
    now=$before
    while [ "$now" = "$before" ] && [ $i -lt 600 ]; do
      sleep 0.1
      i=$((i + 1))
      now=$(key)
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    if [ "$now" = "$before" ]; then echo none > "$ctl/done-$n.tmp"; else echo "$now" > "$ctl/done-$n.tmp"; fi
    mv "$ctl/done-$n.tmp" "$ctl/done-$n"
    n=$((n + 1))
  fi
  sleep 0.1
done
kill "$(cat "$ctl/server.pid")" 2>/dev/null
kill "$xvfb" 2>/dev/null
wait
