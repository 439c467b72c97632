#!/bin/bash
# The upgrade page in headless Chromium against simulated clocks, driven by run-page as a person
# would: what the clock stored must equal the payload byte for byte, the speeds the page set must
# reach the line, and a failure must show its text and its cause on the page. No run may see its
# Content-Security-Policy refuse anything. The page's own checks (check-page: the offline copy,
# installing, the policy, DTR and RTS) run first.
# Signed payloads are tried on the page with keys built in, site-keyed beside SITE, with the keys
# of the web build's signature fixture (tests/sigfixture beside SITE).
# Usage: tests/web/cases.sh BUILD SITE [SHOTS]
#   BUILD  the native build folder (zrvpack, tools/zrvsim/zrvsim)
#   SITE   the built page (build/web/site)
#   SHOTS  where the screenshots of every state are kept, a folder a case (default: not kept)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../cli_common.sh"
bin=$(cd "$1" && pwd)
site=$(cd "$2" && pwd)
shots=${3:-}
[ -z "$shots" ] || { mkdir -p "$shots" && shots=$(cd "$shots" && pwd); }
export ZRVSIM="$bin/tools/zrvsim/zrvsim"
have_tool chromium "the browser cases" || exit 0
[ -d "$here/node_modules/puppeteer-core" ] || fail "puppeteer-core is not installed: (cd tests/web && npm ci)"
work=$(mktemp -d)
on_exit 'rm -rf "$work"'
cd "$work"
# No page run may outlast this, whatever the page or the clock does (run-page has its own, shorter).
RUN_LIMIT=240
passed=0

# run_page CASE OPTION...: run-page on the site with the options, its lines in CASE.out, its
# screenshots in SHOTS/CASE; sets rc.
run_page() {
  local name="$1"; shift
  local keep=()
  [ -z "$shots" ] || { rm -rf "${shots:?}/$name"; keep=(--screenshots "$shots/$name"); }
  # SIGTERM first: puppeteer closes its browser on it; one left behind would outlive this script.
  timeout -s TERM -k 10 $RUN_LIMIT "$here/run-page" --timeout 180 "${keep[@]}" "$@" >"$name.out" 2>&1; rc=$?
  sed "s/^/  $name| /" "$name.out"
  ! grep -q "^csp violation: " "$name.out" || fail "$name: the page's policy refused what the page does"
}
# shows CASE LINE: run-page printed LINE (exactly) for CASE.
shows() { grep -qxF -- "$2" "$1.out" || fail "$1: the page never showed [$2]"; }
# The same for a line given as an extended regular expression.
shows_match() { grep -qxE -- "$2" "$1.out" || fail "$1: the page never showed a line matching [$2]"; }
done_case() { passed=$((passed + 1)); echo "ok: $1"; }

timeout -s TERM -k 10 $RUN_LIMIT "$here/check-page" --site "$site" >check-page.out 2>&1; rc=$?
sed "s/^/  check-page| /" check-page.out
expect_eq "$rc" 0 "the page's own checks"
done_case "the page's own checks"

"$bin/zrvpack" --demo -o payload.zrv >/dev/null || fail "zrvpack --demo"
python3 "$here/../archive_tool.py" split payload.zrv demo || fail "split the archive"
mv demo-14.bin expected-records.bin; mv demo-4.bin expected-gps.bin
records=$(($(stat -c %s expected-records.bin) / 1027))
python3 "$here/../archive_tool.py" make clock.zrv 14:F2.30:expected-records.bin || fail "clock archive"

# Combined upgrade from a payload file chosen on the page: the records at the user speed after the
# boot request at 115200 bit/s, the reboot wait, the GPS blocks; the log downloads as test.log.
# The server sends the page's policy as a header.
start_sim --reboot-seconds 1 --version-after-reboot F2.30 --records got-records.bin --gps-image got-gps.bin --summary sum1.txt
run_page combined --pty "$tty" --site "$site" --payload payload.zrv --log combined.log --csp-header
stop_sim "combined upgrade"
expect_eq "$rc" 0 "combined upgrade: run-page status"
shows combined "status: Waiting for reboot."
shows combined "status: GPS Upgrade Finished."
shows combined "outcome: finished"
cmp -s expected-records.bin got-records.bin || fail "combined upgrade: the clock records differ"
cmp -s expected-gps.bin got-gps.bin || fail "combined upgrade: the GPS blocks differ"
grep -q "^speeds=9600,115200$" sum1.txt || fail "combined upgrade: speeds on the line: $(grep speeds sum1.txt)"
grep -q "^relay: open 115200 8 none 1$" combined.out || fail "combined upgrade: the port never reopened at 115200 bit/s"
# The port is chosen from the button's click (a user gesture), with adapters listed by their USB ids.
grep -Eq '^serial: requestPort \{"filters":\[.*"usbVendorId":1027.*\],"userActivation":true\}$' combined.out ||
  fail "combined upgrade: requestPort not from a gesture, or no filter for the adapter"
