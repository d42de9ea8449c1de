# Shared helpers of the load benchmarks: a server on a temporary data
# directory, an nginx on loopback as the reference, wrk runs and RSS readings.
set -euo pipefail

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SERVER_BIN=${SERVER_BIN:-$BENCH_ROOT/build/fernlow-server}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNS=${WRK_CONNS:-64}
WRK_SECONDS=${WRK_SECONDS:-10}

# A port that was free a moment ago (another process may take it before it
# is bound again: whoever binds it tries again on failure).
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# logged_port LOG → the port named by the server's "Server listening on
# port N" start-up line, once the line is there.
logged_port() {
  local port
  for _ in $(seq 1 200); do
    port=$(sed -n 's/.*Server listening on port \([0-9]*\)$/\1/p' "$1" 2>/dev/null | tail -1)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.05
  done
  echo "no listening port in $1" >&2; return 1
}

wait_http() {
  for _ in $(seq 1 200); do curl -fsS -o /dev/null "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "not ready: $1" >&2; return 1
}

# Settings that keep the per-user limiter out of the way of a load run (it
# would refuse the load after its burst).
UNLIMITED_API='rate_limit:
  api:
    rate: 100000000
    interval: "1s"
    burst: 100000000'

# start_server DIR → sets SERVER_PID and SERVER_PORT. STORAGE_CONFIG adds
# keys to the storage section (indented by two spaces). The server binds a
# free port itself (port 0) and names it in its log.
start_server() {
  local dir=$1
  cat > "$dir/config.yaml" <<YAML
server:
  addr: "127.0.0.1:0"
storage:
  path: "$dir/storage"
${STORAGE_CONFIG:-}
database:
  path: "$dir/fernlow.db"
auth:
  jwt_secret: "$(openssl rand -hex 32)"
${EXTRA_CONFIG:-}
YAML
  "$SERVER_BIN" -config "$dir/config.yaml" >"$dir/stdout.log" 2>"$dir/stderr.log" &
  SERVER_PID=$!
  SERVER_PORT=$(logged_port "$dir/stderr.log")
  wait_http "http://127.0.0.1:$SERVER_PORT/health"
}

# start_nginx DIR ROOT → sets NGINX_PID and NGINX_PORT; serves ROOT. nginx
# cannot report a port it was given as 0, so a free one is picked, and
# another when that was taken before nginx bound it.
start_nginx() {
  local dir=$1 root=$2
  for _ in 1 2 3 4 5; do
    start_nginx_on "$dir" "$root" "$(free_port)" && return 0
    grep -q "Address already in use" "$dir/nginx/error.log" || break
  done
  echo "nginx did not start (log: $dir/nginx/error.log)" >&2; return 1
}

# start_nginx_on DIR ROOT PORT → one try of start_nginx; fails when nginx
# ends before it serves.
start_nginx_on() {
  local dir=$1 root=$2
  NGINX_PORT=$3
  mkdir -p "$dir/nginx"
  : > "$dir/nginx/error.log"
  cat > "$dir/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
    default_type text/plain;
  }
}
CONF
  # Its own configuration, prefix and error log (-e also covers the start,
  # before the configuration is read): the machine's nginx and its files
  # are never touched.
  /usr/sbin/nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" -e "$dir/nginx/error.log" &
  NGINX_PID=$!
  local url="http://127.0.0.1:$NGINX_PORT/"$(ls "$root" | head -1)
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "$url" 2>/dev/null && return 0
    kill -0 "$NGINX_PID" 2>/dev/null || { wait "$NGINX_PID" || true; return 1; }
    sleep 0.05
  done
  echo "not ready: $url" >&2; return 1
}

# wrk_rps URL [extra wrk args] → requests per second
wrk_rps() {
  local url=$1; shift
  wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${WRK_SECONDS}s" "$@" "$url" | awk '/Requests\/sec/ {print $2}'
}

# sign_in DIR EMAIL → a login token, with the code read from the server's log.
sign_in() {
  local dir=$1 email=$2 code
  curl -fsS -H 'Content-Type: application/json' -d "{\"email\":\"$email\"}" \
    "http://127.0.0.1:$SERVER_PORT/api/auth/send-code" >/dev/null
  sleep 0.2
  code=$(grep -o "verification code for $email: [0-9]*" "$dir/stderr.log" | tail -1 | awk '{print $NF}')
  curl -fsS -H 'Content-Type: application/json' -d "{\"email\":\"$email\",\"code\":\"$code\"}" \
    "http://127.0.0.1:$SERVER_PORT/api/auth/verify" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}

# seconds CMD... → wall-clock seconds of the command, its output dropped; it
# must exit 0 (or also 1 with DIFFERS_OK=1: diff's "the files differ").
seconds() {
  /usr/bin/python3 -c '
import os, subprocess, sys, time
t = time.monotonic()
code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode
elapsed = time.monotonic() - t
if code != 0 and not (code == 1 and os.environ.get("DIFFERS_OK") == "1"):
    sys.exit(f"{sys.argv[1]} exited {code}")
print(f"{elapsed:.4f}")' "$@"
}

# The same after a `sync`, so that no run pays for the write-back of the one
# before.
synced_seconds() { sync; seconds "$@"; }

# Limits that a transfer run's few requests never meet.
TRANSFER_LIMITS='rate_limit:
  auth:
    burst: 1000
  api:
    rate: 100000
    burst: 100000'

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
peak_rss_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
