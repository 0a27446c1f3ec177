#!/bin/sh
# Several accounts logged in at once on one machine (fast user switching, a
# terminal server): real accounts, each with its own home, runtime folder,
# D-Bus session, X server and lumara-server started as the login entry
# starts it. A's server options centre the maps on 135° E, B has none, and
# A's picture_server file still names the address of before. A third
# account, C, listens on 127.0.0.1:8642 before the others log in and serves
# a picture of its own there.
# Each refresh must get its own account's picture, C must be asked nothing
# and reach nobody's socket, and once A's server ends B's refresh still
# works.
# Usage: accounts_test.sh GTK_LUMARA LUMARA_SERVER SOURCE_DIR CHECK_PICTURE
# (run as root; the accounts are made and removed here).
set -u
gtk=$1
server=$2
src=$3
check=$4
store=${LUMARA_KEY_STORE:-gconf}

fail() { echo "FAIL: $*" >&2; status=1; }
status=0

base=$(mktemp -d /tmp/lumara-accounts.XXXXXX)
chmod 0755 "$base"
made=""
pids=""

# The accounts run copies of the programs and of the files they read: the
# trees may lie where only root reaches (a clone in /root, mode 0700).
copy=$base/copy
mkdir -p "$copy/tests"
cp -R "$src/data" "$src/tools" "$copy/"
cp -R "$src/tests/fixtures" "$src/tests/gtk-lumara" "$src/tests/support" "$copy/tests/"
cp "$gtk" "$copy/gtk-lumara"
cp "$server" "$copy/lumara-server"
cp "$check" "$copy/lumara-check-picture"
if [ -n "${GSETTINGS_SCHEMA_DIR:-}" ]; then
  cp -R "$GSETTINGS_SCHEMA_DIR" "$copy/schemas"
  GSETTINGS_SCHEMA_DIR=$copy/schemas
fi
chmod -R a+rX "$copy"
src=$copy gtk=$copy/gtk-lumara server=$copy/lumara-server check=$copy/lumara-check-picture

