#!/usr/bin/env bash
# Transfer throughput over loopback, each figure beside its reference in the
# same run: single-request upload and chunked upload (5 MiB chunks, 4 in
# flight) against `openssl dgst -sha256` of the same file, download against
# nginx serving it; and the server's peak resident memory. Every figure is
# the median of TRANSFER_RUNS runs, each started after a `sync` so that no
# run pays for the write-back of the one before.
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${TRANSFER_MIB:-1024}
RUNS=${TRANSFER_RUNS:-3}
work=$(mktemp -d); chmod 755 "$work"
trap 'kill $SERVER_PID $NGINX_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
EXTRA_CONFIG=$TRANSFER_LIMITS

mkdir -p "$work/www"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$work/www/file.bin"
file="$work/www/file.bin"
repeat() { for _ in $(seq "$RUNS"); do "$@"; done | median; }
mibps() { awk -v m="$SIZE_MIB" -v s="$1" 'BEGIN { printf "%.0f", m / s }'; }

cat "$file" > /dev/null  # page cache warm for every contender
openssl_s=$(repeat synced_seconds openssl dgst -sha256 "$file")
# A stored upload is flushed to disk before it counts; this is what the disk
# itself allows for the same bytes.
durable_copy() { synced_seconds dd if="$file" of="$work/disk-copy" bs=1M conv=fsync status=none; rm -f "$work/disk-copy"; }
disk_s=$(repeat durable_copy)

start_nginx "$work" "$work/www"
nginx_s=$(repeat synced_seconds curl -fsS -o /dev/null "http://127.0.0.1:$NGINX_PORT/file.bin")

for mode in single chunked; do
  : > "$work/$mode.runs"
  for run in $(seq "$RUNS"); do
    dir="$work/$mode-$run"; mkdir -p "$dir"
    start_server "$dir"
    sync
    read -r up_s down_s < <(/usr/bin/python3 "$(dirname "$0")/transfer_client.py" "$SERVER_PORT" "$dir" "$mode" "$file")
    echo "$up_s $down_s $(peak_rss_kib "$SERVER_PID")" >> "$work/$mode.runs"
    kill $SERVER_PID; wait $SERVER_PID 2>/dev/null || true
    rm -rf "$dir"
  done
  up_s=$(cut -d' ' -f1 "$work/$mode.runs" | median)
  down_s=$(cut -d' ' -f2 "$work/$mode.runs" | median)
  peak=$(cut -d' ' -f3 "$work/$mode.runs" | sort -n | tail -1)
  target=$([ $mode = single ] && echo 0.5 || echo 0.4)
  echo "upload ($mode): $(mibps "$up_s") MiB/s, openssl dgst -sha256 $(mibps "$openssl_s") MiB/s, ratio $(ratio "$openssl_s" "$up_s") (target >= $target); durable disk copy (dd conv=fsync) $(mibps "$disk_s") MiB/s, ratio $(ratio "$disk_s" "$up_s")"
  echo "download: $(mibps "$down_s") MiB/s, nginx $(mibps "$nginx_s") MiB/s, ratio $(ratio "$nginx_s" "$down_s") (target >= 0.8)"
  echo "peak resident memory during the $mode runs: $((peak / 1024)) MiB (target < 100 MiB)"
done
