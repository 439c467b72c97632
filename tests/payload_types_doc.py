#!/usr/bin/env python3
"""The lists of payload types outside the C++ type table follow it: README's table of payload
types and the page's file chooser (zrv_enums.js, written by cmake/web_enums.py) name the types
`zrvupdate --help` prints, in its order and, in README, with its words.

    payload_types_doc.py ZRVUPDATE README.md SRC WEB_ENUMS.py

Fails naming the list and what differs.
"""
import re
import subprocess
import sys
import tempfile

TYPES_HEAD = "PAYLOAD is a file of one of these types"
README_HEAD = "| extension | contents |"


def help_types(tool):
    """[(extension, description)] of the types --help lists, in its order."""
    text = subprocess.run([tool, "--help"], capture_output=True, text=True, check=True).stdout
    lines = text.split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith(TYPES_HEAD))
    types = []
    for line in lines[start + 1:]:
        if not line.strip():
            break
        m = re.fullmatch(r"  \.(\w+)  (.+)", line)
        if m:
            types.append((m.group(1), m.group(2)))
    if not types:
        raise SystemExit("payload types: --help lists no type after '%s'" % TYPES_HEAD)
    return types


def readme_types(path):
    """[(extension, description)] of README's table, a row of several extensions expanded."""
    lines = open(path, encoding="utf-8").read().split("\n")
    if README_HEAD not in lines:
        raise SystemExit("payload types: %s has no table headed '%s'" % (path, README_HEAD))
    types = []
    for line in lines[lines.index(README_HEAD) + 2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        for extension in re.findall(r"`\.(\w+)`", cells[0]):
            types.append((extension, cells[1]))
    return types


def page_types(src, generator):
    with tempfile.NamedTemporaryFile(suffix=".js") as out:
        subprocess.run([sys.executable, generator, src, out.name], check=True)
        m = re.search(r"var ZrvPayloadTypes = Object\.freeze\(\[(.*?)\]\);", open(out.name).read())
    if not m:
        raise SystemExit("payload types: zrv_enums.js defines no ZrvPayloadTypes")
    return re.findall(r"'(\w+)'", m.group(1))


def table_rows(types):
    """README's rows for the types: neighbours with the same words share a row."""
    rows = []
    for extension, description in types:
        if rows and rows[-1][1] == description:
            rows[-1][0].append(extension)
        else:
            rows.append(([extension], description))
    return ["| %s | %s |" % (", ".join("`.%s`" % e for e in extensions), d) for extensions, d in rows]


def differences(name, got, expected, shown):
    if got == expected:
        return []
    return ["payload types: %s differs from the types the tool takes; it should read:\n%s" % (name, shown)]


def main(argv):
    if len(argv) != 5:
        raise SystemExit(__doc__)
    tool, readme, src, generator = argv[1:]
    expected = help_types(tool)
    problems = differences("README's table", readme_types(readme), expected, "\n".join(table_rows(expected)))
    extensions = [e for e, _ in expected]
    problems += differences("the page's list (zrv_enums.js)", page_types(src, generator), extensions, extensions)
    if problems:
        sys.stderr.write("\n".join(problems) + "\n")
        return 1
    print("payload types: README and the page list the %d types --help lists" % len(expected))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
