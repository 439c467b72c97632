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
# P-256 keys the tool must refuse: the point compressed, two keys in one file, a point off the curve.
openssl pkey -pubin -in a.pem -pubout -ec_conv_form compressed -out compressed.pem 2>/dev/null \
  || openssl ec -pubin -in a.pem -pubout -conv_form compressed -out compressed.pem 2>/dev/null
cat a.pem b.pem > two.pem
python3 - a.pem offcurve.pem <<'PY'
import base64, sys
lines = open(sys.argv[1]).read().split("\n")
der = bytearray(base64.b64decode("".join(l for l in lines if l and not l.startswith("-----"))))
der[-1] ^= 1  # y changed: no longer a point of the curve
body = base64.b64encode(bytes(der)).decode()
open(sys.argv[2], "w").write("-----BEGIN PUBLIC KEY-----\n" + "\n".join(body[i:i + 64] for i in range(0, len(body), 64)) +
                             "\n-----END PUBLIC KEY-----\n")
PY
