#!/bin/sh
# Makes the SoftHSM2 tokens of the Linux platform's tests into $1/tokens (once: an existing folder
# is kept), from the PKI in $2, with softhsm2-util and pkcs11-tool. Test programs copy the folder,
# so each works on tokens of its own. Token label, user PIN, and the objects:
#   "Token RSA"  1234  rsa (certificate, private and public key), the intermediate CA's certificate
#   "Token EC"   5678  ec (certificate, private and public key)
#   "Token Ẩn"   1357  nocdp (certificate and private key only: the key shows only after login)
#   "Token Khóa" 2468  lock (certificate, private and public key; the tests lock this one)
set -e
module=/usr/lib/softhsm/libsofthsm2.so
mkdir -p "$(dirname "$1")"
out=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
pki=$(cd "$2" && pwd)
[ -f "$out/done" ] && exit 0
tmp=$out.tmp.$$
rm -rf "$tmp"
mkdir -p "$tmp/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$tmp" > "$tmp/softhsm2.conf"
export SOFTHSM2_CONF="$tmp/softhsm2.conf"

# token LABEL PIN NAME WITH_PUBLIC [EXTRA_CERT...]
token() {
  label=$1 pin=$2 name=$3 public=$4
  shift 4
  softhsm2-util --init-token --free --label "$label" --so-pin 12345678 --pin "$pin" >/dev/null
  id=$(printf '%s' "$name" | sha1sum | cut -c1-8)
  p11 --write-object "$pki/$name.der" --type cert --id "$id" --label "$name"
  p11 --write-object "$pki/$name.key.der" --type privkey --id "$id" --label "$name"
  [ "$public" = no ] || p11 --write-object "$pki/$name.pub.der" --type pubkey --id "$id" --label "$name"
  for extra in "$@"; do
    p11 --write-object "$pki/$extra.der" --type cert --id "$(printf '%s' "$extra" | sha1sum | cut -c1-8)" --label "$extra"
  done
}
p11() { pkcs11-tool --module "$module" --token-label "$label" --login --pin "$pin" "$@" >/dev/null; }
token "Token RSA" 1234 rsa yes inter
token "Token EC" 5678 ec yes
token "Token Ẩn" 1357 nocdp no
token "Token Khóa" 2468 lock yes

rm "$tmp/softhsm2.conf"
touch "$tmp/done"
if ! mv -T "$tmp" "$out" 2>/dev/null; then rm -rf "$tmp"; fi
[ -f "$out/done" ]
