"""Argument conversion at the call boundary, checked through the entry points that exist."""
import numpy as np
import pytest

import veskar


@pytest.mark.parametrize(
    "change, exc, words",
    [
        ({"step": -1}, OverflowError, "step"),
        ({"threads": -3}, OverflowError, "threads"),
        ({"step": 2**64}, OverflowError, "step"),
        ({"step": 1.0}, TypeError, "step"),
        ({"step": "10"}, TypeError, "step"),
        ({"step": None}, TypeError, "step"),  # None only means absent for a default of None
        ({"step": np.True_}, TypeError, "'step'"),  # a NumPy boolean is no integer
        ({"threads": np.bool_(False)}, TypeError, "'threads'"),
        ({"g": "not an array"}, TypeError, "'g'"),
        ({"g": [[0.0, 1.0]]}, TypeError, "'g'"),
        ({"g": np.zeros((3, 12), dtype=np.float64)}, TypeError, "'g'"),
        ({"g": np.zeros(12, dtype=np.float32)}, TypeError, "'g'"),
        ({"y": np.zeros(12, dtype=np.float32)}, TypeError, "'y'"),
        ({"x": np.zeros((12, 2, 1))}, TypeError, "'x'"),
        ({"unknown": 1}, TypeError, "unknown"),
    ],
)
def test_conversion_failures(glm_args, change, exc, words):
    kwargs = {**glm_args, **change}
    with pytest.raises(exc) as info:
        veskar.glmf32(**kwargs)
    assert words in str(info.value)


def test_positional_keyword_and_arity(glm_args):
    a = glm_args
    ref = veskar.glmf32(a["y"], a["x"], a["ixx"], a["g"], 10000, 0)
    np.testing.assert_array_equal(veskar.glmf32(**a, step=np.uint8(5), threads=np.int64(1)), ref)
    with pytest.raises(TypeError, match="positional"):
        veskar.glmf32(a["y"], a["x"], a["ixx"], a["g"], 1, 1, 1)
    with pytest.raises(TypeError, match="multiple values"):
        veskar.glmf32(a["y"], a["x"], a["ixx"], a["g"], 1, step=1)
    with pytest.raises(TypeError, match="missing"):
        veskar.glmf32(a["y"], a["x"], a["ixx"])
    with pytest.raises(TypeError, match="threads "):
        veskar.glmf32(**a, **{"threads ": 1})


def test_none_means_absent_and_floats_take_ints(rng):
    n, p = 30, 20
    m = rng.integers(0, 3, size=(p, n)).astype(np.float64)
    y = m[:3].sum(axis=0) + rng.normal(size=n)
    base = veskar.bayesa(y, m, n_iter=5, burnin=2, seed=7)
    nones = veskar.bayesa(y, m, x=None, n_iter=5, burnin=2, rate0=None, s0_b=None, s0_e=None, seed=7)
    ints = veskar.bayesa(y, m, n_iter=5, burnin=2, seed=7, r2=1 / 2, df0_b=5, df0_e=np.float32(5.0))
    for u, v, w in zip(base, nones, ints):
        np.testing.assert_array_equal(u, v)
        np.testing.assert_array_equal(u, w)
    with pytest.raises(TypeError, match="r2"):
        veskar.bayesa(y, m, r2="0.5", seed=1)
    with pytest.raises(OverflowError, match="seed"):
        veskar.bayesa(y, m, seed=-1)


@pytest.fixture
def bfile(tmp_path, rng):
    prefix = str(tmp_path / "c")
    geno = rng.integers(0, 3, size=(6, 5)).astype(np.int8)
    w = veskar.PlinkStreamWriter(prefix, [f"s{j}" for j in range(5)], [0.0] * 5)
    w.write_chunk(geno, [veskar.SiteInfo("1", 10 + i, "A", "G") for i in range(6)])
    w.close()
    del w
    return prefix


@pytest.mark.parametrize("value, exc", [
    (True, None), (False, None), (np.bool_(True), None), (np.bool_(False), None),
    (1, TypeError), (0, TypeError), ("yes", TypeError), (1.0, TypeError),
])
def test_bool_is_strict(bfile, value, exc):
    if exc is None:
        ref = veskar.load_bed_u8_matrix(bfile, fill_missing=bool(value))
        np.testing.assert_array_equal(veskar.load_bed_u8_matrix(bfile, fill_missing=value), ref)
    else:
        with pytest.raises(exc, match="fill_missing"):
            veskar.load_bed_u8_matrix(bfile, fill_missing=value)


def test_sequences_are_lists_or_tuples_never_str(bfile):
    as_list = veskar.BedChunkReader(bfile, sample_ids=["s3", "s1"]).next_chunk(10)[0]
    as_tuple = veskar.BedChunkReader(bfile, sample_ids=("s3", "s1")).next_chunk(10)[0]
    np.testing.assert_array_equal(as_list, as_tuple)
    with pytest.raises(TypeError, match="sample_ids"):
        veskar.BedChunkReader(bfile, sample_ids="s3")
    with pytest.raises(TypeError, match="sample_ids"):
        veskar.BedChunkReader(bfile, sample_ids=["s3", 1])


def test_none_for_every_optional_parameter_is_absence(bfile):
    names = ["maf_threshold", "max_missing_rate", "fill_missing", "snp_range", "snp_indices", "bim_range",
             "snp_sites", "sample_ids", "sample_indices", "mmap_window_mb", "model", "het_threshold"]
    a = veskar.BedChunkReader(bfile).next_chunk(100)
    b = veskar.BedChunkReader(bfile, **{n: None for n in names}).next_chunk(100)
    np.testing.assert_array_equal(a[0], b[0])
    assert [(s.chrom, s.pos) for s in a[1]] == [(s.chrom, s.pos) for s in b[1]]
