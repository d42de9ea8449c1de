#!/usr/bin/env bash
# The delta functions over files, each figure beside a reference tool run in
# the same session on the same input: the chunk list of a 1 GiB random file
# against `openssl dgst -sha256` of it, block signatures at 4 KiB against
# `rdiff signature`, and the line diff of two 10,000-line texts with 5,000
# lines changed against `diff --minimal`, with the diff's peak resident
# memory. Every time is the median of DELTA_RUNS runs of the whole process
# from a warm page cache. bench/delta_tool is built beside the server in the
# Release build (BUILD_DIR), unless DELTA_TOOL names a binary already built.
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${DELTA_MIB:-1024}
RUNS=${DELTA_RUNS:-3}
BUILD_DIR=${BUILD_DIR:-$BENCH_ROOT/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tool=${DELTA_TOOL:-}
if [ -z "$tool" ]; then
  cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -DFERNLOW_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target delta_tool >/dev/null
  tool="$BUILD_DIR/delta_tool"
fi

repeat() { for _ in $(seq "$RUNS"); do "$@"; done | median; }
mibps() { awk -v m="$SIZE_MIB" -v s="$1" 'BEGIN { printf "%.0f", m / s }'; }

file="$work/file.bin"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$file"
cat "$file" > /dev/null

openssl_s=$(repeat seconds openssl dgst -sha256 "$file")
cdc_s=$(repeat seconds "$tool" cdc "$file")
echo "chunk list: $(mibps "$cdc_s") MiB/s, openssl dgst -sha256 $(mibps "$openssl_s") MiB/s, ratio $(ratio "$openssl_s" "$cdc_s") (target >= 0.8)"

rdiff_s=$(repeat seconds rdiff --force -b 4096 signature "$file" "$work/file.sig")
signature_s=$(repeat seconds "$tool" signature "$file" 4096)
echo "signatures (4 KiB blocks): $(mibps "$signature_s") MiB/s, rdiff signature $(mibps "$rdiff_s") MiB/s, ratio $(ratio "$rdiff_s" "$signature_s") (target >= 1)"
rm -f "$file" "$work/file.sig"

# Two texts of 10,000 lines; every other line, 5,000 in all, rewritten.
/usr/bin/python3 - "$work/old.txt" "$work/new.txt" <<'PY'
import random, sys
r = random.Random(11)
words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"]
old = [f"{i:05d} " + " ".join(r.choice(words) for _ in range(8)) for i in range(10000)]
new = [line if i % 2 else f"{i:05d} changed " + " ".join(r.choice(words) for _ in range(6)) for i, line in enumerate(old)]
open(sys.argv[1], "w").write("\n".join(old) + "\n")
open(sys.argv[2], "w").write("\n".join(new) + "\n")
PY
RUNS=$((RUNS + 2))
gnu_s=$(DIFFERS_OK=1 repeat seconds diff --minimal "$work/old.txt" "$work/new.txt")
diff_s=$(repeat seconds "$tool" diff "$work/old.txt" "$work/new.txt")
peak_kib=$("$tool" diff "$work/old.txt" "$work/new.txt" | awk '{ print $4 }')
echo "line diff (10,000 lines, 5,000 changed): ${diff_s} s, diff --minimal ${gnu_s} s, time ratio $(ratio "$diff_s" "$gnu_s") (target <= 2); peak resident memory $((peak_kib / 1024)) MiB (target < 64 MiB)"
