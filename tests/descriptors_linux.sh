#!/bin/bash
# zrvupdate --all over many network ports under the descriptor limits a user meets: 300 clocks
# (zrvsim) behind one ser2net, asked under the common soft limit of 1024 with a higher hard limit,
# and under a hard limit too low; and a run whose machine runs out of descriptors while a port
# is still to be opened.
set -u
. "$(dirname "$0")/cli_common.sh"
tools=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)   # build folder with zrvupdate, zrvpack and tools/zrvsim/zrvsim
sim="$bin/tools/zrvsim/zrvsim"
have_tool ser2net "many network ports" || exit 77
have_tool prlimit "descriptor limits" || exit 77
work=$(mktemp -d)
pids=()
on_exit '[ -n "${KEEP:-}" ] || rm -rf "$work"'
cd "$work"
RUN_LIMIT=180
CLOCKS=300

"$bin/zrvpack" --demo -o payload.qor >/dev/null || fail "zrvpack"
python3 "$tools/archive_tool.py" split payload.qor demo || fail "split the archive"
python3 "$tools/archive_tool.py" make clock.qor 14:F2.30:demo-14.bin || fail "clock archive"

# Free TCP ports on the loopback, N of them at once (so that no two are the same).
free_ports() {
  python3 -c 'import socket,sys
s=[socket.socket() for _ in range(int(sys.argv[1]))]
for x in s: x.bind(("127.0.0.1", 0))
print("\n".join(str(x.getsockname()[1]) for x in s))' "$1"
}

# The clocks, and ser2net in front of each (with room for its own descriptors: a listener a port
# and two a connected clock).
for ((n = 1; n <= CLOCKS; n++)); do launch c$n; done
await_sims $(for ((n = 1; n <= CLOCKS; n++)); do echo c$n; done)
mapfile -t tcp < <(free_ports $CLOCKS)
for ((n = 1; n <= CLOCKS; n++)); do
  printf 'connection: &c%d\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n  connector: serialdev,%s,9600n81,local\n  options:\n    kickolduser: true\n\n' \
    $n "${tcp[n - 1]}" "$(tty_of c$n)"
done >ser2net.yaml
(ulimit -n 4096 2>/dev/null; exec ser2net -n -c ser2net.yaml -P "$work/ser2net.pid") >ser2net.log 2>&1 &
pids+=($!)
wait_listening "${tcp[CLOCKS - 1]}"
for p in "${tcp[@]}"; do echo "rfc2217://127.0.0.1:$p"; done >ports.txt

# The common soft limit of 1024 with a hard limit of 8192: the run raises its soft limit and every
# clock is asked.
: >test.log
timeout -s KILL $RUN_LIMIT prlimit --nofile=1024:8192 "$bin/zrvupdate" --query --json --timeout 60 \
  --ports-from ports.txt >run1.out 2>run1.err; rc=$?
expect_eq "$rc" 0 "$CLOCKS network ports, soft limit 1024, hard 8192 ($(tail -1 run1.out) $(cat run1.err))"
expect_eq "$(grep -c '"event":"port-query".*"state":"answered"' run1.out)" $CLOCKS "every clock answered"
grep -q '"state":"not-opened"\|"state":"open-failed"' run1.out && fail "a port was not opened: $(grep -m1 'opened\|open-failed' run1.out)"
grep -q "open descriptors: the limit raised from 1024 to 8192 for $CLOCKS ports, which need " test.log ||
  fail "the raised limit is not logged"

# A hard limit of 1024: the run is refused before any port is opened, with what fits and how to
# raise the limit.
: >test.log
timeout -s KILL 60 prlimit --nofile=1024:1024 "$bin/zrvupdate" --query --json --timeout 60 \
  --ports-from ports.txt >run2.out 2>run2.err; rc=$?
expect_eq "$rc" 2 "$CLOCKS network ports under a hard limit of 1024"
refusal=$(cat run2.err)
expect_match "$refusal" "^[^ ]*zrvupdate: $CLOCKS ports need [0-9]+ open descriptors and the hard limit \(ulimit -Hn\) allows 1024: [0-9]+ of them fit\. Raise the hard limit \(ulimit -Hn [0-9]+ as root, LimitNOFILE=[0-9]+ in a systemd unit, a nofile line in /etc/security/limits.conf, or prlimit --nofile=[0-9]+:[0-9]+\), or split the ports into runs of at most [0-9]+$" \
  "the refusal"
