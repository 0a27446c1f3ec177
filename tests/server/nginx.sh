# nginx beside lumara-server, for the test that serves --output-dir and for
# the benchmark's rate measurements. Sourced; the caller defines fail().

# start_nginx DIR ROOT PORT PROBE WORKERS [HTTP_LINE...]: nginx in the
# foreground (its PID in $nginx_pid) with WORKERS worker processes, its
# configuration, logs and temporary files in DIR, serving ROOT on
# 127.0.0.1:PORT, each HTTP_LINE added to its http block. Returns once
# nginx, not some other program on the port, serves ROOT/PROBE byte for byte.
start_nginx() {
  _dir=$1 _root=$2 _port=$3 _probe=$4 _workers=$5
  shift 5
  mkdir -p "$_dir/tmp"
  {
    [ "$(id -u)" = 0 ] && echo "user root;"
    cat <<CONF
daemon off;
worker_processes $_workers;
pid $_dir/nginx.pid;
error_log $_dir/error.log;
events { worker_connections 256; }
http {
  client_body_temp_path $_dir/tmp/body;
  proxy_temp_path $_dir/tmp/proxy;
  fastcgi_temp_path $_dir/tmp/fastcgi;
  uwsgi_temp_path $_dir/tmp/uwsgi;
  scgi_temp_path $_dir/tmp/scgi;
  types { image/jpeg jpg; }
CONF
    for _line in "$@"; do
      echo "  $_line"
    done
    cat <<CONF
  server {
    listen 127.0.0.1:$_port;
    root $_root;
  }
}
CONF
  } > "$_dir/nginx.conf"
  nginx -e "$_dir/error.log" -p "$_dir" -c "$_dir/nginx.conf" &
  nginx_pid=$!
  _i=0
  until curl -s --max-time 2 -o "$_dir/probe" "http://127.0.0.1:$_port$_probe" \
      && cmp -s "$_dir/probe" "$_root$_probe"; do
    kill -0 "$nginx_pid" 2>/dev/null || fail "nginx exited (is port $_port taken?)"
    _i=$((_i + 1))
    [ $_i -lt 50 ] || fail "nginx did not serve $_probe"
    sleep 0.1
  done
}
