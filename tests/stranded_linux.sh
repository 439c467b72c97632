#!/bin/bash
# A clock left in its boot loader by a cut upgrade, against zrvsim on real pseudo-terminals: the
# next query names it (and only it) as in its boot loader and exits 8; the next --all --yes run
# finishes it with the payload, or leaves it there with the reason when the payload has no image
# for its kind of clock; --all --recover on a named port sends at once.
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
python3 "$tools/archive_tool.py" make clock.qor 14:F2.30:demo-14.bin || fail "XGATE clock archive"
python3 -c "open('nonx-records.bin','wb').write(bytes(range(256)) * 2 + bytes(518))"
python3 "$tools/archive_tool.py" make nonx.qor 13:E1.13:nonx-records.bin || fail "non-XGATE clock archive"

# A peer that is no clock but sends back every byte it gets (a modem in echo mode, a loop plug).
cat >echo_peer.py <<'PY'
import os, pty, select, sys
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
while True:
    select.select([master], [], [])
    data = os.read(master, 4096)
    if data:
        os.write(master, data)
PY
python3 echo_peer.py >echo.tty 2>echo.err &
pids+=($!)
launch cut --echo-fault 2:10 --records cut.bin --reboot-seconds 1 --version-after-reboot F2.30
launch silent --silent
launch nonx --start-in-boot-loader --non-xgate --expect-records 2 --records nonx.bin --version-after-reboot E1.13
await_sims cut silent nonx echo
tc=$(tty_of cut); ts=$(tty_of silent); tn=$(tty_of nonx); te=$(tty_of echo)
all=(--port "$tc" --port "$ts" --port "$te" --port "$tn")

# The first run cuts the records at the second one's echo.
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --timeout 3 --port "$tc" clock.qor >run1.out 2>&1
expect_eq "$?" 1 "the cut upgrade"
grep -q "echo of record 2 differs" run1.out || fail "the cut upgrade: $(cat run1.out)"

# The query: the two clocks in their boot loaders by name and kind, the others no clock.
timeout -s KILL 60 "$bin/zrvupdate" --query --json --timeout 3 "${all[@]}" --report inventory.json \
  --metrics query.prom clock.qor >query.out 2>query.err
expect_eq "$?" 8 "a query that finds clocks in their boot loaders"
python3 - "$tc" "$ts" "$te" "$tn" "$bin/zrvupdate" <<'PY' || fail "query: $(cat query.out inventory.json)"
import json, sys
cut, silent, echo, nonx, program = sys.argv[1:]
events = {e["port"]: e for e in map(json.loads, open("query.out")) if e["event"] == "port-query"}
rows = {r["port"]: r for r in json.load(open("inventory.json"))}
for view in (events, rows):
    assert view[cut]["state"] == "boot-loader" and view[cut]["upgrade"] == ["clock"], view[cut]
    assert view[cut]["cause"] == "the clock waits in its boot loader (an XGATE clock): run %s --all --yes " \
        "--port %s clock.qor to finish it" % (program, cut), view[cut]
    assert view[nonx]["state"] == "boot-loader" and view[nonx]["upgrade"] is None, view[nonx]
    assert view[nonx]["cause"] == "the clock waits in its boot loader (a non-XGATE clock) and the payload " \
        "holds no clock image for a non-XGATE clock: finish it with a payload that has one", view[nonx]
    for port in (silent, echo):
        assert view[port]["state"] == "no-clock" and view[port]["cause"] == "no answer within 3 s", view[port]
result = json.loads(open("query.out").read().splitlines()[-1])
assert result == {"event": "result", "outcome": "boot-loader", "exit": 8,
                  "cause": "2 of 4 ports hold a clock that waits in its boot loader (see the state of each port)"}, result
PY
for line in "zrv_clock_in_boot_loader{port=\"$tc\",run=\"query\"} 1" "zrv_clock_in_boot_loader{port=\"$tn\",run=\"query\"} 1" \
  "zrv_clock_in_boot_loader{port=\"$ts\",run=\"query\"} 0" "zrv_clock_in_boot_loader{port=\"$te\",run=\"query\"} 0" \
  "zrv_clock_up{port=\"$tc\"} 0"; do
  grep -qxF "$line" query.prom || fail "query metrics: no line [$line] in [$(cat query.prom)]"
done

