"""The parameters every analysis shares: one meaning and one wording each."""
import os
from collections import namedtuple

import numpy as np
import pytest

from veskar import params


@pytest.mark.parametrize("value, kind, message", [
    (-1, ValueError, "threads must be ≥ 0, got -1"),
    (True, TypeError, "threads must be an integer, not bool"),
    (2.0, TypeError, "threads must be an integer, not float"),
    ("4", TypeError, "threads must be an integer, not str"),
])
def test_threads_refusals(value, kind, message):
    with pytest.raises(kind, match=f"^{message}$"):
        params.threads(value)


def test_threads_zero_takes_what_is_available(monkeypatch):
    monkeypatch.delenv("VESKAR_NUM_THREADS", raising=False)
    assert params.threads(0) == len(os.sched_getaffinity(0))
    monkeypatch.setenv("VESKAR_NUM_THREADS", " 3 ")
    assert params.threads(0) == 3 and params.threads(5) == 5
    for unusable in ("0", "-2", "x", "", "٣"):
        monkeypatch.setenv("VESKAR_NUM_THREADS", unusable)
        assert params.threads(0) == len(os.sched_getaffinity(0)), unusable


@pytest.mark.parametrize("value, ok", [(0, True), (0.5, True), (0.05, True), (-0.01, False), (0.51, False),
                                       (float("nan"), False)])
def test_maf_within_zero_and_one_half(value, ok):
    if ok:
        assert params.maf(value) == value
    else:
        with pytest.raises(ValueError, match="maf must be within \\[0, 0.5\\]"):
            params.maf(value)


IID = ["a", "b", "c", "b"]


@pytest.mark.parametrize("samples, kind, message", [
    ("a", TypeError, "samples must be a sequence of IIDs, not one string"),
    ([], ValueError, "samples must name at least one sample"),
    (["a", "a"], ValueError, "samples names 'a' more than once"),
    (["a", "z", "y"], ValueError, "samples: 2 not in set.bed: 'z', 'y'"),
    (["b"], ValueError, "samples: set.bed has more than one sample named 'b'"),
])
def test_sample_selection_refusals(samples, kind, message):
    with pytest.raises(kind, match=f"^{message}$"):
        params.select_samples(IID, samples, "set.bed")


def test_sample_selection_keeps_the_order_given():
    assert params.select_samples(IID, None, "x") is None
    np.testing.assert_array_equal(params.select_samples(IID, ["c", "a"], "x"), [2, 0])


@pytest.mark.parametrize("given, prefix", [("x", "x"), ("x.bed", "x"), ("x.BED", "x"), ("d/x.Fam", "d/x"),
                                           ("x.vcf", "x.vcf"), ("x.bed.gz", "x.bed.gz")])
def test_a_plink_set_by_any_of_its_names(given, prefix):
    assert params.plink_prefix(given) == prefix


def test_output_rules(tmp_path, monkeypatch):
    (tmp_path / "dir").mkdir()
    for bad in (tmp_path / "dir", f"{tmp_path}/dir/", f"{tmp_path}/new/", ""):
        with pytest.raises(ValueError, match="names a folder"):
            params.output_path(bad)
    with pytest.raises(FileNotFoundError) as err:
        params.output_path(tmp_path / "absent" / "x")
    assert err.value.filename == str(tmp_path / "absent")
    assert params.output_path(tmp_path / "x") == str(tmp_path / "x")
    # A folder whose file system has no room left is found before any work.
    room = namedtuple("room", "f_bavail f_blocks")
    monkeypatch.setattr(os, "statvfs", lambda path: room(0, 1000))
    with pytest.raises(OSError, match="no space left") as err:
        params.output_path(tmp_path / "x")
    assert err.value.filename == str(tmp_path)


def test_an_output_that_is_an_input_by_any_name(tmp_path):
    data = tmp_path / "p.txt"
    data.write_text("x")
    os.symlink(data, tmp_path / "link.txt")
    for out in (str(data), str(tmp_path / "link.txt"), f"{tmp_path}/./p.txt"):
        with pytest.raises(ValueError, match="is also an input"):
            params.check_outputs([out], [None, str(data)])
    params.check_outputs([str(tmp_path / "other.txt")], [str(data), None])
