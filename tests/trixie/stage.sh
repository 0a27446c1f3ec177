#!/bin/sh
# The Debian 13 ("trixie") stage: makes or reuses a trixie chroot, builds the
# three packages there from this tree with the same debian/ and
# scripts/build-packages.sh, checks them with lintian, installs them with apt,
# runs every test under tests/trixie/inside/ against what was installed, then
# purges them and checks that nothing is left. One PASS or FAIL line a check;
# exits non-zero when any check failed.
#
#   tests/trixie/stage.sh [SOURCE_DIR]          (as root)
#
# Environment:
#   LUMARA_TRIXIE_ROOT    the chroot (default /var/cache/lumara-ci/trixie); kept
#                         and reused once complete (marker .lumara-complete)
#   LUMARA_TRIXIE_CACHE   downloaded .debs, kept even when the chroot is made
#                         anew (default: the chroot's path followed by -debs)
#   LUMARA_TRIXIE_MIRROR  Debian's archive (default: the URIs: line of
#                         /etc/apt/sources.list.d/debian.sources)
#   LUMARA_TRIXIE_OUT     where the built packages are copied (default
#                         SOURCE_DIR/out/packages-trixie)
#   LUMARA_TRIXIE_TESTS   the inside tests to run, by name (default: all)
#   LUMARA_TRIXIE_PREPARE 1: only make or update the chroot, then stop
#   LUMARA_TRIXIE_BUILT   a folder with the packages already built on Debian 13
#                         from this tree (fresh-demo.sh leaves them): taken
#                         instead of building them again
#   LUMARA_DESKTOP_SHOTS  a folder: the inside tests that leave a picture of
#                         what a desktop drew (plasma.png) leave it there
#
# Adding a test: a package list tests/trixie/packages-NAME.txt (installed into
# the chroot together with packages.txt; a changed list is installed on the
# next run) and a script tests/trixie/inside/NAME.sh. Each inside script runs
# in the chroot as root, in its own PID, mount and network namespaces
# (loopback up), with a private /tmp and at most 600 s, once the packages
# are installed and before they are purged; it sources inside/lib.sh for a throw-away home and
# the helpers, prints PASS/FAIL lines and exits non-zero on failure.
set -eu
top=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
here=$top/tests/trixie
root=${LUMARA_TRIXIE_ROOT:-/var/cache/lumara-ci/trixie}
# Each chroot its own: apt locks the folder while it downloads.
debs=${LUMARA_TRIXIE_CACHE:-$root-debs}
out=${LUMARA_TRIXIE_OUT:-$top/out/packages-trixie}
marker=.lumara-complete
packages="gtk-lumara lumara-desktop lumara-server"

. "$here/chroot.sh"
begin_chroot "trixie"

# The package lists, comments and blank lines dropped.
wanted() {
  cat "$here"/packages.txt "$here"/packages-*.txt 2> /dev/null | sed 's/#.*//' | tr -s ' \t' '\n\n' \
    | grep -v '^$' | sort -u
}

# --- The chroot --------------------------------------------------------------
step=$(date +%s)
want_sum=$(wanted | md5sum | cut -d' ' -f1)
if [ -f "$root/$marker" ] && [ "$(cat "$root/$marker")" = "$want_sum" ]; then
  pass "chroot $root reused ($(elapsed "$step") s)"
