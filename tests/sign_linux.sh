#!/bin/bash
# Signed payloads on Linux: openssl as the peer both ways, the tool with keys built in, --trust,
# --allow-unsigned, --info, and a signed archive bundled behind the program.
# Usage: sign_linux.sh ZRVPACK ZRVUPDATE ZRVUPDATE_KEYED FIXTURE_DIR  (keys a and b built into the keyed tool)
set -u
. "$(dirname "$0")/cli_common.sh"
pack=$1 keyless=$2 keyed=$3 fix=$4
work=$(mktemp -d); on_exit 'rm -rf "$work"'; cd "$work"

# Where the signature begins: the offset of the signature record (type 83), read from the
# directory as the README describes it.
signed_length() {
  python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read(); pos = 6; found = []
while d[pos] != 0:
    t = d[pos]; pos += 2 + d[pos + 1]; pos += 1 + d[pos]
    off, _ = struct.unpack_from("<II", d, pos); pos += 8; pos += 1 + d[pos]
    if t == 83: found.append(off)
assert len(found) == 1, "%d signature records" % len(found)
print(found[0])
PY
}
openssl_verifies() {  # FILE PUB.pem: openssl's verdict on the signed bytes of FILE
  local n; n=$(signed_length "$1") || return 1
  head -c "$n" "$1" >body.bin; tail -c +"$((n + 1))" "$1" >sig.der
  openssl dgst -sha256 -verify "$2" -signature sig.der body.bin
}

# We sign, openssl verifies (and refuses another key's check).
"$pack" --demo --sign "$fix/a.key" -o demo.qor >/dev/null || fail "zrvpack --sign"
expect_eq "$(openssl_verifies demo.qor "$fix/a.pem")" "Verified OK" "openssl verifies what zrvpack signed"
openssl_verifies demo.qor "$fix/b.pem" >/dev/null 2>&1 && fail "openssl takes the signature under another key"
# Re-signing replaces the signature: one record, the new key's.
"$pack" --sign "$fix/b.key" demo.qor -o resigned.qor >/dev/null || fail "zrvpack --sign IN -o OUT"
expect_eq "$(openssl_verifies resigned.qor "$fix/b.pem")" "Verified OK" "openssl verifies the re-signed archive"
openssl_verifies resigned.qor "$fix/a.pem" >/dev/null 2>&1 && fail "the old signature survived re-signing"
"$pack" --sign "$fix/b.key" "$fix/unsigned.qor" -o fromopenssl.qor >/dev/null || fail "sign an archive zrvpack did not make"
expect_eq "$(openssl_verifies fromopenssl.qor "$fix/b.pem")" "Verified OK" "signed foreign archive"

# A key kept elsewhere: zrvpack prepares the bytes, openssl alone signs them, the tool takes the result.
"$pack" --demo -o plain.qor >/dev/null
"$pack" --prepare "$fix/b.pem" plain.qor -o body.qor || fail "zrvpack --prepare"
openssl dgst -sha256 -sign "$fix/b.key" -out body.sig body.qor
cat body.qor body.sig >offline.qor
"$keyed" --info offline.qor >info.txt || fail "an archive signed by openssl alone"
grep -q "^signature: signed, key $(openssl pkey -pubin -in "$fix/b.pem" -outform DER | sha256sum | cut -c1-16), at offset [0-9]* (checked" info.txt \
  || fail "the prepared record names the key: $(grep signature: info.txt)"
