#!/bin/sh
# lumara-server --output-dir --repeat rides out write errors: a directory
# that turns read-only and a disk that fills up. Each time it must say which
# file failed and why, keep running, leave the last good pictures whole and
# in place, and write new ones once it can again.
# Root ignores permission bits, so the errors are real ones: a read-only bind
# mount and a small full tmpfs, in a private mount namespace. Where mount
# namespaces are not allowed the test is skipped (status 77).
# Usage: repeat_write_errors_test.sh LUMARA_SERVER
set -eu

server=$1
if [ -z "${LUMARA_TEST_NAMESPACE:-}" ]; then
  unshare --mount --propagation private true 2>/dev/null || { echo "SKIP: no mount namespace"; exit 77; }
  LUMARA_TEST_NAMESPACE=1 exec unshare --mount --propagation private sh "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-repeat.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  umount "$work/disk" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/log" ] && { echo "--- server's standard error"; tail -n 20 "$work/log"; } >&2
  exit 1
}

# Waits up to $1 tenths of a second for the command in the other arguments.
wait_for() {
  tries=$1
  shift
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || fail "lumara-server exited"
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

out() { echo "$work/disk/out"; }
all_six() {
  for f in earth/mercator/1600.jpg earth/peters/1600.jpg earth/mollweide/1600.jpg \
           earth/rectangular/1600.jpg earth/hemisphere/1600.jpg moon/800.jpg; do
    [ -s "$(out)/$f" ] || return 1
  done
}
moon_inode() { stat -c %i "$(out)/moon/800.jpg"; }
inode_changed() { [ "$(moon_inode)" != "$1" ]; }
log_has() { grep -q -- "$1" "$work/log"; }
no_temporary_files() { [ -z "$(find "$(out)" -name '.*')" ] || fail "temporary files left: $(find "$(out)" -name '.*')"; }

# One case: $1 names it, $2 breaks the disk, $3 repairs it, $4 the message.
run_case() {
  name=$1 break_it=$2 repair_it=$3 message=$4
  : > "$work/log"
  "$server" --output-dir "$(out)" --repeat --period 1 --time 2024-03-20T12:00:00Z 2>> "$work/log" &
  pid=$!
  wait_for 600 all_six || fail "$name: the pictures were never written"
  # A second round rewrites them: from then on they are what a web server
  # would be serving.
  first=$(moon_inode)
  wait_for 100 inode_changed "$first" || fail "$name: no second round"
  (cd "$(out)" && find . -type f -exec md5sum {} +) > "$work/sums"

  $break_it
  wait_for 100 log_has "$message" || fail "$name: no message saying '$message'"
  grep -q "'$(out)/[a-z/]*[0-9]*\.jpg' failed: $message" "$work/log" \
    || fail "$name: the message does not name the file"
  # It keeps trying, once a period, and keeps the pictures it had.
  sleep 2.5
  kill -0 "$pid" 2>/dev/null || fail "$name: lumara-server gave up"
  [ "$(grep -c -- "$message" "$work/log")" -ge 2 ] || fail "$name: it did not try again"
  (cd "$(out)" && md5sum --quiet -c "$work/sums") || fail "$name: the last good pictures were damaged"
  no_temporary_files

  before=$(moon_inode)
  $repair_it
  wait_for 100 inode_changed "$before" || fail "$name: it did not write again"
  wait_for 50 log_has "writing '$(out)' again" || fail "$name: no word that writing works again"
  wait_for 50 all_six || fail "$name: pictures missing"
  (cd "$(out)" && md5sum --quiet -c "$work/sums") || fail "$name: the new pictures differ"
  no_temporary_files

  kill "$pid"
  wait "$pid" || fail "$name: lumara-server did not stop cleanly"
  pid=
  echo "ok: $name"
}

mkdir "$work/disk"

mount --bind "$work/disk" "$work/disk"
run_case "read-only directory" \
  "mount -o remount,bind,ro $work/disk" \
  "mount -o remount,bind,rw $work/disk" \
  "Read-only file system"
umount "$work/disk"
rm -rf "${work:?}/disk/out"

# Room for the pictures and little more.
mount -t tmpfs -o size=4m lumara-test "$work/disk"
fill() { dd if=/dev/zero of="$work/disk/filler" bs=64k 2>/dev/null || true; }
unfill() { rm -f "$work/disk/filler"; }
run_case "full disk" fill unfill "No space left on device"
