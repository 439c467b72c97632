#!/usr/bin/env python3
"""merge_reports.py (deploy/ansible) run as the rollout runs it, on site reports of every shape a
site host could send: each bad site gets its own site-failed row with the reason, the other sites'
rows stay as they are, and the fleet files are always written."""
import csv
import json
import os
import resource
import subprocess
import sys
import tempfile
import unittest

MERGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy", "ansible", "merge_reports.py")

GOOD_INVENTORY = [{"port": "/dev/ttyS0", "state": "answered", "clock": "F2.20", "gps": "01.50", "upgrade": ["clock"],
                   "cause": None}]
GOOD_QUERY = [{"port": "/dev/ttyS0", "state": "answered", "clock": "F2.20", "gps": "01.50"}]
GOOD_AFTER = [{"port": "/dev/ttyS0", "state": "answered", "clock": "F2.30", "gps": "01.50"}]
GOOD_UPGRADE = [{"port": "/dev/ttyS0", "outcome": "clock-finished", "result": "", "cause": None,
                 "start": "2026-01-01T00:00:00Z", "end": "2026-01-01T00:01:00Z", "seconds": 60}]

# The malformed reports: (what, the file's bytes, a word the site's reason holds).
MALFORMED = [
    ("cut short", b'[{"port": "/dev/ttyS0", "sta', "not JSON"),
    ("empty", b"", "not JSON"),
    ("an object where the list belongs", b'{"port": "/dev/ttyS0", "state": "answered"}', "a list of ports"),
    ("a text where the list belongs", b'"ports"', "a list of ports"),
    ("a row without its port", b'[{"state": "answered", "outcome": "clock-finished"}]', "port is missing"),
    ("a row whose port is a number", b'[{"port": 7, "state": "answered", "outcome": "no-clock"}]',
     "port is not a text"),
    ("a null row", b"[null]", "row 1 is null"),
    ("a row that is a list", b'[["/dev/ttyS0", "answered"]]', "row 1 is list"),
    ("a version that is an object", b'[{"port": "/dev/ttyS0", "state": "answered", "outcome": "no-clock",'
                                     b' "clock": {"v": 1}}]', "clock is not a text"),
    ("a cause that is a list", b'[{"port": "/dev/ttyS0", "state": "answered", "outcome": "no-clock",'
                               b' "cause": ["x"]}]', "cause is not a text"),
    ("nested 100,000 deep", b"[" * 100000 + b"]" * 100000, "nested too deep"),
    ("not UTF-8 and not JSON", b"\xff\xfe[\x00", "not JSON"),
]
# What each kind of merge needs besides: a row of the inventory needs its state, of the upgrade
# its outcome.
ROW_WITHOUT = {"inventory": (b'[{"port": "/dev/ttyS0"}]', "state is missing"),
               "rollout": (b'[{"port": "/dev/ttyS0", "state": "answered"}]', "outcome is missing")}


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else json.dumps(data).encode())


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def merge(kind, base, sites, limit_memory=None):
    def bounded():
        if limit_memory:
            resource.setrlimit(resource.RLIMIT_AS, (limit_memory, limit_memory))
    return subprocess.run([sys.executable, MERGE, kind, base] + sites, capture_output=True, text=True, timeout=120,
                          preexec_fn=bounded)


def fleet(base, kind):
    name = "fleet-inventory" if kind == "inventory" else "fleet-report"
    with open(os.path.join(base, name + ".json"), encoding="utf-8") as f:
        rows = json.load(f)
    with open(os.path.join(base, name + ".csv"), encoding="utf-8", newline="") as f:
        cells = list(csv.DictReader(f))
    return rows, cells


class Sites:
    """Three sites of one run (a, b, c): each good unless told otherwise."""

    def __init__(self, test, kind, bundled=False):
        self.kind, self.base, self.bundled = kind, tempfile.mkdtemp(), bundled
        test.addCleanup(subprocess.run, ["rm", "-rf", self.base])
        for site in "abc":
            self.good(site)

    def folder(self, site):
        return os.path.join(self.base, "sites-inventory" if self.kind == "inventory" else "sites-rollout", site)

    def good(self, site):
        if self.kind == "inventory":
            write(os.path.join(self.folder(site), "inventory.json"), GOOD_INVENTORY)
        else:
            for name, report in (("before", GOOD_QUERY), ("upgrade", GOOD_UPGRADE), ("after", GOOD_AFTER)):
                self.report(site, name + ".json", json.dumps(report).encode())

    def report(self, site, name, data):
        """A site's report NAME: its own file, or its text in the site's run.json (as a rollout's
        site command bundles them, a file that is no UTF-8 read with replacement characters)."""
        if not self.bundled:
            write(self.path(site, name), data)
            return
        bundle = {}
        if os.path.exists(self.path(site, "run.json")):
            with open(self.path(site, "run.json"), encoding="utf-8") as f:
                bundle = json.load(f)
        bundle[name] = data.decode("utf-8", errors="replace")
        write(self.path(site, "run.json"), json.dumps(bundle).encode())

    def path(self, site, name):
        return os.path.join(self.folder(site), name)


