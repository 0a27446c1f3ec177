# Sourced by the scripts that run things in a Debian chroot of their own
# (stage.sh, fresh-demo.sh). Needs $root (the chroot, absolute) and $debs (a
# folder of downloaded packages, bound over the chroot's apt archives).

# Debian's archive: LUMARA_TRIXIE_MIRROR, else the one this machine's apt uses.
mirror=${LUMARA_TRIXIE_MIRROR:-$(awk '$1 == "URIs:" { print $2; exit }' \
  /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)}
mirror=${mirror:-http://deb.debian.org/debian}

# copy_tree SOURCE DEST: the tree as it would be committed (tracked and new
# files, none of the ignored build trees), as scripts/build-packages.sh
# takes it.
copy_tree() {
  mkdir -p "$2"
  if git -C "$1" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    (cd "$1" && git ls-files -z --cached --others --exclude-standard \
       | tar --null --ignore-failed-read -T - -cf - 2> /dev/null) | tar -xf - -C "$2"
  else
    (cd "$1" && tar --exclude='./build*' --exclude=./out -cf - .) | tar -xf - -C "$2"
  fi
}

# begin_chroot LABEL: what every such script does first: it runs as root on
# a chroot path it may make and remove, reports PASS and FAIL lines under
# LABEL (pass, fail; elapsed SINCE), leaves no mount behind on any way out,
# and holds the chroot's lock, so that two runs never share one system.
begin_chroot() {
  label=$1
  [ "$(id -u)" -eq 0 ] || { echo "$label: needs root (debootstrap, chroot, namespaces)" >&2; exit 1; }
  case $root in /*) ;; *) echo "$label: the chroot's path must be absolute: $root" >&2; exit 1 ;; esac
  [ "$root" != / ] || { echo "$label: refusing / as the chroot" >&2; exit 1; }
  start=$(date +%s)
  failures=0
  trap 'unmount_below' EXIT
  trap 'exit 130' INT TERM HUP
  mkdir -p "$(dirname "$root")" "$debs"
  exec 9> "$root.lock"
  flock 9
}
pass() { echo "PASS: $label: $*"; }
fail() { echo "FAIL: $label: $*"; failures=$((failures + 1)); }
elapsed() { echo $(($(date +%s) - $1)); }

# Mount points at or below the chroot in this (the host's) mount namespace.
# Every mount the stage makes lives in a namespace of its own and goes with
# it, so this stays empty; the trap undoes any left by an earlier run that was
# killed in a way namespaces do not cover.
mounts_below() {
  awk -v r="$root" '{ p = $5; gsub(/\\040/, " ", p) } p == r || index(p, r "/") == 1 { print p }' \
    /proc/self/mountinfo | sort -r
}
unmount_below() {
  for m in $(mounts_below); do umount -l "$m" 2> /dev/null || true; done
}
# What runs inside: its own PID and mount namespaces (and, unless the step
# downloads, its own network namespace with only loopback), /proc, /sys, a
# small /dev, /dev/pts, /dev/shm and /tmp mounted in that namespace only, so
# they disappear with it on every way out, and the host's processes and
# network are out of reach. unshare ignores TERM and INT while it waits, so a
# time limit ends it with KILL, which takes the namespace with it.
#   [limit=SECONDS] in_root [--online] CMD ARGS...
# shellcheck disable=SC2016
enter='
  set -e
  root=$1 debs=$2 net=$3; shift 3
  [ "$net" = online ] || ip link set lo up
  # The chroot'"'"'s / a mount point, as on a machine of its own: programs
  # inside that make mount namespaces of their own change its propagation.
  mount --rbind "$root" "$root"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  mount -t tmpfs -o mode=0755,nosuid,size=16m lumara-dev "$root/dev"
  for n in null zero full random urandom tty; do
    : > "$root/dev/$n"; mount --bind "/dev/$n" "$root/dev/$n"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev lumara-shm "$root/dev/shm"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"; ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  mount -t tmpfs -o mode=1777,nosuid,nodev lumara-tmp "$root/tmp"
  mount --bind "$debs" "$root/var/cache/apt/archives"
  # This shell is the namespace'"'"'s first process: signalled, it takes
  # everything in the namespace down with it.
  trap "kill -KILL -1 2> /dev/null; exit 143" TERM INT HUP
  exec 3<&0
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive "$@" 0<&3 3<&- &
  wait $!
'
in_root() {
  net=offline
  if [ "$1" = --online ]; then net=online; shift; fi
  set -- --pid --fork --kill-child --mount --propagation private --mount-proc="$root/proc" \
    sh -c "$enter" in_root "$root" "$debs" "$net" "$@"
  if [ "$net" = offline ]; then
    timeout -s KILL --foreground "${limit:-3600}" unshare --net "$@"
  else
    timeout -s KILL --foreground "${limit:-3600}" unshare "$@"
  fi
}

