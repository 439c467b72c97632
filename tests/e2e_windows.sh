#!/bin/bash
# zrvupdate.exe under Wine on a virtual display, driven as a person would: Enter on the default
# button, Escape, the settings dialog's controls, read back from the real windows. COM1 of a
# throw-away Wine prefix is the pseudo-terminal of zrvsim (from the native build), left as a fresh
# device has it: the tool sets the line up itself.
#   e2e_windows.sh ZRVUPDATE.EXE EMBEDDED.EXE WIN_TEXT.EXE NATIVE_BUILD_DIR SCREENSHOT_DIR [KEYED.EXE SIGN_DIR]
# KEYED.EXE is the tool with the test keys a and b built in, SIGN_DIR the keys and archives
# sign_fixture.sh made (by default both from the tests folder beside ZRVUPDATE.EXE).
# E2E_ONLY=NAME runs one scenario (trailer, combined, embedded, settings, escape, errors, signed).
# E2E_TIME_LIMIT (seconds, 840) ends a run that hangs, before the test runner's own limit: a run
# that is stopped, by that or by Ctrl-C, leaves no simulator, tool or wineserver behind.
set -u -o pipefail
. "$(dirname "$0")/cli_common.sh"
tools=$(cd "$(dirname "$0")" && pwd)
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 800x600x24" bash "$0" "$@"; fi
exe=$(realpath "$1"); embedded=$(realpath "$2"); wintext=$(realpath "$3"); native=$(realpath "$4")
shots=$(mkdir -p "$5" && realpath "$5")
keyed=$(realpath "${6:-$(dirname "$exe")/tests/zrvupdate_keyed.exe}")
signdir=$(realpath "${7:-$(dirname "$exe")/tests/sigfixture}")
export ZRVSIM="$native/tools/zrvsim/zrvsim"
[ -x "$ZRVSIM" ] && [ -x "$native/zrvpack" ] || fail "no zrvsim and zrvpack in $native: build the native tree first"
for tool in xdotool import python3; do command -v $tool >/dev/null || fail "$tool is missing"; done
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$(dirname "$exe")/e2e-wineprefix"
scenarios=" trailer combined embedded settings escape errors signed "
[ -z "${E2E_ONLY:-}" ] || [[ "$scenarios" == *" $E2E_ONLY "* ]] ||
  fail "E2E_ONLY=$E2E_ONLY names no scenario (one of:$scenarios)"
work=$(mktemp -d)
tool_pid=""
watchdog=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  # The watchdog's sleep first: the watchdog then ends without signalling.
  [ -z "$watchdog" ] || { pkill -P "$watchdog" 2>/dev/null; kill "$watchdog" 2>/dev/null; }
  kill_sim
  [ -z "$tool_pid" ] || kill -KILL "$tool_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  # A failed run leaves its logs beside the screenshots.
  if [ "$rc" != 0 ]; then
    rm -rf "$shots/failed-run"; mkdir -p "$shots/failed-run"
    cp "$work"/*.log "$work"/*.out "$work"/*.err "$work"/sum-*.txt "$shots/failed-run/" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "stopped" >&2; exit 130' INT
trap 'echo "stopped (time limit or SIGTERM)" >&2; exit 143' TERM HUP
# A run that hangs is ended from outside with SIGTERM, so that the traps above still run.
( sleep "${E2E_TIME_LIMIT:-840}" && kill -TERM $$ ) 2>/dev/null &
watchdog=$!
cd "$work"
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
cp "$exe" zrvupdate.exe
cp "$embedded" embedded.exe

# COM1 of the prefix is the simulator's line. Wine rewrites dosdevices from its registry when
# it starts: name the pseudo-terminal there, restart the server, then link it.
map_com1() {
  wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$1" /f >/dev/null 2>&1
  wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
  rm -f "$WINEPREFIX/dosdevices/com1"
  ln -s "$1" "$WINEPREFIX/dosdevices/com1"
}

# What a window shows: "id<TAB>class<TAB>text<TAB>enabled" lines (win_text.exe).
window_text() { wine "$wintext" "$@" 2>/dev/null | tr -d '\r'; }
control_text() { window_text "ZRV Update Tool" | awk -F'\t' -v id="$1" '$1 == id { print $3 }'; }
status_line() { control_text 40016; }
# The progress bar's position and end ("POS/MAX"); moved: past its start.
progress() { control_text 1000; }
progress_moved() { [[ "$(progress)" =~ ^[1-9][0-9]*/ ]]; }
# At least a tenth of the way: in the middle of a transfer, not at its first block.
progress_tenth() { local p; p=$(progress); [[ "$p" =~ ^([0-9]+)/([1-9][0-9]*)$ ]] && ((BASH_REMATCH[1] * 10 >= BASH_REMATCH[2])); }
scanning() { case "$(status_line)" in "Scanning ("* | "Skipping ("*) return 0 ;; *) return 1 ;; esac; }
dialog_gone() { ! window_text Dialog >/dev/null; }
speed_field_is() { [ "$(window_text Dialog | awk -F'\t' '$1 == 40011 { print $3 }')" == "$1" ]; }

