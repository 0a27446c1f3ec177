# Shared by the benchmark's shell scripts; sourced, with $top set and a
# fail() of the caller's own defined before these are called.

# ensure_built BUILD_DIR LOG_NAME TARGET...: a release build of bench/ holding
# the targets, configured and built only when one of them is missing.
ensure_built() {
  _build=$1 _log=$1/$2
  shift 2
  _missing=
  for _t in "$@"; do
    [ -x "$_build/$_t" ] || [ -x "$_build/server/$_t" ] || _missing=1
  done
  [ -n "$_missing" ] || return 0
  mkdir -p "$_build"
  cmake -S "$top/bench" -B "$_build" -DCMAKE_BUILD_TYPE=Release > "$_log" 2>&1 || { cat "$_log" >&2; exit 1; }
  cmake --build "$_build" -j2 --target "$@" >> "$_log" 2>&1 || { cat "$_log" >&2; exit 1; }
}

# server_port LOG PID: the port a lumara-server started with --port 0 printed
# in LOG, waiting up to 30 s for it.
server_port() {
  _i=0
  while :; do
    _port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$1")
    [ -n "$_port" ] && { echo "$_port"; return 0; }
    kill -0 "$2" 2>/dev/null || fail "lumara-server exited"
    _i=$((_i + 1))
    [ $_i -lt 300 ] || fail "lumara-server did not start"
    sleep 0.1
  done
}
