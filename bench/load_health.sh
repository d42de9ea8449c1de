#!/usr/bin/env bash
# GET /health under wrk beside nginx serving the same 50-byte body, in one
# run; and the server's resident memory right after start.
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d); chmod 755 "$work"
trap 'kill $SERVER_PID $NGINX_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/www"
printf '{"status":"ok","version":"3.0","commit":"unknown"}' > "$work/www/health"
start_server "$work"
start_nginx "$work" "$work/www"
sleep 0.5
rss_start=$(rss_kib "$SERVER_PID")

# The request log goes to a file here, as it would to a journal in production.
server_rps=$(wrk_rps "http://127.0.0.1:$SERVER_PORT/health")
nginx_rps=$(wrk_rps "http://127.0.0.1:$NGINX_PORT/health")
echo "health: fernlow ${server_rps} req/s, nginx ${nginx_rps} req/s, ratio $(ratio "$server_rps" "$nginx_rps") (target >= 0.8)"
echo "health: resident memory after start $((rss_start / 1024)) MiB ($rss_start KiB; target < 20 MiB), after load $(( $(rss_kib "$SERVER_PID") / 1024 )) MiB"
