#!/bin/bash
# The fleet playbooks (deploy/ansible) run by ansible-playbook on this machine (a local connection,
# no SSH) for what the role and the controller refuse or stop: sites with no port (none given, an
# empty list, only blank entries, a ports file of comments) refused before anything is copied,
# named with the variable; host names that would lead out of the reports folder refused, and a
# folder beside it left alone; a site's upgrade stopped at the time limit derived from its payload
# and ports, the site failed with that reason; a variable of the wrong type, and an upgrade without
# zrv_payload, refused by the role's variable checks, named; a site whose lock another run holds
# fails naming that run, or waits for it when told to; a wave with a failed site stops the
# rollout unless zrv_max_fail_percentage allows it. The sites test (ansible_sites.sh) runs the rest.
# Usage: tests/ansible_role.sh BUILD
set -u
. "$(dirname "$0")/cli_common.sh"
tests=$(cd "$(dirname "$0")" && pwd)
deploy="$tests/../deploy/ansible"
bin=$(cd "$1" && pwd)
sim="$bin/tools/zrvsim/zrvsim"
SKIP=77
have_tool ansible-playbook "the fleet role" || exit $SKIP
work=$(mktemp -d)
pids=()
on_exit 'stop_all; rm -rf "$work"'
cd "$work" || exit 1
# A playbook that does not end within this is a failure (the run under test is far shorter).
RUN_LIMIT=240

printf '[defaults]\n' >ansible.cfg
export ANSIBLE_CONFIG="$work/ansible.cfg" ANSIBLE_HOME="$work/ansible" ANSIBLE_LOCAL_TEMP="$work/ansible/tmp" \
  ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_FORKS=8 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 \
  ANSIBLE_DEPRECATION_WARNINGS=0 ANSIBLE_LOCALHOST_WARNING=0
"$bin/zrvpack" --demo -o payload.qor >/dev/null || fail "zrvpack"
python3 "$tests/archive_tool.py" split payload.qor demo || fail "split the archive"
python3 "$tests/archive_tool.py" make clock.qor 14:F2.30:demo-14.bin || fail "clock archive"

# A clock that upgrades, but reboots for longer than the time limit below lets its site run.
launch slow --reboot-seconds 60 --version-after-reboot F2.30 --records "$work/slow.bin"
await_sims slow

# host NAME VARIABLE...: an inventory host on this machine, its own folder, the tool of the build.
host() {
  printf '    %s:\n' "$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1")"
  printf '      %s\n' "ansible_connection: local" "ansible_user: $(id -un)" "zrv_home: $work/home" "zrv_tool: $bin/zrvupdate" "zrv_timeout: 3"
  shift
  printf '      %s\n' "$@"
}
# playbook NAME OUT [ARG...]: deploy/ansible/NAME.yml with the clock archive (PAYLOAD=FILE:
# another, PAYLOAD= none).
playbook() {
  local name="$1" out="$2"; shift 2
  local payload=(-e zrv_payload="${PAYLOAD-$work/clock.qor}")
  [ -n "${PAYLOAD-x}" ] || payload=()
  timeout -s KILL $RUN_LIMIT ansible-playbook -i hosts.yml "$deploy/$name.yml" "${payload[@]}" \
    -e zrv_reports="$work/r/reports" "$@" >"$out" 2>&1
}

