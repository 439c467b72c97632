#!/bin/bash
# zrvupdate-cli.exe under Wine in a real console (a tmux pane: Wine's console host draws on the
# pane's pseudo-terminal) and from scripts, against zrvsim on pseudo-terminals mapped to COM ports
# of a throw-away prefix: an attended upgrade driven with keys and the settings questions, Ctrl-C
# in the records, the screen at 80 columns, --yes with --json and with a pipe as standard output,
# the port listing and unattended runs on COM3 and COM10 (also named \\.\COM10), the exit status
# of failing clocks as a batch file's %ERRORLEVEL% sees it, a fleet over two COM ports and a port
# behind ser2net (RFC 2217) with its metrics, and an inventory (--query --report).
#   console_windows.sh ZRVUPDATE-CLI.EXE NATIVE_BUILD_DIR
# CONSOLE_ONLY=NAME runs one scenario (keys, interrupt, json, pipe, unattended, batch, fleet, query).
set -u -o pipefail
. "$(dirname "$0")/cli_common.sh"
tools=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$1"); native=$(realpath "$2")
for tool in wine tmux ser2net; do have_tool "$tool" "the console under Wine" || exit 77; done
[ -f "$exe" ] || fail "no $exe"
export ZRVSIM="$native/tools/zrvsim/zrvsim"
sim="$ZRVSIM"
# Without the native build's simulator the test cannot run here: skipped (77), or a failure in CI.
if [ ! -x "$ZRVSIM" ] || [ ! -x "$native/zrvpack" ]; then
  skip_or_fail "zrvupdate-cli.exe under Wine" "no zrvsim and zrvpack in $native: build the native tree first" || exit 77
fi
scenarios=" keys interrupt json pipe unattended batch fleet query "
[ -z "${CONSOLE_ONLY:-}" ] || [[ "$scenarios" == *" $CONSOLE_ONLY "* ]] ||
  fail "CONSOLE_ONLY=$CONSOLE_ONLY names no scenario (one of:$scenarios)"
only() { [ -z "${CONSOLE_ONLY:-}" ] || [ "$CONSOLE_ONLY" == "$1" ]; }
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$(dirname "$exe")/console-wineprefix"
work=$(mktemp -d)
tmux_socket="zrv-console-$$"
session="console"
. "$(dirname "$0")/tmux_common.sh"
pids=()
server_pid=""
on_exit 'end_tmux; unmap_com_ports; rm -rf "$work"'
cd "$work"
# No run of the tool may outlast this, whatever the clock does.
RUN_LIMIT=120
# The pane's width: the width of a console window as Windows opens it.
COLUMNS_TESTED=80

mkdir -p "$WINEPREFIX"
[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i >/dev/null 2>&1; wineserver -w; }
[ -f "$WINEPREFIX/system.reg" ] || fail "wineboot did not set up $WINEPREFIX"
cp "$exe" zrvupdate-cli.exe

# COM1, COM2, COM3, COM10 and COM20 to COM89 of the prefix lead to links in the work folder
# (line1, ...), which each step points at its simulator's pseudo-terminal. Wine takes the ports
# from its registry and rewrites the dosdevices links when its server starts; the links in the
# work folder it follows at every open, so that one restart (and one registry import) serves
# every step.
COM_PORTS="1 2 3 10 $(seq -s ' ' 20 89)"
# The Wine server opens the ports: as root, it runs without the capability that lets root open a
# line another program holds exclusively (TIOCEXCL), as a user's would.
as_user=()
[ "$(id -u)" != 0 ] || as_user=(setpriv --bounding-set -sys_admin)
# None of these COM names is left mapped after the test (nor before it, by a run that was
# killed): listing the ports opens each one.
unmap_com_ports() {
  local n
  {
    printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
    for n in $COM_PORTS; do printf '"COM%d"=-\r\n' "$n"; done
  } >"$work/unmap.reg"
  (cd "$work" && wine regedit /S unmap.reg >/dev/null 2>&1)
  wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
  for n in $COM_PORTS; do rm -f "$WINEPREFIX/dosdevices/com$n"; done
}
map_com_ports() {
  local n
  {
    printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
    for n in $COM_PORTS; do printf '"COM%d"="%s"\r\n' "$n" "$work/line$n"; done
  } >ports.reg
  wine regedit /S ports.reg >/dev/null 2>&1 || fail "regedit did not take ports.reg"
  wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
  # The server of the runs below, started here: one that a run of the tool started would write
  # its own diagnostics into that run's output when it is stopped.
  "${as_user[@]}" wineserver -p >/dev/null 2>&1
  for n in $COM_PORTS; do
    ln -sfn /dev/null "$work/line$n"
    rm -f "$WINEPREFIX/dosdevices/com$n"
    ln -s "$work/line$n" "$WINEPREFIX/dosdevices/com$n"
  done
}
# connect N NAME: COM<N> leads to the pseudo-terminal of the simulated clock NAME (launched).
connect() { ln -sfn "$(tty_of "$2")" "$work/line$1"; }
# The clocks of a step stopped, and every COM name led to /dev/null again: a pseudo-terminal's
# number is soon another program's.
stop_clocks() {
  local n
  stop_all
  for n in $COM_PORTS; do ln -sfn /dev/null "$work/line$n"; done
}
map_com_ports

