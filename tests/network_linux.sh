#!/bin/bash
# zrvupdate through a serial device server on the loopback: ser2net (RFC 2217, and raw TCP) in
# front of zrvsim's pseudo-terminal.
set -u
. "$(dirname "$0")/cli_common.sh"
tools=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)   # build folder with zrvupdate, zrvpack and tools/zrvsim/zrvsim
export ZRVSIM="$bin/tools/zrvsim/zrvsim"
command -v ser2net >/dev/null || fail "ser2net is not installed"
work=$(mktemp -d)
server_pid=""
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null
  wait_bounded "$server_pid" 10 || { kill -KILL "$server_pid" 2>/dev/null; fail "ser2net did not stop within 10 s of SIGTERM"; }
  wait "$server_pid" 2>/dev/null
  server_pid=""
}
# The terminal checks run tmux on a socket of their own (tmux_common.sh).
tmux_socket="zrv-net-$$"
session="zrv-net-$$"
. "$(dirname "$0")/tmux_common.sh"
on_exit 'end_tmux; [ -n "${KEEP:-}" ] || rm -rf "$work"'
cd "$work"
RUN_LIMIT=180

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# ser2net in front of DEVICE on PORT: RFC 2217 (or, with a third argument, raw TCP with the line
# fixed at 115200 bit/s); the connection wait_listening makes is let go at once, and ser2net takes
# the next one.
start_ser2net() {
  local accepter="telnet(rfc2217),tcp" line=9600n81
  [ -z "${3:-}" ] || { accepter="tcp"; line=115200n81; }
  cat >ser2net.yaml <<YAML
connection: &clock
  accepter: $accepter,127.0.0.1,$2
  connector: serialdev,$1,$line,local
  options:
    kickolduser: true
YAML
  ser2net -n -c ser2net.yaml -P "$work/ser2net.pid" >ser2net.log 2>&1 &
  server_pid=$!
  wait_listening "$2"
  running "$server_pid" || fail "ser2net ended at its start: $(cat ser2net.log)"
}

"$bin/zrvpack" --demo -o payload.qor >/dev/null || fail "zrvpack"
python3 "$tools/archive_tool.py" split payload.qor demo || fail "split the archive"
# Every byte value both ways: records (echoed back by the clock) and GPS blocks full of 0xFF, the
# Telnet IAC, and of every other value.
python3 - <<'PY'
records = open("demo-14.bin", "rb").read()
extra = bytes([0xFF]) * 1027 + bytes(i % 256 for i in range(1027)) + bytes([0xFF, 0xFF, 0x00, 0x0D, 0x0A] * 205 + [0xFF, 0xFF])
open("records.bin", "wb").write(records + extra)
# The GPS bytes take the place of the image's last data blocks: an image holds no more than the
# span its header names.
gps = open("demo-4.bin", "rb").read()
extra = bytes([0xFF]) * 256 + bytes(range(256)) + bytes([0xFF, 0xF0, 0xFA, 0xFB]) * 32
open("gps.bin", "wb").write(gps[:-len(extra)] + extra)
PY
python3 "$tools/archive_tool.py" make combined.qor 14:F2.30:records.bin 4:1.60:gps.bin || fail "combined archive"

# A combined upgrade through ser2net: the speed switches the tool asks the server for reach the
# line, and what the clock and its receiver stored equals the payloads byte for byte.
port=$(free_port)
start_sim --reboot-seconds 1 --version-after-reboot F2.30 --records got-records.bin --gps-image got-gps.bin --summary sum1.txt
start_ser2net "$tty" "$port"
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --port "rfc2217://127.0.0.1:$port" combined.qor >run1.out 2>&1; rc=$?
stop_server
stop_sim "upgrade through ser2net"
expect_eq "$rc" 0 "upgrade through ser2net"
grep -q ">> GPS Upgrade Finished." run1.out || fail "no GPS result through ser2net"
grep -q "^speeds=9600,115200$" sum1.txt || fail "the speed changes did not reach the line: $(grep speeds sum1.txt)"
cmp -s records.bin got-records.bin || fail "records differ through ser2net"
cmp -s gps.bin got-gps.bin || fail "GPS blocks differ through ser2net"
grep -q "Comm device rfc2217://127.0.0.1:$port parameters: 115200,N,8,1" test.log || fail "no switch to 115200 logged"