[ -s combined.log ] || fail "combined upgrade: no test.log downloaded"
grep -q "upgrade result:GPS Upgrade Finished." combined.log || fail "combined upgrade: the downloaded log has no result"
grep -q "parameters: 115200,N,8,1" combined.log || fail "combined upgrade: the downloaded log has no speed switch"
done_case "combined upgrade"

# The first and the last screen, served with the vendor's combined archive. Before a port is
# chosen nothing is searched: the page asks for the port, names what the upgrade data holds, and
# has one Settings control. At the end it says what the clock runs now (the simulated clock comes
# back with the version it was sent) and that its receiver took its image, and it counts the GPS
# blocks sent as the terminal does, all of them, with its bar full.
"$bin/zrvpack" --web screens-site payload.zrv --site "$site" >zrvpack-screens.out 2>&1 ||
  fail "zrvpack --web with the combined archive: $(cat zrvpack-screens.out)"
gps_blocks=$(($(stat -c %s expected-gps.bin) / 128))
start_sim --reboot-seconds 1 --version-after-reboot F2.30 --records got-screens.bin --gps-image got-screens-gps.bin
run_page screens --pty "$tty" --site screens-site
stop_sim "first and last screens"
expect_eq "$rc" 0 "first and last screens: run-page status"
shows screens "first screen title: Combined Upgrade (ZRV F2.30, GPS 1.60)."
shows screens "first screen status: Choose the serial port the clock is on."
shows screens "first screen button: Choose port"
shows screens "first screen caption: Upgrade data: clock F2.30, GPS 1.60"
shows screens "first screen settings controls: 1"
# Nothing said it searched before the port was chosen (the first press chooses it).
! sed '/^press: /q' screens.out | grep -q "Searching" || fail "first and last screens: \"Searching..\" before a port was chosen"
shows screens "last screen status: GPS Upgrade Finished."
shows screens "last screen caption: Upgrade data: clock F2.30, GPS 1.60"
shows screens "last screen clock: The clock on USB 0403:6001 now runs F2.30; its GPS receiver took GPS 1.60."
shows screens "last screen count: $gps_blocks/$gps_blocks GPS blocks"
shows screens "last screen progress: $gps_blocks/$gps_blocks"
shows screens "last screen settings controls: 1"
# The clock records went out counted the same way, to the last.
shows screens "progress: $records/$records"
cmp -s expected-records.bin got-screens.bin || fail "first and last screens: the clock records differ"
cmp -s expected-gps.bin got-screens-gps.bin || fail "first and last screens: the GPS blocks differ"
done_case "first and last screens"

# The same upgrade to a clock whose new firmware does not take: it comes back on its old version.
# That is no success: the page says the upgrade is not confirmed, with both versions in the cause,
# says what the clock runs, and sends its receiver nothing.
start_sim --reboot-seconds 1 --keep-version --records got-kept.bin --summary sum-kept.txt
run_page kept-version --pty "$tty" --site screens-site
stop_sim "clock kept its version"
expect_eq "$rc" 1 "clock kept its version: run-page status"
shows kept-version "last screen status: ZRV Upgrade Not Confirmed."
shows kept-version "outcome: failed"
shows kept-version "cause: after the reboot the clock runs F2.20, not F2.30; the GPS upgrade was not started"
shows kept-version "last screen clock: The clock on USB 0403:6001 still runs F2.20 after its restart; its GPS receiver was not upgraded."
cmp -s expected-records.bin got-kept.bin || fail "clock kept its version: the clock records differ"
grep -q "^blocks=0$" sum-kept.txt || fail "clock kept its version: GPS blocks were sent: $(grep blocks sum-kept.txt)"
done_case "clock kept its old version"

