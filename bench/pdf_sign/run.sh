#!/usr/bin/env bash
# Signs a generated 1.9 GiB PDF and prints wall time, bytes hashed and written, the peak
# anonymous memory and the peak resident size (mapped pages included), with the copy of the
# unchanged bytes overlapping the hashing (the application's way) and without it, beside
# `openssl dgst -sha256 in.pdf` plus `cp in.pdf out.pdf` on the same file (one hashing read and
# one copy). The two signed files must be byte-identical; pdfsig and qpdf --check read the
# result. The generated files are deleted at the end.
#   bench/pdf_sign/run.sh [build-dir] [size in MiB] [rounds]     (default build/linux, 1945, 3)
# Each round times the three sides once, in an order that reverses every round, after a sync, so
# that none pays for another's write-back; the medians are compared.
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${2:-1945}
rounds=${3:-3}
. bench/lib.sh
bench_prepare bench_pdf_sign pdf_sign "${1:-}"
trap 'rm -rf "$out"' EXIT

# Make the input first (not timed), then warm the page cache alike for every side.
"$build/bench/pdf_sign/bench_pdf_sign" "$out" "$mib" >/dev/null
cat "$out/in.pdf" >/dev/null
rm -f "$out/out.pdf" "$out/copy.pdf"

# Each side's output is removed, and the disk synced, before the next side runs: on this kind of
# virtual disk a write into blocks freed just before is several times faster than one into fresh
# blocks, so every side must start from the same state.
overlap=() plain=() floor=() dgst=() copy=() flush=()
declare -A digest
sign_once() {
  local mode=$1
  sync
  "$build/bench/pdf_sign/bench_pdf_sign" "$out" "$mib" "$mode" >"$out/sign-$mode.txt"
  local t
  t=$(sed -n 's/^SignTo ([a-z]*): \([0-9.]*\) s wall.*/\1/p' "$out/sign-$mode.txt")
  if [ "$mode" = overlap ]; then overlap+=("$t"); else plain+=("$t"); fi
  if [ -z "${digest[$mode]:-}" ]; then
    digest[$mode]=$(sha256sum "$out/out.pdf" | cut -d' ' -f1)
    if [ "$mode" = overlap ]; then
      echo "pdfsig -nocert:"
      pdfsig -nocert "$out/out.pdf" | grep -E "Total document|Validation|Signature Type" | sed 's/^/  /'
      if qpdf --check "$out/out.pdf" >/dev/null 2>&1; then echo "qpdf --check: ok"; else echo "qpdf --check: FAILED"; fi
    fi
  fi
  rm -f "$out/out.pdf"
}
floor_once() { bench_floor_once "$out/in.pdf" "$out/copy.pdf"; }
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then sign_once overlap; sign_once plain; floor_once; else floor_once; sign_once plain; sign_once overlap; fi
done
cat "$out/sign-overlap.txt" "$out/sign-plain.txt"
if [ "${digest[overlap]}" = "${digest[plain]}" ]; then
  echo "signed files byte-identical: yes (sha256 ${digest[overlap]})"
else
  echo "signed files byte-identical: NO (overlap ${digest[overlap]}, plain ${digest[plain]})"
fi
printf 'peak resident size while signing: %s MiB with the copy ahead, %s MiB without (target <= 64 at every size)\n' \
  "$(sed -n 's/^peak resident size: \([0-9.]*\) MiB.*/\1/p' "$out/sign-overlap.txt")" \
  "$(sed -n 's/^peak resident size: \([0-9.]*\) MiB.*/\1/p' "$out/sign-plain.txt")"
m_over=$(bench_median "${overlap[@]}")
m_plain=$(bench_median "${plain[@]}")
m_floor=$(bench_median "${floor[@]}")
printf 'rounds: %d; SignTo with overlap %s s; without %s s; openssl dgst -sha256 + cp %s s\n' "$rounds" \
  "${overlap[*]}" "${plain[*]}" "${floor[*]}"
printf 'median: openssl dgst -sha256 %.2f s + cp %.2f s = %.2f s\n' "$(bench_median "${dgst[@]}")" "$(bench_median "${copy[@]}")" "$m_floor"
printf 'median: SignTo with overlap %.2f s, ratio %.2f (target <= 0.80); without %.2f s, ratio %.2f\n' \
  "$m_over" "$(echo "$m_over / $m_floor" | bc -l)" "$m_plain" "$(echo "$m_plain / $m_floor" | bc -l)"
rm -f "$out/sign-overlap.txt" "$out/sign-plain.txt"
[ "${digest[overlap]}" = "${digest[plain]}" ]
