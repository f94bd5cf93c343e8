#!/usr/bin/env bash
# Verifies a generated 1 GiB PDF carrying 3 signatures and prints wall time and bytes hashed,
# beside pdfsig -nocert (the same judgement of integrity and coverage) and openssl dgst -sha256 (one
# hashing read) on the same file.
#   bench/verify/run.sh [build-dir] [size in MiB] [rounds]     (default build/linux, 1024, 3)
# The file is made once (not timed) and read once to warm the page cache; each round times the
# three sides in turn, in a rotating order; the medians are compared.
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${2:-1024}
rounds=${3:-3}
. bench/lib.sh
bench_prepare bench_verify verify "${1:-}"

"$build/bench/verify/bench_verify" "$out" "$mib" >/dev/null
file="$out/signed.pdf"
cat "$file" >/dev/null
size=$(stat -c %s "$file")

now() { date +%s.%N; }
ours=() pdfsig=() dgst=() hashed=
ours_once() {
  "$build/bench/verify/bench_verify" "$out" "$mib" >"$out/verify.txt"
  ours+=("$(sed -n 's/^VerifyFile: \([0-9.]*\) s wall.*/\1/p' "$out/verify.txt")")
  hashed=$(sed -n 's/.* s wall, \([0-9]*\) bytes hashed.*/\1/p' "$out/verify.txt")
}
pdfsig_once() {
  local t0 t1
  t0=$(now)
  pdfsig -nocert "$file" >"$out/pdfsig.txt" 2>&1
  t1=$(now)
  pdfsig+=("$(echo "$t1 - $t0" | bc -l)")
}
dgst_once() {
  local t0 t1
  t0=$(now)
  openssl dgst -sha256 "$file" >/dev/null
  t1=$(now)
  dgst+=("$(echo "$t1 - $t0" | bc -l)")
}
for ((i = 0; i < rounds; i++)); do
  case $((i % 3)) in
    0) ours_once; pdfsig_once; dgst_once ;;
    1) pdfsig_once; dgst_once; ours_once ;;
    2) dgst_once; ours_once; pdfsig_once ;;
  esac
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cat "$out/verify.txt"
echo "pdfsig -nocert:"
grep -E "Signature Validation|Total document|Not total" "$out/pdfsig.txt" | sed 's/^/  /'
m_ours=$(median "${ours[@]}")
m_pdfsig=$(median "${pdfsig[@]}")
m_dgst=$(median "${dgst[@]}")
printf 'rounds: %d; VerifyFile %s s; pdfsig -nocert %s s; openssl dgst -sha256 %s s\n' "$rounds" "${ours[*]}" \
  "${pdfsig[*]}" "${dgst[*]}"
printf 'median: VerifyFile %.2f s, pdfsig -nocert %.2f s, openssl dgst -sha256 %.2f s\n' "$m_ours" "$m_pdfsig" "$m_dgst"
printf 'VerifyFile / pdfsig %.2f (target < 1); VerifyFile / openssl dgst %.2f (target <= 3.3); bytes hashed %.2f x the file (target about 3)\n' \
  "$(echo "$m_ours / $m_pdfsig" | bc -l)" "$(echo "$m_ours / $m_dgst" | bc -l)" "$(echo "$hashed / $size" | bc -l)"
rm -f "$out/verify.txt" "$out/pdfsig.txt"
