#!/bin/sh
# KDE Plasma 6 draws what lumara-desktop hands it (plasma.py says how it is
# checked). Plasma's D-Bus-started helpers (kded6, kactivitymanagerd) outlive
# the session bus, so the whole session, lib.sh's X server and bus included,
# runs in a PID namespace of its own, which takes every one of them with it
# when the test ends, failed or not; then nothing of it may be left.
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${LUMARA_PLASMA_NAMESPACE:-}" ]; then
  status=0
  LUMARA_PLASMA_NAMESPACE=1 unshare --pid --fork --kill-child --mount --propagation unchanged \
    --mount-proc sh "$here/plasma.sh" || status=$?
  left=$(pgrep -l -x 'plasmashell|kded6|kactivitymanage|kioworker|Xvfb|dbus-daemon' || true)
  if [ -z "$left" ]; then
    echo "PASS: plasma: every process of the Plasma session ended with the test"
  else
    echo "FAIL: plasma: still running after the test: $(echo "$left" | tr '\n' ' ')"
    status=1
  fi
  exit "$status"
fi
. "$here/lib.sh"
python3 "$here/plasma.py"
