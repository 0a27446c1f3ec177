#!/bin/sh
# tools/play-login against a table of autostart entries in private
# directories: which ones it starts, which it skips and with what arguments.
# Usage: test_play_login.sh PATH-TO-PLAY-LOGIN
set -u
player=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
tmp=$(mktemp -d /tmp/play-login-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

mkdir -p "$tmp/bin" "$tmp/marks" "$tmp/config/autostart" "$tmp/xdg1/autostart" "$tmp/xdg2/autostart"
# Each started entry leaves marks/<first argument> holding its other
# arguments, one a line, and marks/<first argument>.sid with "pid sid".
cat > "$tmp/bin/mark" <<EOS
#!/bin/sh
name=\$1
shift
[ -n "\${WAIT_FOR:-}" ] && while [ ! -e "\$WAIT_FOR" ]; do sleep 0.05; done
printf '%s\n' "\$@" > "$tmp/marks/\$name"
echo "\$\$ \$(ps -o sid= -p \$\$ | tr -d ' ')" > "$tmp/marks/\$name.sid"
EOS
chmod +x "$tmp/bin/mark"

# entry <dir> <file name> <mark name> [extra line...]
entry() {
    dir=$1 file=$2 name=$3
    shift 3
    {
        # Extra lines first: where a key repeats, the first one counts.
        printf '[Desktop Entry]\n'
        for line in "$@"; do printf '%s\n' "$line"; done
        printf 'Type=Application\nName=%s\nExec=mark %s\n' "$name" "$name"
    } > "$tmp/$dir/autostart/$file.desktop"
}

# file name | where | extra line | started?
while IFS='|' read -r file where extra expect; do
    [ -z "$file" ] && continue
    if [ -n "$extra" ]; then
        entry "$where" "$file" "$file" "$extra"
    else
        entry "$where" "$file" "$file"
    fi
    echo "$file $expect" >> "$tmp/expected"
done <<'EOT'
plain|config||yes
hidden|config|Hidden=true|no
not_hidden|config|Hidden=false|yes
not_shown_here|config|NotShowIn=Other;Test;|no
not_shown_elsewhere|config|NotShowIn=GNOME;|yes
only_elsewhere|config|OnlyShowIn=KDE;XFCE;|no
only_here|config|OnlyShowIn=Test;|yes
tryexec_missing|config|TryExec=no-such-program-for-play-login|no
tryexec_found|config|TryExec=mark|yes
not_an_application|config|Type=Link|no
system_only|xdg2||yes
EOT

# The same file name in several places: the user's wins, then the first
# system directory's.
entry xdg1 overridden overridden_system
entry config overridden overridden_user
echo "overridden_system no" >> "$tmp/expected"
echo "overridden_user yes" >> "$tmp/expected"
entry xdg2 hidden_by_user hidden_system
entry config hidden_by_user hidden_user Hidden=true
echo "hidden_system no" >> "$tmp/expected"
echo "hidden_user no" >> "$tmp/expected"
entry xdg2 shadowed shadowed_second
entry xdg1 shadowed shadowed_first
echo "shadowed_second no" >> "$tmp/expected"
echo "shadowed_first yes" >> "$tmp/expected"

# Field codes: file and URL codes go, %% is a percent sign, %i %c %k expand.
cat > "$tmp/config/autostart/codes.desktop" <<'EOS'
[Desktop Entry]
Type=Application
Name=Codes Entry
Name[de]=Kodes
Icon=codes-icon
Exec=mark codes %f --flag %U "two words" 100%% %i %c %u %F %k
EOS
echo "codes yes" >> "$tmp/expected"

out=$(cd "$tmp" && XDG_CONFIG_HOME="$tmp/config" XDG_CONFIG_DIRS="$tmp/xdg1:$tmp/xdg2" \
    XDG_CURRENT_DESKTOP=Test PATH="$tmp/bin:$PATH" "$player" --wait 2>"$tmp/err")
status=$?
[ "$status" -eq 0 ] || fail "play-login --wait exited $status: $(cat "$tmp/err")"

started=0
while read -r name expect; do
    if [ "$expect" = yes ]; then
        started=$((started + 1))
        [ -e "$tmp/marks/$name" ] || fail "$name was not started"
        echo "$out" | grep -q "^started [0-9]*: mark $name" || fail "no 'started' line for $name"
    else
        [ -e "$tmp/marks/$name" ] && fail "$name was started"
    fi
done < "$tmp/expected"
lines=$(echo "$out" | grep -c '^started ')
[ "$lines" -eq "$started" ] || fail "$lines 'started' lines for $started entries: $out"

want=$(printf '%s\n' --flag "two words" "100%" --icon codes-icon "Codes Entry" \
    "$tmp/config/autostart/codes.desktop")
[ "$(cat "$tmp/marks/codes" 2>/dev/null)" = "$want" ] ||
    fail "codes got: $(cat "$tmp/marks/codes" 2>/dev/null)"

# Each program leads its own session, apart from the player's.
read -r pid sid < "$tmp/marks/plain.sid"
[ "$pid" = "$sid" ] || fail "plain runs in session $sid, not its own ($pid)"

# --dir reads that one directory only.
rm -f "$tmp/marks/"*
out=$(XDG_CONFIG_HOME="$tmp/config" PATH="$tmp/bin:$PATH" "$player" --dir "$tmp/xdg2/autostart" --wait 2>>"$tmp/err")
for name in system_only hidden_system shadowed_second; do
    [ -e "$tmp/marks/$name" ] || fail "--dir: $name was not started"
done
[ "$(ls "$tmp/marks" | grep -vc '\.sid$')" -eq 3 ] || fail "--dir started more: $(ls "$tmp/marks")"

# Without --wait the player returns while its programs still run: this one
# only finishes after the player has, once the go file exists.
rm -rf "$tmp/marks/"* "$tmp/config/autostart/"* "$tmp/xdg1/autostart/"*
entry config later later
WAIT_FOR="$tmp/go" PATH="$tmp/bin:$PATH" "$player" --dir "$tmp/config/autostart" > "$tmp/out" 2>>"$tmp/err"
[ -e "$tmp/marks/later" ] && fail "the player waited for 'later'"
touch "$tmp/go"
i=0
while [ ! -e "$tmp/marks/later" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
[ -e "$tmp/marks/later" ] || fail "'later' did not go on running after the player ended"

if [ "$failures" -ne 0 ]; then
    echo "stderr of play-login:"
    cat "$tmp/err"
    exit 1
fi
echo "all play-login cases passed"