# --list-ports asks device servers whether they answer RFC 2217.
port=$(free_port)
start_sim
start_ser2net "$tty" "$port"
closed=$(free_port)
list=$("$bin/zrvupdate" --list-ports --probe "127.0.0.1:$port" --probe "127.0.0.1:$closed")
stop_server
stop_sim "probe"
expect_match "$list" "^rfc2217://127.0.0.1:$port  rfc2217=yes$" "probe of ser2net"
expect_match "$list" "^127.0.0.1:$closed  unreachable \(Connection refused\)$" "probe of a closed port"

# ser2net stops in the middle of a GPS transfer: the upgrade ends with its failure text at once,
# and the tool does not spin while it ends.
python3 "$tools/archive_tool.py" rom image.rom || fail "ROM image"
port=$(free_port)
start_sim --pace
start_ser2net "$tty" "$port"
/usr/bin/time -f "%U %S %e" -o time3.txt timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --json \
  --port "rfc2217://127.0.0.1:$port" image.rom >run3.out 2>run3.err &
tool=$!
wait_for 30 grep -q '"position":20,' run3.out || fail "the transfer through ser2net did not get going"
stop_server
wait_bounded "$tool" 60 || fail "the tool did not end within 60 s after the device server went away"
wait "$tool"; rc=$?
stop_sim "server gone"
expect_eq "$rc" 1 "device server gone"
grep -q '"text":"GPS Upgrade Failed."' run3.out || fail "no failure text after the server went away"
grep -Eq "upgrade abandoned: line lost: (read|write) failed" test.log || fail "the lost connection is not logged"
read -r user sys wall < <(tail -1 time3.txt)
python3 -c "import sys; u,s,w=map(float,sys.argv[1:]); sys.exit(0 if u+s < 0.5*w+0.5 else 1)" "$user" "$sys" "$wall" ||
  fail "the tool used $user s + $sys s of CPU in $wall s"

# A raw TCP port (ser2net's raw accepter in front of a clock whose user speed is 115200): the tool
# refuses another user speed, since it cannot switch the server's line; at 115200 the upgrade works.
python3 "$tools/archive_tool.py" make clock.qor 14:F2.30:records.bin || fail "clock archive"
port=$(free_port)
start_sim --speed 115200 --reboot-seconds 1 --version-after-reboot F2.30 --records got-raw.bin
start_ser2net "$tty" "$port" raw
timeout -s KILL 60 "$bin/zrvupdate" --yes --port "tcp://127.0.0.1:$port" clock.qor >run4.out 2>&1; rc=$?
expect_eq "$rc" 4 "raw TCP port at 9600 bit/s"
grep -q "a raw TCP port keeps the line the device server set; the upgrade needs 115200 bit/s" run4.out ||
  fail "the refusal does not say why: $(cat run4.out)"
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --yes --speed 115200 --port "tcp://127.0.0.1:$port" clock.qor >run5.out 2>&1; rc=$?
list=$("$bin/zrvupdate" --list-ports --probe "127.0.0.1:$port")
stop_server
stop_sim "raw TCP"
expect_eq "$rc" 0 "raw TCP port at 115200 bit/s"
grep -q ">> Clock now runs F2.30" run5.out || fail "raw TCP: no check after the reboot"
cmp -s records.bin got-raw.bin || fail "records differ through raw TCP"
expect_match "$list" "^tcp://127.0.0.1:$port  rfc2217=no" "probe of a raw TCP server"

# The fleet mixes network and local ports: a clock behind ser2net and one on a pseudo-terminal,
# upgraded at once.
port=$(free_port)
start_sim --reboot-seconds 1 --version-after-reboot F2.30 --records got-net.bin
start_ser2net "$tty" "$port"
"$ZRVSIM" --reboot-seconds 1 --version-after-reboot F2.30 --records got-local.bin >local.out 2>local.err &
local_sim=$!
for ((i = 0; i < SIM_START_SECONDS * 10; i++)); do
  [ -s local.out ] && break
  running "$local_sim" || break
  sleep 0.1
done
local_tty=$(head -1 local.out)
[ -n "$local_tty" ] || fail "the local simulator of the mixed fleet did not start: $(cat local.err)"
timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --all --yes --json --port "rfc2217://127.0.0.1:$port" --port "$local_tty" \
  clock.qor >run6.out 2>&1; rc=$?
kill -TERM "$local_sim"
wait_bounded "$local_sim" "$SIM_STOP_SECONDS" || fail "the local simulator did not stop within ${SIM_STOP_SECONDS} s of SIGTERM"
wait "$local_sim" 2>/dev/null
stop_server
stop_sim "mixed fleet"
expect_eq "$rc" 0 "a fleet of a network and a local clock"
grep -q "\"port-result\",\"port\":\"rfc2217://127.0.0.1:$port\",\"outcome\":\"clock-finished\"" run6.out ||
  fail "the clock behind ser2net did not finish in the fleet"
