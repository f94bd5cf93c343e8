#!/usr/bin/env bash
# Signs a generated 1.9 GiB PDF and prints wall time, bytes hashed and written and the peak
# anonymous memory, beside `openssl dgst -sha256 in.pdf` plus `cp in.pdf out.pdf` on the same
# file (one hashing read and one copy: the floor of a two-pass signature). Then pdfsig and
# qpdf --check read the result.
#   bench/pdf_sign/run.sh [build-dir] [size in MiB] [rounds]     (default build/linux, 1945, 3)
# Each round times both sides once, in alternating order, after a sync, so that neither pays for
# the other's write-back; the medians are compared.
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${2:-1945}
rounds=${3:-3}
. bench/lib.sh
bench_prepare bench_pdf_sign pdf_sign "${1:-}"

# Make the input first (not timed), then warm the page cache alike for both sides.
"$build/bench/pdf_sign/bench_pdf_sign" "$out" "$mib" >/dev/null
cat "$out/in.pdf" >/dev/null
rm -f "$out/out.pdf" "$out/copy.pdf"

# Each side's output is removed, and the disk synced, before the other side runs: on this kind of
# virtual disk a write into blocks freed just before is several times faster than one into fresh
# blocks, so both sides must start from the same state.
ours=() floor=() dgst=() copy=() flush=()
checked=
sign_once() {
  sync
  "$build/bench/pdf_sign/bench_pdf_sign" "$out" "$mib" >"$out/sign.txt"
  ours+=("$(sed -n 's/^SignTo: \([0-9.]*\) s wall.*/\1/p' "$out/sign.txt")")
  if [ -z "$checked" ]; then
    checked=1
    echo "pdfsig -nocert:"
    pdfsig -nocert "$out/out.pdf" | grep -E "Total document|Validation|Signature Type" | sed 's/^/  /'
    if qpdf --check "$out/out.pdf" >/dev/null 2>&1; then echo "qpdf --check: ok"; else echo "qpdf --check: FAILED"; fi
  fi
  rm -f "$out/out.pdf"
}
floor_once() { bench_floor_once "$out/in.pdf" "$out/copy.pdf"; }
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then sign_once; floor_once; else floor_once; sign_once; fi
done
cat "$out/sign.txt"
m_ours=$(bench_median "${ours[@]}")
m_floor=$(bench_median "${floor[@]}")
printf 'rounds: %d; SignTo %s s; openssl dgst -sha256 + cp %s s\n' "$rounds" "${ours[*]}" "${floor[*]}"
printf 'median: SignTo %.2f s; openssl dgst -sha256 %.2f s + cp %.2f s = %.2f s; ratio %.2f (target <= 1.20)\n' \
  "$m_ours" "$(bench_median "${dgst[@]}")" "$(bench_median "${copy[@]}")" "$m_floor" "$(echo "$m_ours / $m_floor" | bc -l)"
rm -f "$out/sign.txt"
