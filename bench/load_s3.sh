#!/usr/bin/env bash
# The S3 content store against one s3rver in the same run, each figure beside
# its reference: a 1 GiB upload through the server, sent the way a client
# sends a file that size (chunks of 5 MiB, 4 in flight; the server then
# stores it in parts), against `curl --aws-sigv4 -T` of the same file straight
# to s3rver; the download through the server against `curl` GET of the
# object; and the server's peak resident memory over both. Every figure is
# the median of S3_RUNS runs, each started after a `sync`.
#
# The upload through the server is two legs one after the other (the client
# to the server's staging, then the server to the bucket), and s3rver copies
# a multipart object once more when it completes it, so on s3rver the upload
# ratio stays well below the target; the line after it says so.
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${S3_MIB:-1024}
RUNS=${S3_RUNS:-3}
S3RVER_BIN=${S3RVER_BIN:-$BENCH_ROOT/.tools/s3rver/node_modules/.bin/s3rver}
work=$(mktemp -d); chmod 755 "$work"
trap 'kill ${SERVER_PID:-} ${S3RVER_PID:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

file="$work/file.bin"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$file"
hash=$(sha256sum "$file" | cut -c1-64)
mibps() { awk -v m="$SIZE_MIB" -v s="$1" 'BEGIN { printf "%.0f", m / s }'; }

# s3rver picks its port and says which once it serves.
mkdir -p "$work/s3rver"
"$S3RVER_BIN" -d "$work/s3rver" -a 127.0.0.1 -p 0 --silent --configure-bucket bench </dev/null >"$work/s3rver.out" 2>&1 &
S3RVER_PID=$!
for _ in $(seq 1 200); do grep -q "listening on" "$work/s3rver.out" && break; sleep 0.05; done
S3_URL="http://127.0.0.1:$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/s3rver.out" | cut -d: -f2)"
s3curl=(curl -fsS --aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")

: > "$work/reference.runs"
for _ in $(seq "$RUNS"); do
  put_s=$(synced_seconds "${s3curl[@]}" -T "$file" "$S3_URL/bench/reference.bin")
  get_s=$(synced_seconds "${s3curl[@]}" -o /dev/null "$S3_URL/bench/reference.bin")
  echo "$put_s $get_s" >> "$work/reference.runs"
  "${s3curl[@]}" -X DELETE "$S3_URL/bench/reference.bin"
done

# The server keeps its contents in the bucket, and stages chunks under its
# own storage path.
STORAGE_CONFIG="  type: s3
  s3: {endpoint: \"$S3_URL\", region: us-east-1, bucket: bench, access_key: S3RVER, secret_key: S3RVER}"
EXTRA_CONFIG=$TRANSFER_LIMITS

: > "$work/server.runs"
for run in $(seq "$RUNS"); do
  dir="$work/server-$run"; mkdir -p "$dir"
  start_server "$dir"
  sync
  read -r up_s down_s < <(/usr/bin/python3 "$(dirname "$0")/transfer_client.py" "$SERVER_PORT" "$dir" chunked "$file")
  echo "$up_s $down_s $(peak_rss_kib "$SERVER_PID")" >> "$work/server.runs"
  kill $SERVER_PID; wait $SERVER_PID 2>/dev/null || true
  # The next run must upload again rather than find the object there.
  "${s3curl[@]}" -X DELETE "$S3_URL/bench/${hash:0:2}/$hash"
  rm -rf "$dir"
done

ref_put=$(cut -d' ' -f1 "$work/reference.runs" | median)
ref_get=$(cut -d' ' -f2 "$work/reference.runs" | median)
up_s=$(cut -d' ' -f1 "$work/server.runs" | median)
down_s=$(cut -d' ' -f2 "$work/server.runs" | median)
peak=$(cut -d' ' -f3 "$work/server.runs" | sort -n | tail -1)
echo "S3 upload (chunked, then multipart to s3rver): $(mibps "$up_s") MiB/s, curl -T straight to s3rver $(mibps "$ref_put") MiB/s, ratio $(ratio "$ref_put" "$up_s") (target >= 0.8)"
echo "  (s3rver writes a multipart object twice: its parts, then the whole when completing it)"
echo "S3 download: $(mibps "$down_s") MiB/s, curl GET from s3rver $(mibps "$ref_get") MiB/s, ratio $(ratio "$ref_get" "$down_s") (target >= 0.8)"
echo "peak resident memory during the S3 runs: $((peak / 1024)) MiB (target < 100 MiB)"

# Presence of 500 contents (none stored, so every answer is a 404): one batch
# hash check through the server against the same 500 HEAD requests made one
# after the other by one curl over one connection. Median of S3_RUNS each.
for _ in $(seq 500); do head -c 16 /dev/urandom | sha256sum | cut -c1-64; done > "$work/hashes.txt"
/usr/bin/python3 -c 'import json,sys; print(json.dumps({"hashes": open(sys.argv[1]).read().split()}))' \
  "$work/hashes.txt" > "$work/hashes.json"
urls=()
while read -r h; do urls+=("$S3_URL/bench/${h:0:2}/$h"); done < "$work/hashes.txt"
s3head=(curl -sS -I --aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
dir="$work/hash-check"; mkdir -p "$dir"
start_server "$dir"
token=$(sign_in "$dir" "bench@example.com")
check() {
  seconds curl -fsS -o /dev/null -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data-binary @"$work/hashes.json" "http://127.0.0.1:$SERVER_PORT/api/sync/batch/hash-check"
}
heads_s=$(for _ in $(seq "$RUNS"); do seconds "${s3head[@]}" "${urls[@]}"; done | median)
check_s=$(for _ in $(seq "$RUNS"); do check; done | median)
echo "batch hash check of 500 hashes: server $check_s s / 500 sequential HEADs (one curl) $heads_s s = $(ratio "$check_s" "$heads_s") (target <= 0.3)"
