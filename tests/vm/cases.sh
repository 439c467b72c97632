#!/bin/bash
# The Linux tool in a virtual machine, on the kernel's own serial drivers (ftdi_sio behind an
# emulated FTDI adapter, 8250 behind an emulated 16550), against zrvsim on the host ends: whole
# upgrades, what the drivers grant, and adapters pulled out mid-upgrade through the machine monitor.
# Usage: tests/vm/cases.sh BUILD_DIR   (BUILD_DIR holds zrvupdate, zrvpack and tools/zrvsim/zrvsim)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../cli_common.sh"
bin=$(cd "${1:?usage: cases.sh BUILD_DIR}" && pwd)
sim="$bin/tools/zrvsim/zrvsim"
export ZRV_BUILD_DIR="$bin"
for tool in qemu-system-x86_64 busybox socat; do have_tool "$tool" "the virtual machine cases" || exit 0; done
work=$(mktemp -d)
pids=()
on_exit '[ -n "${ZRV_VM_KEEP:-}" ] || rm -rf "$work"'  # ZRV_VM_KEEP=1: keep it to look into
cd "$work"
# No machine may outlast this, whatever happens in it.
export ZRV_VM_LIMIT=150

# Small payloads: the machine runs under emulation, each byte costs.
"$bin/zrvpack" --demo -o demo.qor >/dev/null || fail "zrvpack"
python3 "$here/../archive_tool.py" split demo.qor demo || fail "split the archive"
head -c $((16 * 1027)) demo-14.bin >records.bin  # 16 records of the clock image
mv demo-14.bin all-records.bin                    # all 46: long enough to be cut mid-way
mv demo-4.bin gps.bin                             # 33 blocks of the GPS image
python3 "$here/../archive_tool.py" make combined.qor 14:F2.30:records.bin 4:1.60:gps.bin || fail "combined archive"
python3 "$here/../archive_tool.py" make clock.qor 14:F2.30:all-records.bin || fail "clock archive"
python3 "$here/../archive_tool.py" make gps.qor 4:1.60:gps.bin || fail "GPS archive"

