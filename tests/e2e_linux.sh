#!/bin/bash
# zrvupdate against zrvsim over a pseudo-terminal: what the simulated clock received must equal
# the payloads byte for byte; a failing clock ends with exit status 1.
set -u
. "$(dirname "$0")/cli_common.sh"
tools=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)   # build folder with zrvupdate, zrvpack and tools/zrvsim/zrvsim
export ZRVSIM="$bin/tools/zrvsim/zrvsim"
work=$(mktemp -d)
# The terminal checks run tmux on a socket of their own (tmux_common.sh).
tmux_socket="zrv-e2e-$$"
session="zrv-e2e-$$"
. "$(dirname "$0")/tmux_common.sh"
on_exit 'end_tmux; rm -rf "$work"'
cd "$work"
# No run of the tool may outlast this, whatever the clock does.
RUN_LIMIT=120

"$bin/zrvpack" --demo -o payload.qor >/dev/null || fail "zrvpack"
"$bin/zrvpack" --demo --bundle "$bin/zrvupdate" -o bundled >/dev/null || fail "zrvpack bundle"
chmod +x bundled

# An unattended run's default time-out, 60 s (README): a run on a line that nobody answers, in a
# folder of its own, started here and checked at the end while the other cases run.
mkdir default-timeout
python3 -c 'import os, pty, time
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
time.sleep(600)' >default-timeout/line.txt &
silent_holder=$!
for ((i = 0; i < 100; i++)); do [ -s default-timeout/line.txt ] && break; sleep 0.1; done
silent_line=$(head -1 default-timeout/line.txt)
[ -n "$silent_line" ] || fail "default time-out: no pseudo-terminal"
(cd default-timeout && exec timeout -s KILL $((60 + RUN_LIMIT)) "$bin/zrvupdate" --yes --port "$silent_line" ../payload.qor \
  >run.out 2>&1) &
default_run=$!

# Split the archive into its clock records and GPS blocks.
python3 "$tools/archive_tool.py" split payload.qor demo || fail "split the archive"
mv demo-14.bin expected-records.bin; mv demo-4.bin expected-gps.bin

# Combined upgrade from a payload file. The clock comes back running the firmware it was sent
# (the generated images name their versions), and its receiver too: asked again, both run the
# payload's versions and need nothing.
start_sim --reboot-seconds 1 --records got-records.bin --gps-image got-gps.bin
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --port "$tty" payload.qor >run.out 2>&1; rc=$?
timeout -s KILL 30 "$bin/zrvupdate" --query --timeout 3 --port "$tty" payload.qor >q-after.out 2>&1
stop_sim "combined upgrade"
expect_eq "$rc" 0 "combined upgrade status"
grep -q ">> Waiting for reboot." run.out || fail "no reboot wait"
grep -q ">> GPS Upgrade Finished." run.out || fail "no GPS result"
# Without a terminal a title shows once, however often the engine composes the lines again.
expect_eq "$(grep '^== ' run.out)" "== Combined Upgrade (ZRV F2.30, GPS 1.60).
== Upgrade Embedded GPS (New 1.60)" "combined upgrade: the title lines"
grep -Eq " F2.30 +01.60 +nothing +answered$" q-after.out || fail "after the upgrade the clock does not run what it was sent: $(cat q-after.out)"
cmp -s expected-records.bin got-records.bin || fail "clock records differ"
cmp -s expected-gps.bin got-gps.bin || fail "GPS blocks differ"

# A receiver whose version bytes are terminal controls (ESC c resets a terminal) and bytes that
# are not UTF-8: the query's table and the report show them escaped, the JSON stays valid UTF-8.
start_sim --gps-version $'\ec\xff1'
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --query --timeout 3 --port "$tty" payload.qor >q.out 2>&1
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --query --json --timeout 3 --port "$tty" --port /dev/zrv-no-such-port \
  payload.qor >q.json 2>&1; qrc=$?
cp expected-gps.bin gps-only.gps
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --timeout 3 --port "$tty" --report r.csv gps-only.gps >all.out 2>&1
stop_sim "hostile version bytes"
for f in q.out q.json all.out r.csv; do
  if LC_ALL=C grep -q $'\e' "$f"; then fail "$f holds a raw ESC from the line"; fi