grep -q "\"port-result\",\"port\":\"$local_tty\",\"outcome\":\"clock-finished\"" run6.out ||
  fail "the local clock did not finish in the fleet"
cmp -s records.bin got-net.bin || fail "fleet: records differ through ser2net"
cmp -s records.bin got-local.bin || fail "fleet: records differ on the local port"

# A query over a mixed set: a clock behind ser2net, a local clock that already runs the payload's
# version, a silent port and a port that does not open. Each row says what answers there and what
# an upgrade would send; nothing is sent to any clock.
pids=()
port=$(free_port)
net="rfc2217://127.0.0.1:$port"
start_sim --gps-version 0142 --summary q-net.sum
start_ser2net "$tty" "$port"
launch qlocal --clock-version F2.30 --summary q-local.sum
launch qsilent --silent
await_sims qlocal qsilent
tl=$(tty_of qlocal); ts=$(tty_of qsilent)
timeout -s KILL 60 "$bin/zrvupdate" --query --timeout 3 --port "$net" --port "$tl" --port "$ts" --port /dev/zrv-none \
  clock.qor >q1.out 2>q1.err; rc=$?
expect_eq "$rc" 7 "a query where some ports answer"
grep -Eq "^PORT +CLOCK +GPS +UPGRADE +STATE$" q1.out || fail "query: no table header"
grep -Eq "^$net +F2.20 +01.42 +clock +answered$" q1.out || fail "query: the clock behind ser2net"
grep -Eq "^$tl +F2.30 +01.50 +nothing +answered$" q1.out || fail "query: the local clock"
grep -Eq "^$ts +- +- +- +no clock$" q1.out || fail "query: the silent port"
grep -Eq "^/dev/zrv-none +- +- +- +port not opened: port /dev/zrv-none: No such file or directory$" q1.out ||
  fail "query: the port that does not open"
# The answering ports from a file, as JSON and without a payload: every port answered.
printf '# answering clocks\n%s\n\n%s  # local\n' "$net" "$tl" >q-ports.txt
timeout -s KILL 60 "$bin/zrvupdate" --query --json --ports-from q-ports.txt >q2.out 2>q2.err; rc=$?
expect_eq "$rc" 0 "a query where every port answers"
python3 - q2.out "$net" "$tl" <<'PY' || fail "query: the JSON events"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
rows = {e["port"]: e for e in events if e["event"] == "port-query"}
assert rows[sys.argv[2]] == {"event": "port-query", "port": sys.argv[2], "state": "answered", "clock": "F2.20",
                             "gps": "01.42", "upgrade": None, "cause": ""}, rows
assert rows[sys.argv[3]]["clock"] == "F2.30" and rows[sys.argv[3]]["gps"] == "01.50", rows
assert events[-1] == {"event": "result", "outcome": "answered", "exit": 0, "cause": ""}, events[-1]
PY
timeout -s KILL 60 "$bin/zrvupdate" --query --timeout 2 --port "$ts" --port /dev/zrv-none >q3.out 2>&1; rc=$?
expect_eq "$rc" 5 "a query where no port answers"
stop_server
stop_sim "query"
stop_all
for f in q-net.sum q-local.sum; do
  grep -Eq '^(boot_requests|records|blocks)=0$' "$f" && [ "$(grep -Ec '^(boot_requests|records|blocks)=0$' "$f")" = 3 ] ||
    fail "query: something was sent to a clock ($f)"
done

