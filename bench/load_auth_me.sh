#!/usr/bin/env bash
# The authenticated path: GET /api/auth/me with a valid token (token check,
# one user read, JSON reply) under wrk, beside nginx serving a static
# 200-byte file in the same run.
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d); chmod 755 "$work"
trap 'kill $SERVER_PID $NGINX_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

EXTRA_CONFIG=$UNLIMITED_API
start_server "$work"
mkdir -p "$work/www"
head -c 200 /dev/zero | tr '\0' 'x' > "$work/www/static.txt"
start_nginx "$work" "$work/www"

token=$(sign_in "$work" bench@example.com)

server_rps=$(wrk_rps "http://127.0.0.1:$SERVER_PORT/api/auth/me" -H "Authorization: Bearer $token")
nginx_rps=$(wrk_rps "http://127.0.0.1:$NGINX_PORT/static.txt")
echo "auth/me: fernlow ${server_rps} req/s, nginx static 200 B ${nginx_rps} req/s, ratio $(ratio "$server_rps" "$nginx_rps") (target >= 0.4)"