# Clock only, from the vendor's folder: zrvpack --web puts the archive beside the page, which
# loads it without a file being chosen; once loaded, the page works offline. The clock comes
# back from its reboot with the version it was sent.
"$bin/zrvpack" --web vendor clock.zrv --site "$site" >zrvpack-web.out 2>&1 || fail "zrvpack --web: $(cat zrvpack-web.out)"
# Every file the page's offline worker keeps, the worker and the archive.
kept=$(sed -n "s/^ *files: '\([^']*\)'.*/\1/p" "$site/sw.js")
[ -n "$kept" ] || fail "the site's sw.js lists no files"
for f in $kept sw.js payload.zrv; do
  [ -s "vendor/$f" ] || fail "zrvpack --web: the folder lacks $f"
  [ "$f" = payload.zrv ] || cmp -s "$site/$f" "vendor/$f" || fail "zrvpack --web: $f differs from the site's"
done
cmp -s clock.zrv vendor/payload.zrv || fail "zrvpack --web: payload.zrv is not the archive given"
start_sim --reboot-seconds 1 --records got2.bin --version-after-reboot F2.30 --summary sum2.txt
# Once loaded, the page needs its server no more: the server goes off the network meanwhile.
run_page clock-only --pty "$tty" --site vendor --offline
stop_sim "clock only"
expect_eq "$rc" 0 "clock only: run-page status"
grep -q "^relay: offline$" clock-only.out || fail "clock only: the server never went off the network"
! grep "^relay: refused " clock-only.out || fail "clock only: the loaded page fetched more from its server"
shows clock-only "status: ZRV Upgrade Finished."
# After its reboot the clock was asked again: the page says what it runs now.
shows clock-only "last screen clock: The clock on USB 0403:6001 now runs F2.30."
shows clock-only "last screen count: $records/$records clock records"
cmp -s expected-records.bin got2.bin || fail "clock only: the clock records differ"
grep -q "^blocks=0$" sum2.txt || fail "clock only: GPS blocks were sent"
done_case "clock only"

# Offline at the site: the page opened once (its offline copy then controls it), the server
# gone, the page reloaded: it comes from its offline copy with the archive kept, finds the clock
# and upgrades it. The server sends the page's policy as a header.
start_sim --reboot-seconds 1 --records got9.bin --version-after-reboot F2.30
run_page offline --pty "$tty" --site vendor --reload-offline --csp-header
stop_sim "offline"
expect_eq "$rc" 0 "offline: run-page status"
shows offline "run-page: the offline copy controls the page"
shows offline "run-page: reloaded without the server"
# The page asked its server for the archive again, and was refused: the copy kept came instead.
shows offline "relay: refused GET /payload.zrv (offline)"
shows offline "status: ZRV Upgrade Finished."
cmp -s expected-records.bin got9.bin || fail "offline: the clock records differ"
done_case "offline, reloaded without the server"

# An adapter granted on an earlier visit but not plugged in as the page opens: plugged in, it is
# offered to the scan without asking again ('connect'), and the clock on it is upgraded.
start_sim --reboot-seconds 1 --records got10.bin --version-after-reboot F2.30
run_page plugged-in --pty "$tty" --site vendor --plug-in-later
stop_sim "plugged in later"
expect_eq "$rc" 0 "plugged in later: run-page status"
shows plugged-in "run-page: plugged the adapter in"
shows plugged-in "device: USB 0403:6001"
shows plugged-in "status: ZRV Upgrade Finished."
! grep -q "^serial: requestPort " plugged-in.out || fail "plugged in later: the page asked for the port again"
cmp -s expected-records.bin got10.bin || fail "plugged in later: the clock records differ"
done_case "adapter plugged in later"

# Unplugged while the page scans (the clock there does not answer) and plugged in again, now to
# a clock that does: the page finds the port gone ('disconnect', the scan passes it), takes the
# adapter back under its name without asking ('connect', a new port object), and upgrades.
pids=()
launch silent --silent
launch answering --reboot-seconds 1 --records got11.bin --version-after-reboot F2.30
await_sims silent answering
run_page replugged --pty "$(tty_of silent)" --site vendor --replug-to "$(tty_of answering)"
stop_all
expect_eq "$rc" 0 "unplugged and plugged in again: run-page status"
shows replugged "run-page: unplugged the adapter"
shows replugged "device: USB 0403:6001 (unplugged)"
shows replugged "run-page: plugged the adapter in again"
shows replugged "status: ZRV Upgrade Finished."
! grep -q "^device: USB 0403:6001 #" replugged.out || fail "unplugged and plugged in again: the adapter came back under another name"
! grep -q "^serial: requestPort " replugged.out || fail "unplugged and plugged in again: the page asked for the port again"
cmp -s expected-records.bin got11.bin || fail "unplugged and plugged in again: the clock records differ"
done_case "adapter unplugged and plugged in again"