# An unattended run outside any console; its exit status in rc.
cli() { timeout -s KILL "$RUN_LIMIT" wine zrvupdate-cli.exe "$@" </dev/null; }
# Lines as written (CRLF or LF), compared without the CR.
unix_lines() { tr -d '\r' <"$1"; }
no_escapes() { if LC_ALL=C grep -q $'\e' "$1"; then fail "$step: $1 holds an escape sequence"; fi; }
ended() { [ -s tmux-exit.txt ] && [ -s tmux-after.txt ]; }
await_exit() {
  wait_for "$1" ended && return 0
  pane >&2
  fail "$step: the run did not end within $1 s"
}
# No row of the pane wrapped: joined at its wraps (-J), the pane reads as it shows; and no row
# fills the whole width. Wine's console host wraps a long line itself and draws the rest on the
# next row at its own cursor position, so that tmux sees no wrap to join: a row cut there is one
# that reaches the last column.
joined() { tmx capture-pane -p -J -t "$session" | sed 's/ *$//'; }
expect_no_wraps() {
  local shown
  shown=$(pane | sed 's/ *$//')
  if [ "$shown" != "$(joined)" ]; then
    echo "$shown" >&2
    fail "$step: a row wrapped at $COLUMNS_TESTED columns: joined it reads [$(joined)]"
  fi
  if awk -v w="$COLUMNS_TESTED" 'length($0) >= w { found = 1 } END { exit !found }' <<<"$shown"; then
    echo "$shown" >&2
    fail "$step: a row fills all $COLUMNS_TESTED columns (the console wrapped it there)"
  fi
}
# How many rows of the pane match ERE; rows_are ERE COUNT: that many.
rows_matching() { pane | grep -Ec -- "$1"; }
rows_are() { [ "$(rows_matching "$1")" == "$2" ]; }

# Payloads: the demo's clock records and GPS blocks, and archives of them.
"$native/zrvpack" --demo -o payload.qor >/dev/null || fail "zrvpack --demo"
python3 "$tools/archive_tool.py" split payload.qor demo || fail "split the demo archive"
mv demo-14.bin records.bin; mv demo-4.bin gps-blocks.bin
python3 "$tools/archive_tool.py" make clock.qor 14:F2.30:records.bin || fail "clock archive"
python3 "$tools/archive_tool.py" make gps.qor 4:1.60:gps-blocks.bin || fail "GPS archive"
python3 "$tools/archive_tool.py" rom big.rom || fail "a big GPS image"
"$native/zrvpack" --gps big.rom -o big-gps.qor >/dev/null || fail "zrvpack --gps big.rom"
python3 "$tools/archive_tool.py" split big-gps.qor big || fail "split the big GPS archive"
records=$(( $(stat -c %s records.bin) / 1027 ))

