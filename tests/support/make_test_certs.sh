#!/bin/sh
# Throwaway certificates for the TLS tests, made in DIR with the openssl
# command: a CA (ca.pem) and what it signed, a second CA nobody trusts, and
# certificates that fail one check each. Keys are EC P-256, files mode 600.
#   ca.pem                  the service team's CA
#   server.pem/.key         for localhost and 127.0.0.1
#   other.pem/.key          for elsewhere.example only (a wrong name)
#   expired.pem/.key        for 127.0.0.1, valid in 2020 only
#   tech.pem/.key           a technician, CN=tech1
#   rogue-ca.pem, rogue.pem/.key   a CA nobody trusts and its CN=tech1
#   self.pem/.key           self-signed, for 127.0.0.1
#   big-chain.pem           the CA 340 times over, about 215 KB
set -eu
dir=$1
cd "$dir"
umask 077

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() {  # name subject
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
# name subject ca extensions [startdate enddate]
signed() {
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf '%s\n' "$4" >"$1.ext"
  if [ $# -ge 6 ]; then
    # Dates in the past need the ca command and its own little database.
    mkdir -p "db-$1" && : >"db-$1/index.txt"
    cat >"$1.cnf" <<CNF
[ca]
default_ca = c
[c]
database = db-$1/index.txt
new_certs_dir = db-$1
serial = db-$1/serial
default_md = sha256
policy = p
copy_extensions = none
[p]
commonName = supplied
CNF
    echo 01 >"db-$1/serial"
    openssl ca -batch -config "$1.cnf" -cert "$3.pem" -keyfile "$3.key" -in "$1.csr" -out "$1.pem" \
      -startdate "$5" -enddate "$6" -extfile "$1.ext" -notext 2>/dev/null
  else
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days 30 \
      -extfile "$1.ext" 2>/dev/null
  fi
}

ca ca "/CN=Sonaria Test Service CA"
ca rogue-ca "/CN=Someone Else CA"
signed server "/CN=localhost" ca "subjectAltName=DNS:localhost,IP:127.0.0.1"
signed other "/CN=elsewhere.example" ca "subjectAltName=DNS:elsewhere.example"
signed expired "/CN=127.0.0.1" ca "subjectAltName=IP:127.0.0.1" 20200101000000Z 20200201000000Z
signed tech "/CN=tech1/O=Service" ca "extendedKeyUsage=clientAuth"
signed rogue "/CN=tech1" rogue-ca "extendedKeyUsage=clientAuth"
key self
openssl req -x509 -new -key self.key -out self.pem -days 30 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  2>/dev/null
i=0
while [ $i -lt 340 ]; do cat ca.pem; i=$((i + 1)); done >big-chain.pem
rm -rf ./*.csr ./*.ext ./*.cnf ./*.srl db-*
