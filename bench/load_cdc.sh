#!/usr/bin/env bash
# Chunk lists and chunk-list uploads through the server, each figure beside
# its reference in the same run, on one file of CDC_MIB (1 GiB):
#  - the chunk list of the stored content, uncached, against
#    `openssl dgst -sha256` of the same file (target: throughput >= 0.8);
#  - its block signatures at 4 KiB against `rdiff signature` (target: at
#    least as fast);
#  - a change of one chunk sent by chunk list: bytes sent against the file
#    size (target < 1%) and the time from diff to stored file against a full
#    chunked upload of the same file (target <= 0.5).
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${CDC_MIB:-1024}
work=$(mktemp -d); chmod 755 "$work"
trap 'kill $SERVER_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
EXTRA_CONFIG=$TRANSFER_LIMITS
file="$work/file.bin"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$file"
cat "$file" > /dev/null
openssl_s=$(seconds openssl dgst -sha256 "$file")
rdiff_s=$(seconds rdiff --force -b 4096 signature "$file" "$work/file.sig")

mkdir -p "$work/server"
start_server "$work/server"
sync
read -r full_s list_s sig_s cdc_s sent size < <(/usr/bin/python3 "$(dirname "$0")/cdc_client.py" "$SERVER_PORT" "$work/server" "$file")
peak=$(peak_rss_kib "$SERVER_PID")
echo "chunk list of $SIZE_MIB MiB (uncached): $(ratio "$openssl_s" "$list_s") of openssl dgst -sha256 throughput ($list_s s vs $openssl_s s; target >= 0.8)"
echo "block signatures at 4 KiB: rdiff signature $rdiff_s s / server $sig_s s = $(ratio "$rdiff_s" "$sig_s") (target >= 1)"
echo "chunk-list upload of one changed chunk: bytes sent $(awk -v a="$sent" -v b="$size" 'BEGIN { printf "%.4f%%", 100 * a / b }') of the file (target < 1%); time $cdc_s s / full chunked upload $full_s s = $(ratio "$cdc_s" "$full_s") (target <= 0.5)"
echo "peak resident memory of the server during the run: $((peak / 1024)) MiB"
