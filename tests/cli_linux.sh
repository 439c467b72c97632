#!/bin/bash
set -u
. "$(dirname "$0")/cli_common.sh"
exe="$1"
work=$(mktemp -d); on_exit 'rm -rf "$work"'; cd "$work"

out=$("$exe" -V); rc=$?
expect_eq "$rc" 0 "-V status"
expect_eq "$out" "ZRV gps upgrade version 1.0 Oct  1 2013
zrvupdate $(sed -n 's/^project(zrvupdate VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")" "-V banner and version"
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
# --list-ports on a made-up system: a USB adapter and two UARTs, in natural order.
root="$work/sys-tree"; mkdir -p "$root"; chmod 755 "$work" "$root"
usb="$root/sys/devices/pci0/usb1/1-1"
mkdir -p "$usb/1-1:1.0/ttyUSB0" "$root/sys/bus/usb-serial/drivers/ftdi_sio" "$root/sys/class/tty" "$root/dev"
printf '0403\n' >"$usb/idVendor"; printf '6001\n' >"$usb/idProduct"
printf 'FTDI\n' >"$usb/manufacturer"; printf 'FT232R USB UART\n' >"$usb/product"; printf 'A1B2C3\n' >"$usb/serial"
ln -s "$root/sys/bus/usb-serial/drivers/ftdi_sio" "$usb/1-1:1.0/ttyUSB0/driver"
mkdir -p "$root/sys/class/tty/ttyUSB0"
ln -s "$usb/1-1:1.0/ttyUSB0" "$root/sys/class/tty/ttyUSB0/device"
for n in 2 10; do
  mkdir -p "$root/sys/devices/platform/serial8250/ttyS$n" "$root/sys/class/tty/ttyS$n"
  ln -s "$root/sys/devices/platform/serial8250/ttyS$n" "$root/sys/class/tty/ttyS$n/device"
  printf '4\n' >"$root/sys/class/tty/ttyS$n/type"
done
for n in ttyUSB0 ttyS2 ttyS10; do : >"$root/dev/$n"; chmod 660 "$root/dev/$n"; done
list=$(ZRV_SYS_CLASS_TTY="$root/sys/class/tty" ZRV_DEV_DIR="$root/dev" "$exe" --list-ports); rc=$?
expect_eq "$rc" 0 "--list-ports status"
expect_eq "$(echo "$list" | cut -d' ' -f1 | tr '\n' ' ')" "$root/dev/ttyS2 $root/dev/ttyS10 $root/dev/ttyUSB0 " "port order"
expect_match "$list" "ttyUSB0  driver=ftdi_sio  usb=0403:6001  manufacturer=\"FTDI\"  product=\"FT232R USB UART\"  serial=\"A1B2C3\"" "USB details"
# Someone outside the node's group may not open it, and is told which group to join.
dialout_checks="dialout hint"
if have_tool setpriv "$dialout_checks" &&
   { getent group dialout >/dev/null || skip_or_fail "$dialout_checks" "this system has no dialout group"; } &&
   { [ "$(id -u)" = 0 ] || { echo "SKIP $dialout_checks: running as another user needs root"; false; }; }; then
  chgrp dialout "$root/dev/ttyS10" || fail "$dialout_checks: cannot give the node to the dialout group"
  as_nobody=$(ZRV_SYS_CLASS_TTY="$root/sys/class/tty" ZRV_DEV_DIR="$root/dev" \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$exe" --list-ports)
  expect_match "$as_nobody" "ttyS10 .*access=no \(group dialout: sudo usermod -aG dialout" "dialout hint"
fi
# --info: what an archive like the vendors' (both clock variants and a GPS image) would send.
pack="$(dirname "$exe")/zrvpack"
python3 -c "open('records515.bin','wb').write(bytes(range(256)) * 4 + bytes(1030 - 1024))"
"$pack" --demo --clock-515 records515.bin -o vendor.qor >pack.out || fail "zrvpack --clock-515"
grep -q "46 XGATE clock records, 2 non-XGATE clock records, 33 GPS blocks" pack.out || fail "zrvpack counts: $(cat pack.out)"
info=$("$exe" --info vendor.qor 2>/dev/null); rc=$?
expect_eq "$rc" 0 "--info status"
expect_match "$info" "^  XGATE clock records  version F2.30  47242 bytes  used$" "--info archive entry"
expect_match "$info" "^  non-XGATE clock records  version E1.14  1030 bytes  used$" "--info 515 entry"
expect_match "$info" "^clock records, XGATE clocks: 46 of 1027 bytes, version F2.30, addresses FD8000-FFB7FF" "--info records"
expect_match "$info" "^GPS image: 33 blocks of 128 bytes .* marker ok, start 00001000, span 4096 bytes" "--info GPS image"
expect_match "$info" "^the upgrade takes about [0-9.]+ s at 115200 bit/s \(with the 12.5 s reboot wait\)$" "--info time"
"$exe" --info broken.gps 2>err.txt; expect_eq $? 3 "--info of a missing file"
grep -q "broken.gps: cannot be read" err.txt || fail "--info names the file and why"
echo "cli_linux passed"
