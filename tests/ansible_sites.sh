#!/bin/bash
# The fleet playbooks (deploy/ansible) driven by ansible-playbook over real SSH: four site hosts on
# this machine, each an sshd of its own on its own loopback address (127.0.0.11 ... 127.0.0.14)
# with its own host key, client key and folder, each with its own simulated clocks on
# pseudo-terminals. The inventory (a site with a silent port), a rollout in waves whose canary site
# succeeds, a second run that changes nothing, a rollout whose canary site fails and leaves the
# other sites untouched, a clock left in its boot loader (the inventory lists it, the next rollout
# finishes it), a resumed rollout limited to some sites, a combined payload whose clock comes
# back on its old version (its site fails); the metrics read by
# node_exporter's textfile collector and scraped, by a Prometheus too, which fires the alert of
# the failed canary's upgrade (deploy/prometheus). Site 1 logs in as an ordinary user with sudo
# (created here when absent); two more inventory hosts share site 3's machine and folder and keep
# their files apart, and a second run of one of them while a run holds its lock fails, named.
# Usage: tests/ansible_sites.sh BUILD [DEB]
#   BUILD: the build folder (zrvupdate, zrvpack, tools/zrvsim/zrvsim); DEB: the package, installed
#   by the role on the first site (the other sites use BUILD's zrvupdate as zrv_tool).
set -u
. "$(dirname "$0")/cli_common.sh"
tests=$(cd "$(dirname "$0")" && pwd)
deploy="$tests/../deploy/ansible"
bin=$(cd "$1" && pwd)
deb="${2:+$(cd "$(dirname "$2")" && pwd)/$(basename "$2")}"
sim="$bin/tools/zrvsim/zrvsim"
SKIP=77
have_tool ansible-playbook "fleet playbooks" || exit $SKIP
[ -x /usr/sbin/sshd ] || { skip_or_fail "fleet playbooks" "/usr/sbin/sshd is not installed (openssh-server)"; exit $SKIP; }
have_tool prometheus-node-exporter "fleet metrics" || exit $SKIP
have_tool prometheus "the fleet's alerts" || exit $SKIP
[ "$(id -u)" = 0 ] || { skip_or_fail "fleet playbooks" "the site hosts log in as root: run as root"; exit $SKIP; }
have_tool sudo "a site host's non-root login" || exit $SKIP

# The ordinary user site 1 logs in as, with sudo; created (and removed at the end) unless there.
site_user=zrvsite
user_created=""
sudoers=/etc/sudoers.d/zrv-sites-test
work=$(mktemp -d)
# Site 1's user reaches its own folder (keys, the role's folders); the build tree it never needs.
chmod 0755 "$work"
pids=()
deb_installed_before=$(dpkg-query -W -f='${Status}' zrvupdate 2>/dev/null | grep -c "ok installed")
# A package of the same version from another build stays installed (apt installs a .deb over
# another version only), and site 1 would run that build: it goes first, and this one is installed.
if [ -n "$deb" ] && [ "$deb_installed_before" != 0 ] &&
  ! cmp -s /usr/bin/zrvupdate <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/zrvupdate); then
  dpkg -r zrvupdate >/dev/null 2>&1 || fail "cannot remove the installed zrvupdate package (another build of it)"
  deb_installed_before=0