# The machine in the background: vm_start NAME VM-RUN-OPTION... -- COMMAND; its output in
# NAME.out, its status in NAME.rc once it ends.
vm_pid=""
vm_start() {
  local name="$1"; shift
  (timeout -k 10 $((ZRV_VM_LIMIT + 30)) "$here/vm-run" "$@" >"$name.out" 2>"$name.err"; echo $? >"$name.rc") &
  vm_pid=$!
}
vm_wait() {
  local name="$1"
  wait_bounded "$vm_pid" $((ZRV_VM_LIMIT + 40)) || fail "$name: vm-run did not end"
  wait "$vm_pid"
  [ -s "$name.rc" ] || fail "$name: vm-run left no status"
  if [ "$(cat "$name.rc")" == 125 ]; then fail "$name: $(cat "$name.err")"; fi
}
# Waits until the machine's output has a line matching REGEX (or the machine ended).
await_output() {
  local name="$1" regex="$2" i
  for ((i = 0; i < ZRV_VM_LIMIT * 10; i++)); do
    grep -Eq "$regex" "$name.out" && return 0
    running "$vm_pid" || break
    sleep 0.1
  done
  fail "$name: no line /$regex/ in the machine's output: $(cat "$name.out" "$name.err")"
}
# A command to the machine monitor (socket MON); its answer on standard output.
monitor() { printf '%s\n' "$2" | socat -t 2 - "UNIX-CONNECT:$1" 2>&1 || fail "monitor: cannot reach $1"; }
# Pulls adapter ID out (device_del ID) and waits until the machine lists it no more.
unplug() {
  local answer i
  answer=$(monitor "$1" "device_del $2")
  ! grep -q "Error" <<<"$answer" || fail "monitor: device_del $2 refused: $answer"
  for ((i = 0; i < 100; i++)); do
    monitor "$1" "info usb" | grep -Eq "ID: $2([^0-9]|$)" || return 0
    sleep 0.1
  done
  fail "monitor: $2 is still listed 10 s after device_del"
}
# Plugs adapter ID in again on its line (device_add). The machine lets go of the line a moment
# after the adapter is gone: until then the line is said to be in use.
replug() {
  local line="usbline${2#usb}" answer i
  for ((i = 0; i < 50; i++)); do
    answer=$(monitor "$1" "device_add usb-serial,chardev=$line,id=$2")
    grep -q "Error" <<<"$answer" || return 0
    grep -q "is in use" <<<"$answer" || break
    sleep 0.1
  done
  fail "monitor: device_add of $2 refused: $answer"
}
# A progress line of a transfer under way: N/TOTAL with N from 1 to TOTAL - 1.
progress_before_end() {
  local total="$1" n
  local alternatives=""
  for ((n = 1; n < total; n++)); do alternatives+="${alternatives:+|}$n"; done
  echo " ($alternatives)/$total "
}
# In the guest: waits up to 10 s for a device to go (gone) or up to 30 s to come (back).
cat >await.sh <<'EOF'
i=0
if [ "$1" = gone ]; then
  while [ -e "$2" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  [ -e "$2" ] && echo "$2 is still there" || echo "$2 is gone"
else
  while [ ! -e "$2" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  [ -e "$2" ] && echo "$2 is back" || echo "$2 did not come back"
fi
EOF

# 1-3. One machine with an FTDI adapter and a 16550: the ports as the tool lists them, a
# combined upgrade over each, the FTDI latency timer and the 8250's low-latency mode given back,
# the busy adapter refused to other openers.
case_ports() {
cat >ports.sh <<'EOF'
zrvupdate --list-ports; echo "list status: $?"
timer=/sys/class/tty/ttyUSB0/device/latency_timer
echo 16 >$timer
echo "timer before: $(cat $timer)"
echo "uart flags before: $(cat /sys/class/tty/ttyS1/flags)"
# One port, one user: while the upgrade runs, a second zrvupdate is refused, and so is a
# program that does not ask for the lock (a modem manager's probe) unless it runs as root.
zrvupdate --yes --port /dev/ttyUSB0 combined.qor >ftdi.out 2>&1 &
first=$!
i=0
while ! grep -q "Please Wait" ftdi.out && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
mkdir second
(cd second && zrvupdate --yes --port /dev/ttyUSB0 ../combined.qor >../second.out 2>&1; echo "second opener status: $?")
sed 's/^/second opener: /' second.out
chmod 666 /dev/ttyUSB0
su nobody -c 'echo AT >/dev/ttyUSB0' 2>&1 | sed 's/^/modem probe: /'
echo "modem probe done"
wait $first; echo "ftdi status: $?"
cat ftdi.out
echo "timer after: $(cat $timer)"
grep -E "latency|Comm device .* failed" test.log | sed 's/^ *[0-9]* /ftdi log: /'
# A run killed outright (kill -9) while it holds the adapter leaves nothing behind on a real port:
# the lock goes with the process and the driver ends exclusive mode with the port's last close.
mkfifo hold
zrvupdate --port /dev/ttyUSB0 combined.qor <hold >killed.out 2>&1 &
held=$!
exec 3>hold
i=0
while ! grep -q "Target /dev/ttyUSB0" killed.out && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
grep -q "Target /dev/ttyUSB0" killed.out && echo "killed run: held the port"
kill -9 $held; wait $held 2>/dev/null
exec 3>&-
su nobody -c 'echo AT >/dev/ttyUSB0' && echo "after kill -9: another user opens the adapter"
zrvupdate --yes --port /dev/ttyS1 combined.qor; echo "uart status: $?"
echo "uart flags after: $(cat /sys/class/tty/ttyS1/flags)"
EOF
launch ftdi --reboot-seconds 1 --version-after-reboot F2.30 --records ftdi-records.bin --gps-image ftdi-gps.bin --summary ftdi-sum.txt
launch uart --reboot-seconds 1 --version-after-reboot F2.30 --records uart-records.bin --gps-image uart-gps.bin --summary uart-sum.txt
await_sims ftdi uart
vm_start ports --usb-serial "$(tty_of ftdi)" --uart "$(tty_of uart)" --file ports.sh --file combined.qor \
  --log-out uart.log -- sh ports.sh
vm_wait ports
stop_all
out=$(cat ports.out)
expect_eq "$(cat ports.rc)" 0 "ports: the command's status"
grep -qx "second opener status: 4" <<<"$out" || fail "a second opener of a busy port: $out"
grep -q "^second opener: .*Unable to open comm port. (port /dev/ttyUSB0: in use by another program" <<<"$out" ||
  fail "a second opener: the cause is not said: $out"
grep -qi "^modem probe: .*busy" <<<"$out" || fail "a program without the lock was not refused: $out"
grep -qx "killed run: held the port" <<<"$out" || fail "kill -9: the run never held the adapter: $out"
grep -qx "after kill -9: another user opens the adapter" <<<"$out" ||
  fail "kill -9: a real adapter stayed exclusive after the run was killed: $out"
# 1. FTDI adapter.
grep -qx "ftdi status: 0" <<<"$out" || fail "ftdi: the upgrade did not finish: $out"
grep -q ">> GPS Upgrade Finished." <<<"$out" || fail "ftdi: no GPS result"
cmp -s records.bin ftdi-records.bin || fail "ftdi: clock records differ"
cmp -s gps.bin ftdi-gps.bin || fail "ftdi: GPS blocks differ"
grep -qx "speeds=9600,115200" ftdi-sum.txt || fail "ftdi: speeds seen: $(grep speeds ftdi-sum.txt)"
grep -qx "ftdi log: .*low latency: on for /dev/ttyUSB0" <<<"$out" || fail "ftdi: low latency not granted"
grep -q "ftdi log: .*failed" <<<"$out" && fail "ftdi: a failed port operation: $out"
# 2. 16550.
grep -qx "uart status: 0" <<<"$out" || fail "uart: the upgrade did not finish: $out"
cmp -s records.bin uart-records.bin || fail "uart: clock records differ"
cmp -s gps.bin uart-gps.bin || fail "uart: GPS blocks differ"
grep -qx "speeds=9600,115200" uart-sum.txt || fail "uart: speeds seen: $(grep speeds uart-sum.txt)"
grep -q "low latency: on for /dev/ttyS1$" uart.log || fail "uart: the 8250 driver did not grant low latency: $(grep -i latency uart.log)"
grep -q "low latency: .* kept it" uart.log && fail "uart: low latency not given back"
before=$(sed -n 's/^uart flags before: //p' <<<"$out"); after=$(sed -n 's/^uart flags after: //p' <<<"$out")
[ -n "$before" ] || fail "uart: no flags read"
expect_eq "$after" "$before" "uart: the port's flags after the run"
# 3. The port list and the latency timer.
grep -qx "list status: 0" <<<"$out" || fail "list-ports status: $out"
usb=$(grep "/dev/ttyUSB0" <<<"$out" | head -1)
for word in ftdi_sio 0403:6001 QEMU; do
  grep -q "$word" <<<"$usb" || fail "list-ports: the adapter's line lacks $word: [$usb]"
done
grep -q "/dev/ttyS1" <<<"$out" || fail "list-ports: no ttyS1: $out"
expect_eq "$(sed -n 's/^timer before: //p' <<<"$out")" 16 "the adapter's latency timer before the run"
grep -qx "ftdi log: .*latency timer: 16 ms -> 1 ms on /dev/ttyUSB0" <<<"$out" || fail "latency timer not lowered: $out"
expect_eq "$(sed -n 's/^timer after: //p' <<<"$out")" 16 "the adapter's latency timer after the run"
echo "vm: ports, FTDI and 16550 upgrades passed"

}

# 4. The adapter pulled out during the clock records: the run ends at once with the cause, not
# by a bound; plugged in again, recover mode finishes the upgrade of the clock left in its boot
# loader.
case_unplug() {
cat >unplug.sh <<'EOF2'
zrvupdate --yes --port /dev/ttyUSB0 clock.qor; echo "first status: $?"
echo "read failures logged: $(grep -c 'Comm device read failed' test.log)"
sh await.sh gone /dev/ttyUSB0
echo "replug now"
sh await.sh back /dev/ttyUSB0
zrvupdate --recover --yes --port /dev/ttyUSB0 clock.qor; echo "recover status: $?"
EOF2
launch pulled --reboot-seconds 1 --version-after-reboot F2.30 --records pulled-records.bin --summary pulled-sum.txt
await_sims pulled
vm_start unplug --usb-serial "$(tty_of pulled)" --monitor "$work/unplug.mon" --file unplug.sh --file await.sh \
  --file clock.qor --log-out unplug.log -- sh unplug.sh
await_output unplug "$(progress_before_end 46)"
unplug "$work/unplug.mon" usb0
await_output unplug '^replug now'
replug "$work/unplug.mon" usb0
vm_wait unplug
stop_all
out=$(cat unplug.out)
grep -qx "first status: 1" <<<"$out" || fail "unplug: the first run's status: $out"
grep -qx ">> ZRV Upgrade Failed." <<<"$out" || fail "unplug: no failure text: $out"
grep -Eqx "!! line lost: (read|write) failed: .*/dev/ttyUSB0.*" <<<"$out" || fail "unplug: no lost-line cause: $out"
grep -q "within .* s" <<<"$(grep '^!!' <<<"$out")" && fail "unplug: ended by a bound: $out"
grep -qx "/dev/ttyUSB0 is gone" <<<"$out" || fail "unplug: the adapter did not go"
grep -Eqx "read failures logged: [01]" <<<"$out" || fail "unplug: the failed read was not taken as the end: $out"
grep -qx "/dev/ttyUSB0 is back" <<<"$out" || fail "unplug: the adapter did not come back"
grep -qx "recover status: 0" <<<"$out" || fail "unplug: recover mode did not finish: $out"
grep -qx ">> Clock now runs F2.30" <<<"$out" || fail "unplug: recover mode: no check after the reboot"
# The clock kept the records of the cut run; the last run's are the whole image.
size=$(stat -c %s all-records.bin)
[ "$(stat -c %s pulled-records.bin)" -gt "$size" ] || fail "unplug: no records before the unplug"
[ "$(stat -c %s pulled-records.bin)" -lt $((2 * size)) ] || fail "unplug: the first run sent every record"
tail -c "$size" pulled-records.bin | cmp -s - all-records.bin || fail "unplug: recovered records differ"
echo "vm: unplug during the records and recovery passed"

}

# 5. The adapter pulled out during the GPS transfer (the receiver answers late, so the
# transfer lasts a while): the run ends at once; plugged in again, a new run finishes.
case_gps() {
cat >gps.sh <<'EOF2'
zrvupdate --yes --port /dev/ttyUSB0 gps.qor; echo "first status: $?"
sh await.sh gone /dev/ttyUSB0
echo "replug now"
sh await.sh back /dev/ttyUSB0
zrvupdate --yes --port /dev/ttyUSB0 gps.qor; echo "second status: $?"
EOF2
launch receiver --latency 30 --gps-image receiver-gps.bin --summary receiver-sum.txt
await_sims receiver
vm_start gps --usb-serial "$(tty_of receiver)" --monitor "$work/gps.mon" --file gps.sh --file await.sh \
  --file gps.qor -- sh gps.sh
await_output gps "$(progress_before_end 33)"
unplug "$work/gps.mon" usb0
await_output gps '^replug now'
replug "$work/gps.mon" usb0
vm_wait gps
stop_all
out=$(cat gps.out)
grep -qx "first status: 1" <<<"$out" || fail "gps unplug: the first run's status: $out"
grep -qx ">> GPS Upgrade Failed." <<<"$out" || fail "gps unplug: no failure text: $out"
grep -Eqx "!! line lost: (read|write) failed: .*/dev/ttyUSB0.*" <<<"$out" || fail "gps unplug: no lost-line cause: $out"
grep -qx "second status: 0" <<<"$out" || fail "gps unplug: the new run did not finish: $out"
[ "$(grep -c '^>> GPS Upgrade Finished.$' <<<"$out")" == 1 ] || fail "gps unplug: finished count: $out"
size=$(stat -c %s gps.bin)
tail -c "$size" receiver-gps.bin | cmp -s - gps.bin || fail "gps unplug: GPS blocks differ"
echo "vm: unplug during the GPS transfer passed"

}

# 6. A fleet of four adapters, the third pulled out mid-way: the other three finish, the
# summary names the cause.
case_fleet() {
for n in 0 1 2 3; do
  launch "clock$n" --reboot-seconds 1 --version-after-reboot F2.30 --records "clock$n.bin"
done
await_sims clock0 clock1 clock2 clock3
cat >fleet.sh <<'EOF2'
for n in 0 1 2 3; do echo "ttyUSB$n at $(readlink -f /sys/class/tty/ttyUSB$n/device | sed 's|.*/\([0-9]*-[0-9.]*\):1\.0/.*|\1|')"; done
zrvupdate --all --yes --port /dev/ttyUSB0 --port /dev/ttyUSB1 --port /dev/ttyUSB2 --port /dev/ttyUSB3 clock.qor
echo "fleet status: $?"
EOF2
vm_start fleet --usb-serial "$(tty_of clock0)" --usb-serial "$(tty_of clock1)" --usb-serial "$(tty_of clock2)" \
  --usb-serial "$(tty_of clock3)" --monitor "$work/fleet.mon" --file fleet.sh --file clock.qor -- sh fleet.sh
await_output fleet "^/dev/ttyUSB2: .*$(progress_before_end 46)"
unplug "$work/fleet.mon" usb2
vm_wait fleet
stop_all
out=$(cat fleet.out)
for n in 0 1 2 3; do
  grep -qx "ttyUSB$n at 1-$((n + 1))" <<<"$out" || fail "fleet: ttyUSB$n is not on the adapter given as number $n: $out"
done
grep -qx "fleet status: 1" <<<"$out" || fail "fleet: status: $out"
for n in 0 1 3; do
  grep -Eq "^/dev/ttyUSB$n +F2.20 +F2.30 +ZRV Upgrade Finished\. " <<<"$out" || fail "fleet: ttyUSB$n did not finish: $out"
  cmp -s all-records.bin "clock$n.bin" || fail "fleet: clock $n's records differ"
done
grep -Eq "^/dev/ttyUSB2 +F2.20 .*ZRV Upgrade Failed\. .* line lost: (read|write) failed: .+$" <<<"$out" ||
  fail "fleet: the pulled adapter's row: $out"
[ "$(stat -c %s clock2.bin 2>/dev/null || echo 0)" -lt "$(stat -c %s all-records.bin)" ] || fail "fleet: the pulled clock got every record"
echo "vm: fleet with a pulled adapter passed"
}

# ZRV_VM_CASES picks some of them (ports unplug gps fleet), as while working on one.
for c in ${ZRV_VM_CASES:-ports unplug gps fleet}; do "case_$c"; done
echo "vm: all cases passed"
