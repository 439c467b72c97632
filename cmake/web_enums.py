#!/usr/bin/env python3
"""The page's enum tables, taken from the C++ headers, and a check of the page's scripts against them.

    web_enums.py SRC OUT.js [SCRIPT.js ...]

Writes OUT.js, which defines the global ZrvEnums: for each enum the page shares with the engine
(the window messages, the engine's events and outcomes, the start-up ends, the thread messages and
the error kinds), its names and numbers as the C++ compiler gives them, and ZrvPayloadTypes: the
extensions of the payload types the tool takes, in the order of its type table; and ZrvOutcomes:
for each engine outcome's number, its name and whether it is done, from the tool's outcome
table (app/session/outcomes.h). Then reads each SCRIPT.js
and fails, naming the file, line and name, where a script uses a table or a name that the headers
do not have (a script names a table as `const X = ZrvEnums.Table;` and then uses `X.Name`, or
writes `ZrvEnums.Table.Name` out). An enum changed in C++ thus either reaches the page or stops the
build.
"""
import os
import re
import sys

# Table name in JavaScript: (header under src/, the enum's C++ name, a scope inside which it is
# declared or None).
TABLES = {
    "UiMessage": ("engine/messages.h", "Kind", "struct UiMessage"),
    "EventKind": ("engine/messages.h", "Kind", "struct EngineEvent"),
    "Transfer": ("engine/messages.h", "Transfer", "struct EngineEvent"),
    "Outcome": ("engine/messages.h", "UpgradeOutcome", None),
    "ThreadMessage": ("engine/messages.h", "ThreadMessage", None),
    "StartupEnd": ("app/startup.h", "StartupEnd", None),
    "ErrorKind": ("base/status.h", "ErrorKind", None),
}


# Where the payload types are listed: rows of {"extension", PayloadContent::..., ...}.
PAYLOAD_TABLE = ("payload/load_payloads.cpp", "typeTable")


def payload_extensions(src):
    path, name = PAYLOAD_TABLE
    with open(os.path.join(src, path), encoding="utf-8") as f:
        text = strip_comments(f.read())
    m = re.search(r"\b" + name + r"\[\]\s*=\s*\{(.*?)\n\};", text, flags=re.S)
    if not m:
        raise SystemExit(f"web_enums: no {name} in {path}")
    extensions = re.findall(r"\{\s*\"(\w+)\"\s*,\s*PayloadContent::", m.group(1))
    if not extensions:
        raise SystemExit(f"web_enums: {name} in {path} has no rows")
    return extensions


# The outcome table (rows of {Outcome::X, "name", OutcomeScope::..., exit status, done, ...}) and the
# engine's ends paired with its rows ({UpgradeOutcome::X, Outcome::Y}).
OUTCOME_TABLE = ("app/session/outcomes.h", "outcomeTable")
ENGINE_OUTCOMES = ("app/session/outcomes.cpp", "engineOutcomes")


def table_body(src, where):
    path, name = where
    with open(os.path.join(src, path), encoding="utf-8") as f:
        text = strip_comments(f.read())
    m = re.search(r"\b" + name + r"\[\]\s*=\s*\{(.*?)\n\};", text, flags=re.S)
    if not m:
        raise SystemExit(f"web_enums: no {name} in {path}")
    return m.group(1)


def engine_outcomes(src, engine_values):
    """{engine outcome's number: (name, done)} for every UpgradeOutcome, from the outcome table."""
    rows = {enumerator: (name, done == "true") for enumerator, name, done in re.findall(
        r'\{\s*Outcome::(\w+)\s*,\s*"([\w-]+)"\s*,\s*OutcomeScope::\w+\s*,\s*[\w:]+\s*,\s*(true|false)\s*,',
        table_body(src, OUTCOME_TABLE))}
    if not rows:
        raise SystemExit(f"web_enums: {OUTCOME_TABLE[1]} in {OUTCOME_TABLE[0]} has no rows")
    pairs = dict(re.findall(r"\{\s*UpgradeOutcome::(\w+)\s*,\s*Outcome::(\w+)\s*\}", table_body(src, ENGINE_OUTCOMES)))
    outcomes = {}
    for engine, number in engine_values.items():
        if engine not in pairs:
            raise SystemExit(f"web_enums: UpgradeOutcome::{engine} has no row in {ENGINE_OUTCOMES[1]} ({ENGINE_OUTCOMES[0]})")
        if pairs[engine] not in rows:
            raise SystemExit(f"web_enums: Outcome::{pairs[engine]} has no row in {OUTCOME_TABLE[1]} ({OUTCOME_TABLE[0]})")
        outcomes[number] = rows[pairs[engine]]
    return outcomes


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def scope_body(text, scope):
    """The body of the definition of scope ("struct Name"), between its braces. A declaration
    (`struct Name;`) or a use of the name is no definition and is passed over."""
    for m in re.finditer(r"\b" + r"\s+".join(map(re.escape, scope.split())) + r"\b\s*(?:final\s*)?(?::[^;{]*)?\{", text):
        depth, at = 1, m.end()
        while depth and at < len(text):
            depth += {"{": 1, "}": -1}.get(text[at], 0)
            at += 1
        return text[m.end():at - 1]
    return None


