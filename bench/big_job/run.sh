#!/usr/bin/env bash
# Runs the whole large-file job on a generated 1.9 GiB PDF with one earlier signature and prints
# its wall time, full hashes and copies of the file, peak anonymous memory and longest gap between
# progress reports, beside `openssl dgst -sha256 in.pdf` plus `cp in.pdf copy.pdf` on the same
# file (one hashing read and one copy). Then pdfsig and qpdf --check read the signed file.
#   bench/big_job/run.sh [build-dir] [size in MiB] [rounds]     (default build/linux, 1945, 3)
# Targets: at most 2 full hashes and 1 copy, wall time within 1.8 times the two commands, peak
# anonymous memory under 64 MiB, no progress gap over 1 second.
# Each round times both sides once, in alternating order, after a sync, so that neither pays for
# the other's write-back; the medians are compared.
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${2:-1945}
rounds=${3:-3}
. bench/lib.sh
bench_prepare bench_big_job big_job "${1:-}"

# Make the input first (not timed), then warm the page cache alike for both sides.
"$build/bench/big_job/bench_big_job" "$out" "$mib" >/dev/null
cat "$out/in.pdf" >/dev/null
rm -rf "$out/out" "$out/copy.pdf"

ours=() floor=() dgst=() copy=() flush=()
checked=
job_once() {
  sync
  "$build/bench/big_job/bench_big_job" "$out" "$mib" >"$out/job.txt"
  ours+=("$(sed -n 's/^big job: \([0-9.]*\) s wall.*/\1/p' "$out/job.txt")")
  cat "$out/job.txt" >>"$out/jobs.txt"
  if [ -z "$checked" ]; then
    checked=1
    local signed
    signed=$(ls "$out"/out/*.pdf)
    echo "pdfsig -nocert:"
    pdfsig -nocert "$signed" | grep -E "^Signature #|Total document|Validation" | sed 's/^/  /'
    if qpdf --check "$signed" >/dev/null 2>&1; then echo "qpdf --check: ok"; else echo "qpdf --check: FAILED"; fi
  fi
  rm -rf "$out/out"
}
floor_once() { bench_floor_once "$out/in.pdf" "$out/copy.pdf"; }
rm -f "$out/jobs.txt"
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then job_once; floor_once; else floor_once; job_once; fi
done
cat "$out/job.txt"
m_ours=$(bench_median "${ours[@]}")
m_floor=$(bench_median "${floor[@]}")
gaps=$(sed -n 's/^longest gap between progress reports: \([0-9.]*\) s.*/\1/p' "$out/jobs.txt" | sort -g | tail -n 1)
peaks=$(sed -n 's/.*(\([0-9.]*\) MiB over the start).*/\1/p' "$out/jobs.txt" | sort -g | tail -n 1)
printf 'rounds: %d; big job %s s; openssl dgst -sha256 + cp %s s\n' "$rounds" "${ours[*]}" "${floor[*]}"
printf 'median: big job %.2f s; openssl dgst -sha256 %.2f s + cp %.2f s = %.2f s; ratio %.2f (target <= 1.80)\n' \
  "$m_ours" "$(bench_median "${dgst[@]}")" "$(bench_median "${copy[@]}")" "$m_floor" "$(echo "$m_ours / $m_floor" | bc -l)"
printf 'the copy then took %.2f s more to reach the disk (the job flushes its output, cp does not)\n' \
  "$(bench_median "${flush[@]}")"
printf 'worst of the rounds: progress gap %s s (target <= 1), anonymous memory %s MiB over the start (target < 64)\n' \
  "$gaps" "$peaks"
rm -f "$out/job.txt" "$out/jobs.txt"
