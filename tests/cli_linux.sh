#!/bin/bash
set -u
. "$(dirname "$0")/cli_common.sh"
exe="$1"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; cd "$work"

out=$("$exe" -V); rc=$?
expect_eq "$rc" 0 "-V status"
expect_eq "$out" "ZRV gps upgrade version 1.0 Oct  1 2013" "-V banner"
[ ! -e test.log ] || fail "-V must not open the log"
"$exe" --help | grep -q -- "--speed" || fail "--help"
"$exe" --bogus 2>err.txt; expect_eq $? 2 "usage error status"
grep -q "unknown option" err.txt || fail "usage error message"

"$exe" missing.gps >out.txt 2>err.txt; expect_eq $? 3 "missing payload status"
expect_match "$(cat err.txt)" "^Unable to load upgrade data from missing.gps$" "missing payload message"
head -1 test.log | grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:00$' || fail "date line"
sed -n 2p test.log | grep -Eq '^ [0-9]{5} good to go$' || fail "good to go line"
grep -q "gps : missing" test.log || fail "status line"

"$exe" >/dev/null 2>err.txt; expect_eq $? 3 "no payload behind the program"
grep -q "no upgrade data" err.txt || fail "no payload message"
"$exe" --port /dev/no-such-port "$0" >/dev/null 2>err.txt; expect_eq $? 3 "a payload of no known type"
"$exe" --timeout soon x.gps >/dev/null 2>err.txt; expect_eq $? 2 "a time-out that is no number"
"$exe" --help | grep -q "^  5    no clock answered" || fail "--help lists the exit statuses"

make_rom image.rom
"$exe" -o blocks.gps image.rom >out.txt 2>&1 || fail "convert status"
grep -q "converting to blocks.gps" test.log || fail "convert log"
expect_eq "$(stat -c %s blocks.gps)" 1152 "convert size (header + 8 data blocks)"
"$exe" -o again.gps blocks.gps >/dev/null 2>&1 || fail "reconvert"
cmp -s blocks.gps again.gps || fail "convert output does not reload as the same blocks"

# The payload behind the program's own file.
cp "$exe" bundled; chmod +x bundled
size=$(stat -c %s blocks.gps)
cat blocks.gps >>bundled; printf 'qorvil[%s,gps,Demo]' "$size" >>bundled
./bundled -o from-trailer.gps >/dev/null 2>&1 || fail "trailer payload"
cmp -s blocks.gps from-trailer.gps || fail "trailer payload differs"
echo "cli_linux passed"
