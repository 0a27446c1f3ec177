# Sourced by the shell tests: a throw-away home with a session bus of its
# own, an X server, waits on conditions, the background keys in whichever
# store this installation keeps them, and reading the screen.

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() { [ "$failures" -eq 0 ]; }

# private_session NAME SCRIPT [ARGS...]: outside the session, runs
# `sh SCRIPT ARGS` again with HOME a new empty folder (holding ~/.gnome2,
# as the menu entry's launcher makes it, and a runtime folder of mode 0700)
# and a D-Bus session bus of its own, whose services (GConf, dconf) keep
# their data in that HOME; then removes the folder and exits with the
# script's status. Inside the session it returns at once.
#   LUMARA_SESSION_X      WIDTHxHEIGHTxDEPTH of the X server of the
#                         session's own, started first so that the bus's
#                         services see it (its log: $HOME/xvfb.log); 1280x1024x24
#                         when unset. Set and empty: the X server the test was
#                         given, shared with the tests running beside it (its
#                         windows, its root window and the accessibility bus
#                         named there).
#   LUMARA_SESSION_WRAP   a command put in front of dbus-run-session (for
#                         instance "unshare --pid --fork --mount --mount-proc")
private_session() {
  [ -z "${LUMARA_SESSION_HOME:-}" ] || return 0
  name=$1
  shift
  LUMARA_SESSION_HOME=$(mktemp -d "${TMPDIR:-/tmp}/lumara-$name.XXXXXX")
  mkdir -p "$LUMARA_SESSION_HOME/.gnome2" "$LUMARA_SESSION_HOME/.config" \
    "$LUMARA_SESSION_HOME/.cache" "$LUMARA_SESSION_HOME/.local/share"
  mkdir -m 700 "$LUMARA_SESSION_HOME/.run"
  export LUMARA_SESSION_HOME
  lumara_xvfb=""
  if [ -n "${LUMARA_SESSION_X-1280x1024x24}" ]; then
    HOME=$LUMARA_SESSION_HOME start_x "${LUMARA_SESSION_X-1280x1024x24}" || { rm -rf "$LUMARA_SESSION_HOME"; exit 1; }
  fi
  status=0
  # shellcheck disable=SC2086
  HOME=$LUMARA_SESSION_HOME XDG_RUNTIME_DIR=$LUMARA_SESSION_HOME/.run GIO_USE_VFS=local \
    ${LUMARA_SESSION_WRAP:-} dbus-run-session -- sh "$@" || status=$?
  if [ -n "$lumara_xvfb" ]; then
    kill "$lumara_xvfb" 2> /dev/null || true
    wait "$lumara_xvfb" 2> /dev/null || true
  fi
  rm -rf "$LUMARA_SESSION_HOME"
  exit "$status"
}

# start_x [WIDTHxHEIGHTxDEPTH]: an X server on a display nobody uses (Xvfb
# tries them; lock files in another /tmp would not tell); DISPLAY is set
# once it accepts clients. Its log is $HOME/xvfb.log.
start_x() {
  Xvfb -displayfd 3 -screen 0 "${1:-1024x768x24}" -nolisten tcp -noreset \
    3> "$HOME/.display" > "$HOME/xvfb.log" 2>&1 &
  lumara_xvfb=$!
  if ! wait_for 10 test -s "$HOME/.display"; then
    echo "FAIL: Xvfb did not start"
    cat "$HOME/xvfb.log"
    return 1
  fi
  DISPLAY=:$(cat "$HOME/.display")
  export DISPLAY
}

# wait_for SECONDS CMD [ARGS...]: true as soon as CMD succeeds, false when
# time is up.
wait_for() {
  lumara_limit=$(($(date +%s) + $1))
  shift
  until "$@" > /dev/null 2>&1; do
    [ "$(date +%s)" -lt "$lumara_limit" ] || return 1
    sleep 0.1
  done
}

