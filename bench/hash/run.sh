#!/usr/bin/env bash
# SHA-256 throughput on a 1 GiB file: Kestrova's mapped read and hash beside `openssl dgst -sha256`
# (hardware-accelerated, like our libgcrypt) on the same file in the same run.
#   bench/hash/run.sh [build-dir]     (default build/linux; the file goes to <build-dir>/bench-data/hash)
# With KX_BENCH_WINDOWS=<windows build dir>, the Windows program is also run on the file under wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_prepare bench_hash hash "${1:-}"
file="$out/hash-1g.bin"
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" != 1073741824 ]; then
  echo "making $file (1 GiB of random bytes)"
  openssl rand -out "$file.tmp" 1073741824
  mv "$file.tmp" "$file"
fi
cat "$file" >/dev/null  # into the page cache, so that both sides read from memory

rounds=3
best_openssl=
for _ in $(seq $rounds); do
  t0=$(date +%s.%N)
  theirs=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
  t1=$(date +%s.%N)
  secs=$(echo "$t1 - $t0" | bc -l)
  if [ -z "$best_openssl" ] || [ "$(echo "$secs < $best_openssl" | bc -l)" = 1 ]; then best_openssl=$secs; fi
done
ours_line=$("$build/bench/hash/bench_hash" "$file" $rounds)
ours=$(sed -E 's/.*sha256 ([0-9a-f]+).*/\1/' <<<"$ours_line")
ours_secs=$(sed -E 's/.*best=([0-9.]+)s.*/\1/' <<<"$ours_line")

echo "$ours_line"
printf 'openssl   sha256 %s  bytes=1073741824  best=%.3fs  %.1f MiB/s\n' "$theirs" "$best_openssl" \
  "$(echo "1024 / $best_openssl" | bc -l)"
if [ "$ours" != "$theirs" ]; then
  echo "DIGESTS DIFFER"
  exit 1
fi
if [ -n "${KX_BENCH_WINDOWS:-}" ]; then
  cmake --build "$KX_BENCH_WINDOWS" --target bench_hash >/dev/null
  WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wine "$KX_BENCH_WINDOWS/bench/hash/bench_hash.exe" "$file" $rounds |
    sed 's/^kestrova /kestrova-windows-under-wine /'
fi
ratio=$(echo "$best_openssl / $ours_secs" | bc -l)
printf 'kestrova/openssl speed ratio: %.2f (1.00 or more: not slower)\n' "$ratio"
