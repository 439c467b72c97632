#!/bin/bash
# Files a run is given that it must refuse before it reads them, each with the file and why: a
# ports file that names no port (a run given no ports would scan every port of this machine), one
# that does not read, is no regular file or is larger than a list of ports, a line with a NUL in
# it; a FIFO or an unreadable file as a trusted key; a payload larger than a clock takes. The
# machine the runs see is a made-up one without serial ports, so a run that widened would find none.
# Usage: inputs_refused_linux.sh BUILD
set -u
. "$(dirname "$0")/cli_common.sh"
bin=$(cd "$1" && pwd)
work=$(mktemp -d)
on_exit 'rm -rf "$work"'
cd "$work"
mkdir sys dev
export ZRV_SYS_CLASS_TTY=$work/sys ZRV_DEV_DIR=$work/dev
# No run may outlast this: a FIFO that blocked the open, or /dev/zero read to its end, would.
RUN_LIMIT=30

"$bin/zrvpack" --demo -o payload.qor >/dev/null || fail "zrvpack"
python3 "$(dirname "$0")/archive_tool.py" split payload.qor demo || fail "split the archive"
mv demo-4.bin loose.gps

: >empty.txt
printf '\n# the site'"'"'s ports\n   \t\n#/dev/ttyUSB0\n\n' >comments.txt
mkdir folder
mkfifo fifo
printf '# a NUL would cut the name\n/dev/ttyUSB0\0/../ttyS9\n' >nul.txt
printf '/dev/ttyUSB0\n' >big.txt; truncate -s 2M big.txt

# --ports-from: FILE, then the words of the refusal after "PROGRAM: ".
for row in "empty.txt|empty.txt: names no port (one a line: a device path such as /dev/ttyUSB0" \
           "comments.txt|comments.txt: names no port" \
           "folder|folder: cannot be read (Is a directory)" \
           "missing.txt|missing.txt: cannot be read (No such file or directory)" \
           "/proc/self/mem|/proc/self/mem: cannot be read (Input/output error)" \
           "/dev/zero|/dev/zero: cannot be read (a character device, not a regular file)" \
           "fifo|fifo: cannot be read (a FIFO, not a regular file)" \
           "nul.txt|nul.txt:2: holds a NUL byte: not a port" \
           "big.txt|big.txt: is 2097152 bytes: more than a list of ports (at most 1048576 bytes)"; do
  file=${row%%|*} words=${row#*|}
  timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --ports-from "$file" payload.qor >out.txt 2>err.txt; rc=$?
  expect_eq "$rc" 2 "--ports-from $file: exit status ($(head -c 300 err.txt))"
  grep -qF "$bin/zrvupdate: $words" err.txt || fail "--ports-from $file: not refused with [$words]: $(head -c 300 err.txt)"
  ! grep -q "Scanning\|asking" out.txt err.txt || fail "--ports-from $file: the run went on"
done

# --trust: a key file that cannot be read says why, a FIFO is refused before it is opened for good.
for row in "fifo|--trust fifo: cannot be read (a FIFO, not a regular file)" \
           "/proc/self/mem|--trust /proc/self/mem: cannot be read (Input/output error)" \
           "folder|--trust folder: cannot be read (Is a directory)"; do
  file=${row%%|*} words=${row#*|}
  timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --trust "$file" --info loose.gps >out.txt 2>err.txt; rc=$?
  expect_eq "$rc" 2 "--trust $file: exit status ($(head -c 300 err.txt))"
  grep -qF "$bin/zrvupdate: $words" err.txt || fail "--trust $file: not refused with [$words]: $(head -c 300 err.txt)"
done

# A payload larger than a clock takes is refused by its size: a sparse file of 4 GiB behind a
# valid GPS header, told of with no more memory than a small run takes (read whole, it would need
# gigabytes: std::bad_alloc). Under trusted keys the same, before anything is read.
openssl ecparam -name prime256v1 -genkey -noout -out key.pem 2>/dev/null && openssl ec -in key.pem -pubout -out pub.pem 2>/dev/null ||
  fail "a P-256 key pair"
head -c 128 loose.gps >huge.gps; truncate -s 4G huge.gps
too_large="huge.gps: is 4294967296 bytes: more than a clock takes (a payload is at most 16777216 bytes, 16 MiB)"
# A sanitizer build maps terabytes of shadow memory at its start, which no address-space cap
# allows: there the refusal and its words are checked without the cap (the plain build checks it).
memory_cap=1000000
grep -qa "__asan_init" "$bin/zrvupdate" && memory_cap=unlimited
for options in "--info" "--trust pub.pem --info" "--yes --port /dev/null"; do
  # shellcheck disable=SC2086 # the options are words
  (ulimit -v $memory_cap; exec timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" $options huge.gps) >out.txt 2>err.txt; rc=$?
  expect_eq "$rc" 3 "$options huge.gps: exit status ($(head -c 300 err.txt))"
  grep -qF "$too_large" err.txt || fail "$options huge.gps: not refused by its size: $(head -c 300 err.txt)"
done
# A loose image can never be signed: under trusted keys it is refused as such.
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --trust pub.pem --info loose.gps >out.txt 2>err.txt; rc=$?
expect_eq "$rc" 3 "--trust, a loose image: exit status"
grep -qF "loose.gps: not signed" err.txt || fail "--trust, a loose image: not refused as unsigned: $(head -c 300 err.txt)"
echo "inputs_refused_linux passed"