# ... and ships it inside the program: zrvpack bundles the finished archive as it is, and the
# bundled program checks it against the key it trusts (built in, or given with --trust).
for tool in "$keyed" "$keyless"; do
  rm -f shipped
  "$pack" --bundle "$tool" offline.qor -o shipped >out.txt || fail "zrvpack --bundle of an archive signed by openssl"
  expect_match "$(cat out.txt)" "^shipped: .* with offline.qor, signed by key [0-9a-f]{16}$" "bundle offline.qor: the report"
  [ -x shipped ] || fail "the bundled program is not executable"
  trust=(); [ "$tool" = "$keyed" ] || trust=(--trust "$fix/b.pem")
  ./shipped "${trust[@]}" --info >info.txt || fail "the bundled program does not take its own openssl-signed payload"
  expect_match "$(grep ^signature: info.txt)" "^signature: signed, key ([0-9a-f]{16}), at offset $(signed_length offline.qor) \(checked: trusted key \1\)$" \
    "the bundled program checks the openssl signature"
done
cp "$keyless" zrvupdate-copy
"$pack" --bundle zrvupdate-copy body.sig -o not-shipped >/dev/null 2>err.txt; expect_eq $? 1 "--bundle of a signature alone"
grep -q "body.sig: not an upgrade archive" err.txt || fail "--bundle of no archive: why: $(cat err.txt)"
[ ! -e not-shipped ] || fail "--bundle of no archive wrote a program"

# --info (both programs) shows where the signature begins; the README splits the archive there
# for openssl.
for tool in "$keyed --info" "$pack --info"; do
  # shellcheck disable=SC2086
  at=$($tool offline.qor | sed -n 's/^signature: .*, at offset \([0-9]*\).*/\1/p')
  expect_eq "$at" "$(signed_length offline.qor)" "$tool: the signature's offset"
  head -c "$at" offline.qor >split-body.qor; tail -c +$((at + 1)) offline.qor >split.sig
  expect_eq "$(openssl dgst -sha256 -verify "$fix/b.pem" -signature split.sig split-body.qor)" "Verified OK" \
    "$tool: openssl checks the archive split at the offset"
done
grep -qF 'the offset `--info` shows after "at offset"' "$(dirname "$0")/../README.md" || fail "README: where S comes from"

# Openssl signs (the fixtures), we verify: zrvpack --verify's exit status.
"$pack" --verify --trust "$fix/a.pem" "$fix/signed-a.qor" >out.txt; expect_eq $? 0 "--verify, good"
"$pack" --verify --trust "$fix/a.pem" "$fix/signed-c.qor" >out.txt; expect_eq $? 1 "--verify, another key"
grep -q "signature does not match any trusted key: signed by a key this build does not trust" out.txt || fail "--verify says why"
"$pack" --verify --trust "$fix/a.pem" --trust "$fix/b.pem" resigned.qor >/dev/null; expect_eq $? 0 "--verify, second key"
"$pack" --verify --trust "$fix/a.pem" "$fix/unsigned.qor" >out.txt; expect_eq $? 1 "--verify, unsigned"
grep -q "not signed" out.txt || fail "--verify says not signed"
"$pack" --sign "$fix/a.pem" "$fix/unsigned.qor" -o x.qor 2>err.txt; expect_eq $? 1 "a public key does not sign"

