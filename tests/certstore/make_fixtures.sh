#!/bin/sh
# Makes the certificate fixtures of the certificate store and connection
# service tests with the build machine's OpenSSL: nothing secret is kept in
# the repository, and every build gets fresh keys.
#   make_fixtures.sh OUTDIR
set -eu
out=$1
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ossl() { openssl "$@" 2>/dev/null; }

ossl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/C=DE/O=Telvix Test/CN=Telvix Test CA" \
  -addext basicConstraints=critical,CA:TRUE -keyout "$tmp/ca.key" -out ca.pem
ossl x509 -in ca.pem -outform DER -out ca.der

ossl req -newkey rsa:2048 -nodes -subj "/C=DE/O=Telvix Test/OU=Road, Warrior/CN=client.example" \
  -keyout client.key -out "$tmp/client.csr"
ossl x509 -req -in "$tmp/client.csr" -CA ca.pem -CAkey "$tmp/ca.key" -set_serial 2 -days 825 -out client.pem

# PKCS #12 in the protection current systems write and in the one older
# Windows versions write (3DES, SHA-1 MAC).
ossl pkcs12 -export -inkey client.key -in client.pem -certfile ca.pem -passout pass:'s3cret pass' -out client.p12
ossl pkcs12 -export -inkey client.key -in client.pem -passout pass: -out client_nopass.p12
ossl pkcs12 -export -inkey client.key -in client.pem -passout pass:'s3cret pass' \
  -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -out client_3des.p12
ossl pkcs12 -export -nokeys -in ca.pem -passout pass: -out ca_only.p12

# PEM files: key first, then certificate; the certificate alone; a key
# with an RFC 1421 encryption header.
cat client.key client.pem > key_first.pem
cat client.pem client.key > client_bundle.pem
ossl rsa -in client.key -traditional -aes128 -passout pass:x -out client_legacy_encrypted.key
rm -f client.key

# What the tests expect to read back: SHA-1 thumbprint, subject in RFC 4514
# order and the end of validity in seconds since 1970.
for c in client ca; do
  ossl x509 -in $c.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' > $c.info
  ossl x509 -in $c.pem -noout -subject -nameopt RFC2253 | sed 's/^subject=//' >> $c.info
  date -u -d "$(ossl x509 -in $c.pem -noout -enddate | sed 's/^notAfter=//')" +%s >> $c.info
done