if only keys; then
  # The scan finds nothing at 9600 bit/s; Enter asks for the settings, which are answered with
  # keys; the clock answers at 57600; Enter upgrades, Enter closes.
  step="attended run with keys"
  launch keys --speed 57600 --records got-keys.bin --expect-records "$records" --version-after-reboot F2.30
  await_sims keys
  connect 1 keys
  start_session "wine zrvupdate-cli.exe --port COM1 clock.qor" "$COLUMNS_TESTED" 24
  screen_has ">> Scanning (COM1)..." 30
  tmx send-keys -t "$session" Enter
  screen_has "Port (a number or a port name such as COM3; Enter cancels; last tried: COM1):" 10
  screen_has "  1) COM1" 1
  tmx send-keys -t "$session" 1 Enter
  screen_has "Speed in bit/s [9600]:" 5
  tmx send-keys -t "$session" 57600 Enter
  screen_has "Parity none, even or odd [none]:" 5
  tmx send-keys -t "$session" Enter
  screen_has "A clock answered on COM1." 10
  screen_has ">> Target COM1 (F2.20)" 5
  screen_has "== Upgrade ZRV (New F2.30)." 1
  screen_has "[Enter] Ok   [q] quit" 5
  expect_no_wraps
  tmx send-keys -t "$session" Enter
  screen_has ">> ZRV Upgrade Finished." 90
  screen_has "[Enter] Close" 5
  expect_no_wraps
  tmx send-keys -t "$session" Enter
  await_exit 20
  expect_eq "$(cat tmux-exit.txt)" "EXIT=0" "$step: exit status"
  expect_eq "$(cat tmux-after.txt)" "[]" "$step: what reached the shell"
  stop_clocks
  cmp -s records.bin got-keys.bin || fail "$step: the records the clock took differ from the payload"
  grep -q "asking COM1 at 57600 bit/s" test.log || fail "$step: the settings were not asked at 57600"
fi

if only interrupt; then
  # Ctrl-C in the records: exit 130, the status says so, and the cause says how to finish the
  # clock that waits in its boot loader. Every row fits the 80 columns meanwhile, the progress
  # row (bar, count, rate, time left) the longest.
  step="Ctrl-C in the records"
  launch slow --pace --latency 50 --records got-slow.bin
  await_sims slow
  connect 1 slow
  start_session "wine zrvupdate-cli.exe --port COM1 clock.qor" "$COLUMNS_TESTED" 24
  screen_has "[Enter] Ok   [q] quit" 30
  # The screen and nothing else: the title is its first row (no log or reader line above it).
  expect_eq "$(pane | grep -v '^$' | head -1)" "== Upgrade ZRV (New F2.30)." "$step: the first row"
  tmx send-keys -t "$session" Enter
  screen_has "[#" 20
  screen_has " left" 10
  expect_no_wraps
  [ "$(rows_matching '^== Upgrade ZRV \(New F2\.30\)\.$')" == 1 ] || { pane >&2; fail "$step: the title row"; }
  [ "$(rows_matching '^>> Please Wait\.\.\.$')" == 1 ] || { pane >&2; fail "$step: the status row"; }
  [ "$(rows_matching '^   \[[#-]+\] +[0-9]+%  [0-9]+/46  ')" == 1 ] || { pane >&2; fail "$step: the progress row"; }
  tmx send-keys -t "$session" C-c
  await_exit 30
  expect_eq "$(cat tmux-exit.txt)" "EXIT=130" "$step: exit status"
  screen_has ">> Upgrade interrupted." 1
  expect_no_wraps
  # The last screen once: one title, one status, no key line, nothing of an escape sequence left.
  for row in '^== Upgrade ZRV \(New F2\.30\)\.$|1' '^>> |1' '\[q\] quit|\[Enter\]|0' '\[[0-9;]*[A-HJKSTfmsu]|0' '(^|[^0-9])[0-2]K|0'; do
    rows_are "${row%|*}" "${row##*|}" || { pane >&2; fail "$step: not ${row##*|} rows match /${row%|*}/"; }
  done
  cause=$(pane | sed -n '/^!! /,/^   \[/p' | grep -v '^   \[' | sed 's/^!! //; s/^   //' | tr '\n' ' ' | sed 's/ *$//')
  cause_re='^ended by the user after record [0-9]+ of 46; the clock waits in its boot loader: run [^ ]*zrvupdate-cli(\.exe)? --recover --port COM1 clock\.qor$'
  grep -Eq "$cause_re" <<<"$cause" || pane >&2
  expect_match "$cause" "$cause_re" "$step: the cause"
  stop_clocks
  n=$(( $(stat -c %s got-slow.bin) / 1027 ))
  [ "$n" -gt 0 ] && [ "$n" -lt "$records" ] || fail "$step: $n records reached the clock: not in the middle of them"
