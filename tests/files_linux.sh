#!/bin/bash
# The files a root run writes, in folders another user can write into (a sticky world-writable one
# and a group-writable one), while that user (nobody) plants links, a FIFO, temporary files and
# held locks: nothing planted is followed or kept, the results are root's own files with the
# expected modes and content, and a log that cannot be had is said. Then a full disk (a small
# tmpfs): a write that fails fails the run, names the file and the reason, and leaves nothing
# partial. Skipped (77) where root, nobody or a tmpfs
# mount is not to be had.
set -u
. "$(dirname "$0")/cli_common.sh"
bin=$(cd "$1" && pwd)   # build folder with zrvupdate, zrvpack and tools/zrvsim/zrvsim
sim="$bin/tools/zrvsim/zrvsim"
work=$(mktemp -d)
pids=()
disk=""
on_exit 'stop_all; [ -z "$disk" ] || umount "$disk"; rm -rf "$work" "${shared[@]}"'
cd "$work"
RUN_LIMIT=60

[ "$(id -u)" = 0 ] || { skip_or_fail "files" "not run as root"; exit 77; }
as_nobody() { runuser -u nobody -- "$@"; }
as_nobody true || { skip_or_fail "files" "cannot run as nobody"; exit 77; }

# The clock every run asks; its receiver's version begins like a spreadsheet formula.
launch clock --gps-version '=1+2'
await_sims clock
tty=$(tty_of clock)

# Files of root's elsewhere, which the planted links point at: each must stay as it is.
mkdir victims && chmod 755 victims
for v in log report metrics bundle; do printf 'secret %s\n' "$v" >"victims/$v" && chmod 600 "victims/$v"; done
victims_untouched() {
  local v
  for v in log report metrics bundle; do
    expect_eq "$(cat "victims/$v")" "secret $v" "$1: the file a link pointed at ($v)"
    expect_eq "$(stat -c '%U %a' "victims/$v")" "root 600" "$1: its owner and mode ($v)"
  done
}
# A file of root's with MODE and a first line FIRST, or the case fails.
expect_own_file() {
  local path="$1" mode="$2" first="$3" what="$4"
  [ -f "$path" ] && [ ! -L "$path" ] || fail "$what: $path is not a plain file"
  expect_eq "$(stat -c '%U %a %h' "$path")" "root $mode 1" "$what: owner, mode and links of $path"
  expect_eq "$(head -1 "$path")" "$first" "$what: the first line of $path"
}

# The shared folders: sticky and world-writable as /tmp is, and group-writable with nobody's group.
# make_shared KIND sets dir (run in this shell, so that the folder is removed at exit).
shared=()
make_shared() {
  local kind="$1"
  dir=$(mktemp -d /tmp/zrv-files.XXXXXX) || fail "a shared folder"
  shared+=("$dir")
  case "$kind" in
    sticky) chmod 1777 "$dir" ;;
    group) chgrp "$(id -gn nobody)" "$dir" && chmod 2775 "$dir" ;;
  esac
}

# What nobody plants before a run, case by case: links at every name the run writes (and at the
# temporary names the tool used to write through), a report temporary with a false row, a FIFO
# or held locks in place of the log.
plant() {
  local dir="$1" log="$2"
  as_nobody bash -c '
    dir="$1" log="$2" victims="$3" next="$4"
    ln -s "$victims/report" "$dir/site.csv"
    printf "port,state,clock,gps,upgrade,cause\n/dev/false,answered,F9.99,,,\n" >"$dir/site.csv.tmp"
    chmod 666 "$dir/site.csv.tmp"
    ln -s "$victims/metrics" "$dir/site.prom"
    for ((p = next; p < next + 400; p++)); do ln -s "$victims/metrics" "$dir/site.prom.$p.tmp"; done
    ln -s "$victims/bundle" "$dir/bundled"
    case "$log" in
      link) ln -s "$victims/log" "$dir/test.log" ;;
      fifo) mkfifo -m 666 "$dir/test.log" ;;
    esac' plant "$dir" "$log" "$work/victims" "$(($(cat /proc/sys/kernel/ns_last_pid 2>/dev/null || echo $$) + 1))" ||
    fail "nobody could not plant in $dir"
}
# nobody holds fcntl locks on test.log and test-2.log to test-100.log in DIR until the file
# DIR/release appears (holder is its pid); the locks are held once DIR/held is there.
holder=""
hold_logs() {
  local dir="$1"
  as_nobody python3 - "$dir" <<'PY' &
import fcntl, os, sys, time
dir = sys.argv[1]
names = ["test.log"] + ["test-%d.log" % n for n in range(2, 101)]
files = []
for name in names:
    f = open(os.path.join(dir, name), "a")
    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    files.append(f)
open(os.path.join(dir, "held"), "w").close()
for _ in range(600):
    if os.path.exists(os.path.join(dir, "release")):
        break
    time.sleep(0.1)
PY
  holder=$!
  local i
  for ((i = 0; i < 100; i++)); do [ -e "$dir/held" ] && return; sleep 0.1; done
  fail "nobody's locks on the logs of $dir were not taken"
}

