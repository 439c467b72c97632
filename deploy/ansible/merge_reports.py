#!/usr/bin/env python3
"""Merges the sites' reports, brought back to the controller, into one fleet report.

    merge_reports.py inventory DIR SITE...   -> DIR/fleet-inventory.csv, DIR/fleet-inventory.json
    merge_reports.py rollout DIR SITE...     -> DIR/fleet-report.csv, DIR/fleet-report.json

SITE... are the play's sites in its order. A site's reports are in DIR/sites-inventory/SITE or
DIR/sites-rollout/SITE (written by zrvupdate --query --report and --all --report on the site):
inventory.json; before.json, upgrade.json, after.json and result.json (how the site's run ended).
error.txt holds why a site gave no report. A site without a folder was not reached by this run.
Both files are written under a temporary name and renamed.
"""
import csv
import io
import json
import os
import sys

# The merge's own outcomes, beside the tool's in `zrvupdate --outcomes` (scope "site"); a test
# refuses a name here that the tool's table lacks, and the other way round.
SITE_FAILED = "site-failed"
SITE_NOT_STARTED = "site-not-started"
NOT_UPGRADED = "not-upgraded"
OWN_OUTCOMES = (SITE_FAILED, SITE_NOT_STARTED, NOT_UPGRADED)

INVENTORY_FIELDS = ["site", "port", "state", "clock", "gps", "upgrade", "cause"]
ROLLOUT_FIELDS = ["site", "port", "clock_before", "gps_before", "clock_after", "gps_after", "outcome", "result",
                  "cause", "start", "end", "seconds"]


def load(folder, name):
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if name.endswith(".txt"):
        return text.strip()
    try:
        return json.loads(text)
    except ValueError as e:
        return {"unreadable": "%s: %s" % (path, e)}


def upgrade_words(parts):
    """What an upgrade would send, in the words of zrvupdate --query's table."""
    if parts is None:
        return "-"
    return ", ".join(parts) if parts else "nothing"


def site_row(fields, site, outcome, cause, state_field):
    row = {f: "" for f in fields}
    row.update(site=site, port="-", cause=cause)
    row[state_field] = outcome
    return row


def inventory_rows(base, sites):
    rows = []
    for site in sites:
        folder = os.path.join(base, "sites-inventory", site)
        ports = load(folder, "inventory.json")
        if isinstance(ports, list):
            for p in ports:
                rows.append({"site": site, "port": p["port"], "state": p["state"], "clock": p.get("clock") or "",
                             "gps": p.get("gps") or "", "upgrade": upgrade_words(p.get("upgrade")),
                             "cause": p.get("cause") or ""})
            continue
        if not os.path.isdir(folder):
            why = "the site was not asked"
        else:
            why = load(folder, "error.txt") or (ports or {}).get("unreadable") or "the site gave no inventory (unreachable?)"
        rows.append(site_row(INVENTORY_FIELDS, site, SITE_FAILED, why, "state"))
    return rows


def rollout_rows(base, sites):
    rows = []
    for site in sites:
        folder = os.path.join(base, "sites-rollout", site)
        if not os.path.isdir(folder):
            rows.append(site_row(ROLLOUT_FIELDS, site, SITE_NOT_STARTED,
                                 "the rollout stopped before this site's wave", "outcome"))
            continue
        before = {p["port"]: p for p in load(folder, "before.json") or []}
        after = {p["port"]: p for p in load(folder, "after.json") or []}
        upgrade = load(folder, "upgrade.json")
        error = load(folder, "error.txt")
        if not isinstance(upgrade, list):
            # No upgrade ran (check mode, or the site failed before it): the ports asked before.
            cause = error or "no upgrade ran on this site (check mode)"
            if not before:
                rows.append(site_row(ROLLOUT_FIELDS, site, SITE_FAILED, cause, "outcome"))
                continue
            upgrade = [{"port": port, "outcome": NOT_UPGRADED, "result": "", "cause": cause} for port in before]
        for p in upgrade:
            b, a = before.get(p["port"], {}), after.get(p["port"], {})
            seconds = p.get("seconds")
            rows.append({
                "site": site, "port": p["port"],
                "clock_before": b.get("clock") or "", "gps_before": b.get("gps") or "",
                "clock_after": a.get("clock") or "", "gps_after": a.get("gps") or "",
                "outcome": p.get("outcome", ""), "result": p.get("result", ""), "cause": p.get("cause") or "",
                "start": p.get("start") or "", "end": p.get("end") or "",
                "seconds": "" if seconds is None else seconds,
            })
    return rows


def write_whole(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("inventory", "rollout"):
        sys.exit(__doc__)
    kind, base, sites = sys.argv[1], sys.argv[2], sys.argv[3:]
    rows = inventory_rows(base, sites) if kind == "inventory" else rollout_rows(base, sites)
    fields = INVENTORY_FIELDS if kind == "inventory" else ROLLOUT_FIELDS
    name = "fleet-inventory" if kind == "inventory" else "fleet-report"
    os.makedirs(base, exist_ok=True)
    out = io.StringIO()
    writer = csv.DictWriter(out, fieldnames=fields, lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    write_whole(os.path.join(base, name + ".csv"), out.getvalue())
    write_whole(os.path.join(base, name + ".json"), json.dumps(rows, indent=1, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
