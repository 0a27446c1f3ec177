#!/bin/sh
# Benchmark: builds lumara-server's units in release mode and prints, for each
# of the six pictures, the median time to render and encode one frame next to
# (a) xplanet drawing the same view at the same size from its own texture and
# (b) libjpeg-turbo encoding an already rendered frame of that size.
# Usage: bench/run.sh [RUNS]   (default 41 frames, 7 xplanet runs)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-41}
xruns=7
build="$top/build-bench"

mkdir -p "$build"
log="$build/build.log"
cmake -S "$top/bench" -B "$build" -DCMAKE_BUILD_TYPE=Release > "$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$build" -j2 >> "$log" 2>&1 || { cat "$log"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/lumara-bench" "$runs" > "$work/ours.tsv"

# xplanet has no moon map of its own in Debian: give it the same Clementine
# map lumara-server uses, through its config file.
sed 's/^\[default\]$/[default]/' /etc/xplanet/config/default > "$work/xplanet.conf"
printf '\n[moon]\nmap=/usr/share/marble/data/maps/moon/clementine/clementine.jpg\n' >> "$work/xplanet.conf"

xplanet_args() {
  common="-num_times 1 -quality 85 -date 20240320.120000 -config $work/xplanet.conf"
  case $1 in
    mercator)    echo "$common -projection mercator -geometry 1600x1200" ;;
    peters)      echo "$common -projection peters -geometry 1600x1019" ;;
    mollweide)   echo "$common -projection mollweide -geometry 1600x800" ;;
    rectangular) echo "$common -projection rectangular -geometry 1600x800" ;;
    globe)       echo "$common -geometry 1600x1200 -latitude 15 -longitude -58" ;;
    moon)        echo "$common -body moon -origin earth -geometry 800x800" ;;
  esac
}

# One lumara-server process making all six files from scratch, start-up
# included: the fair match for xplanet's one-shot runs.
oneshot=$(python3 "$top/bench/measure.py" 5 "$build/server/lumara-server" \
  --time 2024-03-20T12:00:00Z --output-dir "$work/oneshot")

printf '\n%-12s %9s %9s %9s %9s %9s %9s %10s\n' picture size "ours ms" "render" "encode" "xplanet" "x faster" "vs encode"
total_ok=1
while IFS="$(printf '\t')" read -r kind name w h full enc bytes render ratio; do
  [ "$kind" = picture ] || continue
  # shellcheck disable=SC2046
  x=$(python3 "$top/bench/measure.py" "$xruns" xplanet $(xplanet_args "$name") -output "$work/x-$name.jpg")
  xms=${x%%"$(printf '\t')"*}
  xrss=${x##*"$(printf '\t')"}
  line=$(python3 -c "
full, enc, render, xms, overhead = $full, $enc, $render, $xms, $ratio
speedup = xms / full
ok = speedup >= 10 and overhead <= 2
print('%-12s %9s %9.2f %9.2f %9.2f %9.1f %8.1fx %9.2fx %s' % ('$name', '${w}x$h', full, render, enc, xms, speedup, overhead, '' if ok else '  <- goal missed'))
print('OK' if ok else 'MISS')
")
  echo "$line" | head -n 1
  [ "$(echo "$line" | tail -n 1)" = OK ] || total_ok=0
  echo "$name $xrss" >> "$work/xrss"
done < "$work/ours.tsv"

startup=$(grep '^startup' "$work/ours.tsv")
rss=$(grep '^rss' "$work/ours.tsv" | cut -f2)
steady=$(grep '^rss' "$work/ours.tsv" | cut -f3)
echo
echo "$startup" | awk -F'\t' '{printf "lumara-server start-up: textures %.0f ms, layouts %.0f ms (once per process)\n", $2, $3}'
echo "$oneshot" | awk -F'\t' '{printf "lumara-server one-shot --output-dir, all six pictures: %.0f ms, peak RSS %.0f MiB\n", $1, $2/1024}'
echo "lumara-server peak RSS (start-up, benchmark process): $((rss / 1024)) MiB; resident once running: $((steady / 1024)) MiB"
awk '{printf "xplanet peak RSS %-12s %.0f MiB\n", $1, $2/1024}' "$work/xrss"
echo "times are medians in ms; 'vs encode' is the median over the runs of (render+encode)/encode,"
echo "each pair timed back to back; 'render' alone uses both cores"
echo "goals: each picture >= 10x faster than xplanet, render+encode <= 2x encode alone"
[ "$total_ok" = 1 ] && echo "all goals met" || echo "some goals missed"
