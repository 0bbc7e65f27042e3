"""SiteInfo: construction, conversion rules, immutability, value semantics, pickling."""
import copy
import inspect
import multiprocessing
import pickle

import numpy as np
import pytest

from helpers.processes import python_env
from veskar import SiteInfo


@pytest.mark.parametrize("pos", [2**31 - 1, -5, 0, -(2**31), np.int64(77), True])
def test_position_round_trip(pos):
    assert SiteInfo("1", pos, "A", "G").pos == int(pos)


def test_fields_and_keywords():
    s = SiteInfo(alt_allele="", ref_allele="", pos=3, chrom="")
    assert (s.chrom, s.pos, s.ref_allele, s.alt_allele) == ("", 3, "", "")
    s = SiteInfo("chrX_ünï", 9, "ACGT", "A,T")
    assert (s.chrom, s.ref_allele, s.alt_allele) == ("chrX_ünï", "ACGT", "A,T")


@pytest.mark.parametrize(
    "args, kwargs, exc, words",
    [
        (("1", 2**31, "A", "G"), {}, OverflowError, "pos"),
        (("1", -(2**31) - 1, "A", "G"), {}, OverflowError, "pos"),
        (("1", 1.5, "A", "G"), {}, TypeError, "pos"),
        (("1", "5", "A", "G"), {}, TypeError, "pos"),
        ((1, 5, "A", "G"), {}, TypeError, "chrom"),
        (("1", 5, b"A", "G"), {}, TypeError, "ref_allele"),
        (("1", 5, "A", None), {}, TypeError, "alt_allele"),
        # first failure in signature order wins
        ((1, 1.5, 2, 3), {}, TypeError, "chrom"),
        (("1", 2**40, 1, "G"), {}, OverflowError, "pos"),
        (("1", 5, "A"), {}, TypeError, "alt_allele"),
        (("1", 5, "A", "G", "x"), {}, TypeError, "positional"),
        (("1", 5, "A", "G"), {"extra": 1}, TypeError, "extra"),
        (("1", 5, "A"), {"ref_allele": "C", "alt_allele": "G"}, TypeError, "ref_allele"),
    ],
)
def test_constructor_errors(args, kwargs, exc, words):
    with pytest.raises(exc) as info:
        SiteInfo(*args, **kwargs)
    assert words in str(info.value)


def test_immutable():
    a = SiteInfo("1", 2, "A", "G")
    for attr in ("chrom", "pos", "ref_allele", "alt_allele"):
        with pytest.raises(AttributeError):
            setattr(a, attr, getattr(a, attr))
    with pytest.raises(AttributeError):
        a.other = 1
    assert not hasattr(a, "__dict__")


def test_signature_and_doc():
    sig = inspect.signature(SiteInfo)
    assert list(sig.parameters) == ["chrom", "pos", "ref_allele", "alt_allele"]
    assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())
    assert SiteInfo.__text_signature__ == "(chrom, pos, ref_allele, alt_allele)"


def test_many_objects_are_released():
    import gc
    import sys as _sys
    s = "x" * 1000
    before = _sys.getrefcount(s)
    objs = [SiteInfo(s, i, s, s) for i in range(1000)]
    assert _sys.getrefcount(s) == before  # values are copied, not referenced
    del objs
    gc.collect()


FIELDS = [("1", 2, "A", "G"), ("chrX_ünï", -(2**31), "ACGT", "A,T"), ("", 2**31 - 1, "", ""), ("1", 0, "'\"", "\\\n")]


@pytest.mark.parametrize("fields", FIELDS)
def test_equal_and_hashed_by_value_as_a_frozen_dataclass(fields):
    import dataclasses

    @dataclasses.dataclass(frozen=True)
    class Site:
        chrom: str
        pos: int
        ref_allele: str
        alt_allele: str

    a, b = SiteInfo(*fields), SiteInfo(*fields)
    assert a == b and not a != b and a is not b
    assert hash(a) == hash(b) == hash(Site(*fields))
    assert len({a, b}) == 1
    names = ["chrom", "pos", "ref_allele", "alt_allele"]
    for i, name in enumerate(names):
        other = list(fields)
        other[i] = (other[i] ^ 1) if name == "pos" else other[i] + "x"
        assert a != SiteInfo(*other) and not a == SiteInfo(*other), name
    assert a != fields and a != Site(*fields)  # another type is never equal
    with pytest.raises(TypeError):
        _ = a < b


@pytest.mark.parametrize("fields", FIELDS)
def test_repr_shows_the_fields(fields):
    site = SiteInfo(*fields)
    chrom, pos, ref, alt = fields
    assert repr(site) == f"SiteInfo(chrom={chrom!r}, pos={pos!r}, ref_allele={ref!r}, alt_allele={alt!r})"
    assert eval(repr(site), {"SiteInfo": SiteInfo}) == site


@pytest.mark.parametrize("fields", FIELDS)
def test_pickle_and_copy_round_trip(fields):
    site = SiteInfo(*fields)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(site, protocol))
        assert type(back) is SiteInfo and back == site and back is not site
    assert copy.deepcopy(site) == site and copy.copy(site) == site
    assert copy.deepcopy([site, site]) == [site, site]


def site_fields(site):
    return site.chrom, site.pos, site.ref_allele, site.alt_allele


def test_shipped_to_other_processes(monkeypatch):
    # A spawned worker is a new interpreter: it needs what python_env() gives children (the
    # sanitizer runtimes of a sanitizer run), and a bound on the wait if it cannot start.
    for key, value in python_env().items():
        monkeypatch.setenv(key, value)
    sites = [SiteInfo(*f) for f in FIELDS]
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        assert pool.map_async(site_fields, sites).get(timeout=120) == FIELDS  # sent to the worker
        assert pool.starmap_async(SiteInfo, FIELDS).get(timeout=120) == sites  # and sent back
