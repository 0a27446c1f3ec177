# Shared by the benchmark's shell scripts; sourced, with $top set.

# fail MESSAGE: says which script failed ($bench_name) and why, with the
# end of the logs of the servers it started, and stops it.
fail() {
  echo "${bench_name:-bench}: $*" >&2
  for _f in "${work:-}/server.log" "${work:-}/nginx/error.log"; do
    [ -s "$_f" ] && { echo "--- $_f"; tail -n 10 "$_f"; } >&2
  done
  exit 1
}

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

. "$top/tests/server/nginx.sh"

# serve_pair SERVER PATH: a work folder ($work) that goes, with the servers,
# when the script ends; lumara-server at a fixed instant with a day-long
# period, so that no render happens while measuring, on $port; and nginx on
# $nginx_port serving the very picture PATH lumara-server made, set for
# speed: no log, sendfile, no cap on the requests of a connection.
serve_pair() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-$bench_name.XXXXXX")
  server_pid=
  nginx_pid=
  trap stop_pair EXIT INT TERM
  # The log exists before the server starts, for server_port to read.
  : > "$work/server.log"
  "$1" --port 0 --period 86400 --time 2024-03-20T12:00:00Z >> "$work/server.log" 2>&1 &
  server_pid=$!
  port=$(server_port "$work/server.log" "$server_pid")
  mkdir -p "$work/www${2%/*}"
  curl -sS --fail --max-time 30 -o "$work/www$2" "http://127.0.0.1:$port$2" || fail "cannot fetch $2"
  chmod -R a+rX "$work"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  start_nginx "$work/nginx" "$work/www" "$nginx_port" "$2" 2 "access_log off;" "sendfile on;" "tcp_nopush on;" \
    "keepalive_requests 100000000;"
}

stop_pair() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
