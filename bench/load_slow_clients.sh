#!/usr/bin/env bash
# GET /api/auth/me under wrk, alone and beside 2,000 idle keep-alive
# connections and 200 clients sending their heads a byte a second: the
# second figure against the first (target >= 0.8), and the server's resident
# memory per idle connection (target < 16 KiB).
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d); chmod 755 "$work"
HOLDER_PID=
trap 'kill $SERVER_PID $HOLDER_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

EXTRA_CONFIG=$UNLIMITED_API
start_server "$work"
token=$(sign_in "$work" bench@example.com)
url="http://127.0.0.1:$SERVER_PORT/api/auth/me"


hold() {
  rm -f "$work/ready"
  /usr/bin/python3 "$BENCH_ROOT/bench/slow_clients.py" "$SERVER_PORT" "$work/ready" "$@" &
  HOLDER_PID=$!
  for _ in $(seq 1 600); do [ -f "$work/ready" ] && return 0; sleep 0.1; done
  echo "slow clients never got ready" >&2; return 1
}

# Memory of idle connections on their own, read after they settle.
sleep 1
before_kib=$(rss_kib "$SERVER_PID")
hold --idle 2000 --slow 0
sleep 2
after_kib=$(rss_kib "$SERVER_PID")
kill "$HOLDER_PID"; wait "$HOLDER_PID" 2>/dev/null || true
per_conn=$(awk -v a="$after_kib" -v b="$before_kib" 'BEGIN { printf "%.1f", (a - b) / 2000 }')

# Alone and beside the held clients in turn, three times each: the median
# of each side, so that a burst of noise on this shared machine moves one
# run, not the figure.
alone=() held=()
for _ in 1 2 3; do
  alone+=("$(wrk_rps "$url" -H "Authorization: Bearer $token")")
  hold --idle 2000 --slow 200
  held+=("$(wrk_rps "$url" -H "Authorization: Bearer $token")")
  kill "$HOLDER_PID"; wait "$HOLDER_PID" 2>/dev/null || true
done
alone_rps=$(printf '%s\n' "${alone[@]}" | median)
held_rps=$(printf '%s\n' "${held[@]}" | median)

echo "auth/me beside 2000 idle + 200 slow-header clients: ${held_rps} req/s, alone ${alone_rps} req/s, ratio $(ratio "$held_rps" "$alone_rps") (target >= 0.8)"
echo "resident memory per idle keep-alive connection: ${per_conn} KiB (target < 16 KiB)"