fi

if only json; then
  # --json in a console, standard output a file: one JSON object a line, the result last.
  step="--yes --json"
  launch json --gps-image got-json.gps
  await_sims json
  connect 1 json
  start_session "wine zrvupdate-cli.exe --yes --json --port COM1 gps.qor >run.json 2>run.err" "$COLUMNS_TESTED" 24
  await_exit "$RUN_LIMIT"
  expect_eq "$(cat tmux-exit.txt)" "EXIT=0" "$step: exit status"
  stop_clocks
  cmp -s gps-blocks.bin got-json.gps || fail "$step: the GPS blocks the receiver took differ from the payload"
  no_escapes run.json
  python3 - run.json <<'PY' || fail "$step: the events: $(tail -5 run.json)"
import json, sys
text = open(sys.argv[1], "rb").read().decode("utf-8").replace("\r\n", "\n")
events = [json.loads(line) for line in text.splitlines()]
kinds = {e["event"] for e in events}
assert {"title", "status", "button", "progress", "result"} <= kinds, kinds
assert events[-1] == {"event": "result", "outcome": "gps-finished", "exit": 0, "cause": ""}, events[-1]
assert any(e["event"] == "status" and e["text"] == "GPS Upgrade Finished." for e in events)
last = [e for e in events if e["event"] == "progress"][-1]
assert last["bytes"] == last["bytes_total"] == last["total"] * 128 and last["position"] == last["total"], last
PY
fi

if only pipe; then
  # In a console, standard output a pipe: plain lines (each line once, no escape sequence, no
  # line rewritten in place with a carriage return), as in a CI log.
  step="a pipe as standard output"
  launch piped --reboot-seconds 1 --version-after-reboot F2.30 --records got-piped.bin
  await_sims piped
  connect 1 piped
  start_session "(set -o pipefail; wine zrvupdate-cli.exe --yes --port COM1 clock.qor 2>&1 | cat >piped.out)" "$COLUMNS_TESTED" 24
  await_exit "$RUN_LIMIT"
  expect_eq "$(cat tmux-exit.txt)" "EXIT=0" "$step: exit status"
  stop_clocks
  cmp -s records.bin got-piped.bin || fail "$step: the records differ"
  no_escapes piped.out
  out=$(unix_lines piped.out)
  [[ "$out" != *$'\r'* ]] || fail "$step: a line rewritten in place (a bare carriage return)"
  expect_eq "$(grep '^== ' <<<"$out")" "== Upgrade ZRV (New F2.30)." "$step: the title, once"
  expect_eq "$(grep -E '^>> ' <<<"$out" | tail -2)" ">> Clock now runs F2.30
>> ZRV Upgrade Finished." "$step: the last status lines"
  grep -Eq '^   \[#{30}\] 100%  46/46' <<<"$out" || fail "$step: no progress line of the last record: $out"
  [ -z "$(tmx capture-pane -p -t "$session" | grep -F '>>')" ] || fail "$step: status lines reached the console"
fi

if only unattended; then
  # The listing names the mapped ports in the system's order; an unattended run on COM3 with its
  # JSON result, the clock asked again; a fleet over COM3 and \\.\COM10 through a pipe, where
  # the clock already upgraded is left alone.
  step="unattended runs"
  launch good1 --reboot-seconds 1 --version-after-reboot F2.30 --records good1.bin
  launch good2 --reboot-seconds 1 --version-after-reboot F2.30 --clock-version F2.10 --records good2.bin
  await_sims good1 good2
  connect 3 good1; connect 10 good2
  cli --list-ports >ports.out 2>&1
  expect_eq "$?" 0 "--list-ports status"
  expect_eq "$(unix_lines ports.out | grep -E '^COM(3|10) ' | cut -d' ' -f1)" $'COM3\nCOM10' "--list-ports: both mapped ports, COM3 first"
  grep -Eq '^COM3 .* access=yes$' <(unix_lines ports.out) || fail "--list-ports: COM3 opens: $(cat ports.out)"
  # COM10's line held exclusively (as another program holding it open does): it reads as in use.
  python3 - "$(tty_of good2)" >busy.out 2>&1 <<'PY'