cleanup() {
  for name in A B; do
    [ -d "$base/$name/ctl" ] && : > "$base/$name/ctl/stop"
  done
  sleep 1
  # The sessions, each in a process group of its own.
  for pid in $pids; do kill -- -"$pid" 2>/dev/null; done
  sleep 0.5
  for pid in $pids; do kill -9 -- -"$pid" 2>/dev/null; done
  for name in $made; do userdel "$name" 2>/dev/null; done
  rm -rf "$base"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# An account for the test: made if missing; a uid held by an account of
# another name is not ours to use.
account() {
  uid=$1 name=$2
  held=$(getent passwd "$uid" | cut -d: -f1)
  if [ -n "$held" ] && [ "$held" != "$name" ]; then
    echo "uid $uid belongs to $held, not to $name" >&2; exit 1
  fi
  if [ -z "$held" ]; then
    useradd -M -u "$uid" "$name" || { echo "cannot make the account $name" >&2; exit 1; }
  fi
  made="$made $name"
}
account 64741 lumara-test-a
account 64742 lumara-test-b
account 64743 lumara-test-c

# A home and a runtime folder as a login manager makes them.
prepare() {
  name=$1 uid=$2
  home=$base/$name/home
  mkdir -p "$home/.gnome2/Orvanta/gtk-lumara" "$base/$name/run" "$home/ctl"
  ln -s "$home/ctl" "$base/$name/ctl"
  chmod 0700 "$base/$name/run"
  chown -R "$uid:$uid" "$base/$name"
  chmod 0755 "$base/$name"
}

# Runs a command as the account, with only its own environment.
as() {
  name=$1 uid=$2
  shift 2
  setpriv --reuid="$uid" --regid="$uid" --clear-groups env -i \
    HOME="$base/$name/home" XDG_RUNTIME_DIR="$base/$name/run" PATH=/usr/bin:/bin \
    LUMARA_KEY_STORE="$store" GSETTINGS_SCHEMA_DIR="${GSETTINGS_SCHEMA_DIR:-}" \
    GTK_LUMARA_DATA_DIR="$src/data" GTK_LUMARA_CHECK_PICTURE="$check" \
    GTK_LUMARA_CONNECT_TIMEOUT=2 GTK_LUMARA_DOWNLOAD_TIMEOUT=20 GIO_USE_VFS=local "$@"
}

wait_file() {
  i=0
  while [ ! -e "$1" ]; do
    i=$((i + 1)); [ $i -lt "$(($2 * 10))" ] || return 1
    sleep 0.1
  done
}

# C first: its own picture on the port the server once listened on.
prepare C 64743
setsid sh -c 'exec "$@"' sh setpriv --reuid=64743 --regid=64743 --clear-groups env -i PATH=/usr/bin:/bin \
  python3 "$src/tools/image-test-server.py" --port 8642 --image "$src/tests/fixtures/small.jpg" \
  --log "$base/C/home/requests.log" > "$base/C/home/server.out" 2>&1 &
pids="$pids $!"
i=0
until curl -q -s -o /dev/null http://127.0.0.1:8642/moon/800.jpg; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "C's server did not start: $(cat "$base/C/home/server.out")" >&2; exit 1; }
  sleep 0.1
done
: > "$base/C/home/requests.log"

prepare A 64741
prepare B 64742
mkdir -p "$base/A/home/.config/lumara-server"
echo "longitude 135" > "$base/A/home/.config/lumara-server/options"
echo "http://127.0.0.1:8642" > "$base/A/home/.gnome2/Orvanta/picture_server"
chown -R 64741:64741 "$base/A/home"

for who in "A 64741" "B 64742"; do
  set -- $who
  setsid sh -c 'exec "$@"' sh setpriv --reuid="$2" --regid="$2" --clear-groups env -i \
    HOME="$base/$1/home" XDG_RUNTIME_DIR="$base/$1/run" PATH=/usr/bin:/bin \
    LUMARA_KEY_STORE="$store" GSETTINGS_SCHEMA_DIR="${GSETTINGS_SCHEMA_DIR:-}" \
    GTK_LUMARA_DATA_DIR="$src/data" GTK_LUMARA_CHECK_PICTURE="$check" \
    GTK_LUMARA_CONNECT_TIMEOUT=2 GTK_LUMARA_DOWNLOAD_TIMEOUT=20 GIO_USE_VFS=local \
    dbus-run-session -- sh "$src/tests/gtk-lumara/accounts_session.sh" "$gtk" "$server" \
    > "$base/$1/session.log" 2>&1 &
  pids="$pids $!"
done
for name in A B; do
  wait_file "$base/$name/ctl/ready" 30 || { echo "$name's session did not start: $(cat "$base/$name/session.log")" >&2; exit 1; }
done

# The picture an account's own server gives it, fetched as that account.
own_picture() {
  as "$1" "$2" curl -q -sS --noproxy '*' --max-time 30 --unix-socket "$base/$1/run/lumara-server.sock" \
    http://localhost/earth/mercator/1600.jpg > "$3"
}

# refresh NAME N: asks the account's session for a refresh and prints the
# key it ended with.
refresh() {
  : > "$base/$1/ctl/refresh-$2"
  wait_file "$base/$1/ctl/done-$2" 90 || { echo "timeout"; return; }
  cat "$base/$1/ctl/done-$2"
}

# Both at once, as two people would.
: > "$base/A/ctl/refresh-1"
: > "$base/B/ctl/refresh-1"
keyA=$(refresh A 1)
keyB=$(refresh B 1)
own_picture A 64741 "$base/a.jpg" || fail "A cannot reach its own server"
own_picture B 64742 "$base/b.jpg" || fail "B cannot reach its own server"
case $keyA in "$base/A/home/.gnome2/Orvanta/gtk-lumara/lumara_wallpaper"*.jpg) ;; *) fail "A's key after its refresh: $keyA" ;; esac
case $keyB in "$base/B/home/.gnome2/Orvanta/gtk-lumara/lumara_wallpaper"*.jpg) ;; *) fail "B's key after its refresh: $keyB" ;; esac
cmp -s "$keyA" "$base/a.jpg" || fail "A's wallpaper is not the picture A's server gives"
cmp -s "$keyB" "$base/b.jpg" || fail "B's wallpaper is not the picture B's server gives"
cmp -s "$base/a.jpg" "$base/b.jpg" && fail "A's server (longitude 135) gave the same picture as B's"
cmp -s "$keyA" "$src/tests/fixtures/small.jpg" && fail "A's wallpaper is C's picture"
cmp -s "$keyB" "$src/tests/fixtures/small.jpg" && fail "B's wallpaper is C's picture"
grep -q "centred on longitude 135.00" "$base/A/home/server.log" || fail "A's server did not take A's options"
grep -q "centred on" "$base/B/home/server.log" && fail "B's server took someone's options"
[ -s "$base/C/home/requests.log" ] && fail "C's server was asked: $(cat "$base/C/home/requests.log")"

# C cannot reach A's server, not even knowing where its socket is.
if as C 64743 curl -q -s -o /dev/null --max-time 5 --unix-socket "$base/A/run/lumara-server.sock" \
   http://localhost/moon/800.jpg; then
  fail "C reached A's socket"
fi

# A's server ends, as with A's session: B's refresh still gets B's picture.
kill "$(cat "$base/A/ctl/server.pid")"
sleep 0.5
keyB2=$(refresh B 2)
case $keyB2 in "$base/B/home/.gnome2/Orvanta/gtk-lumara/lumara_wallpaper"*.jpg) ;; *) fail "B's key after A's server ended: $keyB2" ;; esac
[ "$keyB2" != "$keyB" ] || fail "B's second refresh changed nothing"
[ -e "$keyB2" ] && cmp -s "$keyB2" "$base/b.jpg" || fail "B's wallpaper after A's server ended is not B's picture"
[ -s "$base/C/home/requests.log" ] && fail "C's server was asked: $(cat "$base/C/home/requests.log")"

if [ $status -ne 0 ]; then
  for name in A B; do
    echo "--- $name's server:" >&2; cat "$base/$name/home/server.log" >&2
    for f in "$base/$name/home"/gtk-*.err; do [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  done
  exit 1
fi
echo "each account got its own picture; C was asked nothing"