done
grep -Fq '\x1bc.\xff1' q.out || fail "query table: the version is not shown escaped: $(cat q.out)"
grep -Fq '\x1bc.\xff1' r.csv || fail "report: the version is not shown escaped: $(cat r.csv)"
python3 - q.json <<'PY' || fail "query JSON: not valid UTF-8 JSON with the version: $(cat q.json)"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1], "rb").read().decode("utf-8").splitlines() if line.startswith("{")]
assert any(r.get("gps") == "\x1bc.\ufffd1" for r in rows), rows
PY
# JSON has no STATE column: the result's cause points at what it has.
expect_eq "$qrc" 7 "a query where one of two ports answered"
expect_eq "$(tail -1 q.json)" \
  '{"event":"result","outcome":"some-answered","exit":7,"cause":"1 of 2 ports did not answer (see the state of each port)"}' \
  "the query's JSON result"

# The payload behind the program itself, GPS only clock: a non-XGATE clock has no records for it.
start_sim --records got2.bin --echo-fault 3:77
timeout -s KILL $RUN_LIMIT ./bundled --yes --port "$tty" >run2.out 2>&1; rc=$?
stop_sim "echo failure"
expect_eq "$rc" 1 "echo failure status"
grep -q ">> ZRV Upgrade Failed." run2.out || fail "no failure text"
expect_eq "$(stat -c %s got2.bin)" $((2 * 1027)) "records before the failure"
grep -q "ECHO FAILURE 1/" test.log || fail "echo failure not logged"
# The clock waits in its boot loader: the cause says how to finish (this program carries its payload).
grep -qxF "!! the boot loader's echo of record 3 differs from what was sent; the clock waits in its boot loader: run ./bundled --recover --port $tty" run2.out ||
  fail "echo failure: no cause line with the next step"

# No clock on the line: an interactive run scans until interrupted, an unattended one until its
# time-out, and each says so in its exit status.
start_sim --silent
timeout --preserve-status -s INT -k 10 3 "$bin/zrvupdate" --port "$tty" payload.qor </dev/null >run3.out 2>&1; rc=$?
expect_eq "$rc" 130 "interrupted scan status"
grep -q "Scanning (" run3.out || fail "no scan"
timeout -s KILL 30 "$bin/zrvupdate" --yes --timeout 2 --port "$tty" payload.qor >run4.out 2>&1; rc=$?
stop_sim "no clock on the line"
expect_eq "$rc" 5 "silent clock status"
grep -q "no clock answered within 2 s on $tty" run4.out || fail "the time-out does not name the port"
grep -q "reach it with --recover --port PORT" run4.out || fail "no clock: no word of --recover"
grep -q "(--speed; 9600 bit/s was tried)" run4.out || fail "no clock: no word of the speed"

# A second run in the folder of a running one, refused by the port that the first holds or with a
# payload that does not load, logs to a file of its own: the running one's test.log stays whole.
start_sim --silent
rm -f test.log test-*.log
# Not under timeout(1): the pid that the second run names is the tool's own; its time-out ends it.
"$bin/zrvupdate" --yes --timeout 8 --port "$tty" payload.qor >long.out 2>&1 &
long_pid=$!
for ((i = 0; i < 100; i++)); do grep -q "Scanning" long.out 2>/dev/null && break; sleep 0.1; done
grep -q "Scanning" long.out || fail "the long run does not scan: $(cat long.out)"
first_lines=$(head -2 test.log)
timeout -s KILL 30 "$bin/zrvupdate" --yes --timeout 2 --port "$tty" payload.qor >second.out 2>second.err; rc=$?
expect_eq "$rc" 4 "a second run on the port: status"
grep -q "in use by another program" second.err || fail "a second run on the port: not refused: $(cat second.err)"
expect_eq "$(head -1 second.err)" "test.log is in use by another zrvupdate (pid $long_pid): this run logs to test-2.log" \
  "a second run on the port: its log"
timeout -s KILL 30 "$bin/zrvupdate" --yes missing.gps >third.out 2>third.err; rc=$?
expect_eq "$rc" 3 "a second run without its payload: status"
expect_eq "$(head -1 third.err)" "test.log is in use by another zrvupdate (pid $long_pid): this run logs to test-2.log" \
  "a second run without its payload: its log"
