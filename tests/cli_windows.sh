#!/bin/bash
set -u
. "$(dirname "$0")/cli_common.sh"
exe="$1"
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$(dirname "$exe")/wineprefix}"
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; trap 'exit 130' INT; trap 'exit 143' TERM; cd "$work"
cp "$exe" zrvupdate.exe

out=$(wine zrvupdate.exe /V 2>/dev/null); rc=$?  # the exe's status, not that of a filter
out=${out//$'\r'/}
expect_eq "$rc" 0 "/V status"
expect_eq "$out" "ZRV gps upgrade version 1.0 Oct  1 2013" "/V banner"
[ ! -e test.log ] || fail "/V must not open the log"

# Converting, so that no box waits for a click (e2e_windows.sh reads the box of a plain start).
wine zrvupdate.exe /o out.gps missing.gps >out.txt 2>err.txt; expect_eq $? 0 "missing payload status"
grep -q "Unable to load upgrade data from missing.gps" err.txt || fail "missing payload message"
head -1 test.log | tr -d '\r' | grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:00$' || fail "date line"
sed -n 2p test.log | tr -d '\r' | grep -Eq '^ [0-9]{5} good to go$' || fail "good to go line"

make_rom image.rom
wine zrvupdate.exe /oblocks.gps image.rom >/dev/null 2>&1; expect_eq $? 0 "convert status"
expect_eq "$(stat -c %s blocks.gps)" 1152 "convert size"
wine zrvupdate.exe /o again.gps blocks.gps >/dev/null 2>&1
cmp -s blocks.gps again.gps || fail "convert output does not reload"
# An archive that loads ends its walk with the desktop tool's own log line.
python3 "$(dirname "$0")/archive_tool.py" make blocks.qor 4:1.60:blocks.gps || fail "an archive of the blocks"
wine zrvupdate.exe /o from-archive.gps blocks.qor >/dev/null 2>&1; expect_eq $? 0 "convert from an archive"
tr -d '\r' <test.log | grep -Eq '^ [0-9]{5} woo$' || fail "no woo line after the archive: $(tail -3 test.log)"

size=$(stat -c %s blocks.gps)
cat blocks.gps >>zrvupdate.exe; printf 'qorvil[%s,gps]' "$size" >>zrvupdate.exe
wine zrvupdate.exe /o from-trailer.gps >/dev/null 2>&1
cmp -s blocks.gps from-trailer.gps || fail "trailer payload differs"
echo "cli_windows passed"