# The table says the same without a payload, and how to finish each.
timeout -s KILL 60 "$bin/zrvupdate" --query --timeout 3 --port "$tc" --port "$ts" >table.out 2>&1
expect_eq "$?" 8 "a query without a payload"
grep -Eq "^$tc +- +- +the clock waits in its boot loader \(an XGATE clock\): run .*zrvupdate --all --yes --port $tc PAYLOAD to finish it$" \
  table.out || fail "query table: $(cat table.out)"
grep -Eq "^$ts +- +- +no clock$" table.out || fail "query table: the silent port: $(cat table.out)"

# The next upgrade run finishes the cut clock with the whole image and leaves the other kind of
# clock where it is, saying why.
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --json --timeout 3 "${all[@]}" --metrics upgrade.prom \
  clock.qor >run2.out 2>run2.err
expect_eq "$?" 8 "a run that leaves a clock in its boot loader"
port_result() { grep "\"event\":\"port-result\",\"port\":\"$1\"" run2.out; }
expect_match "$(port_result "$tc")" '"outcome":"clock-finished","before":"","after":"F2.30"' "the cut clock finished"
expect_match "$(port_result "$tn")" \
  '"outcome":"boot-loader".*"cause":"the clock waits in its boot loader \(a non-XGATE clock\) and the payload holds no clock image for a non-XGATE clock: finish it with a payload that has one"' \
  "the clock of another kind"
expect_match "$(port_result "$ts")" '"outcome":"no-clock"' "the silent port"
expect_match "$(port_result "$te")" '"outcome":"no-clock"' "the echoing port"
expect_match "$(tail -1 run2.out)" '^\{"event":"result","outcome":"boot-loader","exit":8,' "the run's result"
for line in "zrv_clock_in_boot_loader{port=\"$tc\",run=\"upgrade\"} 0" "zrv_clock_in_boot_loader{port=\"$tn\",run=\"upgrade\"} 1" \
  "zrv_upgrade_info{port=\"$tc\",outcome=\"clock-finished\",before=\"\",after=\"F2.30\"} 1" \
  "zrv_upgrade_info{port=\"$tn\",outcome=\"boot-loader\",before=\"\",after=\"\"} 1"; do
  grep -qxF "$line" upgrade.prom || fail "upgrade metrics: no line [$line] in [$(cat upgrade.prom)]"
done

# The query's and the upgrade's files side by side in one textfile folder, as node_exporter reads
# them: each run's word on the boot loader is its own series (a series two files give is dropped).
if have_tool prometheus-node-exporter "the two metrics files in one textfile folder"; then
  mkdir textfile && cp query.prom upgrade.prom textfile/
  exporter_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  prometheus-node-exporter --collector.disable-defaults --collector.textfile --collector.textfile.directory="$work/textfile" \
    --web.listen-address="127.0.0.1:$exporter_port" >node_exporter.log 2>&1 &
  exporter=$!
  pids+=("$exporter")
  wait_listening "$exporter_port"
  scraped=$(python3 -c "import urllib.request, sys; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())" \
    "http://127.0.0.1:$exporter_port/metrics") || fail "no scrape of node_exporter: $(cat node_exporter.log)"
  for line in "zrv_clock_in_boot_loader{port=\"$tn\",run=\"query\"} 1" "zrv_clock_in_boot_loader{port=\"$tn\",run=\"upgrade\"} 1" \
    "zrv_clock_in_boot_loader{port=\"$tc\",run=\"query\"} 1" "zrv_clock_in_boot_loader{port=\"$tc\",run=\"upgrade\"} 0"; do
    grep -qxF "$line" <<<"$scraped" || fail "node_exporter: no line [$line] in [$(grep zrv_clock_in <<<"$scraped")] ($(cat node_exporter.log))"
  done
  grep -q "collected before" node_exporter.log && fail "node_exporter dropped a series: $(cat node_exporter.log)"
  kill "$exporter"
fi

# Recover mode on a named port: the records go at once, without asking first.
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --recover --timeout 3 --port "$tn" nonx.qor >run3.out 2>&1
expect_eq "$?" 0 "--all --recover on a named port: $(cat run3.out)"
stop_all
# What each clock received over the whole story (written as the simulators end): the cut clock one
# record, then the whole image; the other kind of clock its records once, from the recover run.
expect_eq "$(stat -c %s cut.bin)" $((1027 + $(stat -c %s demo-14.bin))) "the cut clock's records"
cmp -s <(tail -c +1028 cut.bin) demo-14.bin || fail "the finished clock did not receive the whole image"
cmp -s nonx.bin nonx-records.bin || fail "the non-XGATE clock: its records differ, or others were sent"
echo "stranded: all checks passed"
