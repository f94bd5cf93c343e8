#!/usr/bin/env bash
# Runs the whole large-file job on a generated 1.9 GiB PDF with one earlier signature and prints
# its wall time, full hashes and copies of the file, peak anonymous memory, longest gap between
# progress reports and the time of each step, with the copy of the unchanged bytes overlapping the
# hashing (the application's way) and without it, beside `openssl dgst -sha256 in.pdf` plus
# `cp in.pdf copy.pdf` on the same file (one hashing read and one copy). Then pdfsig and
# qpdf --check read the signed file. The generated files are deleted at the end.
#   bench/big_job/run.sh [build-dir] [size in MiB] [rounds]     (default build/linux, 1945, 3)
# Targets: at most 2 full hashes and 1 copy, wall time within 1.8 times the two commands, the
# signing step alone within 0.8 times, peak anonymous memory under 64 MiB, no progress gap over
# 1 second.
# Then the job is stopped at 10 % of a 1 GiB file, by its cancel and by the application's stop, three
# times each (target: the job ends within 0.5 s, nothing is left in the output folder), and the
# reading limit is tried on sparse files: 2 GiB less one byte is accepted on the large-file screen
# and refused with KX-219 when signed; 1 MiB under it signs, and pdfsig reads the result.
# Each round times the three sides once, in an order that reverses every round, after a sync, so
# that none pays for another's write-back; the medians are compared.
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${2:-1945}
rounds=${3:-3}
. bench/lib.sh
bench_prepare bench_big_job big_job "${1:-}"
trap 'rm -rf "$out"' EXIT

# Make the input first (not timed), then warm the page cache alike for every side.
"$build/bench/big_job/bench_big_job" "$out" "$mib" >/dev/null
cat "$out/in.pdf" >/dev/null
rm -rf "$out/out" "$out/copy.pdf"

overlap=() plain=() sign_overlap=() sign_plain=() floor=() dgst=() copy=() flush=()
checked=
job_once() {
  local mode=$1
  sync
  "$build/bench/big_job/bench_big_job" "$out" "$mib" "$mode" >"$out/job-$mode.txt"
  local t s
  t=$(sed -n 's/^big job ([a-z]*): \([0-9.]*\) s wall.*/\1/p' "$out/job-$mode.txt")
  s=$(sed -n 's/^steps: .*"Đang ký" \([0-9.]*\) s.*/\1/p' "$out/job-$mode.txt")
  if [ "$mode" = overlap ]; then overlap+=("$t") sign_overlap+=("$s"); else plain+=("$t") sign_plain+=("$s"); fi
  cat "$out/job-$mode.txt" >>"$out/jobs.txt"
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
  if ((i % 2)); then job_once overlap; job_once plain; floor_once; else floor_once; job_once plain; job_once overlap; fi
done
cat "$out/job-overlap.txt" "$out/job-plain.txt"
m_over=$(bench_median "${overlap[@]}")
m_plain=$(bench_median "${plain[@]}")
m_floor=$(bench_median "${floor[@]}")
s_over=$(bench_median "${sign_overlap[@]}")
s_plain=$(bench_median "${sign_plain[@]}")
gaps=$(sed -n 's/^longest gap between progress reports: \([0-9.]*\) s.*/\1/p' "$out/jobs.txt" | sort -g | tail -n 1)
peaks=$(sed -n 's/.*(\([0-9.]*\) MiB over the start).*/\1/p' "$out/jobs.txt" | sort -g | tail -n 1)
ratio() { echo "$1 / $m_floor" | bc -l; }
printf 'rounds: %d; big job with overlap %s s; without %s s; openssl dgst -sha256 + cp %s s\n' "$rounds" \
  "${overlap[*]}" "${plain[*]}" "${floor[*]}"
printf 'median: openssl dgst -sha256 %.2f s + cp %.2f s = %.2f s\n' "$(bench_median "${dgst[@]}")" \
  "$(bench_median "${copy[@]}")" "$m_floor"
printf 'median: big job with overlap %.2f s, ratio %.2f (target <= 1.80); without %.2f s, ratio %.2f\n' \
  "$m_over" "$(ratio "$m_over")" "$m_plain" "$(ratio "$m_plain")"
printf 'median: its signing step with overlap %.2f s, ratio %.2f (target <= 0.80); without %.2f s, ratio %.2f\n' \
  "$s_over" "$(ratio "$s_over")" "$s_plain" "$(ratio "$s_plain")"
printf 'the copy then took %.2f s more to reach the disk (the job flushes its output, cp does not)\n' \
  "$(bench_median "${flush[@]}")"
printf 'worst of the rounds: progress gap %s s (target <= 1), anonymous memory %s MiB over the start (target < 64)\n' \
  "$gaps" "$peaks"

# Stopping a job (the first run makes the 1 GiB input), and the reading limit.
for ((i = 1; i <= 3; i++)); do
  for mode in cancel stop; do "$build/bench/big_job/bench_big_job" "$out" 1024 "$mode"; done
done
rm -f "$out/in.pdf"
"$build/bench/big_job/bench_big_job" "$out" 0 limit
echo "pdfsig -nocert (1 MiB under the limit):"
pdfsig -nocert "$out/out/fits.pdf" | grep -E "^Signature #|Total document|Validation" | sed 's/^/  /'