import fcntl, os, subprocess, sys, termios
line = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(line, termios.TIOCEXCL)
try:
    sys.stdout.write(subprocess.run(["wine", "zrvupdate-cli.exe", "--list-ports"], capture_output=True, text=True,
                                    stdin=subprocess.DEVNULL, timeout=120).stdout)
finally:
    fcntl.ioctl(line, termios.TIOCNXCL)
    os.close(line)
PY
  expect_eq "$(unix_lines busy.out | grep '^COM10 ')" "COM10  access=no (COM10 is in use by another program)" "--list-ports: COM10 in use"
  # The payload behind the program, as zrvpack bundles it: found through the exe's own path.
  "$native/zrvpack" --bundle zrvupdate-cli.exe clock.qor -o bundled-cli.exe >/dev/null || fail "zrvpack --bundle zrvupdate-cli.exe"
  timeout -s KILL "$RUN_LIMIT" wine bundled-cli.exe --yes --json --port COM3 </dev/null >one.json 2>one.err
  expect_eq "$?" 0 "unattended upgrade on COM3: $(tail -3 one.err)"
  python3 - one.json <<'PY' || fail "the JSON result of the upgrade: $(tail -2 one.json)"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
result = events[-1]
assert result["event"] == "result" and result["outcome"] == "clock-finished" and result["exit"] == 0, result
PY
  cmp -s records.bin good1.bin || fail "COM3: the clock's records differ from the payload's"
  cli --query --timeout 3 --port COM3 clock.qor >q.out 2>&1
  expect_eq "$?" 0 "query after the upgrade"
  grep -Eq "COM3 +F2\.30 " q.out || fail "after the upgrade COM3 does not run F2.30: $(cat q.out)"
  cli --all --yes --timeout 5 --port COM3 --port '\\.\COM10' --report fleet.csv --metrics fleet.prom clock.qor 2>&1 |
    cat >all.out
  expect_eq "${PIPESTATUS[0]}" 0 "fleet over COM3 and COM10: $(tail -5 all.out)"
  stop_clocks
  cmp -s records.bin good2.bin || fail "COM10: the clock's records differ from the payload's"
  grep -q 'already current' all.out || fail "fleet: COM3 (already upgraded) is not left alone: $(cat all.out)"
  no_escapes all.out; no_escapes one.err
  grep -q '^upgrading every clock that answers on 2 ports' <(unix_lines all.out) || fail "fleet: no plain first line: $(head -3 all.out)"
  grep -q 'COM10.*F2\.10.*F2\.30' fleet.csv || fail "fleet: the report lacks the upgraded clock: $(cat fleet.csv)"
  grep -q 'COM10' fleet.prom || fail "fleet: the metrics lack the upgraded clock: $(cat fleet.prom)"
  # The payload readers' diagnostic lines go to the log, not to the user's console.
  if grep -q 'versionLen' all.out one.err q.out; then fail "payload diagnostic lines on the console"; fi
  grep -q 'versionLen 5' test.log || fail "no payload diagnostic line in test.log"

  # More ports than one WaitForMultipleObjects takes (64): one clock that answers among silent
  # ones, the ports from a ports file.
  step="a fleet of 70 COM ports"
  launch fleet-good --reboot-seconds 1 --version-after-reboot F2.30 --records fleet-good.bin
  names=(fleet-good)
  for ((n = 21; n < 90; n++)); do launch "silent$n" --silent; names+=("silent$n"); done
  await_sims "${names[@]}"
  connect 20 fleet-good
  echo COM20 >ports.txt
  for ((n = 21; n < 90; n++)); do connect "$n" "silent$n"; echo "COM$n" >>ports.txt; done
  cli --all --yes --timeout 5 --ports-from ports.txt clock.qor >many.out 2>&1
  expect_eq "$?" 0 "$step: $(tail -3 many.out)"
  stop_clocks
  cmp -s records.bin fleet-good.bin || fail "$step: COM20's records differ"
  grep -q '^1 clock answered on 70 ports: 1 finished' <(unix_lines many.out) || fail "$step: $(tail -3 many.out)"
