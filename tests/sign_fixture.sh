#!/bin/bash
# Throw-away keys and archives for the signature tests, made with openssl alone (the
# independent signer): keys a, b and c; signed-a.qor, signed-b.qor and signed-c.qor signed by
# them; unsigned.qor with the same entries and no signature;
# rsa.pem and p384.pem, public keys of other kinds.
# Usage: sign_fixture.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
mkdir -p "$dir"
cd "$dir"
for k in a b c; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $k.key 2>/dev/null
  openssl pkey -in $k.key -pubout -out $k.pem
  fingerprint=$(openssl pkey -pubin -in $k.pem -outform DER | sha256sum | cut -c1-16)
  python3 "$here/signed_fixture.py" body-$k.qor "$fingerprint"
  openssl dgst -sha256 -sign $k.key -out $k.sig body-$k.qor
  cat body-$k.qor $k.sig > signed-$k.qor
  rm body-$k.qor $k.sig
done
python3 "$here/signed_fixture.py" unsigned.qor ""
# Public keys of other kinds, which the tool does not take.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | openssl pkey -pubout -out rsa.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 2>/dev/null | openssl pkey -pubout -out p384.pem
