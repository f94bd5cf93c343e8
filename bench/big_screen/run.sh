#!/usr/bin/env bash
# The large-file screen in chromium on a generated 1.9 GiB PDF: first page of the positioning
# dialog (target under 1 s), bytes served for the preview (target under 5 MB), signing with
# progress, pdfsig on the output. The browser test does the same on a few hundred MiB.
#   bench/big_screen/run.sh [build-dir] [size in MiB]     (default build/linux, 1945)
# Needs about twice the size free in the build folder (the input and the signed copy).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_prepare kestrova big_screen "${1:-}"
npm=$(sed -n 's/.*KX_NPM_DIR=\([^;"]*\).*/\1/p' "$build/tests/web/CTestTestfile.cmake" | head -n 1)
KX_PROGRAM="$build/cmd/kestrova/kestrova" KX_NPM_DIR="$npm" KX_SCRATCH="$out" KX_SHOTS="$out/screenshots" \
  node bench/big_screen/big_screen.mjs "${2:-1945}"
rm -rf "$out"/web-big-screen-*
