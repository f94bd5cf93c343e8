#!/usr/bin/env bash
# Verifies small signed PDFs (0.5 MB with 1 and 2 signatures, 21 signatures, 1 signature and 20
# later updates), then files a hostile sender can make slow (21, 50 and 200 signatures, 1,000 and
# 4,000 revisions that touch the form, 2 MB of unclosed strings after a signature; pdfsig beside
# each; a chain of 100,000 sections sharing one startxref and 40,000 signature fields in one
# update), then a generated 1 GiB PDF carrying 3 signatures, and prints wall time and bytes
# hashed, beside pdfsig -nocert (the same judgement of integrity and coverage) and, for the large
# file, openssl dgst -sha256 (one hashing read) on the same file.
#   bench/verify/run.sh [build-dir] [size in MiB] [rounds]     (default build/linux, 1024, 3; size 0
#                                                              leaves the large file out)
# The small files are verified in turn inside one process (VerifyFile as the application calls it,
# 300 rounds, medians); pdfsig runs 9 times on each (median of whole runs). The large file is made
# once (not timed) and read once to warm the page cache; each round times the three sides in turn,
# in a rotating order; the medians are compared.
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${2:-1024}
rounds=${3:-3}
. bench/lib.sh
bench_prepare bench_verify verify "${1:-}"

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

mkdir -p "$out/small"
"$build/bench/verify/bench_verify" "$out/small" small 300 >"$out/small.txt"
cat "$out/small.txt"
declare -A ms
while IFS= read -r line; do
  case $line in
    *": "*", "*" bytes, "*) path=$(echo "$line" | sed 's/^[^:]*: \([^,]*\),.*/\1/') ;;
    "  VerifyFile: median "*) ms[$path]=$(echo "$line" | sed 's/.*median \([0-9.]*\) ms wall.*/\1/') ;;
  esac
done <"$out/small.txt"
for f in widths-1 widths-2 signatures-21 updates-20; do
  file="$out/small/$f.pdf"
  t=()
  for ((i = 0; i < 9; i++)); do
    t0=$(now)
    pdfsig -nocert "$file" >/dev/null 2>&1 || true
    t1=$(now)
    t+=("$(echo "($t1 - $t0) * 1000" | bc -l)")
  done
  m=$(median "${t[@]}")
  printf '%s: VerifyFile %.2f ms, pdfsig -nocert %.2f ms; VerifyFile / pdfsig %.3f (target < 1)\n' "$f" "${ms[$file]}" "$m" \
    "$(echo "${ms[$file]} / $m" | bc -l)"
done
printf '2 signatures / 1 signature: %.2f (target <= 2)\n' \
  "$(echo "${ms[$out/small/widths-2.pdf]} / ${ms[$out/small/widths-1.pdf]}" | bc -l)"
rm -f "$out/small.txt"

# Files a hostile sender can make slow: 21, 50 and 200 signatures, one signature followed by 1,000
# and 4,000 revisions that rewrite the form, and one followed by 2 MB of strings that never close.
mkdir -p "$out/many"
"$build/bench/verify/bench_verify" "$out/many" many 5 >"$out/many.txt"
cat "$out/many.txt"
declare -A listed vcpu
while IFS= read -r line; do
  case $line in
    *": "*", "*" bytes, "*) path=$(echo "$line" | sed 's/^[^:]*: \([^,]*\),.*/\1/') ;;
    "  VerifyFile: median "*)
      ms[$path]=$(echo "$line" | sed 's/.*median \([0-9.]*\) ms wall.*/\1/')
      listed[$path]=$(echo "$line" | sed 's/.*ms processor (\([0-9.]*\) ms a signature).*/\1/')
      vcpu[$path]=$(echo "$line" | sed 's/.* ms wall ([0-9.]* ms a signature), [0-9.]* ms processor (\([0-9.]*\) ms a signature); Signatures.*/\1/') ;;
  esac
