"""The module's docstrings are the texts of docs/docstrings, and nothing else: every docstring of
veskar._core is its entry there, byte for byte, every entry reaches the module, and the binding code
under src/module holds no docstring text of its own. The generator that compiles the entries in
keeps each text exactly and refuses a malformed set."""

import ast
import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest

import veskar._core as core

TOP = Path(__file__).resolve().parents[2]
SOURCES = TOP / "docs" / "docstrings"
BINDINGS = TOP / "src" / "module"


def generator():
    spec = importlib.util.spec_from_file_location("docstrings_generator", TOP / "scripts" / "docstrings.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def read_entries():
    gen = generator()
    entries = {}
    for f in sorted(SOURCES.glob("*.txt")):
        got, findings = gen.parse(f)
        assert findings == []
        for e in got:
            assert e.name not in entries, e.name
            entries[e.name] = e.text
    return entries


ENTRIES = read_entries()

# Members several classes share are written once, under a family name that is no class.
SHARED = {
    "ChunkReader": {"BedChunkReader", "VcfChunkReader", "HmpChunkReader", "TxtChunkReader"},
    "StreamWriter": {"PlinkStreamWriter", "VcfStreamWriter", "HmpStreamWriter"},
    "TextStreamWriter": {"VcfStreamWriter", "HmpStreamWriter"},
}


def held_doc(name, obj):
    """The C string the interpreter was given: the text signature line, "--" and an empty line,
    then the docstring; or the docstring alone for an object without a signature."""
    sig = getattr(obj, "__text_signature__", None)
    if sig is None:
        return obj.__doc__
    return f"{name}{sig}\n--\n\n{obj.__doc__ or ''}"


def module_docs():
    """(qualified name, held doc) for every function, class, method and attribute that the
    extension itself documents (the interpreter's own slot wrappers left out)."""
    for name in core.__all__:
        obj = getattr(core, name)
        yield name, held_doc(name, obj)
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if type(member).__name__ == "wrapper_descriptor" or attr in ("__new__", "__doc__", "__module__"):
                    continue
                yield f"{name}.{attr}", held_doc(attr, member)


def entry_for(qualname):
    """The entry that documents `qualname`: its own, else its family's shared one."""
    if qualname in ENTRIES:
        return qualname
    cls, _, member = qualname.partition(".")
    for family, classes in SHARED.items():
        if cls in classes and f"{family}.{member}" in ENTRIES:
            return f"{family}.{member}"
    return None


DOCS = dict(module_docs())


@pytest.mark.parametrize("qualname", sorted(DOCS))
def test_each_docstring_is_its_entry(qualname):
    entry = entry_for(qualname)
    assert entry is not None, f"{qualname} has no entry in docs/docstrings"
    assert DOCS[qualname] == ENTRIES[entry]


def test_every_entry_reaches_the_module():
    used = {entry_for(q) for q in DOCS}
    # The exception classes are made when first raised: their texts are reached through them.
    try:
        core.glmf32(np.zeros(4), np.ones((5, 1)), np.eye(1), np.zeros((3, 5), np.float32))
    except ValueError as e:
        assert type(e).__name__ == "InputError"
        assert type(e).__doc__ == ENTRIES["InputError"]
        used.add("InputError")
    assert core._FileNotFoundError.__doc__ == ENTRIES["_FileNotFoundError"]
    used.add("_FileNotFoundError")
    # Raised only when an invariant breaks, so no call reaches it: its text must be compiled in.
    assert ENTRIES["InternalAbort"].encode() in Path(core.__file__).read_bytes()
    used.add("InternalAbort")
    assert sorted(set(ENTRIES) - used) == []


def string_literals(text):
    """(line, body, end offset) of every C string literal in C++ code, comments and character
    literals skipped."""
    token = re.compile(r'//[^\n]*|/\*.*?\*/|\'(?:\\.|[^\\\'])*\'|"((?:\\.|[^\\"\n])*)"', re.S)
    for m in token.finditer(text):
        if m.group(1) is not None:
            yield text.count("\n", 0, m.start()) + 1, m.group(1), m.end()


def test_binding_code_holds_no_docstring_text():
    found = []
    for f in sorted(BINDINGS.glob("*.?pp")):
        text = f.read_text(encoding="utf-8")
        previous_end, previous_line = None, None
        for line, body, end in string_literals(text):
            where = f"{f.relative_to(TOP)}:{line}"
            if "\\n--\\n" in body or re.search(r"(^|\\n)-{4,}(\\n|$)", body):
                found.append(f"{where}: a text signature or a numpydoc section")
            # Adjacent literals on following lines: a paragraph spelled out in C.
            between = text[previous_end:end - len(body) - 2] if previous_end is not None else ","
            if between.replace("\\\n", "").strip() == "" and line > previous_line:
                found.append(f"{where}: a string continued over lines")
            previous_end, previous_line = end, line
    assert found == []


# ---- the generator -------------------------------------------------------------------------

def generate(tmp_path, files, bindings):
    src = tmp_path / "src"
    src.mkdir(exist_ok=True)
    (src / "uses.cpp").write_text(bindings)
    paths = []
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8", newline="")
        paths.append(str(tmp_path / name))
    header, source = tmp_path / "out" / "doc.hpp", tmp_path / "out" / "doc.cpp"
    rc = generator().main(["--header", str(header), "--source", str(source), "--bindings", str(src)] + paths)
    return rc, header, source


def compiled_texts(source):
    """name -> the value of its definition's adjacent literals, read as Python reads them."""
    out = {}
    for m in re.finditer(r"const char (\w+)\[\] =\n((?:    \".*\"[;\n]+)+)", source.read_text(encoding="utf-8")):
        pieces = re.findall(r'^    (".*")', m.group(2), re.M)
        out[m.group(1)] = "".join(ast.literal_eval(p) for p in pieces)
    return out


TEXTS = {
    "f": 'f(a, b="x\\\\y", c=None)\n--\n\nOne line.\n\n    "quoted" \\n stays \\t as typed; Aᵀ ω.',
    "Cls": "Cls(p)\n--\n\nEnds with a newline.\n",
    "Cls.__enter__": "__enter__($self)\n--\n\nEnds with two.\n\n",
    "Cls.attr": "One line, no newline;\ta tab.",
    "Empty.attr": "",
}


def test_generator_keeps_every_text_exactly(tmp_path):
    body = "".join(f"=== {name}\n{text}\n" for name, text in TEXTS.items())
    uses = "doc::f doc::Cls doc::Cls_enter doc::Cls_attr doc::Empty_attr"
    rc, header, source = generate(tmp_path, {"a.txt": "# comment line\n" + body}, uses)
    assert rc == 0
    got = compiled_texts(source)
    assert got == {"f": TEXTS["f"], "Cls": TEXTS["Cls"], "Cls_enter": TEXTS["Cls.__enter__"],
                   "Cls_attr": TEXTS["Cls.attr"], "Empty_attr": ""}
    assert "extern const char Cls_enter[];" in header.read_text()
    # An unchanged text leaves both files untouched, so nothing is rebuilt.
    stamps = header.stat().st_mtime_ns, source.stat().st_mtime_ns
    assert generate(tmp_path, {"a.txt": "# comment line\n" + body}, uses)[0] == 0
    assert (header.stat().st_mtime_ns, source.stat().st_mtime_ns) == stamps


def test_generator_reads_crlf_as_lf(tmp_path):
    text = "f(a)\n--\n\nTwo\nlines.\n"
    rc, _, source = generate(tmp_path, {"a.txt": "=== f\r\n" + text.replace("\n", "\r\n") + "\r\n"}, "doc::f")
    assert rc == 0
    assert compiled_texts(source) == {"f": text}


@pytest.mark.parametrize("files, uses, finding", [
    ({"a.txt": "=== f\nf()\n--\n\nx\n", "b.txt": "=== f\nf()\n--\n\ny\n"}, "doc::f", "f is given twice"),
    ({"a.txt": "=== f\nf()\n--\n\nx\n=== g\ng()\n--\n\ny\n"}, "doc::f", "g is used by no binding"),
    ({"a.txt": "=== f\nf()\n--\n\nx\n"}, "VESKAR_FUNCTION(g)", "f is used by no binding"),
    ({"a.txt": "=== f\ng(a)\n--\n\nx\n"}, "doc::f", "text signature names 'g', the entry is 'f'"),
    ({"a.txt": "=== C.__x__\nx\n=== C.x\ny\n"}, "doc::C_x", "would both be doc::C_x"),
    ({"a.txt": "=== not a name\nx\n"}, "", "is not a name"),
])
def test_generator_refuses_a_malformed_set(tmp_path, capsys, files, uses, finding):
    rc, header, source = generate(tmp_path, files, uses)
    assert rc == 1
    assert finding in capsys.readouterr().err
    assert not header.exists() and not source.exists()
