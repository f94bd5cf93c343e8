#!/bin/sh
# Makes the PKI of the Linux platform's tests into the folder $1 (once: an existing folder is
# kept): a root and an intermediate CA with their CRLs, signing certificates (RSA 2048 and EC
# P-256) and the chains of the chain-check table. The CRLs are named at crl.kestrova.test, which
# the tests' CRL server answers as an HTTP proxy; unreachable.kestrova.test never answers. The
# certificate "stale" (revoked) names stale.crl: the intermediate's CRL, out of date since 2020.
# Built in a temporary folder and renamed, so parallel test programs never see half of it.
set -e
. "$(dirname "$0")/../support/pki.sh"
pki_begin "$1"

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
[stale]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
crlDistributionPoints=URI:http://crl.kestrova.test/stale.crl
[nocdp]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
[other]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
crlDistributionPoints=URI:http://crl.kestrova.test/other.crl
X

for r in root other-root; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout $r.key -out $r.pem -days 7300 -sha256 \
    -subj "/C=VN/O=Kestrova Test/CN=Kestrova Linux Test ${r}" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -addext subjectKeyIdentifier=hash 2>/dev/null
  pki_ca $r
done
pki_issue root inter rsa:2048 ca "/C=VN/O=Kestrova Test/CN=Kestrova Linux Test Intermediate"
pki_ca inter
pki_issue inter rsa rsa:2048 leaf "/C=VN/O=Công ty Kestrova/CN=Nguyễn Văn Token/UID=MST:0109876543"
openssl genpkey -genparam -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.param
pki_issue inter ec ec:p256.param leaf "/C=VN/O=Công ty Kestrova/CN=Trần Thị Ec"
pki_issue inter lock rsa:2048 leaf "/C=VN/CN=Khóa Thử"
pki_issue inter revoked rsa:2048 leaf "/C=VN/CN=Đã Thu Hồi"
pki_issue inter expired rsa:2048 leaf "/C=VN/CN=Hết Hạn" 20200101000000Z 20210101000000Z
pki_issue inter unreachable rsa:2048 unreachable "/C=VN/CN=Không Tới Được"
pki_issue inter nocdp rsa:2048 nocdp "/C=VN/CN=Không Có CRL"
pki_issue inter stale rsa:2048 stale "/C=VN/CN=Danh Sách Cũ"
pki_issue other-root untrusted rsa:2048 other "/C=VN/CN=Gốc Lạ"

openssl ca -batch -config ca-inter.cnf -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -batch -config ca-inter.cnf -revoke stale.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -batch -config ca-inter.cnf -gencrl -crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z \
  -out stale.crl.pem 2>/dev/null
openssl crl -in stale.crl.pem -outform DER -out stale.crl
for c in root inter other-root; do
  openssl ca -batch -config ca-$c.cnf -gencrl -out $c.crl.pem 2>/dev/null
  openssl crl -in $c.crl.pem -outform DER -out $c.crl
done
mv other-root.crl other.crl
mkdir -p crl
cp root.crl inter.crl other.crl stale.crl crl/

for c in root other-root inter rsa ec lock revoked expired unreachable nocdp stale untrusted; do
  openssl x509 -in $c.pem -outform DER -out $c.der
  [ -f $c.key ] && openssl pkcs8 -topk8 -nocrypt -in $c.key -outform DER -out $c.key.der
  openssl pkey -in $c.key -pubout -outform DER -out $c.pub.der
done

pki_end
