# Sourced by the tests that run inside the Debian 13 chroot (../stage.sh
# starts each in its own PID, mount and network namespaces, so whatever they
# start ends with them). Gives the test a throw-away home, a private X server
# and D-Bus session, and the helpers of tests/support/lib.sh; the test's own
# lines run after this file, inside that session. A test that needs another
# screen sets LUMARA_INSIDE_SCREEN (Xvfb's WIDTHxHEIGHTxDEPTH) before
# sourcing this.
set -eu
. "$(dirname "$0")/../../support/lib.sh"

LUMARA_SESSION_X=${LUMARA_INSIDE_SCREEN:-1024x768x24} private_session inside "$0" "$@"

# screen_near COLOUR: the screen shows it at two places away from desktop
# icons (top left) and panels (bottom).
screen_near() { near "$1" "$(pixel 700 500)" && near "$1" "$(pixel 900 700)"; }

# The installed image server where it serves a user: on the socket in the
# runtime folder.
start_server() {
  lumara-server > "$HOME/server.log" 2>&1 &
  wait_for 20 curl -sf -o /dev/null --unix-socket "$XDG_RUNTIME_DIR/lumara-server.sock" \
    http://localhost/moon/800.jpg || {
    fail "lumara-server did not answer on $XDG_RUNTIME_DIR/lumara-server.sock"; cat "$HOME/server.log"; exit 1; }
}
