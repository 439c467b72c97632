#!/usr/bin/env python3
"""The copies of the tool's outcome table outside the C++ follow it: `zrvupdate --outcomes --json`
is the table, and these must say what it says:

- the Ansible role's lists (roles/zrvupdate/vars/main.yml: zrv_outcomes_done, zrv_outcomes_nothing_sent),
  and every outcome or state name the role's tasks and the playbooks compare with is one of the
  table's (a list of names written out in a task is refused: the tasks use the vars);
- merge_reports.py's own outcomes (OWN_OUTCOMES) are the table's site outcomes (scope "site");
- README's exit status table is the table's exit statuses (backquotes aside);
- the page's ZrvOutcomes (zrv_enums.js, written by cmake/web_enums.py) names each engine outcome
  as the table does, done or not as the table says.

    outcome_copies.py ZRVUPDATE SOURCE_DIR

Fails naming the copy, what differs and what it should read.
"""
import json
import os
import re
import runpy
import subprocess
import sys
import tempfile

import yaml

ROLE = "deploy/ansible/roles/zrvupdate"
README_HEAD = "| exit status | meaning |"
# Where the role and the playbooks compare a result's outcome (or a query's state) with a name.
COMPARED = re.compile(r"""(?:'(?:outcome|state)',\s*'equalto',\s*|outcome\s*[!=]=\s*)'([a-z][a-z-]*)'""")
WRITTEN_LIST = re.compile(r"""'(?:outcome|state)',\s*'in',\s*\[""")


def table(tool):
    out = subprocess.run([tool, "--outcomes", "--json"], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def names(outcomes, keep):
    return [o["name"] for o in outcomes if keep(o)]


def differs(copy, got, expected):
    if got == expected:
        return []
    return ["outcomes: %s differs from `zrvupdate --outcomes --json`: it reads\n  %s\nand should read\n  %s"
            % (copy, got, expected)]


def role_problems(root, outcomes):
    with open(os.path.join(root, ROLE, "vars/main.yml"), encoding="utf-8") as f:
        role_vars = yaml.safe_load(f)
    problems = differs("zrv_outcomes_done (%s/vars/main.yml)" % ROLE, role_vars.get("zrv_outcomes_done"),
                       names(outcomes, lambda o: o["done"] and "site" not in o["scope"]))
    problems += differs("zrv_outcomes_nothing_sent (%s/vars/main.yml)" % ROLE, role_vars.get("zrv_outcomes_nothing_sent"),
                        names(outcomes, lambda o: o["nothing_sent"] and "port" in o["scope"]))
    known = set(names(outcomes, lambda o: True))
    files = [os.path.join(ROLE, "tasks", n) for n in sorted(os.listdir(os.path.join(root, ROLE, "tasks")))]
    files += [n for n in sorted(os.listdir(os.path.join(root, "deploy/ansible"))) if n.endswith(".yml")]
    for name in files:
        path = os.path.join(root, "deploy/ansible", name) if "/" not in name else os.path.join(root, name)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for number, line in enumerate(lines, 1):
            if WRITTEN_LIST.search(line):
                problems.append("outcomes: %s:%d: a list of outcomes written out; use the role's vars" % (path, number))
            for word in COMPARED.findall(line):
                if word not in known:
                    problems.append("outcomes: %s:%d: '%s' is no outcome of the tool's table" % (path, number, word))
    return problems


def merge_problems(root, outcomes):
    # The script's own names, read by running its definitions (its main part runs only as a program).
    merge = runpy.run_path(os.path.join(root, "deploy/ansible/merge_reports.py"))
    return differs("merge_reports.py's OWN_OUTCOMES", list(merge["OWN_OUTCOMES"]),
                   names(outcomes, lambda o: "site" in o["scope"]))


def readme_problems(root, statuses):
    lines = open(os.path.join(root, "README.md"), encoding="utf-8").read().split("\n")
    if README_HEAD not in lines:
        return ["outcomes: README.md has no table headed '%s'" % README_HEAD]
    rows = []
    for line in lines[lines.index(README_HEAD) + 2:]:
        if not line.startswith("|"):
            break
        status, meaning = (cell.strip().replace("`", "") for cell in line.strip("|").split("|", 1))
        rows.append([int(status), meaning])
    return differs("README's exit status table", rows, [[s["status"], s["meaning"]] for s in statuses])


def page_problems(root, outcomes):
    with tempfile.NamedTemporaryFile(suffix=".js") as out:
        subprocess.run([sys.executable, os.path.join(root, "cmake/web_enums.py"), os.path.join(root, "src"), out.name],
                       check=True)
        text = open(out.name, encoding="utf-8").read()
    m = re.search(r"var ZrvOutcomes = Object\.freeze\(\{(.*)\}\);", text)
    if not m:
        return ["outcomes: zrv_enums.js defines no ZrvOutcomes"]
    page = re.findall(r"(\d+): Object\.freeze\(\{ name: '([\w-]+)', done: (true|false) \}\)", m.group(1))
    if not page:
        return ["outcomes: zrv_enums.js's ZrvOutcomes has no entries"]
    rows = {o["name"]: o for o in outcomes}
    got = [[name, done == "true"] for _, name, done in page]
    expected = [[name, rows[name]["done"] if name in rows else "no such outcome"] for _, name, _ in page]
    return differs("the page's ZrvOutcomes (zrv_enums.js)", got, expected)


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    tool, root = argv[1:]
    t = table(tool)
    outcomes = t["outcomes"]
    problems = role_problems(root, outcomes) + merge_problems(root, outcomes)
    problems += readme_problems(root, t["exit_statuses"]) + page_problems(root, outcomes)
    if problems:
        sys.stderr.write("\n".join(problems) + "\n")
        return 1
    print("outcomes: the role, the merge, README and the page follow the tool's %d outcomes and %d exit statuses"
          % (len(outcomes), len(t["exit_statuses"])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