# Sites with no port, and host names that are no folder names. A folder beside the reports holds
# a file that a host named ../../precious would have removed.
mkdir -p r/reports r/precious && echo keep >r/precious/keep
# A link planted where a site's folder goes on the controller, into the folder beside the reports.
mkdir -p r/reports/sites-inventory && ln -s ../../precious r/reports/sites-inventory/linked
printf '# only a comment\n\n   \n' >comments.ports
for ((i = 0; i < 4000; i++)); do echo "rfc2217://device-server-$i.example:4001"; done >huge.ports
{
  echo "all:"
  echo "  hosts:"
  host missing
  host empty "zrv_ports: []"
  host blank 'zrv_ports: ["", "  ", null]'
  host text "zrv_ports: $(tty_of slow)"
  host comments "zrv_ports_from: $work/comments.ports"
  host folder "zrv_ports_from: $work/r"
  host huge "zrv_ports_from: $work/huge.ports"
  host ../../precious "zrv_ports: [$(tty_of slow)]"
  host a/b "zrv_ports: [$(tty_of slow)]"
  host .hidden "zrv_ports: [$(tty_of slow)]"
  host -rf "zrv_ports: [$(tty_of slow)]"
  host typed "zrv_ports: [$(tty_of slow)]" "zrv_timeout: soon"
  host linked "zrv_ports: [$(tty_of slow)]"
} >hosts.yml
playbook inventory refused.out; rc=$?
[ "$rc" != 0 ] || fail "sites with no port: the inventory's exit status is 0: $(tail -30 refused.out)"
expect_eq "$(cat r/precious/keep 2>&1)" keep "the folder beside the reports"
python3 - "$work" "$(tty_of slow)" <<'PY' || fail "refused sites: $(cat r/reports/fleet-inventory.csv; tail -60 refused.out)"
import json, os, sys
work, tty = sys.argv[1:]
rows = {r["site"]: r for r in json.load(open(work + "/r/reports/fleet-inventory.json"))}
why = {"missing": "missing: no ports: zrv_ports names none ([]) and zrv_ports_from is not set",
       "empty": "empty: no ports: zrv_ports names none ([])",
       "blank": "blank: no ports: zrv_ports names none ([\"\", \"  \", null])",
       "text": "text: zrv_ports is \"%s\", not a list of ports" % tty,
       "comments": "comments: zrv_ports_from \"%s/comments.ports\" names no port" % work,
       "folder": "folder: zrv_ports_from \"%s/r\" is not a file on the controller" % work,
       "huge": "huge: its ports take %d bytes, more than the 100000 of one site" % len(open(work + "/huge.ports").read()),
       "typed": "argument 'zrv_timeout' is of type",
       "linked": "the site gave no inventory"}
for site, cause in why.items():
    assert rows[site]["state"] == "site-failed" and cause in rows[site]["cause"], (site, rows[site])
    # Refused before anything was made on the site host.
    assert not os.path.exists(work + "/home/sites/" + site), site
assert open(work + "/r/precious/keep").read() == "keep\n"
for site in ("../../precious", "a/b", ".hidden", "-rf"):
    assert rows[site]["state"] == "site-failed" and "not a folder name" in rows[site]["cause"], (site, rows[site])
assert sorted(os.listdir(work + "/r")) == ["precious", "reports"], os.listdir(work + "/r")
assert sorted(os.listdir(work + "/r/reports/sites-inventory")) == ["blank", "comments", "empty", "folder", "huge",
                                                                  "linked", "missing", "text", "typed"], os.listdir(work + "/r/reports/sites-inventory")
PY
for name in ../../precious a/b .hidden -rf; do
  grep -qF "the inventory host \\\"$name\\\" names a folder of the reports" refused.out ||
    fail "the host $name: the cause is not said: $(tail -40 refused.out)"
done
grep -qF "$work/r/reports/sites-inventory/linked leads to $work/r/precious, outside $work/r/reports/sites-inventory" refused.out ||
  fail "the site whose folder on the controller is a link: the cause is not said: $(grep -A3 linked refused.out)"
[ -s slow.bin ] && fail "the refused sites sent records"

# A site whose upgrade runs past its limit: rounds x (clock seconds + payload bits / line rate),
# here one clock (one round) and a line rate that makes the transfer's part one second.
{
  echo "all:"
  echo "  hosts:"
  host site "zrv_ports: [$(tty_of slow)]" "zrv_upgrade_clock_seconds: 2" "zrv_upgrade_line_rate: 10000000"
} >hosts.yml
limit=$((1 * (2 + ($(stat -c %s clock.qor) * 10 + 10000000 - 1) / 10000000)))
playbook rollout limit.out; rc=$?
[ "$rc" != 0 ] || fail "a site past its time limit: exit status 0: $(tail -30 limit.out)"
grep -qF "site: the upgrade did not end within $limit s (the site's time limit, zrv_upgrade_time_limit) and was stopped" limit.out ||
  fail "a site past its time limit: the cause is not said: $(tail -40 limit.out)"