# The tool with keys built in: signed payloads load, the rest are refused before anything is sent.
fp_b=$(openssl pkey -pubin -in "$fix/b.pem" -outform DER | sha256sum | cut -c1-16)
info=$("$keyed" --info "$fix/signed-b.qor") || fail "keyed --info of a payload signed by the second key"
expect_match "$info" "^signature: signed, key $fp_b, at offset $(signed_length "$fix/signed-b.qor") \(checked: trusted key $fp_b\)$" "--info signature line"
expect_match "$("$keyless" --info "$fix/unsigned.qor")" "^signature: unsigned$" "--info unsigned"
fp_c=$(openssl pkey -pubin -in "$fix/c.pem" -outform DER | sha256sum | cut -c1-16)
for row in "unsigned.qor:not signed" \
           "signed-c.qor:signature does not match any trusted key: signed by a key this build does not trust (fingerprint $fp_c)"; do
  file=${row%%:*} why=${row#*:}
  cp "$fix/$file" .
  "$keyed" -y --port /dev/null "$file" >out.txt 2>err.txt; expect_eq $? 3 "keyed tool, $file: exit status"
  expect_eq "$(cat err.txt)" "Unable to load upgrade data from $file
$keyed: $file: $why" "keyed tool, $file: refusal"
  grep -q "payload refused: $why" test.log || fail "keyed tool, $file: the log says why"
done
make_rom loose.rom
"$keyed" -o blocks.gps loose.rom >/dev/null 2>err.txt; expect_eq $? 3 "keyed tool, loose file"
grep -q "loose.rom: not signed" err.txt || fail "keyed tool, loose file: reason"
"$keyed" --allow-unsigned -o blocks.gps loose.rom >/dev/null 2>&1; expect_eq $? 0 "--allow-unsigned, loose file"
"$keyed" --allow-unsigned --info "$fix/unsigned.qor" >/dev/null; expect_eq $? 0 "--allow-unsigned, unsigned archive"
"$keyed" --allow-unsigned --info "$fix/signed-c.qor" >/dev/null 2>&1; expect_eq $? 3 "--allow-unsigned, wrong key"
# --trust adds to the built-in keys; the keyless tool with --trust refuses like a keyed one.
"$keyed" --trust "$fix/c.pem" --info "$fix/signed-c.qor" >/dev/null; expect_eq $? 0 "--trust adds a key"
"$keyless" --trust "$fix/a.pem" --info "$fix/signed-c.qor" >/dev/null 2>&1; expect_eq $? 3 "--trust on the keyless tool"
"$keyless" --info "$fix/signed-c.qor" >/dev/null; expect_eq $? 0 "no keys: any archive, as before"
"$keyless" --trust "$fix/rsa.pem" --info "$fix/signed-a.qor" >/dev/null 2>err.txt; expect_eq $? 2 "--trust with an RSA key"
grep -q "not a P-256 public key" err.txt || fail "--trust says why a key is refused"
# Keys of the right kind that are still no usable key: refused with the reason, never half-read.
for row in "offcurve.pem:does not lie on the P-256 curve" "two.pem:holds more than one public key" \
           "compressed.pem:compressed point" "nonexistent.pem:cannot be read (No such file or directory)" \
           ".:cannot be read (Is a directory)"; do
  file=${row%%:*} why=${row#*:}
  "$keyless" --trust "$fix/$file" --info "$fix/signed-a.qor" >/dev/null 2>err.txt; expect_eq $? 2 "--trust $file"
  grep -qF "$why" err.txt || fail "--trust $file says why: $(cat err.txt)"
done

# A strict DER signature: a superfluous leading 00 in r or s is refused by openssl and the tool alike.
n=$(signed_length "$fix/signed-a.qor")
python3 - "$fix/signed-a.qor" "$n" padded.qor <<'PY'
import sys
data = open(sys.argv[1], "rb").read(); n = int(sys.argv[2])
body, der = bytearray(data[:n]), bytearray(data[n:])
at = 3 if der[4] != 0 else 4 + der[3] + 1   # r's length, or s's when r has its own 00 already
der[at + 1:at + 1] = b"\0"; der[at] += 1; der[1] += 1
open(sys.argv[3], "wb").write(bytes(body + der))
PY
if openssl_verifies padded.qor "$fix/a.pem" >/dev/null 2>&1; then fail "openssl takes a signature with a superfluous 00"; fi
"$keyless" --trust "$fix/a.pem" --info padded.qor >/dev/null 2>err.txt; expect_eq $? 3 "a superfluous 00 in the signature"
grep -q "signature does not match any trusted key" err.txt || fail "a superfluous 00: the reason: $(cat err.txt)"

# A build whose only built-in key is no usable key: it starts (no crash before main), takes no
# payload at all (not even with --allow-unsigned), and says why.
if [ -n "${5:-}" ]; then
  offcurve=$5
  "$offcurve" --version >/dev/null; expect_eq $? 0 "the off-curve build starts"
  for args in "--info $fix/signed-a.qor" "--allow-unsigned --info $fix/unsigned.qor" "--allow-unsigned -o x.gps loose.rom"; do
    # shellcheck disable=SC2086
    "$offcurve" $args >/dev/null 2>err.txt; expect_eq $? 3 "off-curve build: $args"
    grep -q "was given 1 trusted key(s) and none of them is usable" err.txt || fail "off-curve build, $args: $(cat err.txt)"
  done
  "$offcurve" -y --port /dev/null "$fix/signed-a.qor" >/dev/null 2>&1
  grep -q "built-in trusted key 1: not usable: the public key's point does not lie on the P-256 curve" test.log \
    || fail "the off-curve build logs which key is refused"
fi

# A signed archive bundled behind the keyed program keeps its signature and loads.
"$pack" --demo --sign "$fix/a.key" --bundle "$keyed" -o bundled >/dev/null || fail "zrvpack --sign --bundle"
chmod +x bundled
./bundled --info >info.txt || fail "the bundled program's own payload"
grep -q "^signature: signed" info.txt || fail "bundled --info shows the signature"
"$pack" --verify --trust "$fix/a.pem" bundled >/dev/null; expect_eq $? 0 "--verify a bundled program"
"$pack" --demo --bundle "$keyed" -o bundled-unsigned >/dev/null; chmod +x bundled-unsigned
./bundled-unsigned -o x.gps >/dev/null 2>err.txt; expect_eq $? 3 "a keyed program's own unsigned payload"
grep -q "^Unable to load upgrade data from .*/bundled-unsigned$" err.txt || fail "own unsigned payload: not named"
grep -q "bundled-unsigned: not signed$" err.txt || fail "own unsigned payload: the reason is not given"
# A changed archive and one signed by another key are refused for what each is, in the same words
# by every door: zrvupdate loading it, zrvupdate --info, zrvpack --verify and zrvpack --info.
fp_a=$(openssl pkey -pubin -in "$fix/a.pem" -outform DER | sha256sum | cut -c1-16)
python3 - "$fix/signed-a.qor" changed-a.qor <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x01  # inside the records
open(sys.argv[2], "wb").write(data)
PY
cp "$fix/signed-c.qor" other-key.qor
for row in "changed-a.qor:the archive was changed after it was signed by trusted key $fp_a (its signature does not match its contents)" \
           "other-key.qor:signed by a key this build does not trust (fingerprint $fp_c)"; do
  file=${row%%:*} why="signature does not match any trusted key: ${row#*:}"
  "$keyless" --trust "$fix/a.pem" -y --port /dev/null "$file" >/dev/null 2>err.txt; expect_eq $? 3 "$file: exit status"
  expect_eq "$(tail -1 err.txt)" "$keyless: $file: $why" "$file: zrvupdate's reason"
  "$keyless" --trust "$fix/a.pem" --info "$file" >/dev/null 2>err.txt; expect_eq $? 3 "$file: --info exit status"
  expect_eq "$(cat err.txt)" "$keyless: $file: $why" "$file: zrvupdate --info's reason"
  "$pack" --verify --trust "$fix/a.pem" "$file" >out.txt; expect_eq $? 1 "$file: zrvpack --verify exit status"
  expect_eq "$(cat out.txt)" "$file: $why" "$file: zrvpack --verify's reason"
  "$pack" --info --trust "$fix/a.pem" "$file" >out.txt || fail "$file: zrvpack --info"
  expect_match "$(grep ^signature: out.txt)" "^signature: signed, key [0-9a-f]{16}, at offset [0-9]+ \(refused: " "$file: zrvpack --info"
  grep -qF "(refused: $why)" out.txt || fail "$file: zrvpack --info's reason: $(grep ^signature: out.txt)"
done
echo "sign_linux passed"
