#!/bin/bash
# The live lines on real terminals (tmux panes of 60, 80, 100 and 132 columns) against zrvsim:
# every row fits the pane, a redraw leaves no stale rows behind, the screen follows a change of
# the window's size, q does what the key line offers, and the key line goes once the run is over.
# Also the clock's restart counted down, and the check of its version after it.
set -u
. "$(dirname "$0")/cli_common.sh"
tools=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)   # build folder with zrvupdate, zrvpack and tools/zrvsim/zrvsim
export ZRVSIM="$bin/tools/zrvsim/zrvsim"
sim="$ZRVSIM"
have_tool tmux "terminal screen checks" || exit 77
work=$(mktemp -d)
# The panes run in tmux on a socket of their own (tmux_common.sh).
tmux_socket="zrv-screen-$$"
session="screen"
. "$(dirname "$0")/tmux_common.sh"
pids=()
on_exit 'end_tmux; rm -rf "$work"'
cd "$work"

# lines_matching ERE: how many lines of the pane match.
lines_matching() { pane | grep -Ec -- "$1"; }
lines_are() { [ "$(lines_matching "$1")" == "$2" ]; }
# How long the screen may take to show what a step expects (a redraw after a resize, a new row).
REDRAW_SECONDS=5
# expect_lines ERE COUNT: COUNT lines of the pane match ERE, once the screen has been redrawn.
expect_lines() {
  wait_for "$REDRAW_SECONDS" lines_are "$1" "$2" && return 0
  pane >&2
  fail "$step: $(lines_matching "$1") lines match /$1/, not $2"
}
ended() { [ -s tmux-exit.txt ] && [ -s tmux-after.txt ]; }
await_exit() {
  wait_for "$1" ended && return 0
  pane >&2
  fail "$step: the run did not end within $1 s"
}
resize() {
  tmx resize-window -t "$session" -x "$1" || fail "tmux did not resize the window"
}

python3 "$tools/archive_tool.py" rom big.rom || fail "a big GPS image"
"$bin/zrvpack" --gps big.rom -o big-gps.qor >/dev/null || fail "zrvpack --gps big.rom"
"$bin/zrvpack" --demo -o demo.qor >/dev/null || fail "zrvpack --demo"
python3 "$tools/archive_tool.py" split demo.qor demo || fail "split the demo archive"
python3 "$tools/archive_tool.py" make clock.qor 14:F2.30:demo-14.bin || fail "clock archive"
head -c $((515 * 3)) demo-14.bin >records-515.bin
"$bin/zrvpack" --clock-515 records-515.bin --clock-515-version E1.14 -o small.qor >/dev/null || fail "zrvpack --clock-515"
python3 "$tools/archive_tool.py" split small.qor small || fail "split the 515 archive"
# Both clock variants: the upgraded clock takes the XGATE records, the others stay loaded.
python3 "$tools/archive_tool.py" make both.qor 14:F2.30:demo-14.bin "$(ls small-*.bin | sed 's/small-\([0-9]*\).bin/\1/')":E1.14:"$(ls small-*.bin)" ||
  fail "archive of both clock variants"

# ---- A fleet of three clocks behind long by-id names, at 80, 60 and 132 columns. The GPS
# transfers are slowed (each block waits for its reply through a 20 ms latency) so that the rows
# can be read while they move.
step="fleet"
mkdir by-id
ports=()
for n in 0 1 2; do launch "clock$n" --pace --latency 20; done
await_sims clock0 clock1 clock2
for n in 0 1 2; do
  name="$work/by-id/usb-ZRV_Clock_Adapter_FT4232H_0A12B3-if0$n-port0"
  ln -s "$(tty_of clock$n)" "$name"
  ports+=(--port "$name")
done
start_session "'$bin/zrvupdate' --all --yes ${ports[*]} big-gps.qor" 80 24
screen_has "Please Wait...  " 20
step="fleet at 80 columns"
# One row a port, each with its status and progress, the name cut from the left; nothing else.
expect_lines '^\.\.[^ ]*_0A12B3-if0[012]-port0  .*Please Wait\.\.\.  .*[0-9]+%' 3
expect_lines 'port0' 3
expect_lines '^\[q\] quit$' 1
expect_lines '^upgrading every clock that answers on 3 ports' 1
expect_lines '.' 5
step="fleet at 60 columns"
resize 60
expect_lines '^\.\.[^ ]*-if0[012]-port0  Please Wait\.\.\.  ' 3
expect_lines 'port0' 3
expect_lines '^\[q\] quit$' 1
step="fleet at 132 columns"
resize 132
# Wide enough for the whole names, the version before and the bar with its block count (the
# rate as far as the name of the work folder leaves room).
for n in 0 1 2; do
  expect_lines "^$work/by-id/usb-ZRV_Clock_Adapter_FT4232H_0A12B3-if0$n-port0  01\.50 +Please Wait\.\.\.  \[[#-]{10,}\] +[0-9]+%  [0-9]+/513( |$)" 1
done
expect_lines 'port0' 3
expect_lines '^\[q\] quit$' 1
# q (and Enter) as the key line offers: every transfer is left, the run ends as quit, and the q
# does not reach the shell after it.
step="fleet: q"
tmx send-keys -t "$session" q Enter
await_exit 30
expect_eq "$(cat tmux-exit.txt)" "EXIT=130" "$step: exit status"
expect_eq "$(cat tmux-after.txt)" "[]" "$step: what reached the shell"
step="fleet: the end"
expect_lines '\[q\] quit' 0
expect_lines '^PORT  ' 1
stop_all

