#!/bin/sh
# Takes the picture of the main window that the README shows: the built
# gtk-lumara on its own Xvfb, with a private bus and a throw-away HOME, so
# nothing of the caller's desktop, settings or running instances is touched.
#
#   scripts/screenshot.sh [--retrying] [BUILD_DIR] [OUTPUT]
#
# BUILD_DIR defaults to build-test (what scripts/test.sh builds), OUTPUT to
# docs/window.png. With --retrying, Apply is pressed with no picture server
# listening on the build's address, and the window is taken while it tells
# that it will try again. Needs Xvfb, dbus-run-session, gconftool-2, xdotool and
# ImageMagick; uses the Clearlooks theme (gtk2-engines) when it is installed.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--inside-session" ]; then
    # Second half: runs inside the private bus with DISPLAY set.
    program=$2
    out=$3
    state=$4
    apply_key=$5
    # What a typical GNOME 2 desktop holds, with a gradient so that every
    # control of the window is on the picture.
    gconftool-2 --type string --set /desktop/gnome/background/picture_options zoom
    gconftool-2 --type string --set /desktop/gnome/background/color_shading_type vertical-gradient
    gconftool-2 --type string --set /desktop/gnome/background/primary_color '#204a87'
    gconftool-2 --type string --set /desktop/gnome/background/secondary_color '#729fcf'

    # A wallpaper fetched ten minutes ago and on the desktop, so the status
    # line has something to say (it speaks only of the picture the desktop's
    # key names).
    store=$HOME/.gnome2/Orvanta/gtk-lumara
    mkdir -p "$store"
    picture="$store/lumara_wallpaper$(($(date +%s) - 600)).jpg"
    cp "$top/tests/fixtures/picture.jpg" "$picture"
    gconftool-2 --type string --set /desktop/gnome/background/picture_filename "$picture"

    "$program" >"$HOME/program.log" 2>&1 &
    pid=$!
    window=""
    tries=0
    while [ -z "$window" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "screenshot: the window did not appear" >&2
            cat "$HOME/program.log" >&2
            kill "$pid" 2>/dev/null || true
            exit 1
        fi
        sleep 0.1
        # By process, not by title: the title is in the user's language.
        window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)
    done
    # The pointer starts in the middle of the screen, over the window: move it
    # off so no tooltip or hover highlight ends up on the picture.
    xdotool mousemove 0 0
    if [ "$state" = retrying ]; then
        # Apply, by its key, as a user would; the first attempt finds nobody
        # listening and the status line says so and that it tries again.
        xdotool windowfocus --sync "$window"
        xdotool key --window "$window" "alt+$apply_key"
        # A refused connection fails at once; the next attempt is 5 s away.
        sleep 1
    fi
    # Let the toolkit finish drawing before the capture.
    sleep 1

    eval "$(xdotool getwindowgeometry --shell "$window")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit 0
fi

state=rest
if [ "${1:-}" = "--retrying" ]; then
    state=retrying
    shift
fi
build=${1:-$top/build-test}
# Absolute: the program runs its picture check from another folder.
build=$(cd "$build" && pwd)
out=${2:-$top/docs/window.png}
program=$build/src/gtk-lumara/gtk-lumara
if [ ! -x "$program" ]; then
    echo "screenshot: no $program; build first (scripts/test.sh builds build-test)" >&2
    exit 1
fi
case $out in /*) ;; *) out=$(pwd)/$out ;; esac
mkdir -p "$(dirname "$out")"

work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-shot.XXXXXX")
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

HOME=$work/home
export HOME
# The built program, before installing: its files in this tree, and with
# --retrying the test port, where nothing listens here.
GTK_LUMARA_DATA_DIR=$top/data
GTK_LUMARA_LOCALE_DIR=$build/locale
GTK_LUMARA_CHECK_PICTURE=$build/src/gtk-lumara/lumara-check-picture
GTK_LUMARA_PICTURE_SERVER=http://127.0.0.1:18642
export GTK_LUMARA_DATA_DIR GTK_LUMARA_LOCALE_DIR GTK_LUMARA_CHECK_PICTURE GTK_LUMARA_PICTURE_SERVER
mkdir -p "$HOME/.gnome2"
if [ -d /usr/share/themes/Clearlooks/gtk-2.0 ]; then
    cat >"$HOME/.gtkrc-2.0" <<'EOF'
gtk-theme-name = "Clearlooks"
gtk-font-name = "DejaVu Sans 9"
EOF
fi

# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
tries=0
while [ ! -s "$work/display" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
        echo "screenshot: Xvfb did not start" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
DISPLAY=:$(cat "$work/display")
export DISPLAY

# Apply's key in the language the window will speak (LANGUAGE, as for any
# program), from the build's own catalogs.
apply_label=$(TEXTDOMAINDIR="$build/locale" gettext -d gtk-lumara _Apply 2>/dev/null || echo _Apply)
apply_key=$(printf '%s' "$apply_label" | sed -n 's/.*_\(.\).*/\1/p' | tr '[:upper:]' '[:lower:]')

dbus-run-session -- "$0" --inside-session "$program" "$out" "$state" "${apply_key:-a}"
echo "screenshot: wrote $out"