# The settings panel: a clock that listens at 57600 bit/s is reached at the speed chosen there.
start_sim --speed 57600 --records got3.bin --expect-records "$records" --version-after-reboot F2.30 --summary sum3.txt
run_page settings --pty "$tty" --site "$site" --payload clock.zrv --speed 57600
stop_sim "settings panel"
expect_eq "$rc" 0 "settings panel: run-page status"
shows settings "status: ZRV Upgrade Finished."
cmp -s expected-records.bin got3.bin || fail "settings panel: the clock records differ"
grep -q "^speeds=.*57600" sum3.txt || fail "settings panel: the simulator never saw 57600 bit/s: $(grep speeds sum3.txt)"
grep -q "^relay: open 57600 8 none 1$" settings.out || fail "settings panel: the port never opened at 57600 bit/s"
done_case "settings panel"

# An adapter the page does not list by its USB ids: "show all" in the settings panel lets the user
# choose it (the chooser then has no filters).
start_sim --records got7.bin --reboot-seconds 1 --version-after-reboot F2.30
run_page show-all --pty "$tty" --site "$site" --payload clock.zrv --usb-id 2341:0043 --show-all
stop_sim "show all"
expect_eq "$rc" 0 "show all: run-page status"
shows show-all "status: ZRV Upgrade Finished."
grep -Eq '^serial: requestPort \{"filters":null,"userActivation":true\}$' show-all.out ||
  fail "show all: the chooser was asked with filters"
cmp -s expected-records.bin got7.bin || fail "show all: the clock records differ"
done_case "show all ports"

# The port closed under the page mid-transfer: the line goes away in the middle of the clock
# records (an unplugged adapter), and the page ends with the failure text and the cause.
start_sim --records got4.bin --close-at-byte 20000
run_page unplugged --pty "$tty" --site "$site" --payload clock.zrv
stop_sim "port closed mid-transfer"
expect_eq "$rc" 1 "port closed mid-transfer: run-page status"
shows unplugged "status: ZRV Upgrade Failed."
shows unplugged "outcome: failed"
grep -q "^relay: lost: " unplugged.out || fail "port closed mid-transfer: the relay saw no loss"
grep -Eq "^cause: .*(lost|disconnected)" unplugged.out || fail "port closed mid-transfer: the page does not give the loss as the cause"
[ -s got4.bin ] || fail "port closed mid-transfer: nothing reached the clock before"
done_case "port closed mid-transfer"

# The simulator killed during the GPS transfer: the same, in the other phase.
# A GPS image of 64 KB (512 blocks) as S-records, chosen as it is; the simulator carries the bytes
# at the line rate, so that the transfer lasts a few seconds.
python3 "$here/../archive_tool.py" rom big.rom || fail "a long GPS image"
start_sim --pace --gps-image got5.bin
(run_page killed --pty "$tty" --site "$site" --payload big.rom; echo "$rc" >killed.rc) &
page=$!
# Killed once the page shows the transfer under way (its progress past the first tenth).
mid_transfer() { grep -Eq "^progress: [1-9][0-9]*/[0-9]+$" killed.out 2>/dev/null; }
for ((i = 0; i < 1200; i++)); do
  mid_transfer && break
  running "$page" || break
  sleep 0.1
done
if ! mid_transfer; then
  sed "s/^/  killed| /" killed.out 2>/dev/null  # what the page showed until then
  fail "killed mid-transfer: the page never showed the GPS transfer under way"
fi
kill -KILL "$sim_pid"; wait "$sim_pid" 2>/dev/null; sim_pid=""
wait_bounded "$page" $RUN_LIMIT || fail "killed mid-transfer: run-page did not end"
wait "$page"
expect_eq "$(cat killed.rc)" 1 "killed mid-transfer: run-page status"
shows killed "status: GPS Upgrade Failed."
grep -Eq "^cause: .*(lost|disconnected)" killed.out || fail "killed mid-transfer: the page does not give the loss as the cause"
done_case "simulator killed mid-transfer"

# A payload file that does not load: the page says so with the reason, and nothing is sent.
printf 'QORPAK\001\000' >truncated.zrv
start_sim --summary sum6.txt
run_page bad-payload --pty "$tty" --site "$site" --payload truncated.zrv --timeout 30
stop_sim "bad payload"
[ "$rc" -ne 0 ] || fail "bad payload: run-page reported a finished upgrade"
shows bad-payload "status: Unable to load upgrade from file."
grep -Eq "^cause: truncated\.zrv: .+" bad-payload.out || fail "bad payload: no reason on the page, naming the file"
grep -q "^records=0$" sum6.txt && grep -q "^blocks=0$" sum6.txt || fail "bad payload: something was sent"
done_case "payload that does not load"

