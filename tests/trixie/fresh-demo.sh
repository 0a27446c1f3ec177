#!/bin/sh
# The README's demo command where a newcomer runs it: a fresh Debian 13
# (debootstrap minbase with git, ca-certificates and sudo, nothing else),
# this tree copied in, `./scripts/demo.sh` run there as root. Passes when the
# demo ends well and its screenshot shows the wallpaper it fetched, placed
# as the desktop keys say. One PASS or FAIL line a check.
#
#   tests/trixie/fresh-demo.sh [SOURCE_DIR]          (as root)
#   tests/trixie/fresh-demo.sh --test [SOURCE_DIR]   the README's test command
#       instead: its installing step with the network, then the whole of
#       ./scripts/test.sh, but for the Debian 13 stage (a chroot in the
#       chroot), in a network namespace of its own
#
# Environment:
#   LUMARA_DEMO_ROOT      the fresh system, made anew on every run (default:
#                         the stage's chroot path followed by -demo)
#   LUMARA_DEMO_CACHE     downloaded .debs, kept between runs (default: the
#                         demo system's path followed by -debs)
#   LUMARA_TRIXIE_MIRROR  Debian's archive, as for stage.sh
#   LUMARA_DEMO_PREPARE   1: only make the fresh system, then stop; 0: use
#                         the one a preparing run made (default: make it)
#   LUMARA_DEMO_OUT       where the packages the demo built are copied
#                         (default SOURCE_DIR/out/packages-demo)
#   LUMARA_DESKTOP_SHOTS  a folder: the demo's screenshot is left there
#
# The demo installs packages, so it runs with the host's network; and the
# host's tests that end gtk-lumara processes by name would end its too, so
# it must not run beside them.
set -eu
mode=demo
if [ "${1:-}" = --test ]; then mode=test; shift; fi
top=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
here=$top/tests/trixie
root=${LUMARA_DEMO_ROOT:-${LUMARA_TRIXIE_ROOT:-/var/cache/lumara-ci/trixie}-demo}
debs=${LUMARA_DEMO_CACHE:-$root-debs}
marker=.lumara-demo
out=${LUMARA_DEMO_OUT:-$top/out/packages-demo}

. "$here/chroot.sh"
begin_chroot "fresh demo"

if [ "${LUMARA_DEMO_PREPARE:-}" != 0 ]; then
  step=$(date +%s)
  # Never delete through a mount, nor a folder this script did not make.
  unmount_below
  if [ -n "$(mounts_below)" ]; then
    fail "mounts under $root remain; not removing it"
    exit 1
  fi
  if [ -e "$root" ] && [ ! -f "$root/$marker" ] && [ -n "$(ls -A "$root")" ]; then
    fail "$root holds something that is not a system of this script; not touching it"
    exit 1
  fi
  rm -rf "$root"
  mkdir -p "$root"
  : > "$root/$marker"
  if ! unshare --mount --propagation private \
       debootstrap --variant=minbase --include=git,ca-certificates,sudo --cache-dir="$debs" \
       trixie "$root" "$mirror" > "$root.debootstrap.log" 2>&1; then
    tail -20 "$root.debootstrap.log" >&2
    fail "debootstrap trixie"
    exit 1
  fi
  # What any chroot needs: no services started by package scripts, and the
  # archive to install from.
  printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  printf 'deb %s trixie main\n' "$mirror" > "$root/etc/apt/sources.list"
  echo force-unsafe-io > "$root/etc/dpkg/dpkg.cfg.d/lumara-unsafe-io"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2> /dev/null || true
  pass "a fresh Debian 13 made in $root ($(elapsed "$step") s)"
  if [ "${LUMARA_DEMO_PREPARE:-}" = 1 ]; then
    [ "$failures" -eq 0 ]
    exit
  fi
fi
[ -f "$root/$marker" ] && [ -x "$root/usr/bin/git" ] || {
  fail "no fresh system in $root (was it prepared?)"; exit 1; }

# The tree as it would be committed, where a newcomer would clone it.
rm -rf "$root/root/gtk-lumara"
copy_tree "$top" "$root/root/gtk-lumara"

if [ "$mode" = test ]; then
  step=$(date +%s)
  log=$root.test.log
  if limit=1200 in_root --online sh -c 'cd /root/gtk-lumara && ./scripts/install-deps.sh' > "$log" 2>&1 &&
     limit=3600 in_root env LUMARA_TRIXIE_STAGE=0 sh -c 'cd /root/gtk-lumara && ./scripts/test.sh' \
       >> "$log" 2>&1; then
    pass "./scripts/test.sh as root on a fresh Debian 13 ($(elapsed "$step") s)"
  else
    grep -E '(Failed|Not Run|\*\*\*|tests passed|FAIL)' "$log" | tail -60
    fail "./scripts/test.sh as root on a fresh Debian 13 ($(elapsed "$step") s; the whole log: $log)"
  fi
  echo "fresh test: $(elapsed "$start") s, $failures failed"
  [ "$failures" -eq 0 ]
  exit
fi

rm -rf "$out"
step=$(date +%s)
log=$root.demo.log
if limit=2400 in_root --online sh -c 'cd /root/gtk-lumara && ./scripts/demo.sh' > "$log" 2>&1; then
  pass "./scripts/demo.sh as root on a fresh Debian 13 ($(elapsed "$step") s)"
  sed -n '/^== refreshed/,$p' "$log" | sed 's/^/  /'
else
  tail -60 "$log"
  fail "./scripts/demo.sh as root on a fresh Debian 13 ($(elapsed "$step") s; the whole log: $log)"
fi

demo_out=$root/root/gtk-lumara/out
if ls "$demo_out"/packages/*.changes > /dev/null 2>&1; then
  mkdir -p "$out"
  cp "$demo_out"/packages/*.deb "$demo_out"/packages/*.changes "$demo_out"/packages/*.buildinfo "$out"/
fi
if [ -f "$demo_out/desktop.png" ] && [ -f "$demo_out/wallpaper.jpg" ]; then
  # The screenshot against the map fetched, placed as the keys said.
  if likeness=$(in_root sh -c 'cd /root/gtk-lumara/out &&
       ../tools/screen-shows wallpaper.jpg "$(cat wallpaper.jpg.style)" 0.06 desktop.png' 2>&1); then
    pass "the demo's screenshot shows the map it fetched (difference $likeness)"
  else
    fail "the demo's screenshot does not show the map it fetched: $likeness"
  fi
  if [ -n "${LUMARA_DESKTOP_SHOTS:-}" ]; then
    mkdir -p "$LUMARA_DESKTOP_SHOTS"
    cp "$demo_out/desktop.png" "$LUMARA_DESKTOP_SHOTS/demo-trixie.png"
  fi
else
  fail "the demo left no screenshot and wallpaper in out/"
fi

echo "fresh demo: $(elapsed "$start") s, $failures failed"
[ "$failures" -eq 0 ]
