#!/bin/sh
# Makes the PKI of the Windows platform's tests into the folder $1: a root and an intermediate CA
# with their CRLs (published under the URL $2), signing certificates (RSA 2048, EC P-256), a
# revoked, an expired and an unreachable-CRL leaf, a leaf whose issuer is not a CA (the forged
# chain), a leaf under a root nobody trusts, and the RSA leaf's key as a CryptoAPI key blob.
set -e
. "$(dirname "$0")/../support/pki.sh"
out=$1
base=$2
mkdir -p "$out"
cd "$out"
cat > ext.cnf <<X
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
crlDistributionPoints=URI:$base/root.crl
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
crlDistributionPoints=URI:$base/inter.crl
[unreachable]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
authorityKeyIdentifier=keyid
crlDistributionPoints=URI:http://127.0.0.1:9/none.crl
[forged]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
authorityKeyIdentifier=keyid
X
# Serials of their own each run: the chain engine caches revocation verdicts by issuer and serial.
serial() { openssl rand -hex 8 | sed 's/^[89a-f]/1/'; }
for r in root other; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout $r.key -out $r.pem -days 7300 -sha256 \
    -subj "/C=VN/O=Kestrova Test/CN=Kestrova Windows Test $r" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -addext subjectKeyIdentifier=hash 2>/dev/null
  pki_ca $r "$(serial)"
done
pki_issue root inter rsa:2048 ca "/C=VN/O=Kestrova Test/CN=Kestrova Windows Test Intermediate"
pki_ca inter "$(serial)"
pki_issue inter rsa rsa:2048 leaf "/C=VN/O=Công ty Kestrova/CN=Nguyễn Văn Token"
pki_issue inter ec ec:"$(openssl ecparam -name prime256v1 -out p256.param && echo p256.param)" leaf "/C=VN/CN=Trần Thị Ec"
pki_issue inter revoked rsa:2048 leaf "/C=VN/CN=Đã Thu Hồi"
pki_issue inter expired rsa:2048 leaf "/C=VN/CN=Hết Hạn" 20200101000000Z 20210101000000Z
pki_issue inter unreachable rsa:2048 unreachable "/C=VN/CN=Không Tới Được"
pki_issue other untrusted rsa:2048 leaf "/C=VN/CN=Gốc Lạ"
# A leaf (CA:FALSE) that signs another certificate as if it were a CA.
pki_ca rsa "$(serial)"
pki_issue rsa forged rsa:2048 forged "/C=VN/CN=Giả Mạo"
openssl ca -batch -config ca-inter.cnf -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null
mkdir -p crl
for c in root inter; do
  openssl ca -batch -config ca-$c.cnf -gencrl -out $c.crl.pem 2>/dev/null
  openssl crl -in $c.crl.pem -outform DER -out crl/$c.crl
done
for c in root other inter rsa ec revoked expired unreachable untrusted forged; do
  openssl x509 -in $c.pem -outform DER -out $c.der
done
openssl rsa -in rsa.key -outform MSBLOB -out rsa.blob 2>/dev/null
touch done