# A device server that takes no connection (its listener's queue is full): start-up's open of the
# one port waits in the connect, up to its bound of 5 s, before the comms thread runs. Ctrl-C
# there ends the run at once and as it does later on: exit status 130 and, with --json, the result
# line of a run closed before a result.
python3 -c '
import socket, time
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(0)
filler = socket.create_connection(listener.getsockname())  # takes the one place in the queue
print(listener.getsockname()[1], flush=True)
time.sleep(600)' >full.port &
full_pid=$!
wait_for 10 test -s full.port
full=$(head -1 full.port)
[ -n "$full" ] || fail "the full listener did not start"
wait_log() {  # wait_log TEXT: until test.log holds TEXT (10 s at most)
  wait_for 10 grep -q "$1" test.log 2>/dev/null || fail "test.log never held '$1'"
}
# True while a connection to 127.0.0.1:PORT waits for the listener's answer (SYN sent, none back).
connecting() { ss -Htn state syn-sent "( dport = :$1 )" | grep -q .; }
rm -f test.log
# Not under timeout(1): the signal goes to the tool itself.
"$bin/zrvupdate" --yes --json --port "rfc2217://127.0.0.1:$full" clock.qor >int1.out 2>int1.err &
tool=$!
wait_log "run started"
wait_for 5 connecting "$full" || fail "Ctrl-C during the start-up open: the tool never connected to port $full"
kill -INT "$tool"
wait_bounded "$tool" 20 || { kill -KILL "$tool"; fail "Ctrl-C during the start-up open: the tool did not end"; }
wait "$tool"; rc=$?
expect_eq "$rc" 130 "Ctrl-C during the start-up open: status"
expect_eq "$(tail -1 int1.out)" \
  "{\"event\":\"result\",\"outcome\":\"closed\",\"exit\":130,\"cause\":\"ended by the user while rfc2217://127.0.0.1:$full was opening\"}" \
  "Ctrl-C during the start-up open: the JSON result"
[ ! -s int1.err ] || fail "Ctrl-C during the start-up open: an error was reported: $(cat int1.err)"
grep -q "Failed to open comm device: rfc2217://127.0.0.1:$full 4$" test.log ||
  fail "Ctrl-C during the start-up open: the interrupted connect is not logged"
# Left alone, that open gives up at its bound, with the port and the system's reason.
timeout -s KILL 30 "$bin/zrvupdate" --yes --port "rfc2217://127.0.0.1:$full" clock.qor >full.out 2>full.err; rc=$?
expect_eq "$rc" 4 "a device server that takes no connection: status"
expect_eq "$(cat full.err)" "$bin/zrvupdate: Unable to open comm port. (rfc2217://127.0.0.1:$full: \
Connection timed out (no connection within 5 s))" "a device server that takes no connection: the reason"

if have_tool tmux "network terminal checks"; then
  end_session() {  # end_session LIMIT: waits up to LIMIT seconds for the run's exit status
    wait_for "$1" test -s tmux-exit.txt
    tmx kill-session -t "$session" 2>/dev/null
  }

  # q at the terminal while start-up's open waits in the connect ends the run as interrupted.
  rm -f test.log
  start_session "'$bin/zrvupdate' --port 'rfc2217://127.0.0.1:$full' clock.qor"
  wait_log "run started"
  tmx send-keys -t "$session" q Enter
  end_session 20
  expect_eq "$(cat tmux-exit.txt 2>/dev/null)" "EXIT=130" "q during the start-up open: status"

  # Settings that name a network port ask it as a local port is asked: the scan at 9600 bit/s
  # finds nothing, Enter asks for the settings, the answers (that port at 57600 bit/s) find the
  # clock through ser2net, and Enter upgrades it; Enter closes.
  port=$(free_port)
  net="rfc2217://127.0.0.1:$port"
  start_sim --speed 57600 --reboot-seconds 1 --version-after-reboot F2.30 --records got-set.bin
  start_ser2net "$tty" "$port"
  rm -f test.log
  start_session "'$bin/zrvupdate' --port '$net' clock.qor"
  screen_has ">> Scanning ($net)..." 20
  tmx send-keys -t "$session" Enter
  screen_has "Port (a number or a device path; Enter cancels; last tried: $net):" 10
  tmx send-keys -t "$session" 1 Enter
  screen_has "Speed in bit/s [9600]:" 5
  tmx send-keys -t "$session" 57600 Enter
  screen_has "Parity none, even or odd [none]:" 5
  tmx send-keys -t "$session" Enter
  screen_has "A clock answered on $net." 10
  screen_has "[Enter] Ok" 5
  tmx send-keys -t "$session" Enter
  screen_has ">> ZRV Upgrade Finished." 90
  screen_has "[Enter] Close" 5
  tmx send-keys -t "$session" Enter
  end_session 10
  stop_server
  stop_sim "settings naming a network port"
  expect_eq "$(cat tmux-exit.txt 2>/dev/null)" "EXIT=0" "settings naming a network port: status"
  cmp -s records.bin got-set.bin || fail "settings naming a network port: records differ"
  grep -q "Comm device $net parameters: 57600,N,8,1" test.log || fail "settings naming a network port: not applied"
  grep -q "opening was interrupted" test.log && fail "settings naming a network port: an open was interrupted"
fi
kill "$full_pid" 2>/dev/null; wait "$full_pid" 2>/dev/null

echo "network: all checks passed"
