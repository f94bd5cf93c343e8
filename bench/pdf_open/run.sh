#!/usr/bin/env bash
# Opens a generated 1.5 GiB PDF (bulk: one image stream) and prints Open + Catalog + Pages time
# and the resident bytes of the mapping, then the time of qpdf --show-npages on the same file.
#   bench/pdf_open/run.sh [build-dir] [size in MiB]     (default build/linux, 1536)
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${2:-1536}
. bench/lib.sh
bench_prepare bench_pdf_open pdf_open "${1:-}"
file="$out/big-$mib.pdf"
"$build/bench/pdf_open/bench_pdf_open" "$file" "$mib"
t0=$(date +%s.%N)
n=$(qpdf --show-npages "$file")
t1=$(date +%s.%N)
echo "qpdf --show-npages   $(echo "($t1 - $t0) * 1000" | bc -l | cut -c1-8) ms ($n page(s))"
