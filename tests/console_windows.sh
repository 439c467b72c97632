#!/bin/bash
# zrvupdate-cli.exe under Wine against zrvsim clocks on pseudo-terminals mapped to COM ports:
# an unattended upgrade (the clock asked afterwards), its JSON result, a fleet over two ports,
# the port listing, plain lines through a pipe, and exit statuses as a batch file sees them.
#   console_windows.sh ZRVUPDATE-CLI.EXE NATIVE_BUILD_DIR
set -u -o pipefail
. "$(dirname "$0")/cli_common.sh"
tools=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$1"); native=$(realpath "$2")
sim="$native/tools/zrvsim/zrvsim"
# Without Wine or the native build's simulator the test cannot run here: skipped (77), or a
# failure in CI.
have_tool wine "zrvupdate-cli.exe under Wine" || exit 77
if [ ! -x "$sim" ] || [ ! -x "$native/zrvpack" ]; then
  skip_or_fail "zrvupdate-cli.exe under Wine" "no zrvsim and zrvpack in $native: build the native tree first" || exit 77
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$(dirname "$exe")/console-wineprefix"
RUN_LIMIT=180
session=""
[ "$(id -u)" != 0 ] || session="setpriv --bounding-set -sys_admin"
work=$(mktemp -d)
pids=()
# Every COM name this test maps. None is left mapped after it: a pseudo-terminal's number is
# reused by other programs, and listing the ports opens each one.
test_ports=(COM3 COM10)
for ((n = 20; n < 90; n++)); do test_ports+=("COM$n"); done
unmap_com() {
  local name
  { printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
    for name in "${test_ports[@]}"; do printf '"%s"=-\r\n' "$name"; done; } >"$work/unmap.reg"
  (cd "$work" && wine regedit /S unmap.reg >/dev/null 2>&1)
  wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
  for name in "${test_ports[@]}"; do rm -f "$WINEPREFIX/dosdevices/${name,,}"; done
}
cleanup() {
  stop_all
  unmap_com
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work"
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
cp "$exe" zrvupdate-cli.exe
unmap_com  # what a run that was killed left

# map_com NAME TTY...: each COM name of the prefix is the pseudo-terminal after it. Wine rewrites
# dosdevices from its registry when it starts: named there (one import for all), the server
# restarted, then linked.
map_com() {
  local i
  { printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
    for ((i = 1; i < $#; i += 2)); do
      local name=${!i} j=$((i + 1))
      printf '"%s"="%s"\r\n' "$name" "${!j}"
    done; } >ports.reg
  wine regedit /S ports.reg >/dev/null 2>&1 || fail "the COM ports' registry entries"
  wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
  # The server of the runs below, started here: one the tool's run started would write its own
  # diagnostics into that run's output when it is stopped. It opens the ports: as root, without
  # the capability that lets root open a line another program holds exclusively (TIOCEXCL).
  $session wineserver -p >/dev/null 2>&1
  for ((i = 1; i < $#; i += 2)); do
    local name=${!i} j=$((i + 1))
    rm -f "$WINEPREFIX/dosdevices/${name,,}"
    ln -s "${!j}" "$WINEPREFIX/dosdevices/${name,,}"
  done
}
cli() { timeout -s KILL $RUN_LIMIT wine zrvupdate-cli.exe "$@"; }

"$native/zrvpack" --demo -o payload.qor >/dev/null || fail "zrvpack"
python3 "$tools/archive_tool.py" split payload.qor demo || fail "split the archive"
mv demo-14.bin expected-records.bin
python3 "$tools/archive_tool.py" make clock.qor 14:F2.30:expected-records.bin || fail "clock archive"

echo "-- one clock on COM3, unattended, JSON; then a fleet over COM3 and COM10 through a pipe"
launch good1 --reboot-seconds 1 --version-after-reboot F2.30 --records good1.bin
launch good2 --reboot-seconds 1 --version-after-reboot F2.30 --clock-version F2.10 --records good2.bin
await_sims good1 good2
map_com COM3 "$(tty_of good1)" COM10 "$(tty_of good2)"

cli --list-ports >ports.out 2>&1; rc=$?
expect_eq "$rc" 0 "--list-ports status"
expect_eq "$(tr -d '\r' <ports.out | grep -E '^COM(3|10) ' | cut -d' ' -f1)" $'COM3\nCOM10' "--list-ports: both mapped ports, COM3 first"
grep -Eq '^COM3 .* access=yes$' ports.out || fail "--list-ports: COM3 opens: $(cat ports.out)"
# COM10's line held exclusively (as another program holding it open does): it reads as in use.
python3 - "$(tty_of good2)" >busy.out 2>&1 <<'PY'
import fcntl, os, subprocess, sys, termios
line = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(line, termios.TIOCEXCL)
try:
    sys.stdout.write(subprocess.run(["wine", "zrvupdate-cli.exe", "--list-ports"], capture_output=True, text=True,
                                    timeout=120).stdout)
finally:
    fcntl.ioctl(line, termios.TIOCNXCL)
    os.close(line)
PY
expect_eq "$(tr -d '\r' <busy.out | grep '^COM10 ')" "COM10  access=no (COM10 is in use by another program)" "--list-ports: COM10 in use"

# The payload behind the program, as zrvpack bundles it: found through the exe's own path.
"$native/zrvpack" --bundle zrvupdate-cli.exe clock.qor -o bundled-cli.exe >/dev/null || fail "zrvpack --bundle zrvupdate-cli.exe"
timeout -s KILL $RUN_LIMIT wine bundled-cli.exe --yes --json --port COM3 >one.json 2>one.err; rc=$?
expect_eq "$rc" 0 "unattended upgrade on COM3: $(tail -3 one.err)"
python3 - one.json <<'PY' || fail "the JSON result of the upgrade: $(tail -2 one.json)"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
result = events[-1]
assert result["event"] == "result" and result["outcome"] == "clock-finished" and result["exit"] == 0, result
PY
cmp -s expected-records.bin good1.bin || fail "COM3: the clock's records differ from the payload's"
# The clock itself, asked again: it runs what it was sent.
cli --query --timeout 3 --port COM3 clock.qor >q.out 2>&1; rc=$?
expect_eq "$rc" 0 "query after the upgrade"
grep -Eq "COM3 +F2\.30 " q.out || fail "after the upgrade COM3 does not run F2.30: $(cat q.out)"

cli --all --yes --timeout 5 --port COM3 --port '\\.\COM10' --report fleet.csv --metrics fleet.prom clock.qor 2>&1 |
  cat >all.out; rc=${PIPESTATUS[0]}
expect_eq "$rc" 0 "fleet over COM3 and COM10: $(tail -5 all.out)"
cmp -s expected-records.bin good2.bin || fail "COM10: the clock's records differ from the payload's"
grep -q 'already current' all.out || fail "fleet: COM3 (already upgraded) is not left alone: $(cat all.out)"
if LC_ALL=C grep -q $'\e' all.out one.err; then fail "escape sequences written to a pipe"; fi
grep -q '^upgrading every clock that answers on 2 ports' all.out || fail "fleet: no plain first line: $(head -3 all.out)"
grep -q 'COM10.*F2\.10.*F2\.30' fleet.csv || fail "fleet: the report lacks the upgraded clock: $(cat fleet.csv)"
grep -q 'COM10' fleet.prom || fail "fleet: the metrics lack the upgraded clock: $(cat fleet.prom)"
# The payload readers' diagnostic lines go to the log, not to the user's console.
if grep -q 'versionLen' all.out one.err q.out; then fail "payload diagnostic lines on the console"; fi
grep -q 'versionLen 5' test.log || fail "no payload diagnostic line in test.log"
stop_all

echo "-- exit statuses through a batch file: a failing clock, a silent one, a port that is not there"
launch faulty --echo-fault 2:10 --records faulty.bin
launch silent --silent
await_sims faulty silent
map_com COM3 "$(tty_of faulty)" COM10 "$(tty_of silent)"
# One case a line: the run's options, then the exit status cmd.exe's ERRORLEVEL must show.
cases=(
  "--yes --port COM3 clock.qor|1"
  "--yes --timeout 3 --port COM10 clock.qor|5"
  "--yes --port COM7 clock.qor|4"
  "--yes --port COM3 missing.qor|3"
)
{
  echo "@echo off"
  for i in "${!cases[@]}"; do
    echo "zrvupdate-cli.exe ${cases[$i]%|*} >case$i.out 2>&1"
    echo "echo case$i=%ERRORLEVEL%"
  done
} | sed 's/$/\r/' >cases.bat
timeout -s KILL $((4 * RUN_LIMIT)) wine cmd /c cases.bat >bat.out 2>bat.err
for i in "${!cases[@]}"; do
  got=$(tr -d '\r' <bat.out | sed -n "s/^case$i=//p")
  expect_eq "$got" "${cases[$i]#*|}" "ERRORLEVEL of zrvupdate-cli.exe ${cases[$i]%|*} ($(tail -2 case$i.out 2>/dev/null | tr -d '\r'))"
done
# The clock left in its boot loader names the command that finishes it, as cmd.exe reads it.
grep -Eq 'zrvupdate-cli(\.exe)? --recover --port COM3 clock\.qor' case0.out || fail "no recover command: $(tail -3 case0.out)"
stop_all

# More ports than one WaitForMultipleObjects takes (64): one clock that answers among silent
# ones, the ports from a ports file.
echo "-- a fleet of 70 COM ports"
launch fleet-good --reboot-seconds 1 --version-after-reboot F2.30 --records fleet-good.bin
names=(fleet-good)
for ((n = 21; n < 90; n++)); do launch "silent$n" --silent; names+=("silent$n"); done
await_sims "${names[@]}"
mapping=(COM20 "$(tty_of fleet-good)")
echo COM20 >ports.txt
for ((n = 21; n < 90; n++)); do
  mapping+=("COM$n" "$(tty_of "silent$n")")
  echo "COM$n" >>ports.txt
done
map_com "${mapping[@]}"
cli --all --yes --timeout 5 --ports-from ports.txt clock.qor >many.out 2>&1; rc=$?
expect_eq "$rc" 0 "a fleet of 70 ports: $(tail -3 many.out)"
cmp -s expected-records.bin fleet-good.bin || fail "a fleet of 70 ports: COM20's records differ"
grep -q '^1 clock answered on 70 ports: 1 finished' many.out || fail "a fleet of 70 ports: $(tail -3 many.out)"
echo "console_windows passed"