grep -q "gps : missing" test-2.log || fail "the second run's log: $(cat test-2.log)"
wait_bounded "$long_pid" 30 || fail "the long run does not end"
wait "$long_pid"; rc=$?
stop_sim "two runs in one folder"
expect_eq "$rc" 5 "the long run: status"
[ "$(tr -d '\0' <test.log | wc -c)" = "$(wc -c <test.log)" ] || fail "test.log holds NUL bytes"
expect_eq "$(head -2 test.log)" "$first_lines" "test.log: its first lines"
expect_match "$(sed -n 2p test.log)" "^ [0-9]{5} run started$" "test.log: its second line"
grep -q "Comms thread finished" test.log || fail "test.log lacks the long run's last lines: $(tail -3 test.log)"
if grep -q "missing.gps\|in use by another program" test.log; then fail "test.log holds another run's lines"; fi

# No serial port at all (a system whose tty class lists none).
mkdir -p empty-tty
ZRV_SYS_CLASS_TTY="$work/empty-tty" timeout -s KILL 30 "$bin/zrvupdate" --yes payload.qor >run12.out 2>&1; rc=$?
expect_eq "$rc" 4 "no serial port status"
grep -q "No com ports detected." run12.out || fail "no serial port: not said"

# A port that does not open.
timeout -s KILL 30 "$bin/zrvupdate" --yes --json --port /dev/zrv-no-such-port payload.qor >run5.out 2>run5.err; rc=$?
expect_eq "$rc" 4 "unopenable port status"
grep -q "Unable to open comm port. (.*/dev/zrv-no-such-port.*No such file or directory)" run5.err ||
  fail "unopenable port: the reason is not given"
expect_match "$(tail -1 run5.out)" '"outcome":"not-started","exit":4,"cause":".*/dev/zrv-no-such-port.*No such file or directory"' \
  "unopenable port: JSON result"

# Recover mode, unattended: no identification, the upgrade starts at once.
python3 "$tools/archive_tool.py" make clock.qor 14:F2.30:expected-records.bin || fail "clock archive"
python3 "$tools/archive_tool.py" make gps.qor 4:1.60:expected-gps.bin || fail "GPS archive"
start_sim --records got6.bin --summary sum6.txt --version-after-reboot F2.30
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" -r --yes --port "$tty" clock.qor >run6.out 2>&1; rc=$?
stop_sim "recover unattended"
expect_eq "$rc" 0 "recover mode status"
cmp -s expected-records.bin got6.bin || fail "recover mode: records differ"
grep -q "version_queries=1" sum6.txt || fail "recover mode asked the clock its version before the upgrade"
grep -q ">> Clock now runs F2.30" run6.out || fail "recover mode: no check after the reboot"

# After the reboot the clock still runs its old version: not confirmed.
start_sim --records got9.bin --reboot-seconds 1 --keep-version
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --port "$tty" clock.qor >run9.out 2>&1; rc=$?
stop_sim "upgrade not confirmed"
expect_eq "$rc" 6 "not confirmed status"
grep -q ">> Clock runs F2.20, not F2.30" run9.out || fail "not confirmed: no report"
grep -q ">> ZRV Upgrade Not Confirmed." run9.out || fail "not confirmed: no final text"
# The same with a combined payload: the clock is not confirmed and its GPS upgrade is not started,
# in plain lines and in JSON.
not_taken="after the reboot the clock runs F2.20, not F2.30; the GPS upgrade was not started"
start_sim --records got9c.bin --gps-image got9c.gps --reboot-seconds 1 --version-after-reboot F2.20
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --port "$tty" payload.qor >run9c.out 2>&1; rc=$?
stop_sim "combined upgrade not confirmed"
start_sim --reboot-seconds 1 --version-after-reboot F2.20
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --json --port "$tty" payload.qor >run9c.json 2>&1; rcj=$?
stop_sim "combined upgrade not confirmed, JSON"
expect_eq "$rc" 6 "combined, not confirmed: status"
expect_eq "$rcj" 6 "combined, not confirmed: JSON status"
cmp -s expected-records.bin got9c.bin || fail "combined, not confirmed: records differ"
[ ! -s got9c.gps ] || fail "combined, not confirmed: GPS blocks were sent"
grep -q "after the reboot the clock answers (version F2.20)" test.log || fail "combined, not confirmed: not logged"
expect_eq "$(grep -E '^(>>|!!) ' run9c.out | tail -3)" ">> Clock runs F2.20, not F2.30
>> ZRV Upgrade Not Confirmed.
!! $not_taken" "combined, not confirmed: the last lines"
grep -q "GPS Upgrade" run9c.out && fail "combined, not confirmed: a GPS result: $(cat run9c.out)"
expect_eq "$(tail -1 run9c.json)" \
  "{\"event\":\"result\",\"outcome\":\"clock-not-confirmed\",\"exit\":6,\"cause\":\"$not_taken\"}" \
  "combined, not confirmed: the JSON result"