fi
cleanup() {
  local socket owner
  for socket in "$work"/cp/*; do [ -S "$socket" ] && ssh -o ControlPath="$socket" -O exit site 2>/dev/null; done
  # A site's tool stopped by a failed step goes on (and ends by its time-out).
  [ -z "${tool:-}" ] || kill -CONT "$tool" 2>/dev/null
  # The lock holders of a run that ended without giving its lock back (named in their .owner).
  find "$work" -name run.lock.owner -print0 2>/dev/null | while IFS= read -r -d '' owner; do
    kill "$(sed -n 's/^(lock holder pid \([0-9]*\))$/\1/p' "$owner")" 2>/dev/null
  done
  rm -f "$sudoers"
  [ -z "$user_created" ] || userdel -r "$site_user" >/dev/null 2>&1
  # The package installed on the first site is removed again unless it was there before.
  if [ -n "$deb" ] && [ "$deb_installed_before" = 0 ]; then dpkg -r zrvupdate >/dev/null 2>&1; fi
  rm -rf "$work"
}
on_exit cleanup
cd "$work"
RUN_LIMIT=300
if ! id "$site_user" >/dev/null 2>&1; then
  # "*": no password, but not locked (sshd without PAM refuses a locked account).
  useradd --create-home --shell /bin/sh --password "*" "$site_user" || fail "cannot create the user $site_user"
  user_created=1
fi
# The role is to add the user to dialout: a user left by an earlier run that was killed before
# its clean-up is taken out of it again.
if id -nG "$site_user" | grep -qw dialout; then
  [ -z "$user_created" ] && gpasswd -d "$site_user" dialout >/dev/null 2>&1 ||
    fail "$site_user is in dialout already: the role is to add it"
fi
{ echo "$site_user ALL=(ALL) NOPASSWD: ALL" >"$sudoers" && chmod 0440 "$sudoers"; } || fail "cannot write $sudoers"

# A free TCP port on every site address (the same number on each).
port=""
for candidate in $(shuf -i 20000-59999 -n 40); do
  ss -Htln | awk '{print $4}' | grep -Eq "(^|:)$candidate$" && continue
  port=$candidate; break
done
[ -n "$port" ] || fail "no free port for the site hosts"
metrics_port=$((port + 1))

"$bin/zrvpack" --demo -o payload.qor >/dev/null || fail "zrvpack"
python3 "$tests/archive_tool.py" split payload.qor demo || fail "split the archive"
python3 "$tests/archive_tool.py" make clock.qor 14:F2.30:demo-14.bin || fail "clock archive"

# The site hosts: sshd -D each (site_hosts.sh), its host key in the test's own known_hosts, its
# client key.
. "$tests/site_hosts.sh"
mkdir -p cp
: >known_hosts
for n in 1 2 3 4; do
  s="$work/site$n"; addr=127.0.0.1$n
  mkdir -p "$s/tmp"
  site_host_setup "$s" "$addr" "$port" || fail "the site host of site $n could not be set up"
  echo "[$addr]:$port $(cut -d' ' -f1-2 "$s/ssh/host_key.pub")" >>known_hosts
  /usr/sbin/sshd -D -e -f "$s/ssh/sshd_config" 2>"$s/sshd.log" &
  pids+=($!)
done
chown "$site_user" "$work/site1/tmp"

# Ansible on the controller with the playbooks' own settings (deploy/ansible/ansible.cfg: forks,
# pipelining, one SSH connection a site kept open, the waves' progress); its folders the test's
# own, the SSH masters told to exit at the end (they also end with their sshd).
export ANSIBLE_CONFIG="$deploy/ansible.cfg" ANSIBLE_HOME="$work/ansible" ANSIBLE_LOCAL_TEMP="$work/ansible/tmp" \
  ANSIBLE_NOCOLOR=1 ANSIBLE_SSH_CONTROL_PATH_DIR="$work/cp" \
  ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 ANSIBLE_DEPRECATION_WARNINGS=0

# The hosts file: each site's clocks (their pseudo-terminals, set per scenario in siteN.ports).
# site_host NAME N: the connection of inventory host NAME to the sshd of site N.
site_host() {
  local s="$work/site$2"
  echo "    $1:"
  echo "      ansible_host: 127.0.0.1$2"
  echo "      ansible_port: $port"
  if [ "$2" = 1 ]; then echo "      ansible_user: $site_user"; else echo "      ansible_user: root"; fi
  echo "      ansible_ssh_private_key_file: $s/ssh/client_key"
  echo "      ansible_ssh_common_args: -o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes"
  echo "      ansible_remote_tmp: $s/tmp"
  echo "      zrv_home: $s/home"
  echo "      zrv_timeout: 3"
}
write_hosts() {
  {
    echo "all:"
    echo "  hosts:"
    for n in 1 2 3 4; do
      s="$work/site$n"
      site_host "site$n" "$n"
      if [ "$n" = 1 ] && [ -n "$deb" ]; then echo "      zrv_deb: $deb"; else echo "      zrv_tool: $bin/zrvupdate"; fi
      [ "$n" = 1 ] && echo "      zrv_textfile_dir: $s/textfile"
      if [ "$n" = 2 ]; then echo "      zrv_ports_from: $work/site2.ports"
      else echo "      zrv_ports:"; sed 's/^/        - /' "site$n.ports"; fi
    done
  } >hosts.yml
}
# playbook NAME OUT [ARG...]: ansible-playbook of deploy/ansible/NAME.yml with the clock archive
# (PAYLOAD=FILE: another),
# the hosts of hosts.yml (HOSTS=FILE: another), the reports in reports/ (REPORTS=DIR: another);
# its exit status.
playbook() {
  local name="$1" out="$2"; shift 2
  timeout -s KILL $RUN_LIMIT ansible-playbook -i "${HOSTS:-hosts.yml}" "$deploy/$name.yml" -e zrv_payload="${PAYLOAD:-$work/clock.qor}" \
    -e zrv_reports="${REPORTS:-reports}" "$@" >"$out" 2>&1
}
# The recap's counter WHAT (ok, changed, failed, ...) of SITE in a playbook's output.
recap() { sed -n "s/^$2 *: .*$1=\([0-9]*\).*/\1/p" "$3"; }

# The clocks of a scenario: SITE NAME OPTION... each; every site's ports file lists its clocks.
clocks() {
  local n
  for n in 1 2 3 4; do : >"site$n.ports"; done
  while [ $# -gt 0 ]; do
    local clock="$1" site name; shift
    site=${clock%%:*}; name=${clock#*:}; name=${name%% *}
    # shellcheck disable=SC2086
    launch "$name" ${clock#*:$name} --records "$name.bin" --summary "$name.sum"
    echo "$name" >>"site$site.names"
  done
}
ports_of_names() {
  local n name
  for n in 1 2 3 4; do
    : >"site$n.ports"
    [ -f "site$n.names" ] || continue
    while read -r name; do tty_of "$name" >>"site$n.ports"; done <"site$n.names"
    rm -f "site$n.names"
  done
  # Site 1's clocks as a serial device is: root's, the group dialout's (the role adds the user).
  while read -r tty; do
    { chgrp dialout "$tty" && chmod 0660 "$tty"; } || fail "cannot give $tty to dialout"
  done <site1.ports
}
summary_of() { tr -s ' \t' '\n\n' <"$1.sum" | sed -n "s/^$2=//p"; }

# Site 1's clock reports a GPS version with a quote and a backslash: a label value to escape.
clocks "1:a1 --reboot-seconds 1 --version-after-reboot F2.30 --gps-version a\"\\b" \
  "2:a2 --reboot-seconds 1 --version-after-reboot F2.30 --clock-version F2.10" "2:mute --silent" \
  "3:a3 --reboot-seconds 1 --version-after-reboot F2.30" \
  "4:a4 --reboot-seconds 1 --version-after-reboot F2.30" "4:cur --clock-version F2.30"
await_sims a1 a2 mute a3 a4 cur
ports_of_names
write_hosts
for n in 1 2 3 4; do
  for ((i = 0; i < 50; i++)); do ss -Htln | grep -q "127.0.0.1$n:$port " && break; sleep 0.1; done
  ss -Htln | grep -q "127.0.0.1$n:$port " || fail "the sshd of site $n does not listen: $(cat site$n/sshd.log)"
done

# node_exporter reads site 1's textfile folder, its other collectors off.
mkdir -p site1/textfile
prometheus-node-exporter --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$work/site1/textfile" --web.listen-address="127.0.0.11:$metrics_port" \
  >node_exporter.log 2>&1 &
exporter=$!
pids+=("$exporter")
# A Prometheus with the shipped rules scrapes it every second and evaluates the rules as often.
prometheus_port=$((port + 2))
mkdir -p prometheus
cat >prometheus/prometheus.yml <<CONFIG
global: {scrape_interval: 1s, evaluation_interval: 1s}
rule_files: [$tests/../deploy/prometheus/zrvupdate.rules.yml]
scrape_configs:
  - job_name: node
    static_configs: [{targets: ["127.0.0.11:$metrics_port"]}]
CONFIG
prometheus --config.file=prometheus/prometheus.yml --storage.tsdb.path=prometheus/data \
  --web.listen-address="127.0.0.11:$prometheus_port" >prometheus.log 2>&1 &
prometheus=$!
pids+=("$prometheus")
# alert_firing NAME SITE: the summary of alert NAME of SITE once Prometheus has it firing (bounded).
alert_firing() {
  python3 - "http://127.0.0.11:$prometheus_port/api/v1/alerts" "$1" "$2" <<'PY'
import json, sys, time, urllib.request
url, name, site = sys.argv[1:]
end = time.monotonic() + 90
while time.monotonic() < end:
    try:
        alerts = json.load(urllib.request.urlopen(url, timeout=5))["data"]["alerts"]
        for a in alerts:
            if a["labels"].get("alertname") == name and a["labels"].get("site") == site and a["state"] == "firing":
                print(a["annotations"]["summary"]); sys.exit(0)
    except (OSError, ValueError, KeyError):
        pass
    time.sleep(0.5)
sys.exit("no firing %s alert of %s within 90 s" % (name, site))
PY
}
scrape() {
  python3 - "http://127.0.0.11:$metrics_port/metrics" <<'PY'
import sys, time, urllib.request
for _ in range(50):
    try:
        print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode()); sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit("no scrape of " + sys.argv[1])
PY
}

# The inventory: every site asked, the silent port of site 2 with its cause, nothing sent.
playbook inventory inventory.out; rc=$?
expect_eq "$rc" 0 "the inventory playbook: $(tail -30 inventory.out)"
python3 - "$(tty_of a1)" "$(tty_of a2)" "$(tty_of mute)" "$(tty_of a3)" "$(tty_of a4)" "$(tty_of cur)" <<'PY' ||
import csv, json, sys
a1, a2, mute, a3, a4, cur = sys.argv[1:]
rows = json.load(open("reports/fleet-inventory.json"))
got = [(r["site"], r["port"], r["state"], r["clock"], r["gps"], r["upgrade"], r["cause"]) for r in rows]
want = [("site1", a1, "answered", "F2.20", 'a".\\b', "clock", ""),
        ("site2", a2, "answered", "F2.10", "01.50", "clock", ""),
        ("site2", mute, "no-clock", "", "", "-", "no answer within 3 s"),
        ("site3", a3, "answered", "F2.20", "01.50", "clock", ""),
        ("site4", a4, "answered", "F2.20", "01.50", "clock", ""),
        ("site4", cur, "answered", "F2.30", "01.50", "nothing", "")]
assert got == want, got
lines = list(csv.DictReader(open("reports/fleet-inventory.csv")))
# The CSV shows a cell that starts like a formula (the "-" of nothing to send) as text.
assert [tuple(l.values()) for l in lines] == [tuple("'" + c if c[:1] in "=+-@\t\r" and c else c for c in w)
                                             for w in want], lines
PY
  fail "the fleet inventory: $(cat reports/fleet-inventory.csv)"
for name in a1 a2 a3 a4 cur; do [ -s "$name.bin" ] && fail "the inventory sent records to $name"; done
# Site 1's tool ran as its login user, who joined dialout.
expect_eq "$(stat -c %U site1/home/sites/site1/test.log 2>&1)" "$site_user" "the user site 1's tool ran as"
id -nG "$site_user" | grep -qw dialout || fail "$site_user did not join dialout"
prom=$(scrape) || fail "node_exporter: $(cat node_exporter.log)"
grep -qxF "zrv_clock_info{clock=\"F2.20\",gps=\"a\\\".\\\\b\",port=\"$(tty_of a1)\",site=\"site1\"} 1" <<<"$prom" ||
  fail "the scrape has no clock info of site 1: $(grep zrv_ <<<"$prom")"
grep -qx 'node_textfile_scrape_error 0' <<<"$prom" || fail "node_exporter could not read the textfile: $(grep textfile <<<"$prom")"
# Check mode runs the queries of the rollout only.
playbook rollout check.out --check -e '{"zrv_serial": ["100%"]}'; rc=$?
expect_eq "$rc" 0 "a rollout in check mode: $(tail -30 check.out)"
for name in a1 a2 a3 a4 cur; do [ -s "$name.bin" ] && fail "check mode sent records to $name"; done
grep -q '"outcome": "not-upgraded"' reports/fleet-report.json || fail "check mode: the report: $(cat reports/fleet-report.json)"

# The rollout: site 1 alone, then site 2 (a quarter), then sites 3 and 4 together; every clock
# upgraded, the current one left alone, the waves one after the other.
playbook rollout rollout1.out; rc=$?
expect_eq "$rc" 0 "the rollout: $(tail -40 rollout1.out)"
python3 - <<'PY' || fail "the rollout's report: $(cat reports/fleet-report.csv)"
import csv, json
rows = json.load(open("reports/fleet-report.json"))
assert [r["site"] for r in rows] == ["site1", "site2", "site2", "site3", "site4", "site4"], rows
for r in rows:
    if r["outcome"] in ("no-clock", "already-current"):
        continue
    assert r["outcome"] == "clock-finished" and r["clock_after"] == "F2.30" and r["cause"] == "", r
    assert r["clock_before"] in ("F2.20", "F2.10") and r["start"] and r["end"], r
assert [r["outcome"] for r in rows if r["site"] == "site4"] == ["clock-finished", "already-current"], rows
assert rows[2]["outcome"] == "no-clock" and rows[2]["cause"] == "no answer within 3 s", rows[2]
assert len(list(csv.DictReader(open("reports/fleet-report.csv")))) == len(rows)
PY
grep -c "^PLAY \[Upgrade the sites in waves\]" rollout1.out | grep -qx 3 || fail "the rollout did not run in three waves"
# The waves' progress: a line as each ends, with its sites and its failed ones.
expect_eq "$(sed -n 's/^\(wave [0-9]* of "Upgrade the sites in waves": [0-9]* sites*\) in [0-9]* s, \(.*\)$/\1; \2/p' rollout1.out)" \
  "$(printf '%s\n' 'wave 1 of "Upgrade the sites in waves": 1 site; 0 failed' 'wave 2 of "Upgrade the sites in waves": 1 site; 0 failed' \
     'wave 3 of "Upgrade the sites in waves": 2 sites; 0 failed')" "the waves' progress lines"
python3 - a1.sum a2.sum a3.sum a4.sum <<'PY' || fail "the waves' order"
import sys
span = []
for path in sys.argv[1:]:
    kv = dict(line.split("=", 1) for line in open(path).read().split())
    span.append((float(kv["records_from"]), float(kv["records_to"])))
(s1, s2, s3, s4) = span
assert s1[1] < s2[0], ("the second wave began before the canary site ended", span)
assert s2[1] < min(s3[0], s4[0]), ("the third wave began before the second ended", span)
assert s3[0] < s4[1] and s4[0] < s3[1], ("the sites of one wave did not run together", span)
PY
for name in a1 a2 a3 a4; do cmp -s demo-14.bin "$name.bin" || fail "$name: the records differ"; done
[ -s cur.bin ] && fail "the rollout sent records to the current clock"
prom=$(scrape) || fail "node_exporter after the rollout"
grep -qF "zrv_upgrade_info{after=\"F2.30\",before=\"F2.20\",outcome=\"clock-finished\",port=\"$(tty_of a1)\",site=\"site1\"} 1" <<<"$prom" ||
  fail "the scrape has no outcome of site 1: $(grep zrv_ <<<"$prom")"
grep -qF "zrv_clock_info{clock=\"F2.30\"" <<<"$prom" || fail "the scrape has not the version after the rollout"
# The query's and the upgrade's files lie side by side there: no series is given twice (node_exporter
# would drop one and log it).
grep -q "collected before" node_exporter.log && fail "node_exporter dropped a series: $(grep -m3 'collected before' node_exporter.log)"

# A second run changes nothing: no site reports a change, no clock is sent a record.
for name in a1 a2 a3 a4; do summary_of "$name" records; done >records-before.txt
playbook rollout rollout2.out -e '{"zrv_serial": ["100%"]}'; rc=$?
expect_eq "$rc" 0 "the second rollout: $(tail -40 rollout2.out)"
for n in 1 2 3 4; do
  expect_eq "$(recap changed site$n rollout2.out)" 0 "changes on site $n in the second run: $(grep -B3 '^changed' rollout2.out | head -40)"
done
grep -q '"outcome": "clock-finished"' reports/fleet-report.json && fail "the second run upgraded a clock"
for name in a1 a2 a3 a4; do summary_of "$name" records; done >records-after.txt
cmp -s records-before.txt records-after.txt || fail "the second run sent records"
# Every clock stops; the four sshd (started first) and node_exporter stay.
stop_all_clocks() {
  local keep=("${pids[@]:0:4}" "$exporter" "$prometheus") clocks=() p
  for p in "${pids[@]:4}"; do [ "$p" = "$exporter" ] || [ "$p" = "$prometheus" ] || clocks+=("$p"); done
  pids=("${clocks[@]}")
  stop_all
  pids=("${keep[@]}")
}
stop_all_clocks

# A canary site that fails stops the rollout: the other sites are not touched (their clocks'
# record counters stay 0), the failed site's report comes back, and the exit status says so.
clocks "1:b1 --echo-fault 2:10" "2:b2 --reboot-seconds 1 --version-after-reboot F2.30" \
  "3:b3 --reboot-seconds 1 --version-after-reboot F2.30" "4:b4 --reboot-seconds 1 --version-after-reboot F2.30"
await_sims b1 b2 b3 b4
ports_of_names
write_hosts
playbook rollout rollout3.out; rc=$?
[ "$rc" != 0 ] || fail "a failed canary site: exit status 0"
grep -q "site1.*the boot loader's echo of record 2 differs from what was sent" rollout3.out ||
  fail "a failed canary site: the cause is not said: $(tail -30 rollout3.out)"
grep -qE '^wave 1 of "Upgrade the sites in waves": 1 site in [0-9]+ s, 1 failed: site1$' rollout3.out ||
  fail "a failed canary site: the wave's line: $(grep '^wave' rollout3.out)"
python3 - <<'PY' || fail "a failed canary site: the report: $(cat reports/fleet-report.csv)"
import json
rows = {r["site"]: r for r in json.load(open("reports/fleet-report.json"))}
assert rows["site1"]["outcome"] == "clock-failed" and "echo of record 2" in rows["site1"]["cause"], rows
assert rows["site1"]["clock_before"] == "F2.20", rows
for site in ("site2", "site3", "site4"):
    assert rows[site]["outcome"] == "site-not-started" and rows[site]["port"] == "-", rows[site]
PY
summary=$(alert_firing ZrvUpgradeFailed site1) || fail "Prometheus: $(tail -20 prometheus.log)"
expect_eq "$summary" "site1 $(tty_of b1): the upgrade ended clock-failed" "the alert of the failed canary site"
stop_all_clocks
for name in b2 b3 b4; do expect_eq "$(summary_of "$name" records)" 0 "records sent to $name after the failed canary site"; done

# Resumed for the sites of a maintenance window (--limit): the canary site's clock was left in its
# boot loader by the cut upgrade; the inventory lists it so and fails the site, and the next
# rollout finishes it. Sites 1 and 2 upgraded, sites 3 and 4 left for later; the report holds the
# sites of this run.
clocks "1:c1 --start-in-boot-loader --reboot-seconds 1 --version-after-reboot F2.30" \
  "2:c2 --reboot-seconds 1 --version-after-reboot F2.30" "3:c3 --reboot-seconds 1 --keep-version" "4:c4"
await_sims c1 c2 c3 c4
ports_of_names
write_hosts
playbook inventory inventory-boot.out --limit site1; rc=$?
[ "$rc" != 0 ] || fail "a clock in its boot loader: the inventory's exit status is 0"
expect_eq "$(recap failed site1 inventory-boot.out)" 1 "a clock in its boot loader: site 1: $(tail -30 inventory-boot.out)"
grep -qF "site1: $(tty_of c1): the clock waits in its boot loader" inventory-boot.out ||
  fail "a clock in its boot loader: the cause is not said: $(tail -30 inventory-boot.out)"
python3 - "$(tty_of c1)" <<'PY' || fail "a clock in its boot loader: the inventory: $(cat reports/fleet-inventory.csv)"
import csv, sys
rows = [(r["site"], r["port"], r["state"]) for r in csv.DictReader(open("reports/fleet-inventory.csv"))]
assert rows == [("site1", sys.argv[1], "boot-loader")], rows
PY
[ -s c1.bin ] && fail "the inventory sent records to the clock in its boot loader"
playbook rollout rollout4.out --limit site1,site2 -e '{"zrv_serial": ["100%"]}'; rc=$?
expect_eq "$rc" 0 "a rollout limited to two sites: $(tail -30 rollout4.out)"
python3 - <<'PY' || fail "a limited rollout: the report: $(cat reports/fleet-report.csv)"
import json
rows = json.load(open("reports/fleet-report.json"))
assert [(r["site"], r["outcome"]) for r in rows] == [("site1", "clock-finished"), ("site2", "clock-finished")], rows
PY
[ -s c3.bin ] && fail "records sent to c3 outside the limit"
cmp -s demo-14.bin c1.bin || fail "the clock left in its boot loader: its records are not the whole image"

# A combined payload to a site whose clock comes back on its old version: the port is not
# confirmed, its GPS upgrade not started, the site fails; the report has the version it runs.
PAYLOAD="$work/payload.qor" playbook rollout rollout5.out --limit site3 -e '{"zrv_serial": ["100%"]}'; rc=$?
[ "$rc" != 0 ] || fail "a clock back on its old version: exit status 0"
expect_eq "$(recap failed site3 rollout5.out)" 1 "a clock back on its old version: site 3: $(tail -30 rollout5.out)"
grep -qF "after the reboot the clock runs F2.20, not F2.30; the GPS upgrade was not started" rollout5.out ||
  fail "a clock back on its old version: the cause is not said: $(tail -30 rollout5.out)"
python3 - "$(tty_of c3)" <<'PY' || fail "a clock back on its old version: the report: $(cat reports/fleet-report.csv)"
import csv, json, sys
for rows in (json.load(open("reports/fleet-report.json")), list(csv.DictReader(open("reports/fleet-report.csv")))):
    assert [(r["site"], r["port"], r["outcome"], r["clock_after"]) for r in rows] == [
        ("site3", sys.argv[1], "clock-not-confirmed", "F2.20")], rows
    assert "the GPS upgrade was not started" in rows[0]["cause"], rows
PY
stop_all_clocks
expect_eq "$(summary_of c4 records)" 0 "records sent to c4 outside the limits"

# Two inventory hosts on site 3's machine, in one folder (zrv_home): each keeps its own files. pairA
# has a clock and a silent port (its query waits for it), pairB a clock and a device that is not
# there. Both asked at once: the inventory lists each port under its own site. A second run of
# pairA meanwhile fails on its lock, naming the first; a third, told to wait, runs after it.
clocks "3:pa --reboot-seconds 1 --version-after-reboot F2.30" "3:pa_mute --silent" \
  "4:pb --reboot-seconds 1 --version-after-reboot F2.30"
await_sims pa pa_mute pb
ports_of_names
absent="$work/no-such-adapter"
{
  echo "all:"
  echo "  hosts:"
  for pair in A B; do
    site_host "pair$pair" 3
    echo "      zrv_tool: $bin/zrvupdate"
    echo "      zrv_ports:"
    if [ $pair = A ]; then sed 's/^/        - /' site3.ports; else echo "        - $(tty_of pb)"; echo "        - $absent"; fi
  done
} >pair.yml
HOSTS=pair.yml REPORTS=reports-pair playbook inventory pair-inventory.out &
first=$!
# While pairA's query waits for its silent port (and is stopped there), a second run of pairA.
query="^$bin/zrvupdate --query --ports-from $work/site3/home/sites/pairA/ports.txt"
for ((i = 0; i < 600; i++)); do tool=$(pgrep -f -- "$query" | head -1); [ -n "$tool" ] && break; sleep 0.1; done
[ -n "$tool" ] || fail "pairA's query never ran: $(tail -30 pair-inventory.out)"
kill -STOP "$tool"
HOSTS=pair.yml REPORTS=reports-second playbook inventory second.out --limit pairA; rc=$?
[ "$rc" != 0 ] || fail "a second run of a locked site: exit status 0"
grep -q "pairA.*another run of this site holds .*/sites/pairA/run.lock (waited 0 s): the run of .* at .* (lock holder pid [0-9]*)" second.out ||
  fail "a second run of a locked site: the cause is not said: $(tail -30 second.out)"
# One told to wait (zrv_lock_wait) waits for the lock, and runs once the first has ended.
HOSTS=pair.yml REPORTS=reports-third playbook inventory third.out --limit pairA -e zrv_lock_wait=120 &
third=$!
waiting="^flock --wait 120 --conflict-exit-code 75 $work/site3/home/sites/pairA/run.lock "
for ((i = 0; i < 600; i++)); do pgrep -f -- "$waiting" >/dev/null && break; sleep 0.1; done
pgrep -f -- "$waiting" >/dev/null || fail "a run told to wait does not wait for the lock: $(tail -30 third.out)"
kill -CONT "$tool"
wait "$first"; rc=$?
expect_eq "$rc" 0 "the inventory of two sites on one machine: $(tail -30 pair-inventory.out)"
wait "$third"; rc=$?
expect_eq "$rc" 0 "a run that waited for the lock: $(tail -30 third.out)"
python3 - "$(tty_of pa)" "$(tty_of pa_mute)" "$(tty_of pb)" "$absent" <<'PY' ||
import json, sys
pa, mute, pb, absent = sys.argv[1:]
got = [(r["site"], r["port"], r["state"]) for r in json.load(open("reports-pair/fleet-inventory.json"))]
assert got == [("pairA", pa, "answered"), ("pairA", mute, "no-clock"), ("pairB", pb, "answered"),
               ("pairB", absent, "not-opened")], got
third = [(r["site"], r["port"], r["state"]) for r in json.load(open("reports-third/fleet-inventory.json"))]
assert third == got[:2], third
second = json.load(open("reports-second/fleet-inventory.json"))
assert [(r["site"], r["state"]) for r in second] == [("pairA", "site-failed")], second
assert "another run of this site holds" in second[0]["cause"], second
PY
  fail "two sites on one machine: the inventories: $(cat reports-pair/fleet-inventory.csv reports-second/fleet-inventory.csv reports-third/fleet-inventory.csv)"
# Their rollout: pairA succeeds; pairB's device that is not there is no done port, the site fails.
HOSTS=pair.yml REPORTS=reports-pair playbook rollout pair-rollout.out -e '{"zrv_serial": ["100%"]}'; rc=$?
[ "$rc" != 0 ] || fail "a site with a port not opened: exit status 0"
expect_eq "$(recap failed pairA pair-rollout.out)" 0 "pairA's rollout: $(tail -30 pair-rollout.out)"
expect_eq "$(recap failed pairB pair-rollout.out)" 1 "pairB's rollout: $(tail -30 pair-rollout.out)"
{ grep -qF "pairB: zrvupdate ended with" pair-rollout.out && grep -qF "; $absent: " pair-rollout.out; } ||
  fail "a site with a port not opened: the cause is not said: $(tail -30 pair-rollout.out)"
python3 - "$(tty_of pa)" "$(tty_of pb)" "$absent" <<'PY' || fail "two sites on one machine: the report: $(cat reports-pair/fleet-report.csv)"
import json, sys
pa, pb, absent = sys.argv[1:]
rows = {(r["site"], r["port"]): r for r in json.load(open("reports-pair/fleet-report.json"))}
assert rows[("pairA", pa)]["outcome"] == "clock-finished" and rows[("pairA", pa)]["clock_after"] == "F2.30", rows
assert rows[("pairB", pb)]["outcome"] == "clock-finished", rows
assert rows[("pairB", absent)]["outcome"] == "not-opened", rows
assert sorted(site for site, _ in rows) == ["pairA", "pairA", "pairB", "pairB"], rows
PY
stop_all_clocks

echo "ansible sites: all checks passed"