else
  if [ ! -f "$root/.lumara-base" ]; then
    # A half-made chroot from an interrupted run: start over, but never
    # delete through a mount, nor a folder this stage did not make.
    unmount_below
    if [ -n "$(mounts_below)" ]; then
      fail "mounts under $root remain; not removing it"
      exit 1
    fi
    if [ -e "$root" ] && [ ! -f "$root/.lumara-partial" ] && [ -n "$(ls -A "$root")" ]; then
      fail "$root holds something that is not a chroot of this stage; not touching it"
      exit 1
    fi
    rm -rf "$root"
    mkdir -p "$root"
    : > "$root/.lumara-partial"
    echo "trixie stage: debootstrap --variant=minbase trixie from $mirror"
    if ! unshare --mount --propagation private \
         debootstrap --variant=minbase --cache-dir="$debs" trixie "$root" "$mirror" \
         > "$root.debootstrap.log" 2>&1; then
      tail -20 "$root.debootstrap.log" >&2
      fail "debootstrap trixie"
      exit 1
    fi
    # No services started by package scripts in the chroot; no recommended
    # extras; no translations of package descriptions.
    printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    printf 'APT::Install-Recommends "false";\nAcquire::Languages "none";\n' \
      > "$root/etc/apt/apt.conf.d/90lumara"
    printf 'deb %s trixie main\n' "$mirror" > "$root/etc/apt/sources.list"
    # A throw-away system: dpkg need not sync every file it unpacks (the
    # marker, written last, still says whether the whole install finished).
    echo force-unsafe-io > "$root/etc/dpkg/dpkg.cfg.d/lumara-unsafe-io"
    : > "$root/.lumara-base"
    rm -f "$root/.lumara-partial"
  fi
  rm -f "$root/$marker"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2> /dev/null || true
  # shellcheck disable=SC2046
  if in_root --online apt-get -q -o DPkg::Lock::Timeout=600 update > "$root.apt.log" 2>&1 &&
     in_root --online apt-get -q -y -o DPkg::Lock::Timeout=600 install $(wanted) >> "$root.apt.log" 2>&1; then
    echo "$want_sum" > "$root/$marker"
    pass "chroot $root made ($(elapsed "$step") s)"
  else
    tail -30 "$root.apt.log" >&2
    fail "installing the test programs into the chroot"
    exit 1
  fi
fi

# The chroot alone, made ahead while the host builds and tests (test.sh).
if [ "${LUMARA_TRIXIE_PREPARE:-0}" = 1 ]; then
  [ "$failures" -eq 0 ]
  exit
fi

# --- Build, check, install ---------------------------------------------------
# The tree as it would be committed, as scripts/build-packages.sh takes it.
rm -rf "$root/build"
mkdir -p "$root/build/out"
copy_tree "$top" "$root/build/gtk-lumara"

