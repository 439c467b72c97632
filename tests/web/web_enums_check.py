#!/usr/bin/env python3
"""cmake/web_enums.py on headers it must read right: a copy of src/ in which engine/messages.h
declares its structs before it defines them, and one in which a struct lacks its enum.

    web_enums_check.py SRC

A declaration (`struct UiMessage;`) is no definition: the tables are the ones the real headers
give. A struct without its enum is refused, naming the page's table and that struct, never
filled from another struct's enum of the same name.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "cmake", "web_enums.py")
SCRIPTS = [os.path.join(HERE, "..", "..", "web", name) for name in ("app.js", "web_serial.js")]
HEADER = os.path.join("engine", "messages.h")
# Where the declarations go: before the first definition, ahead of every enum the tables read.
FIRST_DEFINITION = "enum ThreadMessage"
DECLARATIONS = "struct UiMessage;\nstruct EngineEvent;\n"
UI_KIND = "    enum Kind { TitleText,"


def tables(src, scripts):
    return subprocess.run([sys.executable, TOOL, src, "-"] + scripts, capture_output=True, text=True)


def changed_copy(src, folder, change):
    copy = os.path.join(folder, "src")
    shutil.copytree(src, copy)
    path = os.path.join(copy, HEADER)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(change(text))
    return copy


def declared_first(text):
    assert FIRST_DEFINITION in text, f"{HEADER} has no '{FIRST_DEFINITION}'"
    return text.replace(FIRST_DEFINITION, DECLARATIONS + FIRST_DEFINITION, 1)


def without_ui_kind(text):
    assert UI_KIND in text, f"{HEADER} has no '{UI_KIND.strip()}'"
    return declared_first(text.replace(UI_KIND, "    enum Sort { TitleText,", 1))


def main(src):
    failures = []
    real = tables(src, SCRIPTS)
    if real.returncode != 0:
        failures.append(f"the real headers: {real.stderr.strip()}")
    with tempfile.TemporaryDirectory() as folder:
        got = tables(changed_copy(src, os.path.join(folder, "a"), declared_first), SCRIPTS)
        if got.returncode != 0 or got.stdout != real.stdout:
            failures.append("declarations before the definitions: the tables differ from the real headers' "
                            f"(status {got.returncode}): {got.stderr.strip()}")
        got = tables(changed_copy(src, os.path.join(folder, "b"), without_ui_kind), [])
        want = f"web_enums: {HEADER}: the page's table UiMessage: no enum Kind in struct UiMessage"
        if got.returncode == 0 or got.stderr.strip() != want:
            failures.append(f"a struct without its enum: expected the refusal [{want}], got status "
                            f"{got.returncode} and [{got.stderr.strip()}]")
    for failure in failures:
        print("FAIL " + failure)
    if not failures:
        print("web_enums_check passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
