#!/bin/sh
# Makes the test PKI of the cms and certinfo tests into the folder $1 (once: an existing folder is
# kept). Built in a temporary folder and renamed, so parallel test programs never see half of it.
set -e
. "$(dirname "$0")/../support/pki.sh"
pki_begin "$1"

cat > ext.cnf <<'X'
[root]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[signer]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
extendedKeyUsage=clientAuth,emailProtection
subjectAltName=email:an.nguyen@kestrova.vn,email:an2@kestrova.vn
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[person]
keyUsage=digitalSignature
subjectKeyIdentifier=hash
[org]
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=codeSigning
[multi]
keyUsage=nonRepudiation
[plain]
basicConstraints=CA:FALSE
[tsa]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
subjectKeyIdentifier=hash
X

cat > ca.cnf <<'X'
[ca]
default_ca=d
[d]
database=index.txt
new_certs_dir=.
certificate=root.pem
private_key=root.key
serial=serial
default_md=sha256
policy=any
unique_subject=no
preserve=yes
email_in_dn=yes
[any]
commonName=supplied
X
: > index.txt
echo 4E01 > serial

openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 -set_serial 1 \
  -subj "/C=VN/O=Kestrova Test/CN=Kestrova Test Root" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null

# leaf NAME KEYSPEC SERIAL EXTSECTION SUBJECT
leaf() {
  openssl req -new -newkey "$2" -nodes -keyout "$1.key" -out "$1.csr" -utf8 -multivalue-rdn -subj "$5" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA root.pem -CAkey root.key -set_serial "$3" -days 825 -sha256 \
    -extfile ext.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
}
ecspec() { openssl genpkey -genparam -algorithm EC -pkeyopt ec_paramgen_curve:"$1" -out "$1.param" && echo "ec:$1.param"; }

leaf signer rsa:2048 0x7A1B2C3D4E5F60718293A4B5C6D7E8F901234567 signer \
  "/C=VN/ST=Hà Nội/L=Cầu Giấy/O=Công ty Cổ phần Kestrova/OU=Phòng Kế toán/title=Nhân viên/title=Kế toán trưởng/CN=Nguyễn Văn An/UID=MST:0101234567/UID=CCCD:001234567890/emailAddress=an@kestrova.vn"
leaf person rsa:3072 10 person \
  "/C=VN/ST=Đà Nẵng/CN=Trần Thị Bình/UID=cmt: 123456789/serialNumber=PASSPORT=B1234567/emailAddress=binh@example.vn"
leaf org "$(ecspec P-256)" 0 org \
  "/C=VN/O=Công ty TNHH Một Thành Viên Ánh Dương/OU=MST:0312345678-001/CN=Ánh Dương/UID=MST:9999999999"
leaf multi "$(ecspec P-384)" -0x1234 multi \
  "/C=VN/CN=Lê Văn Cường+UID=HCHIEU:C7654321/CN=Lê Cường/OU=ID\\/1234"
leaf p521 "$(ecspec P-521)" 0x0100 plain "/CN=P-521 Signer/O=Kestrova Test"
leaf tsa rsa:2048 0x7550 tsa "/C=VN/O=Kestrova Test/CN=Kestrova Test TSA"
leaf plain rsa:2048 0x3344 plain "/CN=Kestrova Plain/O=Kestrova Test"
# Keys of other signers' tokens: EdDSA (which the verifier checks), DSA and a Brainpool curve
# (which it does not).
leaf ed25519 ed25519 0x0E25 plain "/CN=Ed25519 Signer/O=Kestrova Test"
leaf ed448 ed448 0x0E44 plain "/CN=Ed448 Signer/O=Kestrova Test"
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.param 2>/dev/null
leaf dsa dsa:dsa.param 0x0D5A plain "/CN=DSA Signer/O=Kestrova Test"
leaf brainpool "$(ecspec brainpoolP256r1)" 0x0B00 plain "/CN=Brainpool Signer/O=Kestrova Test"

# A certificate of another authority with the signer's serial number: only the issuer and the
# serial together name a signer.
openssl req -x509 -newkey rsa:2048 -nodes -keyout root2.key -out root2.pem -days 3650 -set_serial 1 \
  -subj "/C=VN/O=Kestrova Test/CN=Kestrova Second Root" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout twin.key -out twin.csr -utf8 -subj "/C=VN/CN=Twin Serial" 2>/dev/null
openssl x509 -req -in twin.csr -CA root2.pem -CAkey root2.key -set_serial 0x7A1B2C3D4E5F60718293A4B5C6D7E8F901234567 \
  -days 825 -sha256 -extfile ext.cnf -extensions signer -out twin.pem 2>/dev/null

# Dated certificates need the ca command, which takes explicit start and end dates.
dated() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" -utf8 -subj "$4" 2>/dev/null
  openssl ca -batch -config ca.cnf -in "$1.csr" -out "$1.pem" -notext -startdate "$2" -enddate "$3" \
    -extfile ext.cnf -extensions plain 2>/dev/null
}
dated expired 000101000000Z 010101000000Z "/CN=Hết hạn/O=Kestrova Test"
dated notyet 20990101000000Z 99991231235959Z "/CN=Chưa hiệu lực/O=Kestrova Test"

for c in root signer person org multi p521 tsa plain expired notyet ed25519 ed448 dsa brainpool root2 twin; do
  openssl x509 -in $c.pem -outform DER -out $c.der
done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other-ec.key 2>/dev/null
for k in *.key; do
  openssl pkcs8 -topk8 -nocrypt -in $k -outform DER -out $k.der
done
printf 'Nội dung được ký: %s\n' "Kestrova" > content.bin

# Timestamp server configurations: one that answers, one that allows only SHA-1 (so a SHA-256
# request is refused with status 2).
for name in ok sha1only; do
  digests="sha256, sha384, sha512, sha1"
  [ $name = sha1only ] && digests="sha1"
  cat > tsa-$name.cnf <<X
[tsa]
default_tsa=t
[t]
dir=$out
serial=\$dir/tsaserial-$name
crypto_device=builtin
signer_cert=\$dir/tsa.pem
certs=\$dir/root.pem
signer_key=\$dir/tsa.key
signer_digest=sha256
default_policy=1.2.3.4.1
other_policies=1.2.3.4.2
digests=$digests
accuracy=secs:1
ordering=no
tsa_name=no
ess_cert_id_chain=no
ess_cert_id_alg=sha256
X
  echo 01 > tsaserial-$name
done

pki_end