done <"$out/many.txt"
for f in signatures-21 signatures-50 signatures-200 form-revisions-1000 form-revisions-4000 unclosed-2mb; do
  file="$out/many/$f.pdf"
  t=()
  for ((i = 0; i < 3; i++)); do
    t0=$(now)
    pdfsig -nocert "$file" >/dev/null 2>&1 || true
    t1=$(now)
    t+=("$(echo "($t1 - $t0) * 1000" | bc -l)")
  done
  printf '%s: VerifyFile %.2f ms, pdfsig -nocert %.2f ms\n' "$f" "${ms[$file]}" "$(median "${t[@]}")"
done
per() { echo "${ms[$out/many/$1.pdf]} / $2" | bc -l; }
printf 'VerifyFile processor a signature: %s ms at 21, %s ms at 200 (ratio %.2f)\n' "${vcpu[$out/many/signatures-21.pdf]}" \
  "${vcpu[$out/many/signatures-200.pdf]}" "$(echo "${vcpu[$out/many/signatures-200.pdf]} / ${vcpu[$out/many/signatures-21.pdf]}" | bc -l)"
printf 'VerifyFile a signature: %.3f ms at 21, %.3f ms at 200 (ratio %.2f; target <= 1.5); listing a signature: %s ms at 21, %s ms at 200 of processor (ratio %.2f)\n' \
  "$(per signatures-21 21)" "$(per signatures-200 200)" "$(echo "$(per signatures-200 200) / $(per signatures-21 21)" | bc -l)" \
  "${listed[$out/many/signatures-21.pdf]}" "${listed[$out/many/signatures-200.pdf]}" \
  "$(echo "${listed[$out/many/signatures-200.pdf]} / ${listed[$out/many/signatures-21.pdf]}" | bc -l)"
rm -f "$out/many.txt"

# Files whose structure once made each section or signature search to the end of the file: a
# chain of 100,000 classic sections that share one startxref, and 40,000 signature fields in one
# update; each verified and checked for signing (as adding it to the signing list does).
mkdir -p "$out/chains"
"$build/bench/verify/bench_verify" "$out/chains" chains 3 | sed 's/\(VerifyFile: median [0-9.]* s\)/\1 (target < 1 s for the chain)/'
[ "$mib" -gt 0 ] || exit 0

"$build/bench/verify/bench_verify" "$out" "$mib" >/dev/null
file="$out/signed.pdf"
cat "$file" >/dev/null
size=$(stat -c %s "$file")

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
cat "$out/verify.txt"
echo "pdfsig -nocert:"
grep -E "Signature Validation|Total document|Not total" "$out/pdfsig.txt" | sed 's/^/  /'
m_ours=$(median "${ours[@]}")
m_pdfsig=$(median "${pdfsig[@]}")
m_dgst=$(median "${dgst[@]}")
printf 'rounds: %d; VerifyFile %s s; pdfsig -nocert %s s; openssl dgst -sha256 %s s\n' "$rounds" "${ours[*]}" \
  "${pdfsig[*]}" "${dgst[*]}"
printf 'median: VerifyFile %.2f s, pdfsig -nocert %.2f s, openssl dgst -sha256 %.2f s\n' "$m_ours" "$m_pdfsig" "$m_dgst"
printf 'VerifyFile / pdfsig %.2f (target < 1); VerifyFile / openssl dgst %.2f (target <= 1.0); bytes hashed %.2f x the file (about 1: the bytes the signatures share are hashed once)\n' \
  "$(echo "$m_ours / $m_pdfsig" | bc -l)" "$(echo "$m_ours / $m_dgst" | bc -l)" "$(echo "$hashed / $size" | bc -l)"
rm -f "$out/verify.txt" "$out/pdfsig.txt"

# The memory a user sees: the large file verified once in a process of its own.
"$build/bench/verify/bench_verify" "$out" rss "$file" | sed 's/$/ (target <= 64 MiB at every size)/'
