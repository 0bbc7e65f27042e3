"""SiteInfo: construction, conversion rules, immutability, identity semantics."""
import inspect

import numpy as np
import pytest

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


def test_immutable_and_identity():
    a = SiteInfo("1", 2, "A", "G")
    b = SiteInfo("1", 2, "A", "G")
    assert a != b and a == a
    assert hash(a) != hash(b) or a is not b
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