expect_match "$(cat run2.out)" '^\{"event":"result","outcome":"not-started","exit":2,"cause":"300 ports need ' "the refusal in JSON"
grep -q "Opened comm device\|Failed to open comm device" test.log && fail "a hard limit too low: a port was opened"
needed=$(sed -E 's/.* ports need ([0-9]+) open descriptors.*/\1/' <<<"$refusal")
fit=$(sed -E 's/.*allows 1024: ([0-9]+) of them fit.*/\1/' <<<"$refusal")
[ "$fit" -gt 0 ] && [ "$fit" -lt $CLOCKS ] || fail "ports that fit under 1024: $fit"

# What the refusal says holds: the ports that fit are asked under that hard limit, and all of them
# under a hard limit of what they need.
head -n "$fit" ports.txt >fit.txt
timeout -s KILL $RUN_LIMIT prlimit --nofile=1024:1024 "$bin/zrvupdate" --query --json --timeout 60 \
  --ports-from fit.txt >run3.out 2>run3.err; rc=$?
expect_eq "$rc" 0 "the $fit ports that fit under 1024 ($(tail -1 run3.out))"
expect_eq "$(grep -c '"event":"port-query".*"state":"answered"' run3.out)" "$fit" "every port that fits answered"
timeout -s KILL $RUN_LIMIT prlimit --nofile="$needed:$needed" "$bin/zrvupdate" --query --json --timeout 60 \
  --ports-from ports.txt >run4.out 2>run4.err; rc=$?
expect_eq "$rc" 0 "$CLOCKS ports under a hard limit of the $needed they need ($(tail -1 run4.out))"
expect_eq "$(grep -c '"event":"port-query".*"state":"answered"' run4.out)" $CLOCKS "every clock answered at the limit"
stop_all

# The machine runs out while a port is still to be opened (here its server is not up yet, and the
# run's limit is lowered to what it holds): that port is no "not-opened" left to the site but a
# failure of the run, with the system's reason, while the clock that answered keeps its result.
launch current --clock-version F2.30
await_sims current
closed=$(free_ports 1)
printf '%s\ntcp://127.0.0.1:%s\n' "$(tty_of current)" "$closed" >fault.txt
: >test.log
"$bin/zrvupdate" --all --yes --json --timeout 8 --ports-from fault.txt clock.qor >run5.out 2>run5.err &
run=$!
for ((i = 0; i < 100; i++)); do
  grep -q "Failed to open comm device: tcp://127.0.0.1:$closed" test.log && grep -q "already current" test.log && break
  sleep 0.1
done
grep -q "Failed to open comm device: tcp://127.0.0.1:$closed" test.log || fail "the closed port was not tried"
# The lowest descriptor number the run has free: no descriptor can be made under that limit.
lowest=$(python3 -c 'import os,sys
used={int(n) for n in os.listdir("/proc/%s/fd" % sys.argv[1])}
print(min(n for n in range(len(used) + 1) if n not in used))' $run)
prlimit --pid $run --nofile="$lowest:$lowest" || fail "prlimit --pid"
wait_bounded $run 60 || { kill -KILL $run; fail "the run did not end"; }
wait $run; rc=$?
stop_all
expect_eq "$rc" 1 "a port this machine could not open ($(cat run5.err))"
port_result() { grep "\"event\":\"port-result\",\"port\":\"$2\"" "$1"; }
expect_match "$(port_result run5.out "tcp://127.0.0.1:$closed")" \
  "\"outcome\":\"open-failed\".*\"cause\":\"tcp://127.0.0.1:$closed: socket\(\) failed \(Too many open files\)\"" "the port's result"
expect_match "$(port_result run5.out "$(tty_of current)")" '"outcome":"already-current"' "the clock that answered"
expect_match "$(tail -1 run5.out)" \
  '^\{"event":"result","outcome":"failed","exit":1,"cause":"1 of 2 ports could not be opened: this machine ran out of descriptors or memory \(see the cause of each port\)"\}$' \
  "the run's result"
grep -q "1 of 2 ports could not be opened: this machine ran out of descriptors or memory" run5.err || fail "not said on stderr"
echo "descriptors_linux: all checks passed"