# Each case: the folder, what stands in for the log, and the line the run says on standard error
# about its log (empty: it logs to test.log).
cases=(
  "sticky link  cannot write the log DIR/test.log: it is a symbolic link; going on without it"
  "group  link  cannot write the log DIR/test.log: it is a symbolic link; going on without it"
  "sticky fifo  cannot write the log DIR/test.log: it is a FIFO, not a file; going on without it"
  "group  fifo  cannot write the log DIR/test.log: it is a FIFO, not a file; going on without it"
  "sticky held  cannot write the log DIR/test.log: it and test-2.log to test-100.log are all in use by other runs; going on without it"
)
umask 022
for c in "${cases[@]}"; do
  read -r kind log said <<<"$c"
  make_shared "$kind"
  step="$kind folder, log $log"
  plant "$dir" "$log"
  [ "$log" = held ] && hold_logs "$dir"
  (cd "$dir" && timeout -s KILL $RUN_LIMIT "$bin/zrvupdate" --query --timeout 3 --port "$tty" \
    --report "$dir/site.csv" --metrics "$dir/site.prom" >"$work/run.out" 2>"$work/run.err"); rc=$?
  expect_eq "$rc" 0 "$step: the exit status ($(cat "$work/run.err"))"
  grep -qxF "zrvupdate: ${said//DIR/$dir}" "$work/run.err" || fail "$step: no word of the log: $(cat "$work/run.err")"
  victims_untouched "$step"
  expect_own_file "$dir/site.csv" 644 "port,state,clock,gps,upgrade,cause" "$step: the report"
  expect_eq "$(tail -n +2 "$dir/site.csv")" "$tty,answered,F2.20,\"'=1.+2\",," "$step: the report's row"
  expect_own_file "$dir/site.prom" 644 "# HELP zrv_clock_info The clock on a port with the versions its clock and GPS receiver run, as last asked." "$step: the metrics"
  grep -q "^zrv_clock_up{port=\"$tty\"} 1$" "$dir/site.prom" || fail "$step: the metrics' content: $(cat "$dir/site.prom")"
  [ -z "$(find "$dir" -maxdepth 1 -user root -name '.site.*')" ] || fail "$step: a temporary file of the run was left"

  # The bundled program: made new with the program's mode, the planted link replaced.
  "$bin/zrvpack" --demo --bundle "$bin/zrvupdate" -o "$dir/bundled" >/dev/null 2>"$work/pack.err" ||
    fail "$step: zrvpack --bundle: $(cat "$work/pack.err")"
  victims_untouched "$step, zrvpack"
  expect_eq "$(stat -c '%U %a %h' "$dir/bundled")" "root 755 1" "$step: the bundled program's owner and mode"
  cmp -s -n "$(stat -c %s "$bin/zrvupdate")" "$bin/zrvupdate" "$dir/bundled" || fail "$step: the bundle is not the program"
  "$dir/bundled" --info >/dev/null 2>&1 || fail "$step: the bundled program does not load its payload"
  touch "$dir/release"
  if [ -n "$holder" ]; then
    wait_bounded "$holder" 10 || kill -KILL "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    holder=""
  fi
done

# A full disk: a tmpfs of a few pages, filled. Nothing the failed writes began is left, the
# previous report and metrics stay whole, and every run says which file and why.
mkdir disk
if ! mount -t tmpfs -o size=64k,mode=755 zrv-files "$work/disk" 2>mount.err; then
  skip_or_fail "files, full disk" "cannot mount a tmpfs: $(cat mount.err)"
  exit 77
fi
disk="$work/disk"
"$bin/zrvpack" --demo -o payload.qor >/dev/null || fail "zrvpack --demo"
echo "previous report" >disk/r.csv
echo "# previous metrics" >disk/m.prom
head -c 4096 /dev/zero >disk/spare
dd if=/dev/zero of=disk/fill bs=4k 2>/dev/null
full_cases=(
  "1 report   cannot write $disk/r.csv: No space left on device"
  "1 metrics  cannot write $disk/m.prom: No space left on device"
  "1 convert  cannot write $disk/blocks.gps: No space left on device"
  "1 zrvpack  cannot write $disk/out.qor: No space left on device"
)
for c in "${full_cases[@]}"; do
  read -r status what said <<<"$c"
  # A page free: the GPS blocks (4224 bytes) and the archive would fit in part.
  rm -f disk/spare
  case "$what" in
    report) head -c 4096 /dev/zero >disk/spare
            "$bin/zrvupdate" --query --timeout 3 --port "$tty" --report "$disk/r.csv" >run.out 2>run.err; rc=$?
            program=zrvupdate ;;
    metrics) head -c 4096 /dev/zero >disk/spare
             "$bin/zrvupdate" --query --timeout 3 --port "$tty" --metrics "$disk/m.prom" >run.out 2>run.err; rc=$?
             program=zrvupdate ;;
    convert) "$bin/zrvupdate" -o "$disk/blocks.gps" payload.qor >run.out 2>run.err; rc=$?; program=zrvupdate ;;
    zrvpack) "$bin/zrvpack" --demo -o "$disk/out.qor" >run.out 2>run.err; rc=$?; program=zrvpack ;;
  esac
  expect_eq "$rc" "$status" "full disk, $what: the exit status ($(cat run.err))"
  grep -qF "$said" run.err || fail "full disk, $what: no word of the file and the reason: $(cat run.err)"
  expect_eq "$(cat disk/r.csv)" "previous report" "full disk, $what: the previous report"
  expect_eq "$(cat disk/m.prom)" "# previous metrics" "full disk, $what: the previous metrics"
  expect_eq "$(cd disk && ls -A | sort | tr '\n' ' ')" "fill m.prom r.csv $([ -e disk/spare ] && echo 'spare ')" \
    "full disk, $what: what is left on the disk"
done
head -c 4096 /dev/zero >disk/spare
grep -qF '"outcome":"failed"' <("$bin/zrvupdate" --query --json --timeout 3 --port "$tty" --report "$disk/r.csv" 2>/dev/null) ||
  fail "full disk: the JSON result of a run whose report was not written"

stop_all
echo "files: all cases passed"