class MergeTest(unittest.TestCase):
    def assert_good_rows(self, rows, sites):
        for row in rows:
            if row["site"] not in sites:
                continue
            self.assertEqual(row["port"], "/dev/ttyS0", row)
            if "state" in row:
                self.assertEqual((row["state"], row["clock"], row["upgrade"]), ("answered", "F2.20", "clock"), row)
            else:
                self.assertEqual((row["outcome"], row["clock_before"], row["clock_after"], row["seconds"]),
                                 ("clock-finished", "F2.20", "F2.30", 60), row)

    def assert_one_bad_site(self, sites, bad, reason):
        done = merge(sites.kind, sites.base, ["a", "b", "c"])
        self.assertEqual(done.returncode, 0, done.stderr)
        rows, cells = fleet(sites.base, sites.kind)
        self.assertEqual([r["site"] for r in rows], ["a", "b", "c"], rows)
        self.assert_good_rows(rows, [s for s in "abc" if s != bad])
        row = next(r for r in rows if r["site"] == bad)
        self.assertEqual(row.get("state", row.get("outcome")), "site-failed", row)
        self.assertIn(reason, row["cause"])
        self.assertEqual(len(cells), 3, cells)
        return row

    def test_malformed_reports(self):
        for kind, name, bundled in (("inventory", "inventory.json", False), ("rollout", "upgrade.json", False),
                                    ("rollout", "before.json", False), ("rollout", "after.json", False),
                                    ("rollout", "upgrade.json", True), ("rollout", "before.json", True)):
            for what, data, reason in MALFORMED + [("a row without its " + ROW_WITHOUT[kind][1].split()[0],)
                                                   + ROW_WITHOUT[kind]]:
                if name != "upgrade.json" and what.startswith("a row without its outcome"):
                    continue
                with self.subTest(kind=kind, report=name, bundled=bundled, what=what):
                    sites = Sites(self, kind, bundled)
                    sites.report("b", name, data)
                    row = self.assert_one_bad_site(sites, "b", reason)
                    where = sites.path("b", "run.json") + ": " + name if bundled else sites.path("b", name)
                    self.assertIn(where, row["cause"])

    def test_bundled_reports(self):
        # Three good sites whose reports came in run.json merge as the loose files do.
        sites = Sites(self, "rollout", bundled=True)
        done = merge("rollout", sites.base, ["a", "b", "c"])
        self.assertEqual(done.returncode, 0, done.stderr)
        rows, _ = fleet(sites.base, "rollout")
        self.assertEqual([r["site"] for r in rows], ["a", "b", "c"], rows)
        self.assert_good_rows(rows, "abc")
        # A run.json that is not the site command's: the site alone fails, saying why.
        big = json.dumps({"upgrade.json": " " * (16 * 1024 * 1024 + 1)}).encode()
        for what, data, reason in [("cut short", b'{"before.json": "[', "run.json: not JSON"),
                                   ("a list", b"[]", "an object of reports was expected, not list"),
                                   ("a report that is no text", b'{"upgrade.json": []}', "upgrade.json is not a report's text"),
                                   ("a report past the bound", big, "upgrade.json is 16777217 bytes"),
                                   ("no upgrade and no before", b"{}", "no upgrade ran")]:
            with self.subTest(what=what):
                sites = Sites(self, "rollout", bundled=True)
                write(sites.path("b", "run.json"), data)
                self.assert_one_bad_site(sites, "b", reason)
        sites = Sites(self, "rollout", bundled=True)
        os.unlink(sites.path("b", "run.json"))
        sparse(sites.path("b", "run.json"), 4 << 30)
        done = merge("rollout", sites.base, ["a", "b", "c"], limit_memory=512 << 20)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows, _ = fleet(sites.base, "rollout")
        self.assertIn("run.json is 4294967296 bytes", rows[1]["cause"])

    def test_a_cut_short_before_report_of_three_sites(self):
        sites = Sites(self, "rollout")
        with open(sites.path("b", "before.json"), "rb+") as f:
            f.truncate(len(json.dumps(GOOD_QUERY)) // 2)
        row = self.assert_one_bad_site(sites, "b", "before.json: not JSON")
        self.assertEqual(row["port"], "-")

    def test_a_site_that_failed_after_its_upgrade(self):
        sites = Sites(self, "rollout")
        write(sites.path("b", "error.txt"), b"the upgrade did not end within 300 s\n")
        done = merge("rollout", sites.base, ["a", "b", "c"])
        self.assertEqual(done.returncode, 0, done.stderr)
        rows, _ = fleet(sites.base, "rollout")
        self.assertEqual([(r["site"], r["port"], r["outcome"]) for r in rows],
                         [("a", "/dev/ttyS0", "clock-finished"), ("b", "/dev/ttyS0", "clock-finished"),
                          ("b", "-", "site-failed"), ("c", "/dev/ttyS0", "clock-finished")], rows)
        self.assertEqual(rows[2]["cause"], "the upgrade did not end within 300 s")

    def test_reports_that_are_not_regular_files_or_too_big(self):
        cases = [("a folder", lambda p: os.mkdir(p), "is not a regular file"),
                 ("a FIFO", lambda p: os.mkfifo(p), "is not a regular file"),
                 ("a link", lambda p: os.symlink("/etc/passwd", p), "Too many levels of symbolic links"),
                 ("4 GiB, sparse", lambda p: sparse(p, 4 << 30), "more than the 16777216")]
        for what, make, reason in cases:
            with self.subTest(what=what):
                sites = Sites(self, "inventory")
                os.unlink(sites.path("b", "inventory.json"))
                make(sites.path("b", "inventory.json"))
                # Far less memory than the report's size: it is refused without being read whole.
                done = merge("inventory", sites.base, ["a", "b", "c"], limit_memory=512 << 20)
                self.assertEqual(done.returncode, 0, done.stderr)
                rows, _ = fleet(sites.base, "inventory")
                self.assert_good_rows(rows, ["a", "c"])
                self.assertEqual(rows[1]["state"], "site-failed", rows)
                self.assertIn(reason, rows[1]["cause"])

    def test_host_names_that_are_no_folder_names(self):
        sites = Sites(self, "inventory")
        outside = os.path.join(sites.base, "..", os.path.basename(sites.base) + "-outside")
        write(os.path.join(outside, "inventory.json"), b'[{"port": "/dev/outside", "state": "answered"}]')
        self.addCleanup(subprocess.run, ["rm", "-rf", outside])
        names = ["../" + os.path.basename(sites.base) + "-outside", "x/../../a", "..", ".hidden", "-rf"]
        done = merge("inventory", sites.base, ["a"] + names)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows, _ = fleet(sites.base, "inventory")
        self.assertEqual([(r["site"], r["port"], r["state"]) for r in rows],
                         [("a", "/dev/ttyS0", "answered")] + [(n, "-", "site-failed") for n in names], rows)
        self.assertTrue(all("not a folder name" in r["cause"] for r in rows[1:]), rows)

    def test_cells_a_spreadsheet_would_take_for_formulas(self):
        cells = ["=1.+2", "+1", "-2", "@SUM(A1)", "\tx", "\rx", "1=2", "a,b", 'q"q', "F2.20"]
        sites = Sites(self, "inventory")
        write(sites.path("a", "inventory.json"),
              [{"port": "/dev/ttyS%d" % i, "state": "answered", "clock": c, "gps": "01.50", "upgrade": [],
                "cause": c} for i, c in enumerate(cells)])
        done = merge("inventory", sites.base, ["a"])
        self.assertEqual(done.returncode, 0, done.stderr)
        rows, read = fleet(sites.base, "inventory")
        want = ["'" + c if c[0] in "=+-@\t\r" else c for c in cells]
        self.assertEqual([r["clock"] for r in read], want)
        self.assertEqual([r["cause"] for r in read], want)
        # The JSON holds the versions as the clocks said them.
        self.assertEqual([r["clock"] for r in rows], cells)


if __name__ == "__main__":
    unittest.main()
