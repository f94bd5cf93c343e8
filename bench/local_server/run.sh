#!/usr/bin/env bash
# The local server under load:
#   1. 10,000 app.poll calls over keep-alive, p50 and p99, also while 20 calls are blocked, and
#      2,000 beside a hostile process holding 200 connections open (with the unanswered ones);
#   2. a 2 GiB less one byte upload through curl beside cp of the same file (same disk, same run),
#      with the server's peak anonymous memory;
#   3. 1,000 random 64 KiB ranges of a 1.9 GiB preview.
#   bench/local_server/run.sh [build-dir]     (default build/linux)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_prepare bench_local_server local_server "${1:-}"
prog="$build/bench/local_server/bench_local_server"

echo "== calls"
"$prog" poll

echo "== upload"
big="$out/upload.bin"
[ "$(stat -c %s "$big" 2>/dev/null || echo 0)" = 2147483647 ] || head -c 2147483647 /dev/urandom > "$big"
sync
t0=$(date +%s.%N)
cp "$big" "$out/copy.bin" && sync
t1=$(date +%s.%N)
rm -f "$out/copy.bin" "$out/info"
coproc SERVER { "$prog" serve "$out/info" 2>"$out/serve.err"; }
for _ in $(seq 600); do [ -s "$out/info" ] && break; sleep 0.1; done
read -r addr token tmp < "$out/info"
t2=$(date +%s.%N)
curl -sS -o "$out/upload.json" -X POST -H "X-KX-Token: $token" -H "X-File-Name: big.pdf" -H "Expect:" \
  -T "$big" "http://$addr/upload?purpose=verify"
sync
t3=$(date +%s.%N)
stored=$(jq -r .data.path "$out/upload.json")
ok=$(cmp -s "$big" "$stored" && echo "stored whole" || echo "STORED FILE DIFFERS")
rm -f "$stored"
exec {SERVER[1]}>&-
wait "$SERVER_PID" || true
cp_s=$(echo "$t1 - $t0" | bc -l)
up_s=$(echo "$t3 - $t2" | bc -l)
printf 'cp      %.2f s  %.0f MiB/s\n' "$cp_s" "$(echo "2048 / $cp_s" | bc -l)"
printf 'upload  %.2f s  %.0f MiB/s  (%s; upload/cp throughput %.2f)\n' "$up_s" "$(echo "2048 / $up_s" | bc -l)" "$ok" \
  "$(echo "$cp_s / $up_s" | bc -l)"
cat "$out/serve.err"

echo "== ranges"
preview="$out/preview.pdf"
[ "$(stat -c %s "$preview" 2>/dev/null || echo 0)" = 2040109465 ] || head -c 2040109465 /dev/urandom > "$preview"
"$prog" ranges "$preview"
