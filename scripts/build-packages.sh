#!/bin/sh
# Builds the Debian packages gtk-lumara, lumara-desktop and lumara-server
# from a clean copy of this tree and leaves them in OUTDIR (default
# out/packages). dpkg-buildpackage writes beside the tree it builds, so the
# copy lives in a temporary directory inside OUTDIR and nothing else is
# written. Needs what scripts/install-deps.sh installs.
#   scripts/build-packages.sh [OUTDIR]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/out/packages}
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d "$out/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/gtk-lumara"
# The tree as it would be committed: tracked and new files, none of the
# ignored build trees.
if git -C "$top" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  (cd "$top" && git ls-files -z --cached --others --exclude-standard \
     | tar --null --ignore-failed-read -T - -cf - 2> /dev/null) | tar -xf - -C "$work/gtk-lumara"
else
  (cd "$top" && tar --exclude='./build*' --exclude=./out -cf - .) | tar -xf - -C "$work/gtk-lumara"
fi

if ! (cd "$work/gtk-lumara" && dpkg-buildpackage -us -uc -b -j2) > "$work/build.log" 2>&1; then
  tail -40 "$work/build.log" >&2
  echo "build-packages: dpkg-buildpackage failed" >&2
  exit 1
fi
rm -f "$out"/*_*.deb "$out"/*_*.changes "$out"/*_*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
ls "$out"/*.deb
