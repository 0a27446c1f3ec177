#!/bin/sh
# Benchmark: how long gtk-lumara --nodisplay takes from its start to its
# first refresh (the moment it writes get_image.sh), and its peak memory by
# then, with an ordinary settings file and with hostile things in its place.
# The goal: under a second and flat memory in every row.
# Usage: bench/settings_start.sh GTK_LUMARA
# Needs a display and a D-Bus session (xvfb-run -a dbus-run-session -- ...).
# It starts gtk-lumara, which ends the user's older instances: on a shared
# machine hold /tmp/lumara-e2e.lock while it runs.
set -eu
gtk=$1
# A program from a build tree finds its window's description in the source
# tree; an installed one finds the same files where it installed them.
top=$(cd "$(dirname "$0")/.." && pwd)
GTK_LUMARA_DATA_DIR=${GTK_LUMARA_DATA_DIR:-$top/data}
export GTK_LUMARA_DATA_DIR
work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-settings-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# No picture is fetched: a fake curl fails at once, so nothing here reaches
# any server.
mkdir "$work/fake_curl"
printf '#!/bin/sh\nexit 7\n' > "$work/fake_curl/curl"
chmod 755 "$work/fake_curl/curl"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

printf '%-22s %10s %14s\n' "lumara_options" "start ms" "peak RSS kB"
for case in "plain file" "FIFO" "link to /dev/zero" "1 MB file" "directory"; do
  home="$work/home"
  rm -rf "$home"
  mkdir -p "$home/.gnome2/Orvanta"
  options="$home/.gnome2/Orvanta/lumara_options"
  case $case in
    "plain file") printf '1 3' > "$options" ;;
    FIFO) mkfifo "$options" ;;
    "link to /dev/zero") ln -s /dev/zero "$options" ;;
    "1 MB file") head -c 1048576 /dev/zero | tr '\0' ' ' > "$options" ;;
    directory) mkdir "$options" ;;
  esac
  start=$(now_ms)
  HOME="$home" PATH="$work/fake_curl:$PATH" "$gtk" --nodisplay > /dev/null 2>&1 &
  pid=$!
  took="stalled"
  i=0
  while [ $i -lt 1000 ]; do
    if [ -e "$home/.gnome2/Orvanta/get_image.sh" ]; then
      took=$(($(now_ms) - start))
      break
    fi
    sleep 0.01
    i=$((i + 1))
  done
  peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status" 2>/dev/null || true)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf '%-22s %10s %14s\n' "$case" "$took" "${peak:-?}"
done
