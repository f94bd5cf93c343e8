#!/usr/bin/env bash
# The local server under load:
#   1. 10,000 app.poll calls over keep-alive, p50 and p99, also while 20 calls are blocked, and
#      2,000 beside a hostile process holding 200 connections open, and 2,000 beside 200 dribbling
#      bodies without the token (with the unanswered ones);
#   2. an upload through curl (default 1 GiB) beside cp and dd of the same file, each followed by
#      sync, in rounds of alternating order (target: the upload at least 0.8 times cp's
#      throughput), then one of 2 GiB less one byte, with the server's peak anonymous memory;
#   3. 1,000 random 64 KiB ranges of a 1.9 GiB preview.
#   bench/local_server/run.sh [build-dir] [size in MiB] [rounds] [parts]
#   (default build/linux, 1024, 3, "calls upload ranges")
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_prepare bench_local_server local_server "${1:-}"
prog="$build/bench/local_server/bench_local_server"
mib=${2:-1024}
rounds=${3:-3}
size=$((mib * 1024 * 1024))
parts=" ${4:-calls upload ranges} "

if [[ $parts == *" calls "* ]]; then
echo "== calls"
"$prog" poll
fi

if [[ $parts == *" upload "* ]]; then
echo "== upload"
# Each side reads the same input from the page cache and ends with sync; before each timed side
# the other's output is deleted and the disk synced (writing into blocks freed just before is
# far faster than into fresh ones), and the order alternates. cp copies inside the kernel here,
# so dd with 4 MiB blocks stands beside it as a writer in user space.
big="$out/upload.bin"
[ "$(stat -c %s "$big" 2>/dev/null || echo 0)" = "$size" ] || head -c "$size" /dev/urandom > "$big"
cat "$big" >/dev/null
rm -f "$out/copy.bin" "$out/info"
coproc SERVER { "$prog" serve "$out/info" 2>"$out/serve.err"; }
for _ in $(seq 600); do [ -s "$out/info" ] && break; sleep 0.1; done
read -r addr token tmp < "$out/info"
stored=""
clean() {
  rm -f "$out/copy.bin"
  [ -z "$stored" ] || rm -f "$stored"
  stored=""
  sync
}
now() { date +%s.%N; }
up_s=() cp_s=() dd_s=() checks=()
upload_once() {
  local t0 t1
  clean
  t0=$(now)
  curl -sS -o "$out/upload.json" -X POST -H "X-KX-Token: $token" -H "X-File-Name: big.pdf" -H "Expect:" \
    -T "$big" "http://$addr/upload?purpose=verify"
  sync
  t1=$(now)
  stored=$(jq -r .data.path "$out/upload.json")
  cmp -s "$big" "$stored" && checks+=("same") || checks+=("DIFFERS")
  up_s+=("$(echo "$t1 - $t0" | bc -l)")
}
cp_once() {
  local t0 t1
  clean
  t0=$(now)
  cp "$big" "$out/copy.bin" && sync
  t1=$(now)
  cp_s+=("$(echo "$t1 - $t0" | bc -l)")
}
dd_once() {
  local t0 t1
  clean
  t0=$(now)
  dd if="$big" of="$out/copy.bin" bs=4M status=none && sync
  t1=$(now)
  dd_s+=("$(echo "$t1 - $t0" | bc -l)")
}
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then upload_once; cp_once; dd_once; else dd_once; cp_once; upload_once; fi
done
clean
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mu=$(median "${up_s[@]}") mc=$(median "${cp_s[@]}") md=$(median "${dd_s[@]}")
rate() { echo "$mib / $1" | bc -l; }
printf 'cp + sync      %s s (median %.2f s, %.0f MiB/s)\n' "${cp_s[*]}" "$mc" "$(rate "$mc")"
printf 'dd 4M + sync   %s s (median %.2f s, %.0f MiB/s)\n' "${dd_s[*]}" "$md" "$(rate "$md")"
printf 'upload + sync  %s s (median %.2f s, %.0f MiB/s; stored file: %s)\n' "${up_s[*]}" "$mu" "$(rate "$mu")" "${checks[*]}"
printf 'upload/cp throughput %.2f (target >= 0.80), upload/dd %.2f\n' "$(echo "$mc / $mu" | bc -l)" "$(echo "$md / $mu" | bc -l)"

# The largest upload there is, 2 GiB less one byte, once, for the server's memory.
largest="$out/largest.bin"
[ "$(stat -c %s "$largest" 2>/dev/null || echo 0)" = 2147483647 ] || head -c 2147483647 /dev/urandom > "$largest"
curl -sS -o "$out/upload.json" -X POST -H "X-KX-Token: $token" -H "X-File-Name: largest.pdf" -H "Expect:" \
  -T "$largest" "http://$addr/upload?purpose=verify"
stored=$(jq -r .data.path "$out/upload.json")
printf 'upload of 2 GiB less one byte: %s\n' "$(cmp -s "$largest" "$stored" && echo "stored whole" || echo "STORED FILE DIFFERS")"
rm -f "$stored"
exec {SERVER[1]}>&-
wait "$SERVER_PID" || true
cat "$out/serve.err"
fi

if [[ $parts == *" ranges "* ]]; then
echo "== ranges"
preview="$out/preview.pdf"
[ "$(stat -c %s "$preview" 2>/dev/null || echo 0)" = 2040109465 ] || head -c 2040109465 /dev/urandom > "$preview"
"$prog" ranges "$preview"
fi
