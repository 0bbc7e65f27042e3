"""Every public name of the module carries a numpydoc docstring that describes each parameter of
its signature, and the Examples blocks run."""

import doctest
import inspect

import numpy as np
import pytest
from numpydoc.docscrape import NumpyDocString

import veskar


def public_members():
    """(qualified name, object) for every name of __all__, and every public method, property and
    attribute of its classes."""
    for name in veskar.__all__:
        obj = getattr(veskar, name)
        yield name, obj
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not attr.startswith("_"):
                    yield f"{name}.{attr}", member


MEMBERS = dict(public_members())


def signature_parameters(obj):
    """Parameter names of the text signature (self and the positional-only marker dropped), or
    None for an object without one (a class the module alone creates, a property)."""
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    names = [p.name for p in sig.parameters.values()]
    if names and names[0] == "self":
        names = names[1:]
    return names


def described_parameters(doc):
    names = set()
    for section in ("Parameters", "Other Parameters"):
        for param in doc[section]:
            names.update(part.strip().lstrip("*") for part in param.name.split(","))
    return names


def test_members_found():
    # The walk reaches the classes' methods: a reader's next_chunk and a writer's close.
    assert "BedChunkReader.next_chunk" in MEMBERS
    assert "VcfStreamWriter.close" in MEMBERS
    assert len(MEMBERS) > len(veskar.__all__)


@pytest.mark.parametrize("name", sorted(MEMBERS))
def test_docstring_describes_every_parameter(name):
    obj = MEMBERS[name]
    text = inspect.getdoc(obj)
    assert text and text.strip(), f"{name} has no docstring"
    doc = NumpyDocString(text)
    assert doc["Summary"], f"{name}: no summary line"
    params = signature_parameters(obj) if callable(obj) else None
    if params:
        missing = [p for p in params if p not in described_parameters(doc)]
        assert not missing, f"{name}: parameters not described under Parameters: {missing}"


EXAMPLES = sorted(name for name, obj in MEMBERS.items() if ">>>" in (inspect.getdoc(obj) or ""))


@pytest.mark.parametrize("name", EXAMPLES)
def test_examples_run(name, tmp_path, monkeypatch):
    # Examples write their files into the current directory: run each in a fresh one.
    monkeypatch.chdir(tmp_path)
    text = inspect.getdoc(MEMBERS[name])
    report = []
    test = doctest.DocTestParser().get_doctest(text, {"veskar": veskar, "np": np}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=report.append)
    if runner.summarize(verbose=False).failed:
        pytest.fail("".join(report))


def test_some_examples_exist():
    # Every module-level function shows how it is called.
    functions = [n for n in veskar.__all__ if not isinstance(getattr(veskar, n), type)]
    without = [n for n in functions if n not in EXAMPLES]
    assert not without, f"functions without an Examples block: {without}"
