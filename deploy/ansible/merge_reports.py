#!/usr/bin/env python3
"""Merges the sites' reports, brought back to the controller, into one fleet report.

    merge_reports.py inventory DIR SITE...   -> DIR/fleet-inventory.csv, DIR/fleet-inventory.json
    merge_reports.py rollout DIR SITE...     -> DIR/fleet-report.csv, DIR/fleet-report.json

SITE... are the play's sites in its order. A site's reports are in DIR/sites-inventory/SITE or
DIR/sites-rollout/SITE (written by zrvupdate --query --report and --all --report on the site):
inventory.json; before.json, upgrade.json and after.json, or the three in run.json (a rollout's:
an object of each report's text by its name). error.txt holds why a site gave no report. A site without a folder was not reached by this run.

A site's files come from the site host and are taken as untrusted: each is read up to a bound and
checked row by row; a site whose files are too big, cut short or of another shape gets one
site-failed row saying why, and the other sites' rows are as they would be without it. Both fleet
files are always written, each under a temporary name of its own and renamed.
"""
import functools
import json
import math
import os
import stat
import sys
import tempfile

# The merge's own outcomes, beside the tool's in `zrvupdate --outcomes` (scope "site"); a test
# refuses a name here that the tool's table lacks, and the other way round.
SITE_FAILED = "site-failed"
SITE_NOT_STARTED = "site-not-started"
NOT_UPGRADED = "not-upgraded"
OWN_OUTCOMES = (SITE_FAILED, SITE_NOT_STARTED, NOT_UPGRADED)

INVENTORY_FIELDS = ["site", "port", "state", "clock", "gps", "upgrade", "cause"]
ROLLOUT_FIELDS = ["site", "port", "clock_before", "gps_before", "clock_after", "gps_after", "outcome", "result",
                  "cause", "start", "end", "seconds"]

# The largest site report taken (bytes). A port's row is a few hundred bytes (its name, two
# versions, an outcome, times and a cause the tool bounds), so 16 MiB holds a site of tens of
# thousands of ports; anything larger is not the tool's report, and reading it would cost the
# controller that much memory (several times over once parsed).
MAX_REPORT_BYTES = 16 * 1024 * 1024
# A rollout's site brings its reports back in one file (run.json), each report's text in it; JSON
# escapes a report's quotes, so the bound is the three reports' twice over.
BUNDLE = "run.json"
MAX_BUNDLE_BYTES = 3 * 2 * MAX_REPORT_BYTES
# The largest error.txt taken (bytes): a failed task's message, shown in one CSV cell.
MAX_ERROR_BYTES = 64 * 1024

# A CSV cell starting with one of these is a formula to a spreadsheet (a receiver's version can
# be "=1.+2"); such a cell is written with a leading ' so that it shows as text.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


class BadReport(Exception):
    """A site's file that is not a report of the tool: the reason, naming the file."""


def site_name_problem(site):
    """Why a host name cannot name a folder of the reports (None when it can)."""
    if not site:
        return "the host name is empty"
    if "/" in site or "\0" in site:
        return "the host name %s contains %s" % (json.dumps(site), "/" if "/" in site else "a NUL")
    if ".." in site:
        return "the host name %s contains .." % json.dumps(site)
    if site[0] in ".-":
        return "the host name %s starts with %s" % (json.dumps(site), site[0])
    return None