# A clock that already runs the payload's version is left alone; --force upgrades it anyway.
start_sim --records got10.bin --clock-version F2.30
timeout -s KILL 30 "$bin/zrvupdate" --yes --port "$tty" clock.qor >run10.out 2>&1; rc=$?
expect_eq "$rc" 0 "already current status"
grep -q "already current: clock F2.30" run10.out || fail "already current: not reported"
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --force --port "$tty" clock.qor >run11.out 2>&1; rc=$?
stop_sim "already current"
expect_eq "$rc" 0 "forced upgrade status"
cmp -s expected-records.bin got10.bin || fail "forced upgrade: records differ"
# A combined payload sends only what the clock needs, as --query says: nothing when the clock and
# its receiver run the payload's versions, the GPS transfer alone when only the receiver is behind,
# the clock's records alone (then its version is checked) when only the clock is; --force sends all.
start_sim --records got14.bin --gps-image got14.gps --clock-version F2.30 --gps-version 0160
timeout -s KILL 30 "$bin/zrvupdate" --query --timeout 3 --port "$tty" payload.qor >q14.out 2>&1
timeout -s KILL 30 "$bin/zrvupdate" --yes --port "$tty" payload.qor >run14.out 2>&1; rc=$?
stop_sim "combined payload, both current"
expect_eq "$rc" 0 "both current status"
grep -Eq " nothing +answered" q14.out || fail "both current: the query does not say nothing: $(cat q14.out)"
grep -q "already current: clock F2.30 and GPS receiver 01.60 run the payload's versions; nothing sent" run14.out ||
  fail "both current: not reported: $(cat run14.out)"
[ ! -s got14.bin ] && [ ! -s got14.gps ] || fail "both current: something was sent"
start_sim --records got15.bin --gps-image got15.gps --clock-version F2.30
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --json --port "$tty" payload.qor >run15.json 2>&1; rc=$?
stop_sim "combined payload, receiver behind"
expect_eq "$rc" 0 "receiver only status"
[ ! -s got15.bin ] || fail "receiver only: clock records were sent"
cmp -s expected-gps.bin got15.gps || fail "receiver only: GPS blocks differ"
grep -q '"outcome":"gps-finished"' run15.json || fail "receiver only: no GPS result: $(tail -3 run15.json)"
start_sim --records got16.bin --gps-image got16.gps --gps-version 0160 --reboot-seconds 1 --version-after-reboot F2.30
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --port "$tty" payload.qor >run16.out 2>&1; rc=$?
stop_sim "combined payload, clock behind"
expect_eq "$rc" 0 "clock only status"
cmp -s expected-records.bin got16.bin || fail "clock only: records differ"
[ ! -s got16.gps ] || fail "clock only: GPS blocks were sent"
grep -q ">> Clock now runs F2.30" run16.out || fail "clock only: the clock's version was not checked: $(tail -5 run16.out)"
start_sim --records got17.bin --gps-image got17.gps --clock-version F2.30 --gps-version 0160 --reboot-seconds 1
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --force --port "$tty" payload.qor >run17.out 2>&1; rc=$?
stop_sim "combined payload, forced"
expect_eq "$rc" 0 "forced combined status"
cmp -s expected-records.bin got17.bin || fail "forced combined: records differ"
cmp -s expected-gps.bin got17.gps || fail "forced combined: GPS blocks differ"
# Attended too, a combined payload's identification is one event with both versions.
start_sim
sleep 60 | timeout -s KILL 70 "$bin/zrvupdate" --json --port "$tty" payload.qor >ident.json 2>&1 &
attended=$!
for ((i = 0; i < 100; i++)); do grep -q '"event":"identified"' ident.json && break; sleep 0.1; done
kill -INT "$attended"; wait_bounded "$attended" 10 || fail "attended combined run: Ctrl-C did not end it"
stop_sim "attended combined identification"
expect_eq "$(grep -c '"event":"identified"' ident.json)" 1 "identified events of an attended combined run"
grep -q '"event":"identified","name":"'"$tty"'","clock":"F2.20","gps":"01.50"' ident.json ||
  fail "attended combined run: the identification lacks a version: $(grep identified ident.json)"