fi

if only batch; then
  # The exit status of each failing clock (the table the Linux tests share) reaches a batch
  # file's %ERRORLEVEL% under cmd.exe, and its IF ERRORLEVEL.
  step="batch file"
  printf '@echo off\r\nzrvupdate-cli.exe %%* >batch.out 2>&1\r\n>status.txt echo %%ERRORLEVEL%%\r\nif errorlevel 1 (echo not finished>verdict.txt) else (echo finished>verdict.txt)\r\n' >run.bat
  # batch ARG...: run.bat with these arguments under cmd.exe.
  batch() { rm -f status.txt verdict.txt; timeout -s KILL "$RUN_LIMIT" wine cmd /c run.bat "$@" </dev/null >cmd.out 2>&1; }
  while IFS='|' read -r name options expected; do
    step="batch file, $name"
    # shellcheck disable=SC2086 # the options are words
    launch "bat-$name" $options
    await_sims "bat-$name"
    connect 1 "bat-$name"
    batch --yes --timeout 3 --port COM1 payload.qor
    stop_clocks
    expect_eq "$(unix_lines status.txt | tr -d ' ')" "$expected" "$step: %ERRORLEVEL% ($(unix_lines batch.out | tail -3))"
    expect_eq "$(unix_lines verdict.txt | tr -d ' ')" "notfinished" "$step: IF ERRORLEVEL 1"
    # The clock left in its boot loader names the command that finishes it, as cmd.exe reads it.
    [ "$name" != echo-fault ] || grep -Eq 'zrvupdate-cli(\.exe)? --recover --port COM1 payload\.qor' batch.out ||
      fail "$step: no recover command: $(tail -3 batch.out)"
  done <<<"$FAILING_CLOCKS"
  # A port that is not there, a payload that is not there.
  while IFS='|' read -r name expected args; do
    step="batch file, $name"
    # shellcheck disable=SC2086 # the arguments are words
    batch $args
    expect_eq "$(unix_lines status.txt | tr -d ' ')" "$expected" "$step: %ERRORLEVEL% ($(unix_lines batch.out | tail -3))"
  done <<<"no port|4|--yes --port COM7 clock.qor
no payload|3|--yes --port COM1 missing.qor"
  # And a clock that finishes: 0, and the other branch.
  step="batch file, a clock that finishes"
  launch bat-good --reboot-seconds 1 --version-after-reboot F2.30
  await_sims bat-good
  connect 1 bat-good
  batch --yes --timeout 3 --port COM1 payload.qor
  stop_clocks
  expect_eq "$(unix_lines status.txt | tr -d ' ')" 0 "$step: %ERRORLEVEL% ($(unix_lines batch.out | tail -3))"
  expect_eq "$(unix_lines verdict.txt | tr -d ' ')" finished "$step: IF ERRORLEVEL 1"
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# ser2net (RFC 2217) on PORT of the loopback in front of DEVICE.
start_ser2net() {
  cat >ser2net.yaml <<YAML
connection: &clock
  accepter: telnet(rfc2217),tcp,127.0.0.1,$2
  connector: serialdev,$1,9600n81,local
  options:
    kickolduser: true
YAML
  ser2net -n -c ser2net.yaml -P "$work/ser2net.pid" >ser2net.log 2>&1 &
  server_pid=$!
  wait_listening "$2"
  running "$server_pid" || fail "ser2net ended at its start: $(cat ser2net.log)"
}
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null
  wait_bounded "$server_pid" 10 || kill -KILL "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
}