# A payload larger than a clock takes (a sparse file of 4 GiB behind a GPS header): refused by its
# size as it is chosen, with the engine's reason; nothing is read, nothing sent.
head -c 128 expected-gps.bin >huge.gps; truncate -s 4G huge.gps
start_sim --summary sum7.txt
run_page huge-payload --pty "$tty" --site "$site" --payload huge.gps --timeout 30
stop_sim "huge payload"
rm -f huge.gps
[ "$rc" -ne 0 ] || fail "huge payload: run-page reported a finished upgrade"
shows huge-payload "status: Unable to load upgrade from file."
shows huge-payload "cause: huge.gps: is 4294967296 bytes: more than a clock takes (a payload is at most 16777216 bytes, 16 MiB)"
grep -q "^records=0$" sum7.txt && grep -q "^blocks=0$" sum7.txt || fail "huge payload: something was sent"
done_case "payload larger than a clock takes"

# Signed payloads on a page with keys built in (site-keyed beside SITE: keys a and b of the web
# build's signature fixture, and a third key off the curve): the page checks signatures with the
# browser's WebCrypto, under Asyncify, inside its engine's run.
keyed="$(dirname "$site")/site-keyed"
fix="$(dirname "$site")/tests/sigfixture"
skipped=0
if [ ! -s "$keyed/zrvupdate.wasm" ] || [ ! -s "$fix/a.key" ]; then
  echo "skip: signed payloads on the page: no $keyed or $fix (the web build's zrv_web_keyed and sign_fixture)"
  skipped=1
else
  "$bin/zrvpack" --sign "$fix/a.key" clock.zrv -o clock-signed.zrv >/dev/null || fail "zrvpack --sign"
  fingerprint=$(openssl pkey -pubin -in "$fix/a.pem" -outform DER | sha256sum | cut -c1-16)

  # Signed by a trusted key: the page loads it and upgrades; the key off the curve was refused at
  # start-up (WebCrypto refuses to import its point), the others were taken.
  start_sim --reboot-seconds 1 --version-after-reboot F2.30 --records got8.bin --summary sum8.txt
  run_page signed --pty "$tty" --site "$keyed" --payload clock-signed.zrv --log signed.log
  stop_sim "signed payload"
  expect_eq "$rc" 0 "signed payload: run-page status"
  shows signed "status: ZRV Upgrade Finished."
  cmp -s expected-records.bin got8.bin || fail "signed payload: the clock records differ"
  grep -q "signed by trusted key $fingerprint" signed.log || fail "signed payload: the log names no trusted key $fingerprint"
  grep -q "built-in trusted key 3: .*does not lie on the P-256 curve" signed.log ||
    fail "signed payload: the key off the curve was not refused: $(grep 'trusted key' signed.log)"
  ! grep -q "built-in trusted key [12]:" signed.log || fail "signed payload: a good key was refused"
  done_case "signed payload"

  # Changed after signing (a byte of the clock records), and not signed at all: refused with the
  # reason, nothing sent.
  python3 - clock-signed.zrv clock-changed.zrv <<'PY' || fail "a changed copy of the signed archive"
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x01  # inside the records, which fill most of the archive
open(sys.argv[2], "wb").write(data)
PY
  # The refusal says which: changed after a trusted key signed it (that key's fingerprint), or not signed.
  changed="signature does not match any trusted key: the archive was changed after it was signed by trusted key"
  changed="$changed [0-9a-f]{16} \\(its signature does not match its contents\\)"
  for row in "clock-changed.zrv:$changed" "clock.zrv:not signed"; do
    file=${row%%:*} why=${row#*:} name=refused-${row%%.*}
    start_sim --summary "sum-$name.txt"
    run_page "$name" --pty "$tty" --site "$keyed" --payload "$file" --timeout 30
    stop_sim "$name"
    [ "$rc" -ne 0 ] || fail "$name: run-page reported a finished upgrade"
    shows "$name" "status: Unable to load upgrade from file."
    shows_match "$name" "cause: ${file//./\\.}: $why"
    grep -q "^records=0$" "sum-$name.txt" && grep -q "^blocks=0$" "sum-$name.txt" || fail "$name: something was sent"
    done_case "$file refused on the keyed page"
  done
fi

if [ "$skipped" = 1 ]; then echo "web: $passed passed, 0 failed, signed payloads skipped"; else echo "web: $passed passed, 0 failed"; fi
