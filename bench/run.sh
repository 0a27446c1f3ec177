#!/bin/sh
# Benchmark: builds lumara-server's units in release mode and prints, for each
# of the six pictures, the median time to render and encode one frame next to
# (a) xplanet drawing the same view at the same size from its own texture and
# (b) libjpeg-turbo encoding an already rendered frame of that size; then a
# table of every goal: the one-shot run against six xplanet processes (also
# with clouds, both given the same cloud map), peak memory with stock and 4x
# textures and with an 8192 px cloud map, start-up to serving, memory while
# serving, the warm frames, 304s against nginx, CPU while idle and the
# wake-ups of --size auto watching an X screen and sway; pictures
# at screen sizes (frames at 3840 and 7680 against encoding alone, memory
# serving all six at 3840, a one-shot run from 21600 px maps, whole pictures
# and 304s under wrk against nginx); last, the crafted pictures through
# lumara-check-picture and lumara-desktop.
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

# xplanet_args NAME [CONFIG]: xplanet's arguments for the picture NAME, with
# its config file (the one above unless told).
xplanet_args() {
  common="-num_times 1 -quality 85 -date 20240320.120000 -config ${2:-$work/xplanet.conf}"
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
server="$build/server/lumara-server"
oneshot=$(python3 "$top/bench/measure.py" 5 "$server" \
  --time 2024-03-20T12:00:00Z --output-dir "$work/oneshot")

# The same with textures four times as large each way, made once by
# upscaling the stock ones and kept in the build directory.
big="$build/textures-4x"
marble=/usr/share/marble/data/maps
if [ ! -s "$big/moon.jpg" ]; then
  mkdir -p "$big"
  convert "$marble/earth/bluemarble/bluemarble.jpg" -resize 400% -quality 90 "$big/day.jpg"
  convert "$marble/earth/citylights/citylights.jpg" -resize 400% -quality 90 "$big/night.jpg"
  convert "$marble/moon/clementine/clementine.jpg" -resize 400% -quality 90 "$big/moon.jpg"
fi
oneshot4=$(python3 "$top/bench/measure.py" 3 "$server" --time 2024-03-20T12:00:00Z \
  --output-dir "$work/oneshot4" --day-map "$big/day.jpg" --night-map "$big/night.jpg" --moon-map "$big/moon.jpg")

# As a server: start-up until it listens, memory once all six pictures were
# fetched, then CPU over a spell with nobody asking (a one-second period, so
# that rendering on a timer would show). Three runs.
: > "$work/probe"
for i in 1 2 3; do
  python3 "$top/bench/serve_probe.py" "$server" 3 --period 1 >> "$work/probe"
done

# Pictures at screen sizes: frames at 3840 and 7680 (the moon 2160 and 4320)
# against encoding alone; memory serving all six at 3840; a one-shot run
# making them at 3840 from 21600 px textures (made once, by enlarging the
# stock ones eight times, and kept in the build directory). Nine frames of
# each at 3840 (four at 7680): a slow spell of the shared machine then
# moves the median less.
"$build/lumara-bench" sized 9 > "$work/sized.tsv"
# Clouds: each Earth picture at 1600 and 3840 under a 4096 px cloud map
# against the same frame without, back to back.
"$build/lumara-bench" clouds 9 > "$work/clouds.tsv"
serve4k_line=$(sh "$top/bench/serve4k.sh" "$build" 3840) || serve4k_line=""
huge="$build/textures-21600"
if [ ! -s "$huge/moon.jpg" ]; then
  mkdir -p "$huge"
  "$build/lumara-bench" upscale "$marble/earth/bluemarble/bluemarble.jpg" "$huge/day.jpg" 8
  "$build/lumara-bench" upscale "$marble/earth/citylights/citylights.jpg" "$huge/night.jpg" 8
  "$build/lumara-bench" upscale "$marble/moon/clementine/clementine.jpg" "$huge/moon.jpg" 8
fi
oneshot21600=$(python3 "$top/bench/measure.py" 1 "$server" --time 2024-03-20T12:00:00Z --size 3840 \
  --output-dir "$work/oneshot21600" --day-map "$huge/day.jpg" --night-map "$huge/night.jpg" --moon-map "$huge/moon.jpg")
# Whole pictures and 304s under wrk against nginx serving the same file.
lines200=$(sh "$top/bench/http200.sh" "$build") || lines200=""
# The same over a user's own socket, next to loopback TCP and nginx.
lines_socket=$(sh "$top/bench/socket_rates.sh" "$build") || lines_socket=""

# 304 answers per second against nginx's on the same machine, and what a
# server left alone does (renders, CPU, wake-ups), each from its own script.
line304=$(sh "$top/bench/http304.sh" "$build") || line304=""
ratio304=$(printf '%s\n' "$line304" | sed -n 's/.*ratio \([0-9.]*\)x.*/\1/p')
idle_line=$(sh "$top/bench/idle.sh" "$build" 10) || idle_line=""
idle_renders=$(printf '%s\n' "$idle_line" | sed -n 's/.*: \([0-9]*\) renders,.*/\1/p')
lines_screen=$(sh "$top/bench/idle_screen.sh" "$build" 10) || lines_screen=""

printf '\n%-12s %9s %9s %9s %9s %9s %9s %10s\n' picture size "ours ms" "render" "encode" "xplanet" "x faster" "vs encode"
: > "$work/warm"
while IFS="$(printf '\t')" read -r kind name w h full enc bytes render ratio; do
  [ "$kind" = picture ] || continue
  # shellcheck disable=SC2046
  x=$(python3 "$top/bench/measure.py" "$xruns" xplanet $(xplanet_args "$name") -output "$work/x-$name.jpg")
  xms=${x%%"$(printf '\t')"*}
  xrss=${x##*"$(printf '\t')"}
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$w" "$h" "$full" "$enc" "$render" "$ratio" "$xms" "$xrss" >> "$work/warm"
done < "$work/ours.tsv"

# Clouds in a one-shot run, as a fetch leaves them: a swirled cloud map
# held in a private cache folder, clouds on in a private options file (its
# only source on loopback, and a one-shot run fetches nothing). The six
# pictures with a 4096 px map against six xplanet runs given the same map;
# peak memory with an 8192 px map against the one-shot run without clouds.
clouds_home="$work/clouds-home"
clouds_cache="$clouds_home/cache/lumara-server"
mkdir -p "$clouds_home/config/lumara-server" "$clouds_cache"
for width in 4096 8192; do
  [ -s "$build/clouds-$width.jpg" ] || "$build/lumara-bench" swirl "$width" "$build/clouds-$width.jpg"
done
printf 'clouds on\ncloud-source http://127.0.0.1:9/clouds.jpg\n' > "$clouds_home/config/lumara-server/options"
printf 'map-time %s\nfetched %s\nsource http://127.0.0.1:9/clouds.jpg\n' \
  "$(date -u -d 2024-03-20T12:00:00Z +%s)" "$(date +%s)" > "$clouds_cache/clouds.state"
# held_oneshot MAP RUNS: the one-shot run with MAP held, once to see that it
# drew the clouds, then RUNS times measured.
held_oneshot() {
  cp "$1" "$clouds_cache/clouds.map"
  XDG_CONFIG_HOME="$clouds_home/config" XDG_CACHE_HOME="$clouds_home/cache" \
    "$server" --time 2024-03-20T12:00:00Z --output-dir "$work/oneshot-clouds" 2> "$work/clouds.log" \
    && ! grep -q "no cloud map" "$work/clouds.log" || { cat "$work/clouds.log" >&2; return 1; }
  XDG_CONFIG_HOME="$clouds_home/config" XDG_CACHE_HOME="$clouds_home/cache" python3 "$top/bench/measure.py" "$2" \
    "$server" --time 2024-03-20T12:00:00Z --output-dir "$work/oneshot-clouds"
}
oneshot_clouds=$(held_oneshot "$build/clouds-4096.jpg" 5) || oneshot_clouds=""
oneshot_clouds8k=$(held_oneshot "$build/clouds-8192.jpg" 3) || oneshot_clouds8k=""
sed "/^\[earth\]\$/a cloud_map=$build/clouds-4096.jpg" "$work/xplanet.conf" > "$work/xplanet-clouds.conf"
grep -q "^cloud_map=" "$work/xplanet-clouds.conf" || echo "xplanet config: no [earth] section for the cloud map" >&2
six_clouds=0
for name in mercator peters mollweide rectangular globe moon; do
  # shellcheck disable=SC2046
  x=$(python3 "$top/bench/measure.py" "$xruns" xplanet $(xplanet_args "$name" "$work/xplanet-clouds.conf") \
    -output "$work/xc-$name.jpg") || { six_clouds=""; break; }
  six_clouds=$(python3 -c "import sys; print(float(sys.argv[1]) + float(sys.argv[2]))" "$six_clouds" "${x%%"$(printf '\t')"*}")
done

python3 - "$work/warm" "$work/ours.tsv" "$work/probe" "$oneshot" "$oneshot4" "$ratio304" "$idle_renders" \
  "$line304" "$idle_line" "$work/sized.tsv" "$serve4k_line" "$oneshot21600" "$lines200" "$lines_socket" "$lines_screen" \
  "$work/clouds.tsv" "$oneshot_clouds" "$six_clouds" "$oneshot_clouds8k" <<'PY'
import re, statistics, sys
(warm_file, ours_file, probe_file, oneshot, oneshot4, ratio304, idle_renders,
 line304, idle_line, sized_file, serve4k_line, oneshot21600, lines200, lines_socket, lines_screen,
 clouds_file, oneshot_clouds, six_clouds, oneshot_clouds8k) = sys.argv[1:20]
warm = [l.rstrip("\n").split("\t") for l in open(warm_file) if l.strip()]
rows = []          # (figure, measured, goal, ok or None)
mib = lambda kib: kib / 1024.0

for name, w, h, full, enc, render, ratio, xms, xrss in warm:
    full, enc, render, ratio, xms = map(float, (full, enc, render, ratio, xms))
    print("%-12s %9s %9.2f %9.2f %9.2f %9.1f %8.1fx %9.2fx" % (name, w + "x" + h, full, render, enc, xms, xms / full, ratio))
x = {r[0]: float(r[7]) for r in warm}
xrss = [int(r[8]) for r in warm]

ms, rss = map(float, oneshot.split("\t"))
six = sum(x.values())
rows.append(("one-shot --output-dir, six pictures", "%.0f ms; six xplanet %.0f ms: %.1fx" % (ms, six, six / ms),
             ">= 4x faster", six / ms >= 4))
rows.append(("peak RSS one-shot, stock textures", "%.0f MiB" % mib(rss), "<= 64 MiB", mib(rss) <= 64))
ms4, rss4 = map(float, oneshot4.split("\t"))
rows.append(("peak RSS one-shot, textures 4x as large", "%.0f MiB (%.0f ms)" % (mib(rss4), ms4), "<= 128 MiB", mib(rss4) <= 128))

probe = [l.split("\t") for l in open(probe_file) if l.strip()]
startup = statistics.median(float(p[0]) for p in probe)
serving_rss = max(int(p[1]) for p in probe)
rows.append(("start-up to serving", "%.0f ms; xplanet Mercator %.0f ms: %.2fx" % (startup, x["mercator"], startup / x["mercator"]),
             "<= 0.5x xplanet run", startup <= 0.5 * x["mercator"]))
rows.append(("serving RSS after six fetches", "%.0f MiB" % mib(serving_rss), "<= 48 MiB", mib(serving_rss) <= 48))

for name, w, h, full, enc, render, ratio, xms, _ in warm:
    speed = float(xms) / float(full)
    rows.append(("warm frame %s vs xplanet" % name, "%.1fx" % speed, ">= 10x", speed >= 10))
    rows.append(("warm frame %s vs encode alone" % name, "%.2fx" % float(ratio), "<= 2x", float(ratio) <= 2))

try:
    r = float(ratio304)
    rows.append(("304 rate vs nginx, persistent", "%.2fx" % r, ">= 0.8x", r >= 0.8))
except ValueError:
    rows.append(("304 rate vs nginx, persistent", "not measured", ">= 0.8x", None))

ticks = sum(int(p[2]) for p in probe)
idle_s = sum(float(p[3]) for p in probe)
hz = int(probe[0][4])
cpu_ms = ticks * 1000.0 / hz
rows.append(("idle %.0f s after six fetches (period 1 s)" % idle_s,
             "%.0f ms CPU" % cpu_ms, "no CPU", ticks <= 1))
try:
    n = int(idle_renders)
    rows.append(("idle 10 s, nobody asking (period 1 s)", "%d renders" % n, "no renders", n == 0))
except ValueError:
    rows.append(("idle 10 s, nobody asking (period 1 s)", "not measured", "no renders", None))

# Pictures at screen sizes.
print()
print("%-12s %11s %9s %9s %10s" % ("at size", "size", "ours ms", "encode", "vs encode"))
for l in open(sized_file):
    f = l.rstrip("\n").split("\t")
    if f[0] != "sized":
        continue
    name, w, h, full, enc, ratio = f[1], int(f[2]), int(f[3]), float(f[4]), float(f[5]), float(f[6])
    print("%-12s %11s %9.1f %9.1f %9.2fx" % (name, "%dx%d" % (w, h), full, enc, ratio))
    goal = 2.5 if w in (7680, 4320) else 2.0
    rows.append(("%s at %d vs encode alone" % (name, w), "%.2fx" % ratio, "<= %gx" % goal, ratio <= goal))
print()
print("%-12s %11s %9s %9s %10s" % ("clouds", "size", "clear ms", "cloudy", "ratio"))
for l in open(clouds_file):
    f = l.rstrip("\n").split("\t")
    if f[0] != "clouds":
        continue
    name, w, h, clear, cloudy, ratio = f[1], int(f[2]), int(f[3]), float(f[4]), float(f[5]), float(f[6])
    print("%-12s %11s %9.1f %9.1f %9.2fx" % (name, "%dx%d" % (w, h), clear, cloudy, ratio))
    rows.append(("clouds %s at %d vs without" % (name, w), "%.2fx" % ratio, "<= 1.2x", ratio <= 1.2))
try:
    msc = float(oneshot_clouds.split("\t")[0])
    sixc = float(six_clouds)
    rows.append(("one-shot with clouds (4096 px map)", "%.0f ms; six xplanet %.0f ms: %.1fx" % (msc, sixc, sixc / msc),
                 ">= 3x faster", sixc / msc >= 3))
except (ValueError, IndexError):
    rows.append(("one-shot with clouds (4096 px map)", "not measured", ">= 3x faster", None))
try:
    ms8, rss8 = map(float, oneshot_clouds8k.split("\t"))
    more = mib(rss8) - mib(rss)
    rows.append(("peak RSS one-shot, 8192 px cloud map", "%.0f MiB, %+.0f MiB on none (%.0f ms)" % (mib(rss8), more, ms8),
                 "<= 48 MiB more", more <= 48))
except ValueError:
    rows.append(("peak RSS one-shot, 8192 px cloud map", "not measured", "<= 48 MiB more", None))
m = re.search(r"peak RSS (\d+) MiB", serve4k_line)
rows.append(("peak RSS serving six pictures at 3840", "%s MiB" % m.group(1) if m else "not measured",
             "<= 64 MiB", int(m.group(1)) <= 64 if m else None))
try:
    ms21, rss21 = map(float, oneshot21600.split("\t"))
    rows.append(("peak RSS one-shot at 3840, 21600 px maps", "%.0f MiB (%.0f ms)" % (mib(rss21), ms21),
                 "<= 256 MiB", mib(rss21) <= 256))
except ValueError:
    rows.append(("peak RSS one-shot at 3840, 21600 px maps", "not measured", "<= 256 MiB", None))
for code in ("200", "304"):
    m = re.search(code + r"/s.*ratio ([0-9.]+)x", lines200)
    rows.append(("%s rate vs nginx, wrk, 8 keep-alive" % code, "%sx" % m.group(1) if m else "not measured",
                 ">= 1x", float(m.group(1)) >= 1 if m else None))
for code in ("200", "304"):
    m = re.search(code + r"/s.*socket/TCP ([0-9.]+)x.*TCP/nginx ([0-9.]+)x", lines_socket)
    rows.append(("%s rate, own socket vs loopback TCP" % code, "%sx" % m.group(1) if m else "not measured",
                 ">= 1x", float(m.group(1)) >= 1 if m else None))
    rows.append(("%s rate, loopback TCP vs nginx" % code, "%sx" % m.group(2) if m else "not measured",
                 ">= 1x", float(m.group(2)) >= 1 if m else None))

print()
for line in (line304, idle_line, serve4k_line) + tuple(lines200.splitlines()) + tuple(lines_socket.splitlines()) + tuple(lines_screen.splitlines()):
    if line:
        print(line)
print()
print("%-42s %-40s %-20s %s" % ("figure", "measured", "goal", "result"))
for fig, meas, goal, ok in rows:
    print("%-42s %-40s %-20s %s" % (fig, meas, goal, "-" if ok is None else "pass" if ok else "FAIL"))
print()
print("xplanet peak RSS per picture: %.0f-%.0f MiB" % (mib(min(xrss)), mib(max(xrss))))
print("times are medians in ms; 'ours' is a frame as the server makes it (drawn on both cores,")
print("the encoder following band by band); 'vs encode' is the median over the runs of ours/encode,")
print("each pair timed back to back; 'render' is the drawing alone. The machine is shared:")
print("single figures move by tens of per cent between runs, the side-by-side ratios less.")
missed = [r for r in rows if r[3] is False]
print("all measured goals met" if not missed else "%d goal(s) missed" % len(missed))
PY

# lumara-desktop as the bridge into a desktop's own settings (MATE's here):
# wake-ups while idle, the delay from a GConf change, memory next to a bare
# GLib program.
echo
sh "$top/bench/bridge.sh" "$top/build-bench-desktop" 10 2>/dev/null || echo "bridge: not measured"

# The picture check and the background drawer on the crafted pictures.
echo
sh "$top/bench/pictures.sh" "$top/build-bench-pictures" || echo "picture benchmark failed"