# One port, one user: while one run holds the port (identified, waiting for Enter), a second run
# on it is refused, saying why; the first run's end frees the port.
start_sim --records got13.bin
sleep 60 | timeout -s KILL 70 "$bin/zrvupdate" --port "$tty" clock.qor >hold.out 2>&1 &
holder=$!
for ((i = 0; i < 100; i++)); do grep -q ">> Target $tty" hold.out && break; sleep 0.1; done
grep -q ">> Target $tty" hold.out || fail "busy port: the first run did not identify the clock"
timeout -s KILL 30 "$bin/zrvupdate" --yes --port "$tty" clock.qor >busy.out 2>&1; rc=$?
expect_eq "$rc" 4 "busy port status"
grep -q "Unable to open comm port. (port $tty: in use by another program" busy.out || fail "busy port: the cause is not said"
kill -INT "$holder"; wait_bounded "$holder" 10 || fail "busy port: the first run did not end on Ctrl-C"
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --port "$tty" clock.qor >freed.out 2>&1; rc=$?
stop_sim "busy port"
[ -s got13.bin ] || fail "busy port: nothing reached the clock once the port was free"

# A run killed outright (kill -9) while it holds a pseudo-terminal: the lock goes with it, the
# tty's exclusive mode stays while the simulator keeps its end open, so another user's run is
# refused; the refusal tells that user what to do.
crash_checks="a port left exclusive by a killed run"
if have_tool setpriv "$crash_checks" &&
   { [ "$(id -u)" = 0 ] || { echo "SKIP $crash_checks: running as another user needs root"; false; }; }; then
  start_sim --records got14.bin
  sleep 60 | timeout -s KILL 70 "$bin/zrvupdate" --port "$tty" clock.qor >hold2.out 2>&1 &
  holder=$!
  for ((i = 0; i < 100; i++)); do grep -q ">> Target $tty" hold2.out && break; sleep 0.1; done
  grep -q ">> Target $tty" hold2.out || fail "$crash_checks: the first run did not identify the clock"
  pkill -KILL -P "$holder"; wait "$holder" 2>/dev/null
  chmod o+rw "$tty"
  share_with_others "$bin/zrvupdate" clock.qor || fail "$crash_checks: cannot copy the tool where nobody may run it"
  other="$shared_folder/run"; mkdir "$other"; chmod 777 "$other"   # where its test.log goes
  (cd "$other" && timeout -s KILL 30 setpriv --reuid=65534 --regid=65534 --clear-groups \
     "$shared_folder/zrvupdate" --yes --timeout 2 --port "$tty" ../clock.qor) >crash.out 2>&1; rc=$?
  stop_sim "$crash_checks"
  expect_eq "$rc" 4 "$crash_checks: status"
  grep -q "Device or resource busy (another program has it open in exclusive mode; \`fuser -v $tty\` names it" crash.out ||
    fail "$crash_checks: the refusal does not say what to do: $(cat crash.out)"
  grep -q "termios.TIOCNXCL" crash.out || fail "$crash_checks: no way to clear it is given"
fi

# --json: one object a line on standard output, nothing else, the result last.
start_sim --gps-image got7.bin
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --json --port "$tty" gps.qor >run7.json 2>run7.err; rc=$?
stop_sim "json events"
expect_eq "$rc" 0 "json run status"
cmp -s expected-gps.bin got7.bin || fail "json run: GPS blocks differ"
python3 - run7.json <<'PY' || fail "json events"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
kinds = {e["event"] for e in events}
assert {"title", "status", "button", "progress", "result"} <= kinds, kinds
assert events[-1] == {"event": "result", "outcome": "gps-finished", "exit": 0, "cause": ""}, events[-1]
assert any(e["event"] == "status" and e["text"] == "GPS Upgrade Finished." for e in events)
last = [e for e in events if e["event"] == "progress"][-1]
assert last["bytes"] == last["bytes_total"] == last["total"] * 128 and last["position"] == last["total"], last
PY