# use_language LANGUAGE: this shell's programs run as for a user who reads
# LANGUAGE (a catalog's name, "de"): that user's locale, made for the tests
# in $LUMARA_TEST_LOCALES (glibc 2.41 ignores LANGUAGE under C.UTF-8),
# C.UTF-8 for English; LANGUAGE naming the catalog. False, with a line on
# standard error, when no locale was made for it.
use_language() {
  lumara_locale=C.UTF-8
  if [ "$1" != en ]; then
    lumara_locale=$(ls "${LUMARA_TEST_LOCALES:-/nonexistent}" 2> /dev/null \
      | grep -E "^$1_[A-Z]+\.UTF-8\$" | head -1) || true
    if [ -z "$lumara_locale" ]; then
      echo "use_language: no locale for '$1' in '${LUMARA_TEST_LOCALES:-}'" >&2
      return 1
    fi
  fi
  unset LC_ALL LC_MESSAGES
  LOCPATH=${LUMARA_TEST_LOCALES:-}
  LANG=$lumara_locale
  LANGUAGE=$1
  export LOCPATH LANG LANGUAGE
}

# key_store: gconf or gsettings, as the programs under test keep the keys
# (LUMARA_KEY_STORE, else GConf where gconftool-2 is installed).
key_store() {
  case ${LUMARA_KEY_STORE:-} in
    gconf|gsettings) echo "$LUMARA_KEY_STORE" ;;
    *) if command -v gconftool-2 > /dev/null 2>&1; then echo gconf; else echo gsettings; fi ;;
  esac
}

# key NAME: a background key by its GConf name (picture_filename), as its
# store prints it (GSettings quotes strings).
key() {
  if [ "$(key_store)" = gconf ]; then
    gconftool-2 --get "/desktop/gnome/background/$1"
  else
    gsettings get org.orvanta.lumara.background "$(echo "$1" | tr _ -)"
  fi
}

# key_text NAME: a string key's value itself, without GSettings' quotes;
# empty when unset.
key_text() {
  key "$1" 2> /dev/null | sed "s/^'\(.*\)'\$/\1/" || true
}

# pixel X Y: the screen's colour there, as #rrggbb.
pixel() {
  import -silent -window root -crop "1x1+$1+$2" -depth 8 txt:- | awk 'NR == 2 { print tolower($3) }'
}

# near EXPECTED ACTUAL: two #rrggbb colours, every channel within 6 (flat
# pictures survive JPEG within a step or two a channel).
near() {
  [ -n "$2" ] || return 1
  awk -v a="$1" -v b="$2" '
    function channel(c, i) { return index("0123456789abcdef", substr(c, i, 1)) * 16 - 17 \
                                    + index("0123456789abcdef", substr(c, i + 1, 1)) }
    BEGIN {
      a = tolower(a); b = tolower(b); sub(/^#/, "", a); sub(/^#/, "", b)
      if (length(a) != 6 || length(b) != 6) exit 1
      for (i = 1; i <= 5; i += 2) {
        d = channel(a, i) - channel(b, i)
        if (d > 6 || d < -6) exit 1
      }
    }'
}

# gnome_shell_session SCRIPT [ARGS...]: outside the session, runs `sh SCRIPT
# ARGS` again as in a GNOME session on Wayland, before gnome-shell starts:
# a folder of its own ($LUMARA_GS_HOME, holding the home and the runtime
# folder), a private system bus (gnome-shell will not start without one)
# and session bus, no X display, no Wayland display yet; then removes it
# all and exits with the script's status. Inside, it returns at once.
gnome_shell_session() {
  [ -z "${LUMARA_GS_HOME:-}" ] || return 0
  _gs=$(mktemp -d /tmp/lumara-gnome-shell.XXXXXX)
  mkdir -p "$_gs/home" "$_gs/run"
  chmod 700 "$_gs/run"
  cat > "$_gs/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$_gs/system_bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$_gs/system.conf" --fork --print-pid > "$_gs/system.pid"
  _status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK -u XDG_STATE_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME \
      -u XDG_DATA_HOME -u DESKTOP_SESSION \
    HOME="$_gs/home" XDG_RUNTIME_DIR="$_gs/run" LUMARA_GS_HOME="$_gs" \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$_gs/system_bus" GIO_USE_VFS=local \
    XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland \
    dbus-run-session -- sh "$@" || _status=$?
  kill "$(cat "$_gs/system.pid")" 2>/dev/null || true
  rm -rf "$_gs"
  exit $_status
}
