#!/usr/bin/env bash
# The authenticated path: GET /api/auth/me with a valid token (token check,
# one user read, JSON reply) under wrk, beside nginx serving a static
# 200-byte file in the same run.
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d); chmod 755 "$work"
trap 'kill $SERVER_PID $NGINX_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# The per-user limiter would otherwise refuse the load after its burst.
EXTRA_CONFIG='rate_limit:
  api:
    rate: 100000000
    interval: "1s"
    burst: 100000000'
start_server "$work"
mkdir -p "$work/www"
head -c 200 /dev/zero | tr '\0' 'x' > "$work/www/static.txt"
start_nginx "$work" "$work/www"

email=bench@example.com
curl -fsS -H 'Content-Type: application/json' -d "{\"email\":\"$email\"}" "http://127.0.0.1:$SERVER_PORT/api/auth/send-code" >/dev/null
sleep 0.2
code=$(grep -o "verification code for $email: [0-9]*" "$work/stderr.log" | tail -1 | awk '{print $NF}')
token=$(curl -fsS -H 'Content-Type: application/json' -d "{\"email\":\"$email\",\"code\":\"$code\"}" \
  "http://127.0.0.1:$SERVER_PORT/api/auth/verify" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

server_rps=$(wrk_rps "http://127.0.0.1:$SERVER_PORT/api/auth/me" -H "Authorization: Bearer $token")
nginx_rps=$(wrk_rps "http://127.0.0.1:$NGINX_PORT/static.txt")
echo "auth/me: fernlow ${server_rps} req/s, nginx static 200 B ${nginx_rps} req/s, ratio $(ratio "$server_rps" "$nginx_rps") (target >= 0.4)"