# A non-XGATE clock (515-byte records) from an archive that carries both clock variants: the
# JSON progress counts the bytes of the records the clock asked for, not those of the other
# variant. Its boot loader lets the first request go unanswered: the retry after that time-out is
# told as it happens, in JSON and on the terminal.
python3 -c "open('records515.bin','wb').write(bytes((i * 29 + 3) & 0xFF for i in range(3 * 515)))"
python3 "$tools/archive_tool.py" make both.qor 14:F2.30:expected-records.bin 13:E1.14:records515.bin ||
  fail "an archive with both clock variants"
for mode in json lines; do
  flag=""; [ "$mode" == json ] && flag=--json
  start_sim --non-xgate --withhold-key 1 --reboot-seconds 1 --version-after-reboot E1.14 --records got15-$mode.bin
  timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes $flag --port "$tty" both.qor >run15-$mode.out 2>&1; rc=$?
  stop_sim "non-XGATE clock ($mode)"
  expect_eq "$rc" 0 "non-XGATE clock status ($mode)"
  cmp -s records515.bin got15-$mode.bin || fail "non-XGATE clock ($mode): records differ"
done
python3 - run15-json.out <<'PY' || fail "non-XGATE clock: the JSON progress and retry"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
progress = [e for e in events if e["event"] == "progress"]
assert progress and all(e["bytes_total"] == 3 * 515 and e["total"] == 3 for e in progress), progress
assert [e["bytes"] for e in progress if e["position"] > 0] == [515, 1030, 1545], progress
retries = [e for e in events if e["event"] == "retry"]
assert retries == [{"event": "retry", "text": "no key from the boot loader: asking the boot loader again"}], retries
assert events[-1] == {"event": "result", "outcome": "clock-finished", "exit": 0, "cause": ""}, events[-1]
PY
expect_eq "$(grep -c '^~~ ' run15-lines.out)" 1 "non-XGATE clock: retry lines"
grep -q "^~~ no key from the boot loader: asking the boot loader again$" run15-lines.out ||
  fail "non-XGATE clock: the retry after the boot loader's silence is not told"

# Failures of the GPS transfer: every retry is told as it happens, the cause under the result
# (terminal) and in the result (JSON).
for mode in lines json; do
  flag=""; [ "$mode" == json ] && flag=--json
  start_sim --nak-block 2:-1
  timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes $flag --port "$tty" gps.qor >nak-$mode.out 2>&1; rc=$?
  stop_sim "refused block ($mode)"
  expect_eq "$rc" 1 "refused block status ($mode)"
done
grep -q "^~~ block 2 refused (NAK), sent again (2 of 10)$" nak-lines.out || fail "refused block: retry not told"
grep -q "^~~ block 2 refused (NAK), sent again (10 of 10)$" nak-lines.out || fail "refused block: last retry not told"
grep -q "^!! block 2 refused 10 times in a row (NAK)$" nak-lines.out || fail "refused block: no cause line"
grep -q '^{"event":"retry","text":"block 2 refused (NAK), sent again (3 of 10)"}$' nak-json.out ||
  fail "refused block: no JSON retry event"
expect_match "$(tail -1 nak-json.out)" \
  '^\{"event":"result","outcome":"gps-failed","exit":1,"cause":"block 2 refused 10 times in a row \(NAK\)"\}$' \
  "refused block: JSON result"
start_sim --confirm-fail
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --port "$tty" gps.qor >confirm.out 2>&1; rc=$?
stop_sim "failed confirmation"
expect_eq "$rc" 1 "failed confirmation status"
grep -q "^!! the GPS receiver reported that it could not take the image$" confirm.out ||
  fail "failed confirmation: no cause line"
