# Sourced by the test PKI scripts: building into a temporary folder that is renamed when complete
# (so parallel test programs never see half of it), and issuing with `openssl ca`.

# pki_begin OUT: ends the script when OUT is complete already; otherwise enters a fresh temporary
# folder beside it. Sets $out (absolute) and $tmp.
pki_begin() {
  mkdir -p "$(dirname "$1")"
  out=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  [ -f "$out/done" ] && exit 0
  tmp=$out.tmp.$$
  rm -rf "$tmp"
  mkdir -p "$tmp"
  cd "$tmp"
}

# pki_end: marks the folder complete and renames it to $out (another program may have won the race).
pki_end() {
  touch done
  cd ..
  if ! mv -T "$tmp" "$out" 2>/dev/null; then rm -rf "$tmp"; fi
  [ -f "$out/done" ]
}

# pki_ca NAME [SERIAL]: the `openssl ca` configuration ca-NAME.cnf of the CA whose key is NAME.key
# and certificate NAME.pem, with a fresh database whose first serial is SERIAL (hex, 1000 by default).
pki_ca() {
  mkdir -p "db-$1"
  : > "db-$1/index.txt"
  echo "${2:-1000}" > "db-$1/serial"
  echo 1000 > "db-$1/crlnumber"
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

# pki_issue CA NAME KEYSPEC EXT SUBJECT [START END]: a new key NAME.key and its certificate NAME.pem
# issued by CA with the extensions section EXT of ext.cnf (ten years from now without dates).
pki_issue() {
  openssl req -new -newkey "$3" -nodes -keyout "$2.key" -out "$2.csr" -utf8 -subj "$5" 2>/dev/null
  if [ -n "${6:-}" ]; then dates="-startdate $6 -enddate $7"; else dates="-days 3650"; fi
  # shellcheck disable=SC2086
  openssl ca -batch -utf8 -config "ca-$1.cnf" -in "$2.csr" -out "$2.pem" -notext $dates \
    -extfile ext.cnf -extensions "$4" 2>/dev/null
}
