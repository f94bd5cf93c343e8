#!/usr/bin/env bash
# Uploads and downloads a large file (default 1 GiB) through the server client to the workflow
# server's double over TLS on loopback, beside curl doing the same against the same double in the
# same run. Prints each side's median time and throughput, the ratio (target: the client at least
# 80 % of curl's throughput) and the client's peak anonymous memory (target: under 32 MiB).
#   bench/server_transfer/run.sh [build-dir] [size in MiB] [rounds]     (default build/linux, 1024, 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${2:-1024}
rounds=${3:-3}
. bench/lib.sh
bench_prepare bench_server_transfer server_transfer "${1:-}"
cmake --build "$build" --target wfserver >/dev/null

# The double with a fresh test CA, as the tests start it.
cd "$out"
rm -rf pki && mkdir pki && cd pki
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Bench CA' \
  -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost' -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out records.key
cd "$out"
rm -f port
"$build/tests/wfserver/wfserver" --cert pki/server.pem --key pki/server.key --sign-key pki/records.key \
  --port-file port >wfserver.log 2>&1 &
server=$!
trap 'kill $server 2>/dev/null' EXIT
for _ in $(seq 1 400); do [ -s port ] && break; sleep 0.05; done
url="https://localhost:$(cat port)"
size=$((mib * 1024 * 1024))
curl -sS --cacert pki/ca.pem -H 'Content-Type: application/json' -d "{\"path\":\"/dl/bench\",\"size\":$size}" \
  "$url/_test/download" >/dev/null

# The input (not timed), warmed in the page cache for both sides alike.
if [ "$(stat -c %s in.bin 2>/dev/null || echo 0)" != "$size" ]; then
  head -c "$size" /dev/urandom >in.bin
fi
cat in.bin >/dev/null

now() { date +%s.%N; }
ours_up=() ours_down=() curl_up=() curl_down=() peaks=()
ours_once() {
  rm -f down.bin; sync
  local r
  r=$("$build/bench/server_transfer/bench_server_transfer" upload "$url" pki/ca.pem in.bin data)
  ours_up+=("$(sed -n 's/^upload: \([0-9.]*\) s.*/\1/p' <<<"$r")")
  peaks+=("$(sed -n 's/.*peak anonymous memory \([0-9.]*\) MiB/\1/p' <<<"$r")")
  r=$("$build/bench/server_transfer/bench_server_transfer" download "$url" pki/ca.pem down.bin data)
  ours_down+=("$(sed -n 's/^download: \([0-9.]*\) s.*/\1/p' <<<"$r")")
  peaks+=("$(sed -n 's/.*peak anonymous memory \([0-9.]*\) MiB/\1/p' <<<"$r")")
  rm -f down.bin
}
curl_once() {
  rm -f down.bin; sync
  local t0 t1 t2
  t0=$(now)
  curl -sS --cacert pki/ca.pem -H 'Expect:' -H 'Authorization: Bearer tok-bench' --form-string 'meta={"title":"bench"}' \
    -F "file=@in.bin;filename=bench.bin;type=application/octet-stream" "$url/_test/sink" -o /dev/null
  t1=$(now)
  curl -sS --cacert pki/ca.pem -o down.bin "$url/dl/bench"
  t2=$(now)
  [ "$(stat -c %s down.bin)" = "$size" ] || { echo "curl's download is incomplete"; exit 1; }
  curl_up+=("$(echo "$t1 - $t0" | bc -l)")
  curl_down+=("$(echo "$t2 - $t1" | bc -l)")
  rm -f down.bin
}
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then ours_once; curl_once; else curl_once; ours_once; fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rate() { echo "$mib / $1" | bc -l; }
for dir in up down; do
  eval "o=(\"\${ours_$dir[@]}\")"; eval "c=(\"\${curl_$dir[@]}\")"
  mo=$(median "${o[@]}"); mc=$(median "${c[@]}")
  printf '%s: client %s s (median %.2f s, %.0f MiB/s); curl %s s (median %.2f s, %.0f MiB/s); throughput ratio %.2f (target >= 0.80)\n' \
    "$([ $dir = up ] && echo upload || echo download)" "${o[*]}" "$mo" "$(rate "$mo")" "${c[*]}" "$mc" "$(rate "$mc")" \
    "$(echo "$mc / $mo" | bc -l)"
done
printf 'client peak anonymous memory: %s MiB (largest %.1f MiB; target < 32)\n' "${peaks[*]}" \
  "$(printf '%s\n' "${peaks[@]}" | sort -g | tail -n 1)"
