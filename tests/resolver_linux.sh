#!/bin/bash
# zrvupdate naming a device server by a host name that the name server never answers, in a
# private network namespace (its own loopback, its own /etc/resolv.conf naming 127.0.0.1 and a
# name server there that takes every query and answers none). The resolver is told to wait 30 s
# a try, five tries: beyond the hang guard of every run, so that only the tool's own bound or
# Ctrl-C can end a run before the guard does.
set -u
. "$(dirname "$0")/cli_common.sh"
bin=$(cd "$1" && pwd)   # build folder with zrvupdate and zrvpack
if [ -z "${ZRV_PRIVATE_NETWORK:-}" ]; then
  why=$(unshare -n -m true 2>&1) || { echo "SKIP: no private network namespace may be taken here ($why)"; exit 77; }
  command -v ip >/dev/null || { echo "SKIP: ip (iproute2) is not installed"; exit 77; }
  ZRV_PRIVATE_NETWORK=1 exec unshare -n -m bash "$0" "$@"
fi
work=$(mktemp -d)
on_exit '[ -n "${KEEP:-}" ] || rm -rf "$work"'
cd "$work"
GUARD=30   # a hang guard only: every run here ends long before it

printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:5\n' >resolv.conf
mount --bind "$work/resolv.conf" /etc/resolv.conf || fail "cannot put a resolv.conf of our own in place"
ip link set lo up || fail "cannot bring the loopback up"
# The name server: each query it takes is noted in queries.txt, none is answered.
python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)
    open("queries.txt", "a").write("query\n")' >server.out 2>server.err &
server=$!
for ((i = 0; i < 100; i++)); do grep -q ready server.out && break; sleep 0.1; done
grep -q ready server.out || fail "the silent name server did not start: $(cat server.err)"

"$bin/zrvpack" --demo -o clock.qor >/dev/null || fail "zrvpack"
host=zrv-server.example
net="rfc2217://$host:2001"

# The open gives up at its own bound (5 s for the lookup and the connect together), however long
# the resolver would wait, and says so with the host.
timeout -s KILL $GUARD "$bin/zrvupdate" --yes --timeout 3 --port "$net" clock.qor >run1.out 2>run1.err; rc=$?
expect_eq "$rc" 4 "a host the name server never answers"
grep -qF "Unable to open comm port. ($net: could not resolve $host within 5 s)" run1.err ||
  fail "a host the name server never answers: the cause is not said: $(cat run1.out run1.err)"
grep -q "Failed to open comm device: $net 110$" test.log || fail "the lookup's end is not logged with ETIMEDOUT"

# interrupt_during_lookup STEP ARGS...: runs zrvupdate --json ARGS (not under timeout(1): the
# signal goes to the tool itself), sends Ctrl-C once the name server has the tool's query, and
# expects exit status 130; its output goes to STEP.out.
interrupt_during_lookup() {
  local step="$1" i
  shift
  rm -f queries.txt
  "$bin/zrvupdate" --json "$@" >"$step.out" 2>"$step.err" &
  local tool=$!
  for ((i = 0; i < 200; i++)); do [ -s queries.txt ] && break; sleep 0.05; done
  [ -s queries.txt ] || { kill -KILL "$tool"; fail "$step: the name server never had a query"; }
  kill -INT "$tool"
  wait_bounded "$tool" $GUARD || { kill -KILL "$tool"; fail "$step: Ctrl-C during the lookup did not end the run"; }
  wait "$tool"; rc=$?
  expect_eq "$rc" 130 "$step: Ctrl-C during the lookup"
}

# Ctrl-C while the one port's host is looked up ends the run at once, as during a connect.
interrupt_during_lookup single --yes --port "$net" clock.qor
expect_eq "$(tail -1 single.out)" \
  "{\"event\":\"result\",\"outcome\":\"closed\",\"exit\":130,\"cause\":\"ended by the user while $net was opening\"}" \
  "Ctrl-C during the lookup: the JSON result"

# So does Ctrl-C while a fleet's hosts are looked up (to find two entries that reach one server).
interrupt_during_lookup fleet --query --port "$net" --port "rfc2217://127.0.0.1:2001"
expect_eq "$(tail -1 fleet.out)" \
  '{"event":"result","outcome":"interrupted","exit":130,"cause":"ended by the user while the ports'"'"' hosts were looked up"}' \
  "Ctrl-C during a fleet's lookups: the JSON result"

kill "$server" 2>/dev/null
echo "resolver: all checks passed"