def read_bounded(path, limit):
    """The bytes of the regular file PATH (not a link, at most LIMIT bytes); None when absent."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        return None
    except OSError as e:
        raise BadReport("%s: %s" % (path, e.strerror)) from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise BadReport("%s is not a regular file" % path)
        if info.st_size > limit:
            raise BadReport("%s is %d bytes, more than the %d a site's report can be" % (path, info.st_size, limit))
        with os.fdopen(os.dup(fd), "rb") as f:
            data = f.read(limit + 1)
    finally:
        os.close(fd)
    if len(data) > limit:
        raise BadReport("%s grew past the %d bytes a site's report can be while it was read" % (path, limit))
    return data


def load_error(folder):
    try:
        data = read_bounded(os.path.join(folder, "error.txt"), MAX_ERROR_BYTES)
    except BadReport as e:
        return str(e)
    return None if data is None else data.decode("utf-8", errors="replace").strip()


@functools.lru_cache(maxsize=1)
def bundle_of(folder):
    """FOLDER/run.json parsed (the rollout's reports of a site in one file: an object of each
    report's text by its file name), None when there is none; read once for the site's reports."""
    path = os.path.join(folder, BUNDLE)
    data = read_bounded(path, MAX_BUNDLE_BYTES)
    if data is None:
        return None
    try:
        reports = json.loads(data.decode("utf-8", errors="replace"))
    except (ValueError, RecursionError) as e:
        raise BadReport("%s: not JSON (%s)" % (path, e)) from None
    if not isinstance(reports, dict):
        raise BadReport("%s: an object of reports was expected, not %s" % (path, type(reports).__name__))
    return reports


def bundled(folder, name):
    """The bytes of the report NAME in FOLDER/run.json, and its name for messages; None when the
    folder has no run.json or it holds no such report."""
    path = os.path.join(folder, BUNDLE)
    reports = bundle_of(folder)
    if reports is None:
        return None
    text = reports.get(name)
    if text is None:
        return None
    if not isinstance(text, str):
        raise BadReport("%s: %s is not a report's text" % (path, name))
    text = text.encode("utf-8", errors="replace")
    if len(text) > MAX_REPORT_BYTES:
        raise BadReport("%s: %s is %d bytes, more than the %d a site's report can be"
                        % (path, name, len(text), MAX_REPORT_BYTES))
    return text, "%s: %s" % (path, name)


def load_json(folder, name):
    """The parsed report FOLDER/NAME (or NAME in FOLDER/run.json) and where it was read, None when
    absent; BadReport when it is no JSON."""
    path = os.path.join(folder, name)
    data = read_bounded(path, MAX_REPORT_BYTES)
    if data is None:
        found = bundled(folder, name)
        if found is None:
            return None
        data, path = found
    try:
        return json.loads(data.decode("utf-8", errors="replace")), path
    except RecursionError:
        raise BadReport("%s: nested too deep to be a report" % path) from None
    except ValueError as e:
        raise BadReport("%s: not JSON (%s)" % (path, e)) from None


def rows_of(folder, name, text_fields, required, extra=None):
    """The port rows of the report FOLDER/NAME (a list of objects, each with a port), checked."""
    found = load_json(folder, name)
    if found is None:
        return None
    report, path = found
    if not isinstance(report, list):
        raise BadReport("%s: a list of ports was expected, not %s" % (path, type(report).__name__))
    for number, row in enumerate(report, 1):
        where = "%s: row %d" % (path, number)
        if not isinstance(row, dict):
            raise BadReport("%s is %s, not an object" % (where, "null" if row is None else type(row).__name__))
        for field in required:
            if not isinstance(row.get(field), str) or not row[field]:
                raise BadReport("%s: %s %s" % (where, field, "is missing" if field not in row else "is not a text"))
        for field in text_fields:
            if row.get(field) is not None and not isinstance(row[field], str):
                raise BadReport("%s: %s is not a text" % (where, field))
        if extra:
            extra(where, row)
    return report


def upgrade_words(parts):
    """What an upgrade would send, in the words of zrvupdate --query's table."""
    if parts is None:
        return "-"
    return ", ".join(parts) if parts else "nothing"


def check_upgrade_parts(where, row):
    parts = row.get("upgrade")
    if parts is not None and not (isinstance(parts, list) and all(isinstance(p, str) for p in parts)):
        raise BadReport("%s: upgrade is not a list of texts" % where)


def check_seconds(where, row):
    seconds = row.get("seconds")
    if seconds is not None and (isinstance(seconds, bool) or not isinstance(seconds, (int, float))
                                or not math.isfinite(seconds)):
        raise BadReport("%s: seconds is not a number" % where)


def site_row(fields, site, outcome, cause, state_field):
    row = {f: "" for f in fields}
    row.update(site=site, port="-", cause=cause)
    row[state_field] = outcome
    return row


def inventory_site(base, site):
    folder = os.path.join(base, "sites-inventory", site)
    if not os.path.isdir(folder):
        raise BadReport("the site was not asked")
    ports = rows_of(folder, "inventory.json", ["clock", "gps", "cause"], ["port", "state"], check_upgrade_parts)
    if ports is None:
        raise BadReport(load_error(folder) or "the site gave no inventory (unreachable?)")
    return [{"site": site, "port": p["port"], "state": p["state"], "clock": p.get("clock") or "",
             "gps": p.get("gps") or "", "upgrade": upgrade_words(p.get("upgrade")), "cause": p.get("cause") or ""}
            for p in ports]


ROLLOUT_TEXTS = ["clock", "gps", "outcome", "result", "cause", "start", "end"]


def rollout_site(base, site):
    folder = os.path.join(base, "sites-rollout", site)
    before = {p["port"]: p for p in rows_of(folder, "before.json", ROLLOUT_TEXTS, ["port"]) or []}
    after = {p["port"]: p for p in rows_of(folder, "after.json", ROLLOUT_TEXTS, ["port"]) or []}
    upgrade = rows_of(folder, "upgrade.json", ROLLOUT_TEXTS, ["port", "outcome"], check_seconds)
    error = load_error(folder)
    ran = upgrade is not None
    if not ran:
        # No upgrade ran (check mode, or the site failed before it): the ports asked before.
        cause = error or "no upgrade ran on this site (check mode)"
        if not before:
            raise BadReport(cause)
        upgrade = [{"port": port, "outcome": NOT_UPGRADED, "result": "", "cause": cause} for port in before]
    rows = []
    for p in upgrade:
        b, a = before.get(p["port"], {}), after.get(p["port"], {})
        seconds = p.get("seconds")
        rows.append({
            "site": site, "port": p["port"],
            "clock_before": b.get("clock") or "", "gps_before": b.get("gps") or "",
            "clock_after": a.get("clock") or "", "gps_after": a.get("gps") or "",
            "outcome": p["outcome"], "result": p.get("result") or "", "cause": p.get("cause") or "",
            "start": p.get("start") or "", "end": p.get("end") or "",
            "seconds": "" if seconds is None else seconds,
        })
    if error and ran:
        # The site failed after its upgrade ran (stopped at its time limit, its query after failed):
        # the ports' rows as the tool ended them, and the site's own reason.
        rows.append(site_row(ROLLOUT_FIELDS, site, SITE_FAILED, error, "outcome"))
    return rows


def merge(kind, base, sites):
    """The fleet's rows: each site's own, or one row saying why the site has none."""
    fields = INVENTORY_FIELDS if kind == "inventory" else ROLLOUT_FIELDS
    state_field = "state" if kind == "inventory" else "outcome"
    rows = []
    for site in sites:
        problem = site_name_problem(site)
        if problem:
            rows.append(site_row(fields, site, SITE_FAILED, problem + ": not a folder name", state_field))
            continue
        if kind == "rollout" and not os.path.isdir(os.path.join(base, "sites-rollout", site)):
            rows.append(site_row(fields, site, SITE_NOT_STARTED, "the rollout stopped before this site's wave",
                                 state_field))
            continue
        try:
            rows += inventory_site(base, site) if kind == "inventory" else rollout_site(base, site)
        except BadReport as e:
            rows.append(site_row(fields, site, SITE_FAILED, str(e), state_field))
    return rows


def csv_cell(value):
    """VALUE as one CSV cell that a spreadsheet shows as the text it is, never as a formula: a ' before
    a formula's first character, and in quotes when it holds a comma, a quote or a line break (a
    bare CR too, which Python's csv module leaves unquoted with "\n" lines)."""
    cell = str(value)
    if cell.startswith(FORMULA_STARTS):
        cell = "'" + cell
    if any(c in cell for c in ',"\r\n'):
        cell = '"' + cell.replace('"', '""') + '"'
    return cell


def csv_text(fields, rows):
    lines = [",".join(fields)] + [",".join(csv_cell(row[f]) for f in fields) for row in rows]
    return "".join(line + "\n" for line in lines)


def write_whole(path, text):
    """PATH holds TEXT whole or keeps what it held: a temporary of our own beside it, renamed."""
    folder, name = os.path.split(path)
    fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=folder or ".")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
            f.flush()
            os.fchmod(f.fileno(), 0o644)
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("inventory", "rollout"):
        sys.exit(__doc__)
    kind, base, sites = sys.argv[1], sys.argv[2], sys.argv[3:]
    rows = merge(kind, base, sites)
    fields = INVENTORY_FIELDS if kind == "inventory" else ROLLOUT_FIELDS
    name = "fleet-inventory" if kind == "inventory" else "fleet-report"
    os.makedirs(base, exist_ok=True)
    try:
        write_whole(os.path.join(base, name + ".csv"), csv_text(fields, rows))
        write_whole(os.path.join(base, name + ".json"), json.dumps(rows, indent=1, ensure_ascii=False) + "\n")
    except OSError as e:
        sys.exit("merge_reports.py: cannot write %s: %s" % (e.filename or base, e.strerror))


if __name__ == "__main__":
    main()