# Waits until the status line reads the text; fails naming the step after the limit.
wait_status() {
  local text="$1" limit="$2" step="$3" i
  for ((i = 0; i < limit * 4; i++)); do
    [ "$(status_line)" == "$text" ] && return 0
    sleep 0.25
  done
  fail "$step: the status line never read '$text' (it reads '$(status_line)')"
}

window_id() {
  local name="$1" i id
  for ((i = 0; i < 80; i++)); do
    id=$(xdotool search --onlyvisible --name "^$name\$" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.25
  done
  return 1
}
# Keys to a window (Wine takes them as typed into that window); one that has just opened is
# waited for with opened, until it has the focus.
press() {
  local id
  id=$(window_id "$1") || fail "no window '$1' to type into"
  xdotool key --window "$id" --delay 80 "${@:2}"
}
typed() { xdotool type --window "$(window_id "$1")" --delay 80 "$2"; }
# A window that has opened and taken the keyboard focus (typed keys now reach it); false when it
# has not within some 10 s.
has_focus() { window_text "$1" | grep -Eq $'^focus\t[^n]'; }
opened() { window_id "$1" >/dev/null && wait_for 10 has_focus "$1"; }
only() { [ -z "${E2E_ONLY:-}" ] || [ "$E2E_ONLY" == "$1" ]; }
shot() { import -window root "$shots/$1.png" 2>/dev/null || fail "screenshot $1"; }

start_tool() {
  : >tool.out; : >tool.err
  wine "$@" >tool.out 2>tool.err &
  tool_pid=$!
}
# Waits a bounded time for the tool to end; its exit status in tool_rc.
wait_tool() {
  local limit="$1" step="$2"
  if ! wait_bounded "$tool_pid" "$limit"; then
    kill -KILL "$tool_pid" 2>/dev/null
    fail "$step: the tool did not end within $limit s"
  fi
  wait "$tool_pid"; tool_rc=$?
  tool_pid=""
}

# Payloads: the demo archive's clock records and GPS blocks, and archives made from them.
"$native/zrvpack" --demo -o demo.qor >/dev/null || fail "zrvpack --demo"
python3 "$tools/archive_tool.py" rom big.rom || fail "a big GPS image"
"$native/zrvpack" --gps big.rom --gps-version 1.60 -o gps.qor >/dev/null || fail "zrvpack --gps big.rom"
python3 "$tools/archive_tool.py" split demo.qor demo || fail "split the demo archive"
mv demo-14.bin records.bin; mv demo-4.bin gps-blocks.bin
python3 -c "open('other.bin','wb').write(bytes((i * 13) & 0xFF for i in range(2 * 515)))"
python3 "$tools/archive_tool.py" make clock.qor 14:F2.30:records.bin || fail "clock archive"
python3 "$tools/archive_tool.py" make combined.qor 14:F2.30:records.bin 13:E1.14:other.bin 4:1.60:gps-blocks.bin ||
  fail "combined archive"
records=$(( $(stat -c %s records.bin) / 1027 ))

# The clock records and GPS blocks as the simulator took them off the wire: equal to the payload,
# and holding XON (0x11), XOFF (0x13) and 0xFF, which a line with software flow control on swallows.
# The demo's payload holds them; a payload that lost them would make the check meaningless.
holds_flow_bytes() {
  python3 -c "import sys; d = open(sys.argv[1], 'rb').read(); sys.exit(not all(b in d for b in (0x11, 0x13, 0xFF)))" "$1"
}
for payload in records.bin gps-blocks.bin; do
  holds_flow_bytes "$payload" || fail "$payload lacks 0x11, 0x13 or 0xFF"
done
expect_wire() {
  local sent="$1" got="$2" step="$3"
  [ -s "$got" ] || fail "$step: the simulator saved nothing in $got"
  holds_flow_bytes "$got" || fail "$step: $got lacks 0x11, 0x13 or 0xFF"
  cmp -s "$sent" "$got" || fail "$step: $got differs from $sent"
}

if only trailer; then
  echo "-- a clock archive behind the exe: Enter starts, Enter ends"
  cp zrvupdate.exe bundled.exe
  cat clock.qor >>bundled.exe
  printf 'qorvil[%s,qor]' "$(stat -c %s clock.qor)" >>bundled.exe
  start_sim --records got-a.bin --expect-records "$records"
  map_com1 "$tty"
  start_tool bundled.exe /t COM1
  wait_status "Target COM1 (F2.20)" 30 "identification"
  expect_eq "$(control_text 40015)" "Upgrade ZRV (New F2.30)." "title line"
  expect_eq "$(control_text 1)" "Ok" "button label once identified"
  shot progress-target
  press "ZRV Update Tool" Return
  wait_status "Please Wait..." 10 "upgrade start"
  wait_for 30 progress_moved || fail "clock upgrade: the progress bar never moved ($(progress))"
  shot progress-transfer
  wait_status "ZRV Upgrade Finished." 60 "clock upgrade"
  expect_eq "$(control_text 1)" "Close" "button label at the end"
  shot progress-finished
  press "ZRV Update Tool" Return
  wait_tool 20 "close after the clock upgrade"
  expect_eq "$tool_rc" 0 "exit status after the clock upgrade"
  stop_sim "clock archive"
  expect_wire records.bin got-a.bin "clock archive"
  for line in "good to go" "Opened comm device: COM1 speed: 9600" "upgrade result:ZRV Upgrade Finished." "Comms thread finished"; do
    grep -q "$line" test.log || fail "test.log lacks '$line'"
  done
fi

if only combined; then
  echo "-- a vendor's archive (both clock variants and a GPS image): reboot wait, then the receiver"
  start_sim --records got-b.bin --gps-image got-b-gps.bin --reboot-seconds 1
  map_com1 "$tty"
  start_tool zrvupdate.exe /t COM1 combined.qor
  wait_status "Target COM1 (F2.20)" 30 "combined identification"
  expect_eq "$(control_text 40015)" "Combined Upgrade (ZRV F2.30/E1.14, GPS 1.60)." "combined title"
  press "ZRV Update Tool" Return
  wait_status "Waiting for reboot." 60 "reboot wait"
  wait_status "GPS Upgrade Finished." 90 "GPS upgrade after the reboot"
  press "ZRV Update Tool" Return
  wait_tool 20 "close after the combined upgrade"
  expect_eq "$tool_rc" 0 "exit status after the combined upgrade"
  stop_sim "combined archive"
  expect_wire records.bin got-b.bin "combined: clock records"
  expect_wire gps-blocks.bin got-b-gps.bin "combined: GPS blocks"
fi

if only embedded; then
  echo "-- a payload built into the exe"
  python3 -c "open('embedded-records.bin','wb').write(bytes((1, 2)) * 515)"
  start_sim --non-xgate --records got-c.bin --expect-records 2
  map_com1 "$tty"
  start_tool embedded.exe /t COM1
  wait_status "Target COM1 (F2.20)" 30 "embedded identification"
  expect_eq "$(control_text 40015)" "Upgrade ZRV (New /E1.13)." "embedded title"
  press "ZRV Update Tool" Return
  wait_status "ZRV Upgrade Finished." 60 "embedded upgrade"
  press "ZRV Update Tool" Return
  wait_tool 20 "close after the embedded upgrade"
  stop_sim "embedded payload"
  cmp -s embedded-records.bin got-c.bin || fail "embedded: records differ from the built-in payload"
  grep -q "Buffered line reader" test.log || fail "embedded: the payload did not come from the resource"
fi

if only settings; then
  echo "-- settings while scanning: Cancel keeps the scan paused; OK upgrades on the chosen port"
  start_sim --speed 57600 --records got-d.bin --expect-records "$records" --summary sum-d.txt
  map_com1 "$tty"
  start_tool zrvupdate.exe clock.qor
  wait_for 30 scanning || fail "settings: no scan ($(status_line))"
  expect_eq "$(control_text 1)" "Settings" "button label while scanning"
  press "ZRV Update Tool" Return
  opened Dialog || fail "settings: the dialog did not open"
  press Dialog Escape
  wait_for 10 dialog_gone || fail "settings: Cancel left the dialog open"
  press "ZRV Update Tool" Return
  opened Dialog || fail "settings: the second press did not open the dialog again"
  shot settings
  # Tab order from the default button: Cancel, port list, speed field, parity group.
  press Dialog Tab Tab Home
  for _ in 1 2 3 4 5 6 7 8; do  # down the port list to COM1 (the system's order)
    [ "$(window_text Dialog | awk -F'\t' '$1 == 40010 { print $3 }')" == COM1 ] && break
    press Dialog Down
  done
  expect_eq "$(window_text Dialog | awk -F'\t' '$1 == 40010 { print $3 }')" "COM1" "port list"
  press Dialog Tab ctrl+a
  typed Dialog 57600
  press Dialog Tab Right
  wait_for 5 speed_field_is 57600
  expect_eq "$(window_text Dialog | awk -F'\t' '$1 == 40011 { print $3 }')" "57600" "speed field"
  press Dialog Return
  wait_status "ZRV Upgrade Finished." 90 "upgrade after the settings"
  expect_eq "$(control_text 40015)" "Recover ZRV (New F2.30)." "recover title"
  press "ZRV Update Tool" Return
  wait_tool 20 "close after the settings run"
  stop_sim "settings"
  cmp -s records.bin got-d.bin || fail "settings: records differ"
  grep -q "Comm device COM1 parameters: 57600,E,7,1" test.log || fail "settings: COM1 not opened at 57600,E,7,1"
  grep -q "serial speed 57600" test.log || fail "settings: no 'serial speed' line"
  # OK logs the dialog's two lines (the second as it reads the port list) before the engine takes
  # the settings; Cancel logs neither.
  expect_eq "$(grep -o -e "settings ready \.[01]" -e "serial speed [0-9]*" test.log | tr '\n' '|')" \
    "settings ready .0|settings ready .1|serial speed 57600|" "settings: the log lines of OK, in order"
  grep -q "speeds=.*57600" sum-d.txt || fail "settings: the simulator never saw 57600 bit/s"
fi

if only escape; then
  echo "-- Escape during the GPS transfer: the transfer exit, then the end"
  start_sim --pace --gps-image got-f.bin --summary sum-f.txt
  map_com1 "$tty"
  start_tool zrvupdate.exe /t COM1 gps.qor
  wait_status "Target COM1 (01.50)" 30 "GPS identification"
  press "ZRV Update Tool" Return
  wait_status "Please Wait..." 10 "GPS start"
  wait_for 60 progress_tenth || fail "escape: the GPS transfer never got a tenth of the way ($(progress))"
  press "ZRV Update Tool" Escape
  wait_tool 15 "end after Escape"
  expect_eq "$tool_rc" 0 "exit status after Escape"
  stop_sim "escape"
  grep -q "transfer_exits=1" sum-f.txt || fail "escape: the receiver was not told to leave the transfer"
  blocks=$(( $(stat -c %s got-f.bin 2>/dev/null || echo 0) / 128 ))
  [ "$blocks" -gt 0 ] && [ "$blocks" -lt 500 ] || fail "escape: $blocks blocks: not in the middle of the transfer"
fi

if only errors; then
  echo "-- a port that does not open, a payload that does not load"
  start_tool zrvupdate.exe /t COM7 clock.qor
  opened Error || fail "no message box for an unopenable port"
  box=$(window_text Error)
  grep -q "Unable to open comm port." <<<"$box" || fail "message box text: $box"
  # The system's reason on a second line.
  grep -q "^COM7 could not be opened: .*(error [0-9]*)\." <<<"$box" || fail "no reason in the port box: $box"
  shot error-port
  press Error Return
  wait_tool 20 "end after the message box"
  expect_eq "$tool_rc" 0 "exit status after the port message box"
  # A payload that does not load: on standard error, and in a box for whoever started the
  # program from the desktop, with the reason on a second line.
  printf 'not an archive' >broken.qor
  start_tool zrvupdate.exe /t COM1 broken.qor
  opened Error || fail "no message box for a payload that does not load"
  box=$(window_text Error)
  grep -q "Unable to load upgrade data from broken.qor" <<<"$box" || fail "payload box text: $box"
  grep -A1 "Unable to load upgrade data from broken.qor" <<<"$box" | sed -n 2p | cut -f1 | grep -q '[a-z]' ||
    fail "payload box: no reason on a second line: $box"
  shot error-payload
  press Error Return
  wait_tool 20 "end after the payload box"
  expect_eq "$tool_rc" 0 "exit status for a payload that does not load"
  grep -q "Unable to load upgrade data from broken.qor" tool.err || fail "no standard-error line for broken.qor"
  # Converting is a command line's job: standard error only, no box to wait for.
  start_tool zrvupdate.exe /o out.gps broken.qor
  wait_tool 20 "a conversion whose payload does not load shows no box"
  expect_eq "$tool_rc" 0 "exit status of a conversion whose payload does not load"
  grep -q "Unable to load upgrade data from broken.qor" tool.err || fail "no standard-error line for /o broken.qor"
  [ ! -e out.gps ] || fail "a conversion of a payload that does not load wrote out.gps"
fi
if only signed; then
  echo "-- a vendor's signed archive behind the tool with keys built in, the exe signed afterwards"
  for tool in osslsigncode openssl; do command -v $tool >/dev/null || fail "$tool is missing"; done
  [ -f "$keyed" ] && [ -f "$signdir/b.key" ] || fail "no keyed tool or signing keys: build the sign_fixture and zrvupdate_keyed targets"
  cp "$keyed" keyed.exe
  # Bundle first, then sign the exe: the certificate table goes behind the payload.
  "$native/zrvpack" --sign "$signdir/b.key" clock.qor -o clock-signed.qor >/dev/null || fail "zrvpack --sign"
  cp keyed.exe vendor-unsigned.exe
  cat clock-signed.qor >>vendor-unsigned.exe
  printf 'qorvil[%s,qor]' "$(stat -c %s clock-signed.qor)" >>vendor-unsigned.exe
  openssl req -x509 -newkey rsa:2048 -nodes -keyout codesign.key -out codesign.crt -subj "/CN=ZRV test signer" \
    -days 2 2>/dev/null || fail "a throw-away code-signing certificate"
  osslsigncode sign -certs codesign.crt -key codesign.key -n "ZRV Update Tool" -h sha256 \
    -in vendor-unsigned.exe -out vendor.exe >osslsigncode.out 2>&1 || fail "osslsigncode sign: $(cat osslsigncode.out)"
  osslsigncode verify -CAfile codesign.crt -in vendor.exe >osslsigncode.out 2>&1 ||
    fail "osslsigncode verify does not accept the signed exe: $(tail -5 osslsigncode.out)"
  [ "$(tail -c 1 vendor.exe | od -An -tx1 | tr -d ' ')" != 5d ] || fail "the certificate table is not behind the payload"
  "$native/zrvpack" --verify --trust "$signdir/b.pem" vendor.exe >/dev/null || fail "zrvpack --verify on the signed exe"
  start_sim --records got-s.bin --expect-records "$records"
  map_com1 "$tty"
  start_tool vendor.exe /t COM1
  wait_status "Target COM1 (F2.20)" 30 "signed exe: identification"
  expect_eq "$(control_text 40015)" "Upgrade ZRV (New F2.30)." "signed exe: title line"
  press "ZRV Update Tool" Return
  wait_status "ZRV Upgrade Finished." 60 "signed exe: clock upgrade"
  press "ZRV Update Tool" Return
  wait_tool 20 "close after the signed exe's upgrade"
  expect_eq "$tool_rc" 0 "exit status after the signed exe's upgrade"
  stop_sim "signed exe"
  expect_wire records.bin got-s.bin "signed exe"
  grep -q "signed by trusted key" test.log || fail "signed exe: the log does not say the signature was checked"
  # The keyed tool refuses an unsigned archive and one signed by a key it does not hold: the box
  # names the file, the reason on its second line, and nothing is sent.
  cp "$signdir/signed-c.qor" other-key.qor
  for row in "clock.qor:not signed" "other-key.qor:signature does not match any trusted key"; do
    file=${row%%:*} why=${row#*:}
    start_sim --records got-r.bin
    map_com1 "$tty"
    start_tool keyed.exe /t COM1 "$file"
    opened Error || fail "keyed tool, $file: no message box"
    box=$(window_text Error)
    grep -q "Unable to load upgrade data from $file" <<<"$box" || fail "keyed tool, $file: box text: $box"
    grep -A1 "Unable to load upgrade data from $file" <<<"$box" | sed -n 2p | grep -q "^$why" ||
      fail "keyed tool, $file: the box's second line is not '$why': $box"
    shot "error-signature-${file%.qor}"
    press Error Return
    wait_tool 20 "keyed tool, $file: end after the box"
    stop_sim "keyed tool, $file"
    [ ! -s got-r.bin ] || fail "keyed tool, $file: records reached the clock"
  done
fi
echo "e2e_windows passed"
