#!/bin/sh
# Makes the PKI of the verification tests into the folder $1: a trusted root valid 2015-2045 with
# its CRL, signers valid 2020-2040 (RSA, ECDSA, one revoked), one that expired in 2021, one under
# a root nobody trusts, Ed25519 and Ed448 signers, and timestamp authorities: one trusted, one under the root nobody trusts,
# and one without the timeStamping usage. $2 is the address the certificates name for their issuer's CRL (root.crl, other.crl
# under it). Built in a temporary folder and renamed; an existing folder is kept.
set -e
crlbase=$2
. "$(dirname "$0")/../support/pki.sh"
pki_begin "$1"

cat > ext.cnf <<X
[root]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[signer]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
extendedKeyUsage=emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
crlDistributionPoints=URI:$crlbase/root.crl
[stranger]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
crlDistributionPoints=URI:$crlbase/other.crl
[tsa]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
subjectKeyIdentifier=hash
crlDistributionPoints=URI:$crlbase/root.crl
[tsaother]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
crlDistributionPoints=URI:$crlbase/other.crl
[tsanoeku]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=emailProtection
subjectKeyIdentifier=hash
crlDistributionPoints=URI:$crlbase/root.crl
X

# ca CA: a signing authority whose database lives in CA.db.
ca_conf() {
  cat > "$1.cnf" <<X
[ca]
default_ca=d
[d]
database=$1.db
new_certs_dir=.
certificate=$1.pem
private_key=$1.key
serial=$1.serial
crlnumber=$1.crlnumber
default_md=sha256
policy=any
unique_subject=no
preserve=yes
[any]
countryName=optional
organizationName=optional
commonName=supplied
UID=optional
X
  : > "$1.db"
  echo 1000 > "$1.serial"
  echo 01 > "$1.crlnumber"
}

# key NAME KIND: a private key (rsa, ec, ed25519 or ed448)
key() {
  if [ "$2" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  elif [ "$2" = ed25519 ] || [ "$2" = ed448 ]; then
    openssl genpkey -algorithm "$2" -out "$1.key" 2>/dev/null
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
  fi
}

# root NAME SUBJECT: a self-signed authority valid 2015-2045
root() {
  key "$1" rsa
  ca_conf "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -utf8 -subj "$2"
  openssl ca -batch -config "$1.cnf" -selfsign -keyfile "$1.key" -in "$1.csr" -out "$1.pem" -notext \
    -startdate 20150101000000Z -enddate 20450101000000Z -extfile ext.cnf -extensions root 2>/dev/null
}

# leaf NAME KEYSPEC CA EXT START END SUBJECT
leaf() {
  key "$1" "$2"
  openssl req -new -key "$1.key" -out "$1.csr" -utf8 -subj "$7"
  openssl ca -batch -config "$3.cnf" -in "$1.csr" -out "$1.pem" -notext -startdate "$5" -enddate "$6" \
    -extfile ext.cnf -extensions "$4" 2>/dev/null
}

root root "/C=VN/O=Kestrova Test/CN=Kestrova Verify Root"
root other "/C=VN/O=Unknown Authority/CN=Unknown Root"
leaf signer rsa root signer 20200101000000Z 20400101000000Z \
  "/C=VN/O=Công ty Cổ phần Kestrova/CN=Nguyễn Văn An/UID=MST:0101234567/UID=CCCD:001234567890"
leaf ecdsa ec root signer 20200101000000Z 20400101000000Z "/C=VN/O=Kestrova Test/CN=Trần Thị Ánh"
leaf revoked ec root signer 20200101000000Z 20400101000000Z "/C=VN/O=Kestrova Test/CN=Lê Văn Thu Hồi"
leaf expired rsa root signer 20190101000000Z 20210101000000Z "/C=VN/O=Kestrova Test/CN=Phạm Hết Hạn"
leaf ed25519 ed25519 root signer 20200101000000Z 20400101000000Z "/C=VN/O=Kestrova Test/CN=Đỗ Ed25519"
leaf ed448 ed448 root signer 20200101000000Z 20400101000000Z "/C=VN/O=Kestrova Test/CN=Đỗ Ed448"
leaf stranger ec other stranger 20200101000000Z 20400101000000Z "/C=VN/CN=Người Lạ"
leaf tsa rsa root tsa 20150101000000Z 20450101000000Z "/C=VN/O=Kestrova Test/CN=Kestrova Test TSA"
leaf tsaother rsa other tsaother 20150101000000Z 20450101000000Z "/C=VN/O=Unknown Authority/CN=Unknown TSA"
leaf tsanoeku rsa root tsanoeku 20150101000000Z 20450101000000Z "/C=VN/O=Kestrova Test/CN=Not A TSA"

openssl ca -batch -config root.cnf -revoke revoked.pem 2>/dev/null
openssl ca -batch -config root.cnf -gencrl -crldays 7300 -out root.crl.pem 2>/dev/null
openssl ca -batch -config other.cnf -gencrl -crldays 7300 -out other.crl.pem 2>/dev/null
for c in root other; do openssl crl -in $c.crl.pem -outform DER -out $c.crl; done
for c in root other signer ecdsa revoked expired stranger tsa tsaother tsanoeku ed25519 ed448; do
  openssl x509 -in $c.pem -outform DER -out $c.der
  openssl pkcs8 -topk8 -nocrypt -in $c.key -outform DER -out $c.key.der
done

# `openssl ts -reply` configurations, one per timestamp authority that openssl accepts as one.
for t in tsa:root tsaother:other; do
  name=${t%%:*} ca=${t#*:}
  cat > $name.cnf <<X
[tsa]
default_tsa=t
[t]
dir=$out
serial=\$dir/$name.serial
crypto_device=builtin
signer_cert=\$dir/$name.pem
certs=\$dir/$ca.pem
signer_key=\$dir/$name.key
signer_digest=sha256
default_policy=1.2.3.4.1
digests=sha256
accuracy=secs:1
ordering=no
tsa_name=no
ess_cert_id_chain=no
ess_cert_id_alg=sha256
X
  echo 01 > $name.serial
done

pki_end
