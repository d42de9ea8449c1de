#!/usr/bin/env bash
# What one hostile request costs the server: the growth of its peak
# resident memory (VmHWM, reset just before the request) against the
# request's own bytes (its body, plus the stored text it works on). Batch
# lists far over their bound, a chunk-list diff of millions of entries,
# text deltas of one-byte and of 30-byte lines at the 8 MiB text bound, a
# text apply of 31 MiB of empty lines, and chunk-list uploads of 16,250 and
# 65,000 empty chunks, whose CPU times are also set against each other
# (work linear in the parts gives a ratio near 4, quadratic work one near
# 16). Each case runs on a fresh server, so that no case reuses memory
# another one left behind.
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'kill $SERVER_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
EXTRA_CONFIG=$UNLIMITED_API

# run_case CASE → "<case> <status> <growth KiB> <request bytes> <cpu s>"
run_case() {
  local dir="$work/$1"
  mkdir -p "$dir"
  start_server "$dir"
  /usr/bin/python3 "$(dirname "$0")/request_bounds_client.py" "$SERVER_PORT" "$dir" "$SERVER_PID" "$1"
  kill "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
}

# report CASE TARGET: the peak growth over the request's bytes.
report() {
  local name status growth bytes cpu
  run_case "$1" > "$work/line"
  read -r name status growth bytes cpu < "$work/line"
  echo "$name: status $status, request $((bytes >> 10)) KiB, peak growth $((growth >> 10)) MiB," \
       "ratio $(ratio "$((growth * 1024))" "$bytes") (target < $2)"
  CPU=$cpu
}

report batch-upload-init 4
report batch-hash-check 4
report cdc-diff 4
report text-delta-1 12
report text-delta-30 4
report text-apply-empty-lines 12
report chunk-list-upload-16250 4
small_cpu=$CPU
report chunk-list-upload-65000 4
echo "chunk-list upload CPU: 65,000 parts ${CPU} s, 16,250 parts ${small_cpu} s," \
     "ratio $(ratio "$CPU" "$small_cpu") (target < 8: linear in the parts)"
