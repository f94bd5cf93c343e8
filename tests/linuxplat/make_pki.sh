#!/bin/sh
# Makes the PKI of the Linux platform's tests into the folder $1 (once: an existing folder is
# kept): a root and an intermediate CA with their CRLs, signing certificates (RSA 2048 and EC
# P-256) and the chains of the chain-check table. The CRLs are named at crl.kestrova.test, which
# the tests' CRL server answers as an HTTP proxy; unreachable.kestrova.test never answers.
# Built in a temporary folder and renamed, so parallel test programs never see half of it.
set -e
mkdir -p "$(dirname "$1")"
out=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -f "$out/done" ] && exit 0
tmp=$out.tmp.$$
rm -rf "$tmp"
mkdir -p "$tmp"
cd "$tmp"

cat > ext.cnf <<'X'
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
crlDistributionPoints=URI:http://crl.kestrova.test/root.crl
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
extendedKeyUsage=clientAuth,emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
crlDistributionPoints=URI:http://crl.kestrova.test/inter.crl
[unreachable]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
crlDistributionPoints=URI:http://unreachable.kestrova.test/inter.crl
[nocdp]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
[other]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
crlDistributionPoints=URI:http://crl.kestrova.test/other.crl
X

# ca NAME: the configuration of the CA whose key is NAME.key and certificate NAME.pem.
ca() {
  mkdir -p "db-$1"
  [ -f "db-$1/index.txt" ] || { : > "db-$1/index.txt"; echo 1000 > "db-$1/serial"; echo 1000 > "db-$1/crlnumber"; }
  cat > "ca-$1.cnf" <<X
[ca]
default_ca=d
[d]
database=db-$1/index.txt
new_certs_dir=db-$1
certificate=$1.pem
private_key=$1.key
serial=db-$1/serial
crlnumber=db-$1/crlnumber
default_md=sha256
default_crl_days=3650
policy=any
unique_subject=no
preserve=yes
copy_extensions=none
[any]
countryName=optional
organizationName=optional
commonName=supplied
UID=optional
X
}

# issue CA NAME KEYSPEC EXT SUBJECT [START END]
issue() {
  openssl req -new -newkey "$3" -nodes -keyout "$2.key" -out "$2.csr" -utf8 -subj "$5" 2>/dev/null
  if [ -n "$6" ]; then dates="-startdate $6 -enddate $7"; else dates="-days 3650"; fi
  # shellcheck disable=SC2086
  openssl ca -batch -utf8 -config "ca-$1.cnf" -in "$2.csr" -out "$2.pem" -notext $dates \
    -extfile ext.cnf -extensions "$4" 2>/dev/null
}

for r in root other-root; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout $r.key -out $r.pem -days 7300 -sha256 \
    -subj "/C=VN/O=Kestrova Test/CN=Kestrova Linux Test ${r}" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -addext subjectKeyIdentifier=hash 2>/dev/null
  ca $r
done
issue root inter rsa:2048 ca "/C=VN/O=Kestrova Test/CN=Kestrova Linux Test Intermediate"
ca inter
issue inter rsa rsa:2048 leaf "/C=VN/O=Công ty Kestrova/CN=Nguyễn Văn Token/UID=MST:0109876543"
openssl genpkey -genparam -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.param
issue inter ec ec:p256.param leaf "/C=VN/O=Công ty Kestrova/CN=Trần Thị Ec"
issue inter lock rsa:2048 leaf "/C=VN/CN=Khóa Thử"
issue inter revoked rsa:2048 leaf "/C=VN/CN=Đã Thu Hồi"
issue inter expired rsa:2048 leaf "/C=VN/CN=Hết Hạn" 20200101000000Z 20210101000000Z
issue inter unreachable rsa:2048 unreachable "/C=VN/CN=Không Tới Được"
issue inter nocdp rsa:2048 nocdp "/C=VN/CN=Không Có CRL"
issue other-root untrusted rsa:2048 other "/C=VN/CN=Gốc Lạ"

openssl ca -batch -config ca-inter.cnf -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null
for c in root inter other-root; do
  openssl ca -batch -config ca-$c.cnf -gencrl -out $c.crl.pem 2>/dev/null
  openssl crl -in $c.crl.pem -outform DER -out $c.crl
done
mv other-root.crl other.crl
mkdir -p crl
cp root.crl inter.crl other.crl crl/

for c in root other-root inter rsa ec lock revoked expired unreachable nocdp untrusted; do
  openssl x509 -in $c.pem -outform DER -out $c.der
  [ -f $c.key ] && openssl pkcs8 -topk8 -nocrypt -in $c.key -outform DER -out $c.key.der
  openssl pkey -in $c.key -pubout -outform DER -out $c.pub.der
done

touch done
cd ..
if ! mv -T "$tmp" "$out" 2>/dev/null; then rm -rf "$tmp"; fi
[ -f "$out/done" ]
