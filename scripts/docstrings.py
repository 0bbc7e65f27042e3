#!/usr/bin/env python3
"""Turns the docstring sources (docs/docstrings/*.txt, format in docs/docstrings/README.md) into the
C++ the extension is built with: a header declaring one `veskar::py::doc::<name>` character array per
entry, and a source defining them. CMake runs it at build time with the interpreter it found; the
standard library is all it needs.

    scripts/docstrings.py --header H --source C --bindings src/module docs/docstrings/*.txt

It fails (status 1, each finding as `file:line: reason`) on a malformed header line, an entry given
twice, a text signature that names another function than its entry, two entries that would share a C++
name, and an entry that no binding under --bindings uses (through `doc::<name>` or
`VESKAR_FUNCTION(<name>)`). Either output is rewritten only when its text changes, so that a changed
docstring recompiles the one generated source and nothing else.
"""

import argparse
import re
import sys
from pathlib import Path

HEADER = re.compile(r"^=== (.*)$")
QUALNAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?$")
USE = re.compile(r"\bdoc::([A-Za-z_][A-Za-z0-9_]*)|\bVESKAR_FUNCTION\(\s*([A-Za-z_][A-Za-z0-9_]*)\s*\)")


class Entry:
    def __init__(self, name, path, line, text):
        self.name, self.path, self.line, self.text = name, path, line, text

    @property
    def ident(self):
        """The C++ name: the parts joined by "_", dunder underscores dropped (`Class.__enter__` is
        `Class_enter`), as names with "__" are reserved in C++."""
        return "_".join(part.strip("_") for part in self.name.split("."))


def parse(path):
    """The entries of one file, and the findings of its format. Lines before the first header are
    the file's own comments. Line ends are read as Python reads text (a checkout with CRLF gives
    the same texts)."""
    entries, findings = [], []
    lines = path.read_text(encoding="utf-8").split("\n")
    # A file ends with a newline: the empty string after it is no line of its own.
    if lines and lines[-1] == "":
        lines.pop()
    current = None
    body = []

    def close():
        if current is not None:
            # The text is the lines of its block, each but the last ending in a newline.
            entries.append(Entry(current[0], path, current[1], "\n".join(body)))

    for n, line in enumerate(lines, 1):
        m = HEADER.match(line)
        if not m:
            if current is not None:
                body.append(line)
            continue
        close()
        name = m.group(1)
        if not QUALNAME.match(name):
            findings.append(f"{path}:{n}: entry name {name!r} is not a name, Class or Class.member")
        current, body = (name, n), []
    close()
    return entries, findings


def signature_findings(e):
    """A function's, method's or constructor's text begins with its text signature."""
    lines = e.text.split("\n")
    if lines[1:3] != ["--", ""]:
        return []
    sig_name = lines[0].split("(", 1)[0]
    want = e.name.split(".")[-1]
    if sig_name != want:
        return [f"{e.path}:{e.line + 1}: text signature names {sig_name!r}, the entry is {e.name!r}"]
    return []


def uses(bindings):
    """Names the binding code refers to."""
    used = set()
    for f in sorted(Path(bindings).rglob("*")):
        if f.suffix in (".cpp", ".hpp"):
            for m in USE.finditer(f.read_text(encoding="utf-8")):
                used.add(m.group(1) or m.group(2))
    return used


def c_literal(text):
    """The text as adjacent C string literals, one per line of the text."""
    if not text:
        return '""'
    lines = text.split("\n")
    out = []
    for i, line in enumerate(lines):
        esc = line.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t")
        out.append(f'"{esc}\\n"' if i < len(lines) - 1 else f'"{esc}"')
    return "\n    ".join(out)


def write_if_changed(path, text):
    path = Path(path)
    if path.is_file() and path.read_text(encoding="utf-8") == text:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--header", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--bindings", required=True, help="folder of the binding code that uses the entries")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args(argv)

    entries, findings = [], []
    for f in sorted(Path(p) for p in args.files):
        got, bad = parse(f)
        entries += got
        findings += bad
    by_name, by_ident = {}, {}
    for e in entries:
        if e.name in by_name:
            first = by_name[e.name]
            findings.append(f"{e.path}:{e.line}: {e.name} is given twice (first at {first.path}:{first.line})")
            continue
        by_name[e.name] = e
        if e.ident in by_ident:
            other = by_ident[e.ident]
            findings.append(f"{e.path}:{e.line}: {e.name} and {other.name} would both be doc::{e.ident}")
        by_ident[e.ident] = e
        findings += signature_findings(e)
    used = uses(args.bindings)
    for e in by_name.values():
        if e.ident not in used:
            findings.append(f"{e.path}:{e.line}: {e.name} is used by no binding (doc::{e.ident})")
    if findings:
        print("\n".join(findings), file=sys.stderr)
        return 1

    names = sorted(by_ident)
    header = [
        "// Generated by scripts/docstrings.py from docs/docstrings/*.txt: edit those, not this.",
        "#pragma once",
        "",
        "namespace veskar::py::doc {",
        "",
    ]
    header += [f"extern const char {n}[];  // {by_ident[n].name}" for n in names]
    header += ["", "}  // namespace veskar::py::doc", ""]
    source = [
        "// Generated by scripts/docstrings.py from docs/docstrings/*.txt: edit those, not this.",
        '#include "module/docstrings.hpp"',
        "",
        "namespace veskar::py::doc {",
        "",
    ]
    for n in names:
        source += [f"const char {n}[] =", f"    {c_literal(by_ident[n].text)};", ""]
    source += ["}  // namespace veskar::py::doc", ""]
    write_if_changed(args.header, "\n".join(header))
    write_if_changed(args.source, "\n".join(source))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