def enum_body(text, header, table, name, scope):
    where = f"{header}: the page's table {table}"
    if scope is not None:
        text = scope_body(text, scope)
        if text is None:
            raise SystemExit(f"web_enums: {where}: no definition of {scope}")
    m = re.search(r"\benum\s+(?:class\s+)?" + re.escape(name) + r"\b[^{;]*\{([^}]*)\}", text)
    if not m:
        raise SystemExit(f"web_enums: {where}: no enum {name}" + (f" in {scope}" if scope else ""))
    return m.group(1)


def enum_values(body):
    values = {}
    nxt = 0
    for item in body.split(","):
        item = item.strip()
        if not item:
            continue
        if "=" in item:
            key, value = (part.strip() for part in item.split("=", 1))
            nxt = int(value, 0)
        else:
            key = item
        if not re.fullmatch(r"[A-Za-z_]\w*", key):
            raise SystemExit(f"web_enums: cannot read the enumerator '{item}'")
        values[key] = nxt
        nxt += 1
    return values


def read_tables(src):
    tables = {}
    for table, (header, name, scope) in TABLES.items():
        with open(os.path.join(src, header), encoding="utf-8") as f:
            text = strip_comments(f.read())
        tables[table] = enum_values(enum_body(text, header, table, name, scope))
    return tables


def check_script(path, tables):
    problems = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    aliases = {}
    for line in lines:
        for alias, table in re.findall(r"\b(?:const|let|var)\s+(\w+)\s*=\s*ZrvEnums\.(\w+)\s*;", line):
            aliases[alias] = table
    for number, line in enumerate(lines, 1):
        code = re.sub(r"//.*", "", line)
        uses = [(t, n) for t, n in re.findall(r"\bZrvEnums\.(\w+)\.(\w+)", code)]
        uses += [(aliases[a], n) for a, n in re.findall(r"(?<![\w.])(\w+)\.(\w+)", code) if a in aliases]
        for table, _ in re.findall(r"\bZrvEnums\.(\w+)()", code):
            if table not in tables:
                problems.append(f"{path}:{number}: no enum table '{table}' (the headers have {', '.join(tables)})")
        for table, name in uses:
            if table in tables and name not in tables[table]:
                problems.append(f"{path}:{number}: {table} has no '{name}' (it has {', '.join(tables[table])})")
    return problems


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    src, out, scripts = argv[1], argv[2], argv[3:]
    tables = read_tables(src)
    problems = [p for s in scripts for p in check_script(s, tables)]
    if problems:
        sys.stderr.write("\n".join(problems) + "\n")
        return 1
    body = ",\n".join(
        "  " + table + ": Object.freeze({ " + ", ".join(f"{k}: {v}" for k, v in values.items()) + " })"
        for table, values in tables.items())
    types = ", ".join(f"'{e}'" for e in payload_extensions(src))
    outcomes = ", ".join(f"{number}: Object.freeze({{ name: '{name}', done: {'true' if done else 'false'} }})"
                         for number, (name, done) in engine_outcomes(src, tables["Outcome"]).items())
    text = ("// Generated from the C++ headers by cmake/web_enums.py: the names and numbers the page shares\n"
            "// with the engine, the payload types it takes, and each engine outcome's name and whether it\n"
            "// is done (the tool's outcome table). Do not edit.\n"
            "'use strict';\nvar ZrvEnums = Object.freeze({\n" + body + "\n});\n"
            "var ZrvPayloadTypes = Object.freeze([" + types + "]);\n"
            "var ZrvOutcomes = Object.freeze({ " + outcomes + " });\n")
    if out != "-":
        old = open(out, encoding="utf-8").read() if os.path.exists(out) else None
        if old != text:
            with open(out, "w", encoding="utf-8") as f:
                f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
