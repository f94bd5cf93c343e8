#!/usr/bin/env bash
# CMS verification and building per second with a software key, beside `openssl cms -verify` on
# the same signatures (one process per run, as a caller of the command line would pay).
#   bench/cms/run.sh [build-dir]     (default build/linux)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_prepare bench_cms cms "${1:-}"
"$build/bench/cms/bench_cms" "$out"

pki=$(ls -d "$build"/cms-pki-* | head -1)
runs=100
for kind in rsa ec; do
  t0=$(date +%s.%N)
  for _ in $(seq $runs); do
    openssl cms -verify -binary -inform DER -in "$out/$kind.der" -content "$out/content.bin" \
      -CAfile "$pki/root.pem" -purpose any -out /dev/null 2>/dev/null
  done
  t1=$(date +%s.%N)
  echo "openssl cms -verify $kind: $runs runs $(echo "$t1 - $t0" | bc -l | cut -c1-6) s, $(echo "$runs / ($t1 - $t0)" | bc -l | cut -c1-7) /s (process start included)"
done