if only fleet; then
  # --all over COM1, COM2 and a clock behind ser2net, in the console at 80 columns: a row each
  # while the GPS blocks move (each waits for its reply through a 20 ms latency), no row wrapped,
  # then the summary; every receiver took the image; the metrics name every port.
  step="fleet"
  port=$(free_port)
  net="rfc2217://127.0.0.1:$port"
  for name in fleet1 fleet2 fleetnet; do launch "$name" --pace --latency 20 --gps-image "$name.gps"; done
  await_sims fleet1 fleet2 fleetnet
  connect 1 fleet1; connect 2 fleet2
  start_ser2net "$(tty_of fleetnet)" "$port"
  start_session "wine zrvupdate-cli.exe --all --yes --port COM1 --port COM2 --port $net --metrics fleet.prom --report fleet.csv big-gps.qor" \
    "$COLUMNS_TESTED" 24
  screen_has "Please Wait...  " 60
  wait_for 20 rows_are '^(COM[12]|rfc2217://127\.0\.0\.1:[0-9]+) .*Please Wait\.\.\.  .*[0-9]+%' 3 ||
    { pane >&2; fail "$step: not a row with its progress for each of the three ports"; }
  expect_no_wraps
  [ "$(rows_matching '^upgrading every clock that answers on 3 ports')" == 1 ] || { pane >&2; fail "$step: the heading"; }
  await_exit 180
  expect_eq "$(cat tmux-exit.txt)" "EXIT=0" "$step: exit status"
  expect_no_wraps
  [ "$(rows_matching '^PORT  ')" == 1 ] || { pane >&2; fail "$step: no summary"; }
  stop_server
  stop_clocks
  for name in fleet1 fleet2 fleetnet; do
    cmp -s big-4.bin "$name.gps" || fail "$step: the GPS blocks $name took differ from the payload"
  done
  prom=$(unix_lines fleet.prom)
  for p in COM1 COM2 "$net"; do
    grep -qxF "zrv_upgrade_success{port=\"$p\"} 1" <<<"$prom" || fail "$step: metrics: $p did not succeed: [$prom]"
    grep -q "^$p,.*,GPS Upgrade Finished\.,gps-finished," <(unix_lines fleet.csv) ||
      fail "$step: report: no row of $p: $(cat fleet.csv)"
  done
fi

if only query; then
  # An inventory over COM1..COM3: a clock behind, one that runs the payload's versions and a
  # silent port; the report and the metrics say so, and nothing is sent.
  step="--query --report --metrics"
  launch q1 --records q1.bin --gps-image q1.gps
  launch q2 --clock-version F2.30 --gps-version 0160 --records q2.bin --gps-image q2.gps
  launch q3 --silent
  await_sims q1 q2 q3
  connect 1 q1; connect 2 q2; connect 3 q3
  cli --query --timeout 3 --port COM1 --port COM2 --port COM3 --report inventory.csv --metrics inventory.prom \
    payload.qor >query.out 2>&1
  expect_eq "$?" 7 "$step: exit status where one of three ports is silent"
  stop_clocks
  { [ -s q1.bin ] || [ -s q1.gps ] || [ -s q2.bin ] || [ -s q2.gps ]; } && fail "$step: something was sent to a clock"
  grep -Eq "^COM1 +F2.20 +01.50 +clock, GPS +answered$" <(unix_lines query.out) || fail "$step: the table: $(cat query.out)"
  python3 - inventory.csv <<'PY' || fail "$step: the report: $(cat inventory.csv)"
import csv, io, sys
rows = list(csv.DictReader(io.StringIO(open(sys.argv[1], newline="").read())))
got = [(r["port"], r["state"], r["clock"], r["gps"], r["upgrade"]) for r in rows]
assert got == [("COM1", "answered", "F2.20", "01.50", "clock, GPS"), ("COM2", "answered", "F2.30", "01.60", "nothing"),
               ("COM3", "no-clock", "", "", "-")], got
assert rows[2]["cause"] == "no answer within 3 s", rows[2]
PY
  prom=$(unix_lines inventory.prom)
  for line in 'zrv_clock_info{port="COM1",clock="F2.20",gps="01.50"} 1' 'zrv_clock_info{port="COM2",clock="F2.30",gps="01.60"} 1' \
    'zrv_clock_up{port="COM3"} 0' 'zrv_upgrade_needed{port="COM1"} 1' 'zrv_upgrade_needed{port="COM2"} 0'; do
    grep -qxF "$line" <<<"$prom" || fail "$step: metrics: no line [$line] in [$prom]"
  done
fi
echo "console_windows passed"
