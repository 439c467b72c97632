#!/bin/bash
# zrvupdate --all against several zrvsim clocks at once: each port's result, what each simulated
# clock received, the summary and the exit status.
set -u
. "$(dirname "$0")/cli_common.sh"
tools=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)   # build folder with zrvupdate, zrvpack and tools/zrvsim/zrvsim
sim="$bin/tools/zrvsim/zrvsim"
work=$(mktemp -d)
pids=()
on_exit 'rm -rf "$work"'
cd "$work"
RUN_LIMIT=180

"$bin/zrvpack" --demo -o payload.qor >/dev/null || fail "zrvpack"
python3 "$tools/archive_tool.py" split payload.qor demo || fail "split the archive"
mv demo-14.bin expected-records.bin
python3 "$tools/archive_tool.py" make clock.qor 14:F2.30:expected-records.bin || fail "clock archive"

# The port-result event of PORT in a JSON run's output.
port_result() { grep "\"event\":\"port-result\",\"port\":\"$2\"" "$1"; }

# Four clocks, unattended: two upgrade, one fails its echo check, one never answers.
launch good1 --reboot-seconds 1 --version-after-reboot F2.30 --records good1.bin
launch good2 --reboot-seconds 1 --version-after-reboot F2.30 --clock-version F2.10 --records good2.bin
launch faulty --echo-fault 2:10 --records faulty.bin
launch silent --silent
await_sims good1 good2 faulty silent
t1=$(tty_of good1); t2=$(tty_of good2); t3=$(tty_of faulty); t4=$(tty_of silent)
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --json --timeout 3 \
  --port "$t1" --port "$t2" --port "$t3" --port "$t4" clock.qor >run1.out 2>run1.err; rc=$?
stop_all
expect_eq "$rc" 1 "a fleet with a failed clock"
expect_match "$(port_result run1.out "$t1")" '"outcome":"clock-finished","before":"F2.20","after":"F2.30".*"cause":""' "first clock"
expect_match "$(port_result run1.out "$t2")" '"outcome":"clock-finished","before":"F2.10","after":"F2.30"' "second clock"
expect_match "$(port_result run1.out "$t3")" \
  '"outcome":"clock-failed","before":"F2.20".*"cause":"the boot loader.s echo of record 2 differs from what was sent; the clock waits in its boot loader: run [^"]*/zrvupdate --recover --port '"$t3"' clock\.qor"' "faulty clock"
