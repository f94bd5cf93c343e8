#!/usr/bin/env bash
# Signs a generated 1.9 GiB PDF and prints wall time, bytes hashed and written and the peak
# anonymous memory, beside `openssl dgst -sha256 in.pdf` plus `cp in.pdf out.pdf` on the same
# file (one hashing read and one copy: the floor of a two-pass signature). Then pdfsig and
# qpdf --check read the result.
#   bench/pdf_sign/run.sh [build-dir] [size in MiB]     (default build/linux, 1945)
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${2:-1945}
. bench/lib.sh
bench_prepare bench_pdf_sign pdf_sign "${1:-}"

# Make the input first (not timed), then warm the page cache alike for both sides.
"$build/bench/pdf_sign/bench_pdf_sign" "$out" "$mib" >/dev/null
cat "$out/in.pdf" >/dev/null
rm -f "$out/out.pdf"
"$build/bench/pdf_sign/bench_pdf_sign" "$out" "$mib"

rm -f "$out/copy.pdf"
t0=$(date +%s.%N)
openssl dgst -sha256 "$out/in.pdf" >/dev/null
cp "$out/in.pdf" "$out/copy.pdf"
t1=$(date +%s.%N)
echo "openssl dgst -sha256 + cp: $(echo "$t1 - $t0" | bc -l | cut -c1-6) s wall"
rm -f "$out/copy.pdf"
# cp copies inside the kernel (copy_file_range), which no program writing through its own buffer
# can do; dd shows the same copy through user space.
t0=$(date +%s.%N)
openssl dgst -sha256 "$out/in.pdf" >/dev/null
dd if="$out/in.pdf" of="$out/copy.pdf" bs=4M status=none
t1=$(date +%s.%N)
echo "openssl dgst -sha256 + dd bs=4M: $(echo "$t1 - $t0" | bc -l | cut -c1-6) s wall"
rm -f "$out/copy.pdf"

echo "pdfsig -nocert:"
pdfsig -nocert "$out/out.pdf" | grep -E "Total document|Validation|Signature Type" | sed 's/^/  /'
if qpdf --check "$out/out.pdf" >/dev/null 2>&1; then echo "qpdf --check: ok"; else echo "qpdf --check: FAILED"; fi
rm -f "$out/out.pdf"
