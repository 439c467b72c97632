# Helpers for the command-line tests.
fail() { echo "FAIL: $*" >&2; exit 1; }

# Checks that need something this machine may lack: under CI (CI=true) its absence fails the run;
# elsewhere the checks are skipped with a line that says which and why. Returns false.
skip_or_fail() {
  local what="$1" reason="$2"
  [ "${CI:-}" != true ] || fail "$what: $reason"
  echo "SKIP $what: $reason"
  return 1
}
# True when command TOOL is installed; otherwise as skip_or_fail for WHAT.
have_tool() { command -v "$1" >/dev/null || skip_or_fail "$2" "$1 is not installed"; }

# Ends process PID and every process it started.
kill_tree() {
  local pid="$1" child
  kill -STOP "$pid" 2>/dev/null  # so that it starts nothing more meanwhile
  for child in $(pgrep -P "$pid"); do kill_tree "$child"; done
  kill -KILL "$pid" 2>/dev/null
}
# Ends every process this script started that still runs.
kill_started() {
  local child
  for child in $(pgrep -P $$); do kill_tree "$child"; done
}
# on_exit COMMAND: when the script ends, however it ends (done, failed, Ctrl-C, SIGTERM from a
# time-out), every process it started is ended and then COMMAND runs (removing its work folder).
# A shell that is not told to exit on SIGINT and SIGTERM would skip its EXIT trap.
on_exit() {
  exit_command="$1"
  trap 'trap - EXIT INT TERM HUP; kill_started; eval "$exit_command"; remove_shared' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}
# What a step runs as another user (nobody) is copied for it into a folder of its own under /tmp
# that every user may enter: the checkout and its build may sit where only their owner goes
# (root's home, any mktemp -d). share_with_others FILE... copies each FILE there (readable by
# all, runnable by all when it was runnable) and sets shared_folder; the folder goes at exit.
shared_folder=""
share_with_others() {
  if [ -z "$shared_folder" ]; then
    shared_folder=$(mktemp -d /tmp/zrv-shared.XXXXXX) && chmod 755 "$shared_folder" || return 1
  fi
  local file
  for file in "$@"; do
    cp "$file" "$shared_folder/" && chmod a+rX "$shared_folder/$(basename "$file")" || return 1
  done
}
remove_shared() { [ -z "$shared_folder" ] || rm -rf "$shared_folder"; }
expect_eq() { [ "$1" == "$2" ] || fail "$3: expected [$2], got [$1]"; }
expect_match() { grep -Eq "$2" <<<"$1" || fail "$3: [$1] does not match /$2/"; }

# An S-record GPS image of 1000 bytes at 0x2000.
make_rom() {
  python3 - "$1" <<'PY'
import sys
out = []
for a in range(0x2000, 0x2000 + 1000, 20):
    data = bytes((a + i) & 0xFF for i in range(20))
    body = bytes([2 + len(data) + 1, a >> 8, a & 0xFF]) + data
    out.append("S1" + body.hex().upper() + "%02X" % (~sum(body) & 0xFF))
open(sys.argv[1], "w").write("\n".join(out) + "\n")
PY
}

# The simulated clock of a test step. start_sim runs zrvsim in the background with the given
# options and sets sim_pid and tty (its pseudo-terminal); stop_sim STEP sends SIGTERM and waits a
# bounded time for it to end. The pid is kept in a variable: a job number such as %1 may name a job
# that the shell has already retired, so that the signal reaches nothing and the wait never ends.
SIM_START_SECONDS=10
SIM_STOP_SECONDS=10
sim_pid=""
start_sim() {
  local bin="${ZRVSIM:?set ZRVSIM to the zrvsim program}"
  : >sim.out
  "$bin" "$@" >sim.out 2>sim.err &
  sim_pid=$!
  tty=""
  local i
  for ((i = 0; i < SIM_START_SECONDS * 10; i++)); do
    [ -s sim.out ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  tty=$(head -1 sim.out)
  [ -n "$tty" ] || fail "simulator did not start (options: $*)"
}

# True while the process runs (a zombie waiting to be reaped counts as ended).
running() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }

# Waits up to LIMIT seconds for process PID to end; false when it is still running then.
wait_bounded() {
  local pid="$1" limit="$2" i
  for ((i = 0; i < limit * 10; i++)); do
    running "$pid" || return 0
    sleep 0.1
  done
  ! running "$pid"
}

stop_sim() {
  local step="$1"
  [ -n "$sim_pid" ] || return 0
  kill -TERM "$sim_pid" 2>/dev/null
  if ! wait_bounded "$sim_pid" "$SIM_STOP_SECONDS"; then
    kill -KILL "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    sim_pid=""
    fail "$step: the simulator did not stop within ${SIM_STOP_SECONDS} s of SIGTERM"
  fi
  wait "$sim_pid" 2>/dev/null
  sim_pid=""
}

# Ends a simulator left running by a failed step (for an EXIT trap).
kill_sim() { [ -z "$sim_pid" ] || kill -KILL "$sim_pid" 2>/dev/null; }

# Several simulated clocks at once (the fleet and the machine tests); set sim (or ZRVSIM) and
# pids=() first.
# launch NAME OPTION...: a simulated clock in the background; its pseudo-terminal's path is
# written to NAME.tty.
launch() {
  local name="$1"; shift
  "${sim:-${ZRVSIM:?set sim or ZRVSIM to the zrvsim program}}" "$@" >"$name.tty" 2>"$name.err" &
  pids+=($!)
}
# Waits for the simulators NAME... to print their pseudo-terminals; one that does not within
# SIM_START_SECONDS fails the run, named. (Run in this shell: a failure in $(...) would end only
# the subshell.)
await_sims() {
  local name i
  for name in "$@"; do
    for ((i = 0; i < SIM_START_SECONDS * 10; i++)); do
      [ -s "$name.tty" ] && break
      sleep 0.1
    done
    [ -s "$name.tty" ] || fail "simulator $name did not start: $(cat "$name.err")"
  done
}
# The path of NAME's pseudo-terminal (after await_sims).
tty_of() { head -1 "$1.tty"; }
stop_all() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait_bounded "$p" 10 || kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  pids=()
}
# wait_listening PORT: until something accepts connections on 127.0.0.1:PORT (some 10 s at most).
wait_listening() {
  local i
  for ((i = 0; i < 100; i++)); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1).close()" 2>/dev/null && return
    sleep 0.1
  done
  fail "nothing listens on port $1"
}

# wait_for SECONDS COMMAND [ARG]...: until COMMAND succeeds, tried every tenth of a second; false
# when it has not within SECONDS (whole seconds, by the clock: a slow COMMAND does not stretch
# the bound). A wait on what the peer does, never a fixed pause.
wait_for() {
  local limit="$1"
  shift
  local end=$((${EPOCHREALTIME//[.,]/} + limit * 1000000))
  until "$@"; do
    ((${EPOCHREALTIME//[.,]/} < end)) || return 1
    sleep 0.1
  done
}

# Clocks that fail, each made so by zrvsim, and the exit status that an unattended run of the
# demo's combined payload (--yes --timeout 3) ends with, on every platform:
# NAME|ZRVSIM OPTIONS|EXIT STATUS
FAILING_CLOCKS="echo-fault|--echo-fault 2:10|1
silent|--silent|5
old-version|--reboot-seconds 1 --keep-version|6
receiver-refuses|--reboot-seconds 1 --confirm-fail|1"