expect_match "$(port_result run1.out "$t4")" '"outcome":"no-clock","before":"".*"cause":"no answer within 3 s"' "silent clock"
expect_match "$(tail -1 run1.out)" '^\{"event":"result","outcome":"failed","exit":1,"cause":".+"\}$' "the run's result"
cmp -s expected-records.bin good1.bin || fail "first clock: records differ"
cmp -s expected-records.bin good2.bin || fail "second clock: records differ"
expect_eq "$(stat -c %s faulty.bin)" 1027 "faulty clock: records before the failure"
# Every event names its port; every log line of a port's engine carries the port.
[ -z "$(grep -v '"event":"result"' run1.out | grep -v '"port":"/dev/')" ] || fail "an event without its port"
grep -q "\[$t3\] ECHO FAILURE" test.log || fail "the echo failure is not logged with its port"
for t in "$t1" "$t2" "$t3" "$t4"; do
  grep -q "\[$t\] Opened comm device: $t" test.log || fail "no tagged open line for $t"
done
[ -z "$(grep 'Opened comm device' test.log | grep -v '\] Opened')" ] || fail "an engine line without its port"

# Attended: the clocks are probed, one Enter starts all of them; a clock that already runs the
# payload's version is left alone and counts as done.
launch good --reboot-seconds 1 --version-after-reboot F2.30 --records good.bin
launch current --clock-version F2.30 --records current.bin
await_sims good current
t1=$(tty_of good); t2=$(tty_of current)
mkfifo keys
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --port "$t1" --port "$t2" clock.qor <keys >run2.out 2>&1 &
tool=$!
exec 3>keys
for ((i = 0; i < 100; i++)); do grep -q "press Enter" run2.out && break; sleep 0.1; done
# The question counts every clock that answered, and the line under the summary the same.
grep -q "2 clocks answered, 1 already current: press Enter to upgrade the other one, q to quit" run2.out ||
  fail "no question before the start, with the counts: $(cat run2.out)"
grep -q ">> Please Wait" run2.out && fail "an upgrade started before Enter"
echo >&3
wait_bounded "$tool" $((RUN_LIMIT + 10)) || fail "the attended fleet run did not end"
wait "$tool"; rc=$?
exec 3>&-
stop_all
expect_eq "$rc" 0 "an attended fleet that finished"
grep -Eq "^$t1 +F2.20 +F2.30 +ZRV Upgrade Finished\. +[0-9]+:[0-9]{2} +-$" run2.out || fail "summary row of the upgraded clock"
grep -Eq "^$t2 +F2.30 +- +already current +- +-$" run2.out || fail "summary row of the current clock"
grep -qx "2 clocks answered on 2 ports: 1 finished, 1 already current" run2.out || fail "the summary's counts: $(cat run2.out)"
cmp -s expected-records.bin good.bin || fail "attended: records differ"
[ -s current.bin ] && fail "records were sent to a clock that already runs the version"

# A combined payload: each clock gets only what it needs, as --query says (the fleet agrees with
# the single run): nothing to a clock whose clock and receiver run the payload's versions, the GPS
# transfer alone to one whose receiver is behind.
launch both --clock-version F2.30 --gps-version 0160 --records both.bin --gps-image both.gps
launch receiver --clock-version F2.30 --records receiver.bin --gps-image receiver.gps
await_sims both receiver
t1=$(tty_of both); t2=$(tty_of receiver)
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --timeout 3 --port "$t1" --port "$t2" payload.qor >run5.out 2>&1; rc=$?
stop_all
expect_eq "$rc" 0 "a combined fleet run"
grep -Eq "^$t1 +F2.30 +- +already current +- +-$" run5.out || fail "combined: row of the current clock: $(cat run5.out)"
grep -Eq "^$t2 +F2.30 +.*GPS Upgrade Finished\." run5.out || fail "combined: row of the receiver's upgrade: $(cat run5.out)"
[ -s both.bin ] || [ -s both.gps ] && fail "combined: something was sent to the current clock"
[ -s receiver.bin ] && fail "combined: clock records were sent where only the receiver was behind"
cmp -s demo-4.bin receiver.gps || fail "combined: GPS blocks differ"

# A combined fleet whose clocks come back from their reboot, one on the version it was sent, one
# on its old version: the first gets its GPS upgrade; the second is not confirmed, its receiver is
# left alone, and the run fails (exit 6). The summary, the report (CSV, JSON) and the metrics say
# so, with the version each clock answered after its reboot.
not_taken="after the reboot the clock runs F2.20, not F2.30; the GPS upgrade was not started"
for mode in csv json; do
  step="combined fleet, a clock on its old version ($mode)"
  launch "takes-$mode" --reboot-seconds 1 --version-after-reboot F2.30 --gps-image "takes-$mode.gps"
  launch "stays-$mode" --reboot-seconds 1 --version-after-reboot F2.20 --gps-image "stays-$mode.gps"
  await_sims "takes-$mode" "stays-$mode"
  t1=$(tty_of "takes-$mode"); t2=$(tty_of "stays-$mode")
  json=(); [ "$mode" == json ] && json=(--json)
  timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --timeout 3 "${json[@]}" --port "$t1" --port "$t2" \
    --report "kept.$mode" --metrics "kept-$mode.prom" payload.qor >"kept-$mode.out" 2>&1; rc=$?
  stop_all
  expect_eq "$rc" 6 "$step: exit status"
  cmp -s demo-4.bin "takes-$mode.gps" || fail "$step: GPS blocks differ"
  [ -s "stays-$mode.gps" ] && fail "$step: GPS blocks were sent through a clock on its old version"
  prom=$(cat "kept-$mode.prom")
  for line in "zrv_upgrade_info{port=\"$t1\",outcome=\"gps-finished\",before=\"F2.20\",after=\"F2.30\"} 1" \
    "zrv_upgrade_info{port=\"$t2\",outcome=\"clock-not-confirmed\",before=\"F2.20\",after=\"F2.20\"} 1" \
    "zrv_upgrade_success{port=\"$t1\"} 1" "zrv_upgrade_success{port=\"$t2\"} 0"; do
    grep -qxF "$line" <<<"$prom" || fail "$step: metrics: no line [$line] in [$prom]"
  done
  if [ "$mode" == csv ]; then
    out=$(cat kept-csv.out)
    grep -Eq "^$t1 +F2.20 +F2.30 +GPS Upgrade Finished\. +[0-9]+:[0-9]{2} +-$" <<<"$out" || fail "$step: row of the upgraded clock: $out"
    grep -Eq "^$t2 +F2.20 +F2.20 +ZRV Upgrade Not Confirmed\. +[0-9]+:[0-9]{2} +$not_taken$" <<<"$out" ||
      fail "$step: row of the clock on its old version: $out"
    grep -qx "2 clocks answered on 2 ports: 1 finished, 1 not confirmed" <<<"$out" || fail "$step: the counts: $out"
    grep -q "^$t1,F2.20,F2.30,GPS Upgrade Finished.,gps-finished,," kept.csv || fail "$step: report: $(cat kept.csv)"
    grep -qF "$t2,F2.20,F2.20,ZRV Upgrade Not Confirmed.,clock-not-confirmed,\"$not_taken\"," kept.csv ||
      fail "$step: report: $(cat kept.csv)"
  else
    expect_match "$(port_result kept-json.out "$t2")" \
      "\"outcome\":\"clock-not-confirmed\",\"before\":\"F2.20\",\"after\":\"F2.20\".*\"cause\":\"$not_taken\"" "$step: $t2"
    expect_match "$(port_result kept-json.out "$t1")" '"outcome":"gps-finished","before":"F2.20","after":"F2.30"' "$step: $t1"
    expect_match "$(tail -1 kept-json.out)" '^\{"event":"result","outcome":"not-confirmed","exit":6,' "$step: the run's result"
    python3 - kept.json "$t1" "$t2" "$not_taken" <<'PY' || fail "$step: JSON report: $(cat kept.json)"
import json, sys
rows = {r["port"]: r for r in json.load(open(sys.argv[1]))}
t1, t2, cause = sys.argv[2:5]
assert (rows[t1]["before"], rows[t1]["after"], rows[t1]["outcome"], rows[t1]["cause"]) == ("F2.20", "F2.30", "gps-finished", ""), rows[t1]
assert (rows[t2]["before"], rows[t2]["after"], rows[t2]["outcome"], rows[t2]["cause"]) == ("F2.20", "F2.20", "clock-not-confirmed", cause), rows[t2]
PY
  fi
done

# Every port of the scan list when no --port is named (a made-up system whose two USB serial
# ports lead to simulated clocks), and no clock on any of them.
launch a --silent
launch b --silent
root="$work/sys"; mkdir -p "$root/class/tty" "$root/devices" "$root/dev"
for n in 0 1; do
  mkdir -p "$root/devices/usb$n/ttyUSB$n" "$root/class/tty/ttyUSB$n"
  ln -s "$root/devices/usb$n/ttyUSB$n" "$root/class/tty/ttyUSB$n/device"
done
await_sims a b
ln -s "$(tty_of a)" "$root/dev/ttyUSB0"; ln -s "$(tty_of b)" "$root/dev/ttyUSB1"
ZRV_SYS_CLASS_TTY="$root/class/tty" ZRV_DEV_DIR="$root/dev" timeout -s KILL 60 \
  "$bin/zrvupdate" --all --yes --timeout 2 clock.qor >run3.out 2>&1; rc=$?
stop_all
expect_eq "$rc" 5 "no clock on any port"
grep -Eq "^$root/dev/ttyUSB0 +- +- +no clock answered" run3.out || fail "first listed port not probed"
grep -Eq "^$root/dev/ttyUSB1 +- +- +no clock answered" run3.out || fail "second listed port not probed"
grep -q "no clock answered within 2 s on any port" run3.out || fail "no clock: not said"

# The fault matrix in the summary: each failure with its cause in the CAUSE column.
launch echo --echo-fault 2:10
launch mute --mute-after-byte 3000
launch unplug --close-at-byte 3000
launch quiet --silent
await_sims echo mute unplug quiet
te=$(tty_of echo); tm=$(tty_of mute); tu=$(tty_of unplug); tq=$(tty_of quiet)
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --timeout 3 --port "$te" --port "$tm" --port "$tu" \
  --port "$tq" --port /dev/zrv-no-such-port clock.qor >run4.out 2>&1; rc=$?
stop_all
expect_eq "$rc" 1 "fault matrix status"
grep -q " CAUSE$" run4.out || fail "the summary has no CAUSE column"
next_step() { echo "; the clock waits in its boot loader: run $bin/zrvupdate --recover --port $1 clock.qor"; }
grep -Fq "the boot loader's echo of record 2 differs from what was sent$(next_step "$te")" run4.out ||
  fail "fault matrix: echo failure (with the next step)"
grep -Eq "^$tm .*ZRV Upgrade Failed\. .* no reply to record [0-9]+ within 5 s; the clock waits in its boot loader: run .* --recover --port $tm clock\.qor$" run4.out ||
  fail "fault matrix: silent boot loader"
grep -Eq "^$tu .*ZRV Upgrade Failed\. .* line lost: (read|write) failed: .+$" run4.out || fail "fault matrix: unplugged"
grep -Eq "^$tq .*no clock answered .* no answer within 3 s$" run4.out || fail "fault matrix: no clock"
grep -Eq "^/dev/zrv-no-such-port .*port not opened .*/dev/zrv-no-such-port.*No such file or directory$" run4.out ||
  fail "fault matrix: port not opened"

# One port, one engine: a port named twice (directly, or through a link to it) is refused before
# anything is opened.
ln -s /dev/null twice-link
: >test.log
timeout -s KILL 30 "$bin/zrvupdate" --all --yes --port /dev/null --port "$work/twice-link" clock.qor >run5.out 2>&1; rc=$?
expect_eq "$rc" 2 "a port given twice"
grep -q "/dev/null and $work/twice-link are one port: each port takes one engine; name it once" run5.out ||
  fail "a port given twice: not said"
grep -q "Opened comm device" test.log && fail "a port given twice: a port was opened"
# So is a device server's port given twice, spelled two ways (a name and an address, an IPv4
# address mapped into IPv6, zeros before the port number, either scheme): what both reach is said.
while IFS='|' read -r first second reached; do
  : >test.log
  timeout -s KILL 30 "$bin/zrvupdate" --all --yes --port "$first" --port "$second" clock.qor >run5n.out 2>&1; rc=$?
  expect_eq "$rc" 2 "$first and $second"
  grep -qF "$first and $second are one port (both reach $reached): each port takes one engine; name it once" run5n.out ||
    fail "$first and $second: not said: $(cat run5n.out)"
  grep -q "Opened comm device" test.log && fail "$first and $second: a port was opened"
done <<PAIRS
rfc2217://localhost:4001|rfc2217://127.1:4001|127.0.0.1:4001
rfc2217://127.0.0.1:4001|tcp://[::ffff:127.0.0.1]:04001|127.0.0.1:4001
rfc2217://[::1]:4001|tcp://[0:0::1]:4001|[::1]:4001
PAIRS
# A port number a resolver would wrap (112847 is 47311 to it, the port of another entry) is
# refused with the entry and why, on the command line and in a ports file.
timeout -s KILL 30 "$bin/zrvupdate" --all --yes --port "rfc2217://127.0.0.1:112847" clock.qor >run5w.out 2>&1; rc=$?
expect_eq "$rc" 2 "a port number above 65535"
grep -qF -- "--port: 'rfc2217://127.0.0.1:112847': the port number 112847 is above 65535" run5w.out ||
  fail "a port number above 65535: not said: $(cat run5w.out)"
printf '%s\n' "tcp://127.0.0.1:47311" "tcp://127.0.0.1:112847" >wrap-ports.txt
timeout -s KILL 30 "$bin/zrvupdate" --query --ports-from wrap-ports.txt >run5f.out 2>&1; rc=$?
expect_eq "$rc" 2 "a ports file with a port number above 65535"
grep -qF "wrap-ports.txt:2: not a port: 'tcp://127.0.0.1:112847': the port number 112847 is above 65535" run5f.out ||
  fail "a ports file with a port number above 65535: not said: $(cat run5f.out)"

# A port that does not open is tried again and again; the summary gives its latest reason (here
# a device that appears during the run, but is no serial port).
# The device is made once the run has failed to open it.
timeout -s KILL 60 "$bin/zrvupdate" --all --yes --json --timeout 3 --port "$work/appears" clock.qor >run13.out 2>&1 &
tool=$!
wait_for 10 grep -q "Failed to open comm device: $work/appears" test.log || fail "a port that never opens: no failed open logged"
: >"$work/appears"
wait "$tool"; rc=$?
expect_eq "$rc" 5 "a port that never opens"
expect_match "$(port_result run13.out "$work/appears")" '"outcome":"not-opened".*"cause":"port [^"]*appears: [^"]*"' "latest reason"
grep -q "No such file" <<<"$(port_result run13.out "$work/appears")" && fail "the summary gives the first reason, not the latest"

# Every port is opened at the start, so the run claims the descriptors it needs: a soft limit
# too low is raised, a hard limit too low refuses the run before anything is opened.
for n in $(seq 12); do launch d$n --silent; done
await_sims $(for n in $(seq 12); do echo d$n; done)
for n in $(seq 12); do tty_of d$n; done >many-ports.txt
(ulimit -Sn 40; exec timeout -s KILL 60 "$bin/zrvupdate" --all --yes --json --timeout 2 --ports-from many-ports.txt \
  clock.qor) >run11.out 2>&1; rc=$?
expect_eq "$rc" 5 "twelve silent ports under a low soft limit"
expect_eq "$(grep -c '"event":"port-result".*"outcome":"no-clock"' run11.out)" 12 "every port opened and asked"
(ulimit -n 40; exec timeout -s KILL 60 "$bin/zrvupdate" --all --yes --timeout 2 --ports-from many-ports.txt \
  clock.qor) >run12.out 2>&1; rc=$?
stop_all
expect_eq "$rc" 2 "twelve ports under a low hard limit"
grep -Eq "12 ports need [0-9]+ open descriptors and the hard limit \(ulimit -Hn\) allows 40: [0-9]+ of them fit\. Raise the hard limit .*, or split the ports into runs of at most [0-9]+$" run12.out ||
  fail "a hard limit too low: not said: $(cat run12.out)"
expect_eq "$(wc -l <run12.out)" 1 "a hard limit too low: the refusal alone, no port asked"

# Site scale: the ports from a file, a canary first, then at most two clocks at once, and the
# summary as a report. The simulators' record times show the order and the overlap.
for n in 1 2 3 4 5; do launch w$n --reboot-seconds 1 --version-after-reboot F2.30 --summary w$n.sum; done
await_sims w1 w2 w3 w4 w5
{ echo "# the clocks of rack 1"; echo; for n in 1 2 3 4 5; do echo "$(tty_of w$n)   # clock $n"; done; } >ports.txt
printf '# rack 2\n/dev/ttyS0\n\nttyUSB0\n' >bad-ports.txt
timeout -s KILL 30 "$bin/zrvupdate" --all --yes --ports-from bad-ports.txt clock.qor >run6.out 2>&1; rc=$?
expect_eq "$rc" 2 "a bad line in --ports-from"
grep -q "bad-ports.txt:4: not a port: 'ttyUSB0'" run6.out || fail "--ports-from: the bad line is not named"
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --ports-from ports.txt --canary 1 --jobs 2 \
  --report report.json clock.qor >run7.out 2>&1; rc=$?
stop_all
expect_eq "$rc" 0 "canary and jobs"
python3 - report.json w1.sum w2.sum w3.sum w4.sum w5.sum <<'PY' || fail "canary and jobs: order or overlap"
import json, sys
report = json.load(open(sys.argv[1]))
assert len(report) == 5 and all(r["outcome"] == "clock-finished" and r["after"] == "F2.30" for r in report), report
assert all(r["start"] and r["end"] and r["seconds"] is not None and r["cause"] == "" for r in report), report
spans = []
for path in sys.argv[2:]:
    kv = dict(line.split("=", 1) for line in open(path).read().split())
    spans.append((float(kv["records_from"]), float(kv["records_to"])))
canary, rest = spans[0], spans[1:]
assert all(canary[1] < s[0] for s in rest), ("a clock began before the canary ended", spans)
events = sorted([(a, 1) for a, b in rest] + [(b, -1) for a, b in rest])
most = now = 0
for _, step in events:
    now += step
    most = max(most, now)
assert most == 2, ("clocks upgrading at once", most, spans)
PY

# A canary that fails stops the rollout: the other clocks are not started, and a report (CSV)
# says so; a run stopped with Ctrl-C mid-way still writes its report.
launch c1 --echo-fault 2:10
launch c2 --records c2.bin
launch c3 --records c3.bin
await_sims c1 c2 c3
tc1=$(tty_of c1); tc2=$(tty_of c2); tc3=$(tty_of c3)
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --port "$tc1" --port "$tc2" --port "$tc3" --canary 1 \
  --report canary.csv clock.qor >run8.out 2>&1; rc=$?
expect_eq "$rc" 1 "a failed canary"
grep -q "the rollout stops: the canary on $tc1 did not finish" run8.out || fail "failed canary: not said"
{ [ -s c2.bin ] || [ -s c3.bin ]; } && fail "failed canary: another clock was upgraded"
python3 - canary.csv "$tc1" "$tc2" <<'PY' || fail "failed canary: the CSV report"
import csv, sys
rows = {r["port"]: r for r in csv.DictReader(open(sys.argv[1]))}
assert rows[sys.argv[2]]["outcome"] == "clock-failed" and "echo of record 2" in rows[sys.argv[2]]["cause"], rows
assert rows[sys.argv[3]]["outcome"] == "not-started" and rows[sys.argv[3]]["cause"] == "the canary on %s did not finish" % sys.argv[2], rows
PY
# Runs PORT... as a fleet over PAYLOAD, one clock at a time, with --json into OUT and the report
# REPORT; Ctrl-C comes once a clock's progress reaches 3 (of whichever clock answered first and
# so went first); the run must end as interrupted (WHAT names the case).
interrupt_at_third() {
  local what="$1" payload="$2" out="$3" report="$4" p i tool rc args=()
  shift 4
  for p in "$@"; do args+=(--port "$p"); done
  timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --json "${args[@]}" --jobs 1 --report "$report" \
    "$payload" >"$out" 2>&1 &
  tool=$!
  for ((i = 0; i < 300; i++)); do grep -q '"progress","port":"[^"]*","position":3,' "$out" && break; sleep 0.02; done
  kill -INT "$tool"; wait_bounded "$tool" 30 || fail "$what: the fleet did not end"
  wait "$tool"; rc=$?
  stop_all
  expect_eq "$rc" 130 "$what"
}

# Ctrl-C in the clock's records: the record in flight is answered before the end (the clock keeps
# whole records only), the clock waiting its turn is not started, and the report tells which.
interrupt_at_third "Ctrl-C in the records" clock.qor run9.out stopped.json "$tc2" "$tc3"
python3 - stopped.json "$tc2" c2.bin "$tc3" c3.bin "$(stat -c %s expected-records.bin)" "$bin/zrvupdate" <<'PY' ||
import json, os, sys
rows = {r["port"]: r for r in json.load(open(sys.argv[1]))}
records = {sys.argv[2]: sys.argv[3], sys.argv[4]: sys.argv[5]}
running = next(r for r in rows.values() if r["outcome"] != "not-started")
waiting = next(r for r in rows.values() if r is not running)
kept, total = os.path.getsize(records[running["port"]]), int(sys.argv[6]) // 1027
assert kept % 1027 == 0, ("a record cut in two", kept)
assert running["outcome"] == "closed" and running["result"] == "interrupted", running
assert running["cause"] == "ended by the user after record %d of %d; the clock waits in its boot loader: " \
    "run %s --recover --port %s clock.qor" % (kept // 1027, total, sys.argv[7], running["port"]), running
assert running["start"] and running["end"] and running["seconds"] is not None, ("a cut upgrade ended too", running)
assert waiting["outcome"] == "not-started" and waiting["cause"] == "the run was ended before its start", waiting
PY
  fail "Ctrl-C in the records: the report"

# Ctrl-C in a GPS transfer (of whichever clock went first): the receiver is told to leave the
# transfer; the other clock gets nothing.
python3 "$tools/archive_tool.py" make gps.qor 4:1.60:demo-4.bin || fail "GPS archive"
launch g1 --latency 20 --summary g1.sum  # transfers of a few seconds
launch g2 --latency 20 --summary g2.sum
await_sims g1 g2
tg1=$(tty_of g1); tg2=$(tty_of g2)
interrupt_at_third "Ctrl-C in a GPS transfer" gps.qor run10.out gps-stopped.csv "$tg1" "$tg2"
python3 - gps-stopped.csv "$tg1" g1.sum "$tg2" g2.sum <<'PY' || fail "Ctrl-C in a GPS transfer: the report"
import csv, re, sys
rows = {r["port"]: r for r in csv.DictReader(open(sys.argv[1]))}
summaries = {sys.argv[2]: sys.argv[3], sys.argv[4]: sys.argv[5]}
def summary(port): return dict(line.split("=", 1) for line in open(summaries[port]).read().split())
running = next(r for r in rows.values() if r["outcome"] != "not-started")
waiting = next(r for r in rows.values() if r is not running)
assert re.fullmatch(r"ended by the user at GPS block \d+ of 33; the receiver was told to leave the transfer",
                    running["cause"]), running
assert summary(running["port"])["transfer_exits"] == "1", summary(running["port"])
assert waiting["cause"] == "the run was ended before its start" and summary(waiting["port"])["blocks"] == "0", waiting
PY

# An inventory: --query --report writes every port (JSON or CSV by the extension) with the clock's
# and the receiver's versions, what an upgrade would send (the words of the query's table) and why
# a port did not answer; --metrics the same in Prometheus' text format. Nothing is sent.
launch q1 --clock-version F2.20 --gps-version 0150 --records q1.bin --gps-image q1.gps
launch q2 --clock-version F2.30 --gps-version 0160 --records q2.bin --gps-image q2.gps
launch q3 --silent
await_sims q1 q2 q3
tq1=$(tty_of q1); tq2=$(tty_of q2); tq3=$(tty_of q3)
mkdir textfiles
for report in inventory.json inventory.csv; do
  timeout -s KILL 60 "$bin/zrvupdate" --query --timeout 2 --port "$tq1" --port "$tq2" --port "$tq3" \
    --port /dev/zrv-no-such-port --report "$report" --metrics textfiles/zrvupdate.prom payload.qor >"$report.out" 2>&1
  expect_eq "$?" 7 "an inventory with silent ports ($report)"
done
timeout -s KILL 60 "$bin/zrvupdate" --query --timeout 2 --port "$tq2" --report bare.csv >bare.out 2>&1
expect_eq "$?" 0 "an inventory without a payload"
stop_all
{ [ -s q1.bin ] || [ -s q1.gps ] || [ -s q2.bin ] || [ -s q2.gps ]; } && fail "inventory: something was sent to a clock"
ls textfiles | grep -v '^zrvupdate.prom$' && fail "inventory: the metrics' temporary file was left"
python3 - "$tq1" "$tq2" "$tq3" /dev/zrv-no-such-port <<'PY' || fail "inventory: the reports: $(cat inventory.json inventory.csv bare.csv)"
import csv, json, sys
q1, q2, q3, missing = sys.argv[1:]
expected = {
    q1: dict(state="answered", clock="F2.20", gps="01.50", upgrade=["clock", "GPS"], cause=""),
    q2: dict(state="answered", clock="F2.30", gps="01.60", upgrade=[], cause=""),
    q3: dict(state="no-clock", clock=None, gps=None, upgrade=None, cause="no answer within 2 s"),
}
rows = json.load(open("inventory.json"))
assert [r["port"] for r in rows] == [q1, q2, q3, missing], rows
for r in rows[:3]:
    assert {k: v for k, v in r.items() if k != "port"} == expected[r["port"]], r
assert rows[3]["state"] == "not-opened" and rows[3]["upgrade"] is None, rows[3]
assert missing in rows[3]["cause"] and "No such file or directory" in rows[3]["cause"], rows[3]
# The CSV holds the same, the parts in the words the query's table prints.
words = {q1: "clock, GPS", q2: "nothing", q3: "-", missing: "-"}
lines = list(csv.DictReader(open("inventory.csv")))
assert [l["port"] for l in lines] == [q1, q2, q3, missing], lines
for l, r in zip(lines, rows):
    assert l["state"] == r["state"] and l["clock"] == (r["clock"] or "") and l["gps"] == (r["gps"] or ""), (l, r)
    assert l["upgrade"] == words[l["port"]] and l["cause"] == r["cause"], (l, r)
# Without a payload there is nothing to tell of an upgrade.
bare = list(csv.DictReader(open("bare.csv")))
assert bare == [dict(port=q2, state="answered", clock="F2.30", gps="01.60", upgrade="", cause="")], bare
PY
# The table of the same query says the same words.
grep -Eq "^$tq1 +F2.20 +01.50 +clock, GPS +answered$" inventory.csv.out || fail "inventory: the query's table: $(cat inventory.csv.out)"
prom=$(cat textfiles/zrvupdate.prom)
for line in "# TYPE zrv_clock_info gauge" "zrv_clock_info{port=\"$tq1\",clock=\"F2.20\",gps=\"01.50\"} 1" \
  "zrv_clock_info{port=\"$tq2\",clock=\"F2.30\",gps=\"01.60\"} 1" "zrv_clock_up{port=\"$tq3\"} 0" \
  "zrv_clock_up{port=\"$tq1\"} 1" "zrv_upgrade_needed{port=\"$tq1\"} 1" "zrv_upgrade_needed{port=\"$tq2\"} 0"; do
  grep -qxF "$line" <<<"$prom" || fail "inventory metrics: no line [$line] in [$prom]"
done
grep -Eqx "zrv_query_timestamp_seconds [0-9]{10}" <<<"$prom" || fail "inventory metrics: the time of the query"
grep -q "zrv_clock_info{port=\"$tq3\"" <<<"$prom" && fail "inventory metrics: a silent port has versions"

# A rollout's metrics: the outcome of every port.
launch m1 --reboot-seconds 1 --version-after-reboot F2.30
launch m2 --echo-fault 2:10
await_sims m1 m2
tm1=$(tty_of m1); tm2=$(tty_of m2)
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --timeout 3 --port "$tm1" --port "$tm2" \
  --metrics textfiles/upgrade.prom clock.qor >run14.out 2>&1; rc=$?
stop_all
expect_eq "$rc" 1 "a rollout with metrics"
prom=$(cat textfiles/upgrade.prom)
for line in "zrv_upgrade_info{port=\"$tm1\",outcome=\"clock-finished\",before=\"F2.20\",after=\"F2.30\"} 1" \
  "zrv_upgrade_info{port=\"$tm2\",outcome=\"clock-failed\",before=\"F2.20\",after=\"\"} 1" \
  "zrv_upgrade_success{port=\"$tm1\"} 1" "zrv_upgrade_success{port=\"$tm2\"} 0"; do
  grep -qxF "$line" <<<"$prom" || fail "rollout metrics: no line [$line] in [$prom]"
done
# The duration to the millisecond, and no more digits.
grep -Eqx "zrv_upgrade_duration_seconds\{port=\"$tm1\"\} [0-9]+(\.[0-9]{1,3})?" <<<"$prom" || fail "rollout metrics: the duration: $prom"

echo "fleet: all checks passed"
