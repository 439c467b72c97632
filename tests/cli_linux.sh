#!/bin/bash
set -u
. "$(dirname "$0")/cli_common.sh"
exe="$1"
work=$(mktemp -d); on_exit 'rm -rf "$work"'; cd "$work"

out=$("$exe" -V); rc=$?
expect_eq "$rc" 0 "-V status"
# Its name and version, no date: a build date would be false for every build but one.
expect_eq "$out" "zrvupdate $(sed -n 's/^project(zrvupdate VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")" "-V: name and version"
[ ! -e test.log ] || fail "-V must not open the log"
"$exe" --help | grep -q -- "--speed" || fail "--help"
"$exe" --bogus 2>err.txt; expect_eq $? 2 "usage error status"
grep -q "unknown option" err.txt || fail "usage error message"

"$exe" missing.gps >out.txt 2>err.txt; expect_eq $? 3 "missing payload status"
expect_match "$(cat err.txt)" "^Unable to load upgrade data from missing.gps$" "missing payload message"
head -1 test.log | grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:00$' || fail "date line"
sed -n 2p test.log | grep -Eq '^ [0-9]{5} run started$' || fail "the run's first line: $(sed -n 2p test.log)"
grep -q "gps : missing" test.log || fail "status line"

"$exe" >/dev/null 2>err.txt; expect_eq $? 3 "no payload behind the program"
grep -q "no upgrade data" err.txt || fail "no payload message"
"$exe" --port /dev/no-such-port "$0" >/dev/null 2>err.txt; expect_eq $? 3 "a payload of no known type"
expect_eq "$(sed -n 2p err.txt)" "$exe: $0: unknown payload type 'sh' (the types taken: .gps, .qor, .rom, .brx, .tfw, \
.s19 or .glo)" "a payload of no known type: the types taken"
# One payload a run, and a port is no payload: refused with what was given, before anything runs.
for row in "a.qor b.qor|two payloads given, 'a.qor' and 'b.qor': the upgrade takes one" \
           "a.qor /dev/null|'/dev/null' names a port or device, not a payload file: a port is named with --port"; do
  args=${row%%|*} why=${row#*|}
  # shellcheck disable=SC2086
  "$exe" -y $args >out.txt 2>err.txt; expect_eq $? 2 "$args: exit status"
  expect_eq "$(cat err.txt)" "$exe: $why
Try '$exe --help' for more information." "$args: the refusal"
done
"$exe" --timeout soon x.gps >/dev/null 2>err.txt; expect_eq $? 2 "a time-out that is no number"
"$exe" --help | grep -q "^  5    no clock answered" || fail "--help lists the exit statuses"
# A refused value: one line with the option and the value, then the hint; never an abort.
"$exe" --all --jobs 2x x.qor >/dev/null 2>err.txt; expect_eq $? 2 "a bad number of clocks"
expect_eq "$(cat err.txt)" "$exe: --jobs: '2x' is not a whole number
Try '$exe --help' for more information." "a bad number of clocks: the message"
# The README documents every option the help lists (both come from the option table's names).
listed=$("$exe" --help | sed -n 's/^  \(-., \|    \)--\([a-z-]*\).*/\2/p')
[ "$(wc -l <<<"$listed")" -ge 20 ] || fail "--help: too few options found: $listed"
for option in $listed; do
  grep -qF -- "\`--$option" "$(dirname "$0")/../README.md" || fail "README does not document --$option"
done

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
# An adapter's strings are the adapter's own: controls in them (here one that retitles the
# terminal) are shown escaped, never passed to the terminal.
printf 'FT\033]0;owned\007DI\n' >"$usb/manufacturer"
list=$(ZRV_SYS_CLASS_TTY="$root/sys/class/tty" ZRV_DEV_DIR="$root/dev" "$exe" --list-ports)
if LC_ALL=C grep -q $'[\e\a]' <<<"$list"; then fail "--list-ports passes an adapter's control characters through"; fi
grep -Fq 'manufacturer="FT\x1b]0;owned\x07DI"' <<<"$list" || fail "--list-ports: the string is not shown escaped: $list"
printf 'FTDI\n' >"$usb/manufacturer"
# Someone outside the node's group may not open it, and is told which group to join.
dialout_checks="dialout hint"
if have_tool setpriv "$dialout_checks" &&
   { getent group dialout >/dev/null || skip_or_fail "$dialout_checks" "this system has no dialout group"; } &&
   { [ "$(id -u)" = 0 ] || { echo "SKIP $dialout_checks: running as another user needs root"; false; }; }; then
  chgrp dialout "$root/dev/ttyS10" || fail "$dialout_checks: cannot give the node to the dialout group"
  share_with_others "$exe" || fail "$dialout_checks: cannot copy $exe where nobody may run it"
  as_nobody=$(ZRV_SYS_CLASS_TTY="$root/sys/class/tty" ZRV_DEV_DIR="$root/dev" \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$shared_folder/$(basename "$exe")" --list-ports)
  expect_match "$as_nobody" "ttyS10 .*access=no \(group dialout: sudo usermod -aG dialout" "dialout hint"
  # Opening it says the same.
  setpriv --reuid=65534 --regid=65534 --clear-groups "$shared_folder/$(basename "$exe")" -y --port "$root/dev/ttyS10" \
    image.rom >/dev/null 2>err.txt
  expect_eq $? 4 "$dialout_checks: opening the port, exit status"
  expect_eq "$(grep -v '^zrvupdate: cannot write the log ' err.txt)" "$shared_folder/$(basename "$exe"): Unable to open comm port. (port \
$root/dev/ttyS10: Permission denied (the port belongs to group dialout: sudo usermod -aG dialout \$USER, then log in \
again))" "$dialout_checks: opening the port names the group to join"
  # A group whose entry outgrows a small look-up buffer (a long member list: here 33 kB) is named
  # the same way by both. The group file with it is seen only in a private mount namespace.
  crowd_checks="a group with a long member list"
  if have_tool unshare "$crowd_checks" &&
     { why=$(unshare -m true 2>&1) || skip_or_fail "$crowd_checks" "no private mount namespace here ($why)"; }; then
    { cat /etc/group; printf 'zrvcrowd:x:64990:'; seq -f 'member%04g' 3000 | paste -sd,; } >crowd.group
    chgrp 64990 "$root/dev/ttyS10" || fail "$crowd_checks: cannot give the node to group 64990"
    ZRV_SYS_CLASS_TTY="$root/sys/class/tty" ZRV_DEV_DIR="$root/dev" unshare -m bash -c '
      mount --bind "$1" /etc/group || exit 9
      setpriv --reuid=65534 --regid=65534 --clear-groups "$2" --list-ports >crowd.list
      setpriv --reuid=65534 --regid=65534 --clear-groups "$2" -y --port "$3" image.rom >/dev/null 2>crowd.err
      echo $? >crowd.rc' - "$PWD/crowd.group" "$shared_folder/$(basename "$exe")" "$root/dev/ttyS10"
    expect_eq $? 0 "$crowd_checks: the private group file"
    expect_match "$(cat crowd.list)" "ttyS10 .*access=no \(group zrvcrowd: sudo usermod -aG zrvcrowd" "$crowd_checks: --list-ports"
    expect_eq "$(cat crowd.rc)" 4 "$crowd_checks: opening the port, exit status"
    grep -Fq "ttyS10: Permission denied (the port belongs to group zrvcrowd: sudo usermod -aG zrvcrowd \$USER, then" \
      crowd.err || fail "$crowd_checks: opening the port does not name the group to join: $(cat crowd.err)"
    chgrp dialout "$root/dev/ttyS10"
  fi
fi
# zrvsim's options: a bad number is refused with the option and the value, never an abort.
sim="$(dirname "$exe")/tools/zrvsim/zrvsim"
"$sim" --speed 12x >sim.out 2>sim.err; expect_eq $? 2 "zrvsim, a bad number"
expect_eq "$(head -1 sim.err)" "zrvsim: --speed: '12x' is not a whole number" "zrvsim, a bad number: why"
"$sim" --nak-block 3 >sim.out 2>sim.err; expect_eq $? 2 "zrvsim, a bad pair"
"$sim" --keep-version --version-after-reboot F2.30 >sim.out 2>sim.err; expect_eq $? 2 "zrvsim, two versions after the reboot"
expect_eq "$(head -1 sim.err)" "zrvsim: --keep-version and --version-after-reboot contradict each other: give one" \
  "zrvsim, two versions after the reboot: why"
[ ! -s sim.out ] || fail "zrvsim, two versions after the reboot: it started: $(cat sim.out)"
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
# zrvpack --info shows an archive as zrvupdate --info does.
expect_eq "$("$pack" --info vendor.qor)" "$info" "zrvpack --info and zrvupdate --info agree"
# zrvpack without what it needs: one line that names what is missing, the hint, status 2.
no_images="zrvpack: no images: give --clock FILE, --clock-515 FILE, --gps FILE or --demo (or an existing archive to sign or bundle)"
no_output="zrvpack: no output named: give -o OUTPUT"
for row in ":$no_images" "-o x.qor:$no_images" "--caption C --bundle $exe -o x:$no_images" "--demo:$no_output" \
           "--bundle $exe vendor.qor:$no_output" "--info:zrvpack: --info needs a file: an archive or a bundled program"; do
  args=${row%%:*} why=${row#*:}
  # shellcheck disable=SC2086
  "$pack" $args >out.txt 2>err.txt; expect_eq $? 2 "zrvpack $args: exit status"
  expect_eq "$(cat err.txt)" "$why
Try 'zrvpack --help' for more information." "zrvpack $args: the message"
  [ ! -s out.txt ] || fail "zrvpack $args: wrote to standard output: $(cat out.txt)"
done
# A bundled program can be run as it is: it keeps its program's mode.
cp "$exe" prog750; chmod 750 prog750
for program in "$exe" prog750; do
  rm -f bundled-mode
  (umask 077; "$pack" --demo --bundle "$program" -o bundled-mode >/dev/null) || fail "zrvpack --bundle $program"
  expect_eq "$(stat -c %a bundled-mode)" "$(stat -c %a "$program")" "zrvpack --bundle $program: the mode"
  ./bundled-mode --info >/dev/null || fail "zrvpack --bundle $program: the bundled program does not run"
done
# An existing archive is bundled as it is, after checking that it is one.
"$pack" --bundle "$exe" --caption "Vendor 2.30" vendor.qor -o bundled-vendor >out.txt || fail "zrvpack --bundle IN.qor"
expect_eq "$(cat out.txt)" "bundled-vendor: $exe with vendor.qor, unsigned" "zrvpack --bundle IN.qor: the report"
expect_eq "$(tail -c +$(($(stat -c %s "$exe") + 1)) bundled-vendor | head -c "$(stat -c %s vendor.qor)" | sha256sum)" \
  "$(sha256sum <vendor.qor)" "zrvpack --bundle IN.qor: the archive as it is"
expect_match "$(./bundled-vendor --info)" "^caption: Vendor 2.30$" "zrvpack --bundle IN.qor: the caption"
expect_eq "$("$pack" --info bundled-vendor)" "$(./bundled-vendor --info)" "zrvpack --info of a bundled program"
"$pack" --bundle "$exe" records515.bin -o not-bundled >out.txt 2>err.txt; expect_eq $? 1 "zrvpack --bundle of no archive"
expect_eq "$(cat err.txt)" "zrvpack: records515.bin: not an upgrade archive" "zrvpack --bundle of no archive: why"
[ ! -e not-bundled ] || fail "zrvpack --bundle of no archive: wrote a program"
"$pack" --demo --bundle no-such-program -o not-bundled >/dev/null 2>err.txt; expect_eq $? 1 "zrvpack --bundle of a missing program"
expect_eq "$(cat err.txt)" "zrvpack: cannot read no-such-program" "zrvpack --bundle of a missing program: why"
[ ! -e not-bundled ] || fail "zrvpack --bundle of a missing program: wrote a file"
"$exe" --info broken.gps 2>err.txt; expect_eq $? 3 "--info of a missing file"
grep -q "broken.gps: cannot be read" err.txt || fail "--info names the file and why"
# Clock and GPS images that name memory beyond what they can be sent to are refused by every
# door (upgrade, --info, zrvpack), with the address or span that does not fit.
python3 - <<'PY'
def srec(kind, address, data):
    n = {"1": 2, "2": 3, "3": 4}[kind]
    body = bytes([n + len(data) + 1]) + address.to_bytes(n, "big") + data
    return "S" + kind + body.hex().upper() + "%02X" % (~sum(body) & 0xFF) + "\n"
data = bytes(range(16))
open("far.s19", "w").write(srec("1", 0x4000, data) + srec("3", 0x12345400, data))
open("alias.glo", "w").write(srec("1", 0x4000, data) + srec("2", 0xFD8000, data))
open("wide.rom", "w").write(srec("3", 0, data) + srec("3", 0xFFFFFFF0, data))
PY
far="S-record at 0x12345400 lies outside the clock's flash window (line 2)"
alias="S-record at 0xFD8000 goes to the same clock address (page FD, 0x8000) as the one at 0x4000 (line 2)"
wide="the S-records span 0x0 to 0xFFFFFFFF: more than the GPS image header's 32-bit span field holds"
for row in "far.s19:$far" "alias.glo:$alias" "wide.rom:$wide"; do
  file=${row%%:*} why=${row#*:}
  "$exe" -y --port /dev/null "$file" >/dev/null 2>err.txt; expect_eq $? 3 "$file: exit status"
  expect_eq "$(cat err.txt)" "Unable to load upgrade data from $file
$exe: $file: $why" "$file: refusal"
  "$exe" --info "$file" >/dev/null 2>err.txt; expect_eq $? 3 "--info $file: exit status"
  expect_eq "$(cat err.txt)" "$exe: $file: $why" "--info $file: refusal"
  case "$file" in *.rom) as=--gps kind=GPS ;; *) as=--clock kind=clock ;; esac
  "$pack" $as "$file" -o refused.qor >/dev/null 2>err.txt; expect_eq $? 1 "zrvpack $as $file: exit status"
  expect_eq "$(cat err.txt)" "zrvpack: $file: not a valid $kind image: $why" "zrvpack $as $file: refusal"
  [ ! -s refused.qor ] || fail "zrvpack $as $file: wrote an archive"
done
# The man pages, made from --help by help2man, read as pages: man and lexgrog take them without a
# warning; NAME, SYNOPSIS and DESCRIPTION come first; SYNOPSIS holds every usage form of --help,
# each starting a line of its own, and DESCRIPTION starts with the text after them; nothing runs
# past 80 columns; command lines of the help stay lines of their own.
man_checks="man pages"
if have_tool help2man "$man_checks" && have_tool man "$man_checks" && have_tool lexgrog "$man_checks"; then
  mandir="$(dirname "$exe")/man"
  for row in "zrvupdate|$exe|upgrade the firmware of a ZRV clock and its GPS receiver over a serial line|" \
             "zrvsim|$sim|a simulated ZRV clock on a pseudo-terminal, for tests and demonstrations|" \
             "zrvpack|$pack|build ZRV upgrade archives|openssl dgst -sha256 -sign KEY.pem -out SIG BODY.qor;cat BODY.qor SIG >SIGNED.qor"; do
    IFS='|' read -r name program summary alone <<<"$row"
    page="$mandir/$name.1"
    [ -s "$page" ] || fail "$name.1 was not built (cmake --build ... --target manpages)"
    [ ! "$program" -nt "$page" ] || fail "$name.1 is older than $name (cmake --build ... --target manpages)"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    expect_eq "$warnings" "" "$name.1: man's warnings"
    expect_eq "$(lexgrog "$page" 2>&1)" "$page: \"$name - $summary\"" "$name.1: lexgrog"
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | col -bx)
    expect_eq "$(sed -n '2,$p' <<<"$text" | grep '^[A-Z]' | head -3 | tr '\n' ' ')" "NAME SYNOPSIS DESCRIPTION " "$name.1: sections"
    long=$(awk 'length > 80' <<<"$text")
    [ -z "$long" ] || fail "$name.1: lines past 80 columns: $long"
    synopsis=$(sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' <<<"$text" | sed '1d;$d')
    description=$(sed -n '/^DESCRIPTION$/,$p' <<<"$text" | sed 1d)
    help=$("$program" --help)
    forms=$(sed -n "s/^\\(Usage:\\|  or:\\|\\s\\+\\)\\s*\\($name \\)/\\2/p" <<<"$help")
    [ -n "$forms" ] || fail "$name --help has no usage line"
    expect_eq "$(grep -c "^       $name " <<<"$synopsis")" "$(wc -l <<<"$forms")" "$name.1: one synopsis line per usage form"
    flat=$(tr -s ' \n' '  ' <<<"$synopsis")
    while read -r form; do
      grep -qF -- "$(tr -s ' ' <<<"$form")" <<<"$flat" || fail "$name.1: the synopsis lacks [$form]: $synopsis"
    done <<<"$forms"
    if grep -q "^       $name " <<<"$description"; then fail "$name.1: a usage form in DESCRIPTION"; fi
    first=$(grep -vE "^(Usage:|  or:|\s+$name )" <<<"$help" | grep -m1 . | tr -s ' ' | sed 's/^ //' | cut -d' ' -f1-4)
    expect_match "$first" "^[A-Z][a-z]* [a-z]" "$name --help: the text after the usage forms starts a sentence"
    expect_eq "$(grep -m1 . <<<"$description" | sed 's/^ *//' | tr -s ' ' | cut -d' ' -f1-4)" "$first" "$name.1: DESCRIPTION's start"
    IFS=';' read -ra lines <<<"$alone"
    for line in "${lines[@]}"; do
      grep -qxE " *$(sed 's/[.[\*^$()+?{}|]/\\&/g' <<<"$line")" <<<"$text" || fail "$name.1: [$line] is no line of its own"
    done
  done
fi

# A payload file that does not read says why, in the system's words.
mkdir folder.gps
cp image.rom secret.rom && chmod 600 secret.rom
for row in "missing.gps:No such file or directory" "folder.gps:Is a directory" "secret.rom:Permission denied"; do
  file=${row%%:*} why=${row#*:} as=() nolog="" run="$exe"
  if [ "$file" = secret.rom ]; then
    # nobody may not write test.log here either, and is told so first.
    nolog="zrvupdate: cannot write the log $(pwd -P)/test.log: Permission denied; going on without it
"
    # Root reads every file: the unreadable one is tried as nobody, with a copy of the tool.
    have_tool setpriv "an unreadable payload file" || continue
    [ "$(id -u)" = 0 ] || { echo "SKIP an unreadable payload file: running as another user needs root"; continue; }
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    share_with_others "$exe" || fail "an unreadable payload file: cannot copy $exe where nobody may run it"
    run="$shared_folder/$(basename "$exe")"
    "${as[@]}" test -x "$run" || fail "an unreadable payload file: nobody may not run $run"
    chmod 755 "$work"
  fi
  "${as[@]}" "$run" -y --port /dev/null "$file" >/dev/null 2>err.txt; expect_eq $? 3 "$file: exit status"
  expect_eq "$(cat err.txt)" "${nolog}Unable to load upgrade data from $file
$run: $file: cannot be read ($why)" "$file: the reason"
done
chmod 700 "$work"
# An empty payload file says so, for an upgrade and for --info.
: >empty.s19
"$exe" -y --port /dev/null empty.s19 >/dev/null 2>err.txt; expect_eq $? 3 "empty payload: exit status"
expect_eq "$(cat err.txt)" "Unable to load upgrade data from empty.s19
$exe: empty.s19: the payload is empty" "empty payload: the reason"
"$exe" --info empty.s19 >/dev/null 2>err.txt; expect_eq $? 3 "--info of an empty payload: exit status"
expect_eq "$(cat err.txt)" "$exe: empty.s19: the payload is empty" "--info of an empty payload: the reason"

# A folder where test.log cannot be written: said once on standard error, with the file and the
# system's reason, and the run goes on (here to its missing payload).
mkdir -p log-folder/test.log log-denied
for row in "log-folder:Is a directory" "log-denied:Permission denied"; do
  folder=${row%%:*} why=${row#*:} as=() run="$exe"
  if [ "$folder" = log-denied ]; then
    # Root writes every folder: the run is tried as nobody, with a copy of the tool.
    have_tool setpriv "an unwritable log" || continue
    [ "$(id -u)" = 0 ] || { echo "SKIP an unwritable log: running as another user needs root"; continue; }
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    chmod 755 "$work" log-denied
    share_with_others "$exe" || fail "an unwritable log: cannot copy $exe where nobody may run it"
    run="$shared_folder/$(basename "$exe")"
    "${as[@]}" test -x "$run" || fail "an unwritable log: nobody may not run $run"
  fi
  (cd "$folder" && "${as[@]}" "$run" -y --port /dev/null missing.gps >../out.txt 2>../err.txt); rc=$?
  expect_eq "$rc" 3 "$folder: exit status"
  expect_eq "$(cat err.txt)" "zrvupdate: cannot write the log $(cd "$folder" && pwd -P)/test.log: $why; going on without it
Unable to load upgrade data from missing.gps
$run: missing.gps: cannot be read (No such file or directory)" "$folder: the log's failure, once, then the run's own"
done
chmod 700 "$work"

# The readers' diagnostic lines go to test.log, and to the terminal only with -v: standard error
# holds just the reason.
printf 'QORPAX\0' >bad.qor
"$exe" -y --port /dev/null bad.qor >out.txt 2>err.txt; expect_eq $? 3 "bad archive: exit status"
expect_eq "$(cat err.txt)" "Unable to load upgrade data from bad.qor
$exe: bad.qor: not an upgrade archive (no QORPAK header)" "bad archive: standard error"
grep -q "^ [0-9]\{5\} bad archive 6$" test.log || fail "bad archive: no diagnostic line in test.log"
"$exe" -v -y --port /dev/null bad.qor >out.txt 2>err.txt
grep -q "bad archive 6" out.txt || fail "bad archive: -v does not show the diagnostic line"
"$exe" -y --timeout 1 --port /dev/null vendor.qor >/dev/null 2>err.txt
if grep -q "versionLen" err.txt; then fail "an archive that loads: diagnostic lines on standard error"; fi
grep -q "versionLen 5" test.log || fail "an archive that loads: no versionLen line in test.log"

# A speed the line does not take: the message lists those it does.
"$exe" --speed 1234 x.gps >/dev/null 2>err.txt; expect_eq $? 2 "unsupported speed: exit status"
expect_eq "$(head -1 err.txt)" "$exe: --speed: '1234' is not a supported speed (50, 75, 110, 134, 150, 200, 300, 600, \
1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, \
1152000, 1500000, 2000000, 2500000, 3000000, 3500000 or 4000000)" "unsupported speed: the message"
echo "cli_linux passed"