built=${LUMARA_TRIXIE_BUILT:-}
if [ -n "$built" ] && [ -f "$(echo "$built"/gtk-lumara_*.changes)" ]; then
  # The fresh demo built them on Debian 13 from this same tree, with the
  # build dependencies as apt-get build-dep resolves them there: building
  # them again would only cost the time.
  cp "$built"/*.deb "$built"/*.changes "$built"/*.buildinfo "$root/build/out/"
  pass "the packages the fresh demo built taken: $(cd "$root/build/out" && echo *.deb)"
else
  step=$(date +%s)
  # The build dependencies as Debian 13 resolves debian/control's alternatives.
  if in_root --online apt-get -q -y -o DPkg::Lock::Timeout=600 build-dep /build/gtk-lumara \
       > "$root/build/build-dep.log" 2>&1; then
    pass "build dependencies of debian/control installed ($(elapsed "$step") s)"
  else
    tail -20 "$root/build/build-dep.log"
    fail "apt-get build-dep on debian/control"
  fi

  step=$(date +%s)
  if in_root sh /build/gtk-lumara/scripts/build-packages.sh /build/out > "$root/build/build.log" 2>&1; then
    pass "scripts/build-packages.sh built $(cd "$root/build/out" && echo *.deb) ($(elapsed "$step") s)"
  else
    cat "$root/build/build.log"
    fail "scripts/build-packages.sh in the chroot"
    exit 1
  fi
fi
rm -rf "$out"
mkdir -p "$out"
cp "$root"/build/out/*.deb "$root"/build/out/*.changes "$root"/build/out/*.buildinfo "$out"/

step=$(date +%s)
if in_root sh -c 'lintian -I --fail-on error,warning /build/out/gtk-lumara_*.changes' \
     > "$root/build/lintian.log" 2>&1; then
  pass "lintian: nothing above info ($(elapsed "$step") s)"
else
  cat "$root/build/lintian.log"
  fail "lintian"
fi
grep -v 'running with root privileges' "$root/build/lintian.log" | sed 's/^/  lintian: /' || true

# Debian 13 has no GConf: nothing may ask for it, and the keys need a
# GSettings backend.
for p in $packages; do
  deps=$(dpkg-deb -f "$root"/build/out/"${p}"_*.deb Depends)
  case $deps in
    *gconf*) fail "$p depends on GConf: $deps" ;;
    *) pass "$p does not depend on GConf" ;;
  esac
done
case $(dpkg-deb -f "$root"/build/out/gtk-lumara_*.deb Depends) in
  *"dconf-gsettings-backend | gsettings-backend"*) pass "gtk-lumara depends on a GSettings backend" ;;
  *) fail "gtk-lumara does not depend on a GSettings backend" ;;
esac

# What an earlier, interrupted run left installed would make apt keep the
# old build of the same version.
# shellcheck disable=SC2086
in_root apt-get -q -y purge $packages > /dev/null 2>&1 || true
step=$(date +%s)
if in_root --online sh -c 'apt-get -q -y -o DPkg::Lock::Timeout=600 install /build/out/*.deb' \
     > "$root/build/install.log" 2>&1; then
  pass "apt-get install of the three packages ($(elapsed "$step") s)"
else
  cat "$root/build/install.log"
  fail "apt-get install of the three packages"
  exit 1
fi
for p in $packages; do
  in_root dpkg-query -L "$p" > "$root/build/$p.files"
  # The purge check below is only as good as this list.
  grep -q '^/usr/bin/' "$root/build/$p.files" || fail "dpkg lists no program of $p"
done
compiled=$root/usr/share/glib-2.0/schemas/gschemas.compiled
if grep -qa 'org\.orvanta\.lumara\.background' "$compiled" 2> /dev/null; then
  pass "the schema org.orvanta.lumara.background compiled on installation"
else
  fail "the schema org.orvanta.lumara.background is not in $compiled"
fi

# --- The tests inside ----------------------------------------------------------
shots_env=
if [ -n "${LUMARA_DESKTOP_SHOTS:-}" ]; then
  rm -rf "$root/build/shots"
  mkdir -p "$root/build/shots" "$LUMARA_DESKTOP_SHOTS"
  shots_env=LUMARA_DESKTOP_SHOTS=/build/shots
fi
for t in "$here"/inside/*.sh; do
  [ -f "$t" ] || continue
  name=$(basename "$t" .sh)
  [ "$name" != lib ] || continue
  case " ${LUMARA_TRIXIE_TESTS:-$name} " in *" $name "*) ;; *) continue ;; esac
  step=$(date +%s)
  # shellcheck disable=SC2086
  if limit=600 in_root env $shots_env sh "/build/gtk-lumara/tests/trixie/inside/$name.sh" > "$root/build/$name.log" 2>&1; then
    grep -E '^(PASS|FAIL|SKIP)' "$root/build/$name.log" | sed 's/^/  /'
    pass "$name ($(elapsed "$step") s)"
  else
    cat "$root/build/$name.log"
    fail "$name ($(elapsed "$step") s)"
  fi
done

if [ -n "$shots_env" ]; then
  for shot in "$root"/build/shots/*; do
    if [ -f "$shot" ]; then cp "$shot" "$LUMARA_DESKTOP_SHOTS/"; fi
  done
fi

# --- Purge -------------------------------------------------------------------
step=$(date +%s)
# shellcheck disable=SC2086
if in_root apt-get -q -y purge $packages > "$root/build/purge.log" 2>&1; then
  pass "apt-get purge ($(elapsed "$step") s)"
else
  cat "$root/build/purge.log"
  fail "apt-get purge"
fi
# What each package had installed must be gone, but for folders that other
# packages still hold (/usr/bin, /etc/xdg/autostart).
# shellcheck disable=SC2016
left_behind='
  status=$(dpkg-query -W -f="\${db:Status-Abbrev}" "$1" 2> /dev/null || true)
  case $status in ""|"un "*) ;; *) echo "dpkg still lists $1 ($status)" ;; esac
  while read -r path; do
    case $path in /.|"") continue ;; esac
    [ -e "$path" ] || [ -L "$path" ] || continue
    [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" > /dev/null 2>&1 && continue
    echo "$path"
  done < "/build/$1.files"
'
for p in $packages; do
  left=$(in_root sh -c "$left_behind" left_behind "$p" | tr '\n' ' ')
  if [ -z "$left" ]; then pass "purge left nothing of $p"; else fail "purge left of $p: $left"; fi
done
if [ ! -f "$compiled" ]; then
  fail "no compiled schemas at all: $compiled"
elif grep -qa 'org\.orvanta' "$compiled"; then
  fail "our schema is still compiled into $compiled"
else
  pass "no schema of ours left compiled"
fi

# --- Mounts ------------------------------------------------------------------
unmount_below
if [ -z "$(mounts_below)" ]; then
  pass "no mount left under $root"
else
  fail "mounts left under $root: $(mounts_below | tr '\n' ' ')"
fi

echo "trixie stage: $(elapsed "$start") s, $failures failed"
[ "$failures" -eq 0 ]