# In a real terminal (tmux): the scan finds nothing at 9600 bit/s, Enter asks for the settings.
# The port given is asked at the speed given: at 19200 it stays silent, and only then comes the
# question whether to write without identification (a no sends nothing); at 57600 its clock
# answers, and Enter upgrades it as a clock the scan found; Enter closes.
if have_tool tmux "terminal checks"; then
  start_sim --speed 57600 --records got8.bin --expect-records "$(( $(stat -c %s expected-records.bin) / 1027 ))" \
    --version-after-reboot F2.30
  start_session "'$bin/zrvupdate' --port '$tty' clock.qor"
  screen_has ">> Scanning ($tty)..." 10
  tmx send-keys -t "$session" Enter
  screen_has "Port (a number or a device path; Enter cancels; last tried: $tty):" 10
  screen_has "  1) $tty" 1  # the list is the scan's (--port), not the system's ports
  tmx send-keys -t "$session" 1 Enter
  screen_has "Speed in bit/s [9600]:" 5
  tmx send-keys -t "$session" 19200 Enter
  screen_has "Parity none, even or odd [none]:" 5
  tmx send-keys -t "$session" Enter
  screen_has "Asking $tty at 19200 bit/s, parity none..." 5
  screen_has "No clock answered on $tty. Send the clock image to its boot loader without identification (recover)? [y/N]:" 5
  tmx send-keys -t "$session" Enter
  screen_has "Nothing sent; Enter asks again." 5
  grep -q "no clock answered on $tty within 0.5 s" test.log || fail "terminal run: the port given was not asked"
  [ ! -s got8.bin ] || fail "terminal run: records were sent after the blind upgrade was declined"
  tmx send-keys -t "$session" Enter
  screen_has "Enter cancels; last tried: $tty):" 10
  tmx send-keys -t "$session" "$tty" Enter
  screen_has "Speed in bit/s [19200]:" 5  # the speed last asked at
  tmx send-keys -t "$session" 57600 Enter
  screen_has "Parity none, even or odd [none]:" 5
  tmx send-keys -t "$session" Enter
  screen_has "A clock answered on $tty." 5
  screen_has ">> Target $tty (F2.20)" 5
  screen_has "[Enter] Ok" 5
  tmx send-keys -t "$session" Enter
  screen_has ">> ZRV Upgrade Finished." 90
  screen_has "[Enter] Close" 5
  tmx send-keys -t "$session" Enter
  wait_for 10 test -s tmux-exit.txt
  tmx kill-session -t "$session" 2>/dev/null
  stop_sim "terminal settings prompt"
  expect_eq "$(cat tmux-exit.txt 2>/dev/null)" "EXIT=0" "terminal run status"
  cmp -s expected-records.bin got8.bin || fail "terminal run: records differ"
  grep -q "asking $tty at 57600 bit/s" test.log || fail "terminal run: settings not asked at 57600"
  if grep -q "serial speed 57600" test.log; then fail "terminal run: the clock that answered was upgraded blind"; fi

  # q during a GPS transfer: the receiver is told to leave it, and the run ends as interrupted.
  python3 "$tools/archive_tool.py" rom big.rom || fail "a big GPS image"
  "$bin/zrvpack" --gps big.rom -o big-gps.qor >/dev/null || fail "zrvpack --gps big.rom"
  start_sim --pace --gps-image got13.bin --summary sum13.txt
  start_session "'$bin/zrvupdate' --port '$tty' big-gps.qor"
  screen_has "[Enter] Ok" 20
  screen_has "== Upgrade Embedded GPS (New 1.60)" 1
  tmx send-keys -t "$session" Enter
  screen_has "[#" 20  # the bar moves
  tmx send-keys -t "$session" q Enter
  wait_for 15 test -s tmux-exit.txt
  tmx kill-session -t "$session" 2>/dev/null
  stop_sim "q during the GPS transfer"
  expect_eq "$(cat tmux-exit.txt 2>/dev/null)" "EXIT=130" "status after q"
  grep -q "transfer_exits=1" sum13.txt || fail "q: the receiver was not told to leave the transfer"
  grep -Eq "closing: ended by the user at GPS block [0-9]+ of [0-9]+; the receiver was told to leave the transfer" test.log ||
    fail "q: where the transfer was left is not logged"
fi
# The exit status of each failing clock (the table the Windows console test runs too).
while IFS='|' read -r name options expected; do
  # shellcheck disable=SC2086 # the options are words
  start_sim $options
  timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --timeout 3 --port "$tty" payload.qor >"failing-$name.out" 2>&1; rc=$?
  stop_sim "failing clock $name"
  expect_eq "$rc" "$expected" "failing clock $name: exit status ($(tail -2 "failing-$name.out"))"
done <<<"$FAILING_CLOCKS"
wait_bounded "$default_run" $((60 + RUN_LIMIT)) || fail "default time-out: the run does not end"
wait "$default_run"; rc=$?
expect_eq "$rc" 5 "default time-out: status"
grep -q "no clock answered within 60 s on $silent_line" default-timeout/run.out ||
  fail "default time-out: not 60 s: $(tail -3 default-timeout/run.out)"
kill "$silent_holder"; wait "$silent_holder" 2>/dev/null
echo "e2e_linux passed"