python3 - "$work" "$limit" <<'PY' || fail "a site past its time limit: the report: $(cat r/reports/fleet-report.csv)"
import json, sys
work, limit = sys.argv[1:]
rows = json.load(open(work + "/r/reports/fleet-report.json"))
# The port as the stopped tool left it, then the site's reason.
assert [(r["site"], r["outcome"]) for r in rows][1:] == [("site", "site-failed")], rows
assert rows[0]["port"] != "-" and rows[0]["outcome"] != "clock-finished", rows
assert rows[1]["cause"] == "the upgrade did not end within %s s (the site's time limit, zrv_upgrade_time_limit) and was stopped" % limit, rows
PY
# An upgrade without a payload is refused by the role, naming the variable, before a clock is sent
# anything.
{
  echo "all:"
  echo "  hosts:"
  host site "zrv_ports: [$(tty_of slow)]"
} >hosts.yml
PAYLOAD= playbook rollout nopayload.out; rc=$?
[ "$rc" != 0 ] || fail "a rollout without zrv_payload: exit status 0: $(tail -30 nopayload.out)"
grep -qF "missing required arguments: zrv_payload" nopayload.out ||
  fail "a rollout without zrv_payload: the cause is not said: $(tail -40 nopayload.out)"

# A site whose lock another run holds: the rollout's site command fails at once (zrv_lock_wait 0)
# naming that run, and sends nothing; told to wait, it runs once the lock is given back.
launch locked --reboot-seconds 1 --version-after-reboot F2.30 --records "$work/locked.bin"
await_sims locked
{
  echo "all:"
  echo "  hosts:"
  host held "zrv_ports: [$(tty_of locked)]"
} >hosts.yml
mkdir -p home/sites/held
printf 'someone@elsewhere at 2027-01-01T00:00:00Z #1\n(lock holder pid 1)\n' >home/sites/held/run.lock.owner
flock home/sites/held/run.lock sleep 15 &
holder=$!
sleep 0.5
playbook rollout held.out; rc=$?
[ "$rc" != 0 ] || fail "a rollout of a site whose lock is held: exit status 0"
grep -qF "held: another run of this site holds $work/home/sites/held/run.lock (waited 0 s): the run of someone@elsewhere at 2027-01-01T00:00:00Z #1 (lock holder pid 1)" held.out ||
  fail "a rollout of a site whose lock is held: the cause is not said: $(tail -30 held.out)"
[ -s locked.bin ] && fail "a rollout of a site whose lock is held sent records"
playbook rollout held-wait.out -e zrv_lock_wait=60; rc=$?
expect_eq "$rc" 0 "a rollout that waited for the site's lock: $(tail -30 held-wait.out)"
kill -0 "$holder" 2>/dev/null && fail "the rollout that waited ran before the lock was given back"
[ -s locked.bin ] || fail "the rollout that waited for the lock sent no records"
[ -e home/sites/held/run.lock.owner ] && fail "the rollout left its token in run.lock.owner"

# Waves of two sites, then one: the first wave's second site has no port and fails. By default the
# rollout stops after that wave (the third site not started); a zrv_max_fail_percentage of 50
# lets one failed site of two go on to the next wave.
launch quick --reboot-seconds 1 --version-after-reboot F2.30
await_sims quick
{
  echo "all:"
  echo "  hosts:"
  host first "zrv_ports: [$(tty_of quick)]"
  host noports
  host third
} >hosts.yml
for tolerated in 0 50; do
  playbook rollout "waves-$tolerated.out" -e '{"zrv_serial": [2, 1]}' -e zrv_max_fail_percentage=$tolerated; rc=$?
  [ "$rc" != 0 ] || fail "waves with a failed site (tolerated $tolerated %): exit status 0"
  python3 - "$work" "$tolerated" <<'PY' || fail "waves with a failed site (tolerated $tolerated %): $(cat r/reports/fleet-report.csv; tail -40 "waves-$tolerated.out")"
import json, sys
work, tolerated = sys.argv[1:]
rows = {r["site"]: r["outcome"] for r in json.load(open(work + "/r/reports/fleet-report.json"))}
assert rows["first"] in ("clock-finished", "already-current") and rows["noports"] == "site-failed", rows
assert rows["third"] == ("site-failed" if tolerated == "50" else "site-not-started"), rows
PY
done

echo "ansible role: all checks passed"
