#!/usr/bin/env bash
# WebSocket fan-out: 1,000 connections (100 users x 10 devices, all able to
# view one folder) and one file change. The time until the last connection
# has the message, from the start of the upload request, is read against the
# 1,000 folder access checks that the broadcast makes, run alone on the same
# database in the same run (ws_fanout_checks), and against the same change
# with 10 connections open (1 user x 10 devices) on a second server. The
# same two servers time a share notice to one user's 10 connections. Also
# the server's resident memory per idle connection.
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d); chmod 755 "$work"
trap 'kill $SERVER_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# The access checks alone: a small program over the server's own store
# code, built beside the server when it is not there yet.
BUILD_DIR=${BUILD_DIR:-$BENCH_ROOT/build}
CHECKS_BIN=${CHECKS_BIN:-$BUILD_DIR/ws_fanout_checks}
READER_BIN=${READER_BIN:-$BUILD_DIR/ws_fanout_reader}
if [ ! -x "$CHECKS_BIN" ] || [ ! -x "$READER_BIN" ]; then
  cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -DFERNLOW_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target ws_fanout_checks ws_fanout_reader >/dev/null
fi

ulimit -n 8192
# Limits out of the way. The clients never answer pings; the run ends long
# before the read deadline would drop them.
EXTRA_CONFIG='rate_limit:
  auth:
    rate: 100000
    burst: 100000
  api:
    rate: 100000
    burst: 100000'
mkdir -p "$work/small"
start_server "$work/small"
read -r small_fanout_s _ _ small_conns _ small_notice_s < <(FANOUT_USERS=1 /usr/bin/python3 \
  "$(dirname "$0")/ws_fanout_client.py" "$SERVER_PORT" "$work/small" "$SERVER_PID" "$READER_BIN")
kill $SERVER_PID; wait $SERVER_PID 2>/dev/null || true

start_server "$work"
read -r fanout_s rss_before rss_after conns folder notice_s < <(/usr/bin/python3 "$(dirname "$0")/ws_fanout_client.py" \
  "$SERVER_PORT" "$work" "$SERVER_PID" "$READER_BIN")
checks_s=$("$CHECKS_BIN" "$work/fernlow.db" "$folder" "$work/users.txt")
per_conn=$(awk -v a="$rss_after" -v b="$rss_before" -v n="$conns" 'BEGIN { printf "%.1f", (a - b) / n }')
echo "ws fan-out to $conns connections: last delivery / $conns access checks alone = $(ratio "$fanout_s" "$checks_s") (target <= 2)"
ms() { awk -v s="$1" 'BEGIN { printf "%.2f ms", s * 1000 }'; }
echo "file change broadcast: $conns connections $(ms "$fanout_s") / $small_conns connections $(ms "$small_fanout_s") = $(ratio "$fanout_s" "$small_fanout_s") (target <= 3)"
echo "share notice to one user's connections: with $conns open $(ms "$notice_s") / with $small_conns open $(ms "$small_notice_s") = $(ratio "$notice_s" "$small_notice_s") (target <= 3)"
echo "resident memory per idle WebSocket connection: $per_conn KiB (target < 64 KiB)"