# ---- One clock, started at 132 columns and narrowed to 100 and 60 during the records: Ctrl-C;
# the status says the upgrade was interrupted, no time is left, the cause under the result wraps
# at its spaces and the key line goes.
for width in 100 60; do
  step="single run at $width columns"
  launch "single$width" --pace --latency 50
  await_sims "single$width"
  start_session "'$bin/zrvupdate' --port '$(tty_of "single$width")' clock.qor" 132 24
  screen_has "[Enter] Ok   [q] quit" 20
  tmx send-keys -t "$session" Enter
  screen_has "[#" 20
  resize "$width"
  expect_lines '^== ' 1
  expect_lines '^>> Please Wait\.\.\.$' 1
  expect_lines '^   \[q\] quit$' 1
  # The progress line fits: the bar and the percent always, the rest as far as there is room.
  expect_lines '^   \[[#-]+\] +[0-9]+%' 1
  [ "$width" != 100 ] || expect_lines '^   \[[#-]{30}\] +[0-9]+%  [0-9]+/46  [0-9.]+ kB/s' 1
  [ "$width" != 100 ] || screen_has " left" 10
  tmx send-keys -t "$session" C-c
  await_exit 30
  expect_eq "$(cat tmux-exit.txt)" "EXIT=130" "$step: exit status"
  expect_lines '^== Upgrade ZRV \(New F2\.30\)\.$' 1
  expect_lines '^>> ' 1
  # The status and the progress line no longer speak of a transfer going on.
  expect_lines '^>> Upgrade interrupted\.$' 1
  expect_lines 'Please Wait| left' 0
  expect_lines '^!! ended by the user after record [0-9]+ of 46;' 1
  expect_lines '\[q\] quit|\[Enter\]' 0
  # The cause, its lines joined again, word for word.
  cause=$(pane | sed -n '/^!! /,/^   \[/p' | grep -v '^   \[' | sed 's/^!! //; s/^   //' | tr '\n' ' ' | sed 's/ *$//')
  expect_match "$cause" \
    '^ended by the user after record [0-9]+ of 46; the clock waits in its boot loader: run [^ ]*/zrvupdate --recover --port /dev/pts/[0-9]+ clock\.qor$' \
    "$step: the cause"
  stop_all
done

# ---- Recover mode waits for Enter, and says so.
step="recover mode"
launch recover
await_sims recover
start_session "'$bin/zrvupdate' -r --port '$(tty_of recover)' clock.qor" 60 24
screen_has "[Enter] OK   [q] quit" 20
tmx send-keys -t "$session" q Enter
await_exit 20
expect_eq "$(cat tmux-exit.txt)" "EXIT=130" "$step: exit status"
stop_all

# ---- After the last record: the clock's restart counted down, then the check of its version,
# which says so until the clock answers and offers no button meanwhile. The archive holds both
# clock variants; the clock comes back 2.5 s after the restart wait.
step="restart and check"
launch check --reboot-seconds 15 --version-after-reboot F2.30
await_sims check
start_session "'$bin/zrvupdate' --port '$(tty_of check)' both.qor" 80 24
screen_has "[Enter] Ok   [q] quit" 20
tmx send-keys -t "$session" Enter
screen_has ">> Waiting for reboot." 30
screen_has " left" 2
expect_lines '^   \[[#-]+\] 0:[01][0-9] left$' 1
expect_lines '100%' 0
screen_has ">> Checking the clock's version..." 20
for _ in $(seq 40); do
  shown=$(pane)
  grep -qF "ZRV Upgrade Finished." <<<"$shown" && break
  grep -qF ">> Checking the clock's version..." <<<"$shown" ||
    { echo "$shown" >&2; fail "$step: the check's status was replaced before the clock answered"; }
  if grep -qF "[Enter]" <<<"$shown"; then echo "$shown" >&2; fail "$step: the button is offered during the check"; fi
  sleep 0.1
done
screen_has ">> ZRV Upgrade Finished." 20
screen_has "[Enter] Close" 5
tmx send-keys -t "$session" Enter
await_exit 20
expect_eq "$(cat tmux-exit.txt)" "EXIT=0" "$step: exit status"
stop_all

# The same check in plain lines (standard output no terminal): one clock variant, and no stale
# status line after the check's; no escape sequence in them.
step="restart and check, plain lines"
launch plain --reboot-seconds 13 --version-after-reboot F2.30
await_sims plain
timeout -s KILL 90 "$bin/zrvupdate" --yes --port "$(tty_of plain)" clock.qor >plain.out 2>&1 </dev/null
expect_eq "$?" 0 "$step: exit status"
stop_all
expect_eq "$(sed -n '/^>> Checking the clock/,$p' plain.out | grep '^>> ')" \
  ">> Checking the clock's version...
>> Clock now runs F2.30
>> ZRV Upgrade Finished." "$step: status lines after the check"
if LC_ALL=C grep -q $'\e' plain.out; then fail "$step: an escape sequence in plain lines"; fi
echo "screen_linux passed"
