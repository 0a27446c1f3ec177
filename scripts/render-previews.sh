#!/bin/sh
# Renders the window's preview pictures, the icon and the README's pictures
# with lumara-server at fixed instants, so they show what the program shows.
# Usage: scripts/render-previews.sh   (set LUMARA_SERVER to use a built binary)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

# lumara-bench makes the cloud map of the clouds' picture.
build="$top/build-previews"
server=${LUMARA_SERVER:-}
targets=lumara-bench
[ -n "$server" ] || targets="lumara-bench lumara-server"
mkdir -p "$build"
cmake -S "$top/bench" -B "$build" -DCMAKE_BUILD_TYPE=Release > "$build/build.log" 2>&1 \
  || { cat "$build/build.log"; exit 1; }
# shellcheck disable=SC2086
cmake --build "$build" -j2 --target $targets >> "$build/build.log" 2>&1 \
  || { cat "$build/build.log"; exit 1; }
server=${server:-$build/server/lumara-server}

work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-previews.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The June solstice: the Arctic in daylight, Europe and Africa under their
# lights on the maps; in the morning, when the globe faces Africa and Europe.
# The moon a few days before full, so its phase shows.
"$server" --time 2024-06-20T20:51:00Z --output-dir "$work/earth"
"$server" --time 2024-06-21T06:30:00Z --output-dir "$work/globe"
"$server" --time 2024-06-17T21:00:00Z --output-dir "$work/moon"
# The December solstice at noon UTC: the Southern Ocean in daylight, where
# the stock day map had its dark patch.
"$server" --time 2024-12-21T12:00:00Z --output-dir "$work/december"
# A 4K screen's map centred on 135 E, next to the stock 1600 px one centred
# on Greenwich, at noon over Japan.
"$server" --time 2024-06-20T03:00:00Z --longitude 135 --widths 3840 --output-dir "$work/east"
"$server" --time 2024-06-20T03:00:00Z --output-dir "$work/today"

# Clouds: no cloud source can be reached where these pictures are made, so
# the map is made here, weather-like noise (lumara-bench weather), and held
# as a fetch would leave it, seen at the picture's instant; clouds on in a
# private options file that names only a source on loopback (a one-shot run
# fetches nothing anyway).
clouds_home="$work/clouds-home"
mkdir -p "$clouds_home/config/lumara-server" "$clouds_home/cache/lumara-server"
"$build/lumara-bench" weather 4096 "$clouds_home/cache/lumara-server/clouds.map"
printf 'map-time %s\nfetched %s\nsource http://127.0.0.1:9/clouds.jpg\n' \
  "$(date -u -d 2024-06-20T20:51:00Z +%s)" "$(date +%s)" > "$clouds_home/cache/lumara-server/clouds.state"
printf 'clouds on\ncloud-source http://127.0.0.1:9/clouds.jpg\n' > "$clouds_home/config/lumara-server/options"
XDG_CONFIG_HOME="$clouds_home/config" XDG_CACHE_HOME="$clouds_home/cache" \
  "$server" --time 2024-06-20T20:51:00Z --output-dir "$work/clouds" 2> "$work/clouds.log"
if grep -q "no cloud map" "$work/clouds.log"; then
  cat "$work/clouds.log" >&2
  exit 1
fi

small() {
  convert "$1" -strip -filter Lanczos -resize "$2" -quality 90 "$3"
}

images="$top/data/images"
mkdir -p "$images"
small "$work/earth/earth/mercator/1600.jpg" 240x "$images/mercator_small.jpg"
small "$work/earth/earth/peters/1600.jpg" 240x "$images/peters_small.jpg"
small "$work/earth/earth/mollweide/1600.jpg" 240x "$images/mollweide_small.jpg"
small "$work/earth/earth/rectangular/1600.jpg" 240x "$images/equirectangular_small.jpg"
small "$work/globe/earth/hemisphere/1600.jpg" 240x "$images/dawntodusk_small.jpg"
small "$work/moon/moon/800.jpg" 160x160 "$images/moon_small.jpg"

# The icon: the globe's disc, cut out round on a transparent ground, at every
# size the icon theme asks for (48 px is also the About dialog's logo). The
# disc is 0.9 of the picture's height across, centred.
globe="$work/globe/earth/hemisphere/1600.jpg"
size=$(identify -format '%w %h' "$globe")
w=${size% *}
h=${size#* }
d=$((h * 9 / 10 + 2))
convert "$globe" -crop "${d}x${d}+$(((w - d) / 2))+$(((h - d) / 2))" +repage "$work/disc.png"
mkdir -p "$top/data/icons"
for px in 16 22 24 32 48 64 128 256; do
  if [ $px -eq 48 ]; then out="$top/data/gtk-lumara.png"; else out="$top/data/icons/gtk-lumara-$px.png"; fi
  c=$(echo "$px" | awk '{ printf "%.1f", $1 / 2 - 0.5 }')
  convert "$work/disc.png" -filter Lanczos -resize "${px}x${px}" \
    \( -size "${px}x${px}" xc:black -fill white -draw "circle $c,$c $c,0.3" \) \
    -alpha off -compose CopyOpacity -composite -strip "PNG32:$out"
done

mkdir -p "$top/docs"
cp "$work/earth/earth/mercator/1600.jpg" "$top/docs/earth-mercator.jpg"
cp "$work/moon/moon/800.jpg" "$top/docs/moon.jpg"
cp "$work/december/earth/rectangular/1600.jpg" "$top/docs/earth-december.jpg"
# The whole 3840 px map, scaled down, and Japan at the 4K screen's scale:
# the 1600 px map enlarged as a desktop would (left) beside the 3840 px one.
small "$work/east/earth/mercator/3840.jpg" 960x "$top/docs/earth-3840-135e.jpg"
convert "$work/today/earth/mercator/1600.jpg" -crop 267x167+1280+345 +repage -filter Triangle -resize 640x400! \
  "$work/japan-1600.png"
convert "$work/east/earth/mercator/3840.jpg" -crop 640x400+1632+828 +repage "$work/japan-3840.png"
convert "$work/japan-1600.png" "$work/japan-3840.png" +append -strip -quality 85 "$top/docs/japan-1600-3840.jpg"
# The equirectangular map without clouds (left) and with them (right).
convert "$work/earth/earth/rectangular/1600.jpg" "$work/clouds/earth/rectangular/1600.jpg" -filter Lanczos \
  -resize 800x +append -strip -quality 85 "$top/docs/earth-clouds.jpg"
echo "wrote data/images/*_small.jpg, data/gtk-lumara.png, data/icons/*.png, docs/earth-mercator.jpg, docs/moon.jpg, docs/earth-december.jpg, docs/earth-3840-135e.jpg, docs/japan-1600-3840.jpg, docs/earth-clouds.jpg"
