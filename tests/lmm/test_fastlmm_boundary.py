"""Low-rank (FaST-LMM) entry points: argument checks and their order (one table per function),
the genetic models, layouts, progress reports, interruption, refused failure values and the
release of the interpreter lock."""
import os
import signal
import threading
import time

import numpy as np
import pytest

import veskar
from helpers.layout import assert_same_outcome, contiguous
from helpers.lock import assert_lock_released
from helpers.messages import SHAPE_PREFIX, older_text
from helpers.plink import pack_codes
from helpers.shape_refusals import assert_shape_refusal
from lowrank_reference import make_lowrank_cohort, make_packed

NAN, INF = float("nan"), float("inf")
NULLML_REFUSED = "nullml must be a finite null log-likelihood, not the failure value of a null fit"


def strided(a):
    """The same values, every other element of a buffer twice as long."""
    out = np.zeros(2 * len(a), dtype=a.dtype)[::2]
    out[:] = a
    return out


@pytest.fixture(scope="module")
def lowrank():
    c = make_lowrank_cohort(np.random.default_rng(3), n=60, k=12, m=5)
    g1, g2 = c.parts(c.g.astype(np.float64).T)
    return dict(c=c, model=c.model_args(), g1=np.ascontiguousarray(g1.T, np.float32),
                g2=np.ascontiguousarray(g2.T, np.float32))


def chunk_args(d, **over):
    kw = dict(d["model"], log10_lbd=0.1, u1tsnp_chunk=d["g1"], u2tsnp_chunk=d["g2"])
    kw.update(over)
    return kw


def null_args(d, **over):
    kw = dict(d["model"], low=-2.0, high=2.0)
    kw.update(over)
    return kw


def reml_args(d, **over):
    kw = dict(d["model"], snp_chunk=d["c"].g, u1t=d["c"].u1t32, low=-2.0, high=2.0)
    kw.update(over)
    return kw


def assert_raises(fn, kw, kind, message):
    if kind is None:  # a strided 1-D input is read as its contiguous copy
        assert_same_outcome(lambda: fn(**kw), lambda: fn(**contiguous(kw)))
        return
    with pytest.raises(kind) as info:
        fn(**kw)
    if message is None:
        return
    if kind is TypeError:
        assert message in str(info.value)  # the argument is named
    else:
        assert older_text(info.value) == message


N, K, P = 60, 12, 2  # the fixture's samples, eigenpairs and covariate columns
F64 = np.float64

CHUNK_CASES = [
    (dict(s=strided(np.ones(K))), None, None),
    (dict(u1ty=strided(np.ones(K))), None, None),
    (dict(u2ty=strided(np.ones(N))), None, None),
    (dict(s=np.zeros(0)), RuntimeError, "empty s"),
    (dict(s=np.zeros(0), u1ty=strided(np.ones(K))), None, None),
    (dict(u1tx=np.zeros((K + 1, P))), RuntimeError, "u1tx rows must equal len(s)"),
    (dict(u1ty=np.zeros(K - 1)), RuntimeError, "u1ty len must equal len(s)"),
    (dict(u2tx=np.zeros((N, P + 1))), RuntimeError, "u1tx/u2tx must have same column count"),
    (dict(u2ty=np.zeros(N - 1)), RuntimeError, "u2ty len must equal u2tx rows"),
    (dict(u1tsnp_chunk=np.zeros((5, K + 1), np.float32)), RuntimeError, "u1tsnp_chunk must be (m, k)"),
    (dict(u2tsnp_chunk=np.zeros((5, N - 1), np.float32)), RuntimeError, "u2tsnp_chunk must be (m, n)"),
    (dict(u2tsnp_chunk=np.zeros((4, N), np.float32)), RuntimeError,
     "u1tsnp_chunk and u2tsnp_chunk must have same row count"),
    (dict(u1tx=np.zeros((K, N - 1)), u2tx=np.zeros((N, N - 1))), RuntimeError, "n must be > p+1"),
    (dict(u1tx=np.asfortranarray(np.ones((K, P)))), RuntimeError, "u1tx must be contiguous (C-order)"),
    (dict(u2tx=np.asfortranarray(np.ones((N, P)))), RuntimeError, "u2tx must be contiguous (C-order)"),
    (dict(u1tsnp_chunk=np.asfortranarray(np.ones((5, K), np.float32))), RuntimeError,
     "u1tsnp_chunk must be contiguous (C-order)"),
    (dict(u2tsnp_chunk=np.ones((5, 2 * N), np.float32)[:, ::2]), RuntimeError,
     "u2tsnp_chunk must be contiguous (C-order)"),
    (dict(log10_lbd=400.0), RuntimeError, "invalid log10_lbd"),
    (dict(log10_lbd=-400.0), RuntimeError, "invalid log10_lbd"),
    (dict(log10_lbd=NAN), RuntimeError, "invalid log10_lbd"),
    (dict(s=np.full(K, -10.0 ** 0.1)), RuntimeError, "non-positive s[i]+lbd"),
    # Order: shapes, then sample count, then layout, then the ratio, then the eigenvalues.
    (dict(u1tx=np.asfortranarray(np.ones((K, P))), log10_lbd=400.0), RuntimeError,
     "u1tx must be contiguous (C-order)"),
    (dict(log10_lbd=400.0, s=np.full(K, -5.0)), RuntimeError, "invalid log10_lbd"),
    # More eigenpairs than samples, and a failed null fit's value: refused.
    (dict(s=np.ones(N + 1), u1tx=np.ones((N + 1, P)), u1ty=np.ones(N + 1),
          u1tsnp_chunk=np.ones((5, N + 1), np.float32)), RuntimeError,
     "len(s) must not exceed the number of samples: k=61, n=60"),
    (dict(nullml=-1e8), RuntimeError, NULLML_REFUSED),
    (dict(nullml=-1e100), RuntimeError, NULLML_REFUSED),
    (dict(nullml=NAN), RuntimeError, NULLML_REFUSED),
    (dict(nullml=-INF), RuntimeError, NULLML_REFUSED),
    (dict(s=np.ones(K, np.float32)), TypeError, "argument 's'"),
    (dict(u1tsnp_chunk=np.ones((5, K))), TypeError, "argument 'u1tsnp_chunk'"),
    (dict(threads=-1), OverflowError, None),
]


@pytest.mark.parametrize("over,kind,message", CHUNK_CASES)
def test_assoc_chunk_refusals(lowrank, over, kind, message):
    assert_raises(veskar.fastlmm_assoc_chunk_f32, chunk_args(lowrank, **over), kind, message)


NULL_CASES = [
    (dict(low=1.0, high=1.0), RuntimeError, "low must be < high"),
    (dict(low=1.0, high=0.0, model="bad"), RuntimeError, "low must be < high"),
    (dict(model="additive"), RuntimeError, "model must be one of: add, dom, rec, het"),
    (dict(model="additive", s=np.zeros(0)), RuntimeError, "model must be one of: add, dom, rec, het"),
    (dict(s=np.zeros(0)), RuntimeError, "empty s"),
    (dict(u1tx=np.zeros((K + 1, P))), RuntimeError, "u1tx rows must equal len(s)"),
    (dict(u1ty=np.zeros(K + 1)), RuntimeError, "u1ty len must equal len(s)"),
    (dict(u1tx=np.zeros((K, 0))), RuntimeError, "u1tx must have at least 1 column"),
    (dict(u2tx=np.zeros((N, P + 1))), RuntimeError, "u1tx and u2tx must have same column count"),
    (dict(u2tx=np.zeros((N + 1, P))), RuntimeError, "u2tx rows must equal len(u2ty)"),
    (dict(u1tx=np.zeros((K, N)), u2tx=np.zeros((N, N))), RuntimeError, "n must be > p"),
    (dict(s=np.ones(N + 1), u1tx=np.ones((N + 1, P)), u1ty=np.ones(N + 1)), RuntimeError,
     "len(s) must not exceed the number of samples: k=61, n=60"),
    (dict(max_iter=-1), OverflowError, None),
    (dict(model=3), TypeError, "argument 'model'"),
    (dict(u1tx=np.zeros((K, P), np.float32)), TypeError, "argument 'u1tx'"),
]


@pytest.mark.parametrize("over,kind,message", NULL_CASES)
def test_reml_null_refusals(lowrank, over, kind, message):
    assert_raises(veskar.fastlmm_reml_null_f32, null_args(lowrank, **over), kind, message)


REML_CASES = [
    (dict(low=0.0, high=0.0), RuntimeError, "low must be < high"),
    (dict(model=" add"), RuntimeError, "model must be one of: add, dom, rec, het"),
    (dict(s=np.zeros(0), u1t=np.zeros((3, 3), np.float32)), RuntimeError, "empty s"),
    (dict(u1tx=np.zeros((K - 1, P))), RuntimeError, "u1tx rows must equal len(s)"),
    (dict(u1ty=np.zeros(K - 1)), RuntimeError, "u1ty len must equal len(s)"),
    (dict(u1tx=np.zeros((K, 0)), u2tx=np.zeros((N, 0))), RuntimeError, "u1tx must have at least 1 column"),
    (dict(u2tx=np.zeros((N, P - 1))), RuntimeError, "u1tx and u2tx must have same column count"),
    (dict(u2ty=np.zeros(N - 1)), RuntimeError, "u2tx rows must equal len(u2ty)"),
    (dict(u1t=np.zeros((K, N - 1), np.float32)), RuntimeError,
     "u1t must have shape (k, n) where k=len(s), n=len(u2ty)"),
    (dict(u1t=np.zeros((K + 1, N), np.float32), snp_chunk=np.zeros((2, 3), np.float32)), RuntimeError,
     "u1t must have shape (k, n) where k=len(s), n=len(u2ty)"),
    (dict(snp_chunk=np.zeros((2, N + 1), np.float32)), RuntimeError,
     "snp_chunk must have shape (m, n) where n=len(u2ty)"),
    (dict(u1tx=np.zeros((K, N - 1)), u2tx=np.zeros((N, N - 1))), RuntimeError, "n must be > p+1"),
    (dict(s=np.ones(N + 1), u1tx=np.ones((N + 1, P)), u1ty=np.ones(N + 1), u1t=np.ones((N + 1, N), np.float32)),
     RuntimeError, "len(s) must not exceed the number of samples: k=61, n=60"),
    (dict(nullml=-1e8), RuntimeError, NULLML_REFUSED),
    (dict(nullml=NAN), RuntimeError, NULLML_REFUSED),
    (dict(nullml=INF), RuntimeError, NULLML_REFUSED),
    (dict(threads=-1), OverflowError, None),
    (dict(snp_chunk=np.zeros((2, N), np.float64)), TypeError, "argument 'snp_chunk'"),
]


@pytest.mark.parametrize("over,kind,message", REML_CASES)
def test_reml_chunk_refusals(lowrank, over, kind, message):
    assert_raises(veskar.fastlmm_reml_chunk_f32, reml_args(lowrank, **over), kind, message)


# The REML scan's own arrays: (arguments, blamed argument, shape given, shape expected, older text).
REML_SHAPES = [
    (dict(u1t=np.zeros((K, N - 1), np.float32)), "u1t", "(12, 59)", "(12, 60)",
     "u1t must have shape (k, n) where k=len(s), n=len(u2ty)"),
    (dict(u1t=np.zeros((N, K), np.float32)), "u1t", "(60, 12)", "(12, 60)",
     "u1t must have shape (k, n) where k=len(s), n=len(u2ty)"),
    (dict(snp_chunk=np.zeros((2, N + 1), np.float32)), "snp_chunk", "(2, 61)", "(2, 60)",
     "snp_chunk must have shape (m, n) where n=len(u2ty)"),
]


@pytest.mark.parametrize("over, arg, given, expected, older", REML_SHAPES, ids=[f"{s[1]}{s[2]}" for s in REML_SHAPES])
def test_reml_chunk_wrong_shape_names_the_argument_and_both_shapes(lowrank, over, arg, given, expected, older):
    assert_shape_refusal(lambda: veskar.fastlmm_reml_chunk_f32(**reml_args(lowrank, **over)), arg, given, expected,
                         older)


# Every axis that an argument shares with others, made one longer and one shorter: (entry,
# argument, axis, the argument blamed). The one out of step with the most others is blamed; on
# an axis only two arguments share, the later of them.
BLAME = [(entry, arg, axis, blamed) for entry, cases in (
    ("fastlmm_assoc_chunk_f32", [("s", 0, "s"), ("u1tx", 0, "u1tx"), ("u1tx", 1, "u2tx"), ("u2tx", 0, "u2tx"),
                                 ("u2tx", 1, "u2tx"), ("u1ty", 0, "u1ty"), ("u2ty", 0, "u2ty"),
                                 ("u1tsnp_chunk", 0, "u2tsnp_chunk"), ("u1tsnp_chunk", 1, "u1tsnp_chunk"),
                                 ("u2tsnp_chunk", 0, "u2tsnp_chunk"), ("u2tsnp_chunk", 1, "u2tsnp_chunk")]),
    ("fastlmm_reml_null_f32", [("s", 0, "s"), ("u1tx", 0, "u1tx"), ("u1tx", 1, "u2tx"), ("u2tx", 0, "u2ty"),
                               ("u2tx", 1, "u2tx"), ("u1ty", 0, "u1ty"), ("u2ty", 0, "u2ty")]),
    ("fastlmm_reml_chunk_f32", [("s", 0, "s"), ("u1tx", 0, "u1tx"), ("u1tx", 1, "u2tx"), ("u2tx", 0, "u2tx"),
                                ("u2tx", 1, "u2tx"), ("u1ty", 0, "u1ty"), ("u2ty", 0, "u2ty"), ("u1t", 0, "u1t"),
                                ("u1t", 1, "u1t"), ("snp_chunk", 1, "snp_chunk")]),
) for arg, axis, blamed in cases]


@pytest.mark.parametrize("delta", [1, -1])
@pytest.mark.parametrize("entry, arg, axis, blamed", BLAME, ids=[f"{e[8:-4]}-{a}{x}" for e, a, x, _ in BLAME])
def test_shape_refusal_blames_the_argument_out_of_step(lowrank, entry, arg, axis, blamed, delta):
    kw = {"fastlmm_assoc_chunk_f32": chunk_args, "fastlmm_reml_null_f32": null_args,
          "fastlmm_reml_chunk_f32": reml_args}[entry](lowrank)
    want = kw[blamed].shape
    shape = list(kw[arg].shape)
    shape[axis] += delta
    kw[arg] = np.ones(shape, kw[arg].dtype)
    with pytest.raises(veskar.InputError) as info:
        getattr(veskar, entry)(**kw)
    m = SHAPE_PREFIX.match(str(info.value))
    assert m and m.group(1) == blamed, str(info.value)
    if blamed == arg:
        assert m.group(3) == str(want)[1:-1], str(info.value)  # expected: the shape it had


def test_failed_null_fit_value_is_not_a_reference(lowrank):
    """A null fit without a valid point hands back failure values; they never become the
    reference of likelihood-ratio tests that would then look significant."""
    d = lowrank
    _, ml, reml = veskar.fastlmm_reml_null_f32(**null_args(d, low=NAN, high=1.0))
    assert np.isnan(ml) and reml == -1e100
    _, ml_full, _ = veskar.lmm_reml_null_f32(d["c"].s, d["model"]["u1tx"], d["model"]["u1ty"], NAN, 1.0)
    assert ml_full == -1e8
    for failed in (ml, reml, ml_full):
        with pytest.raises(RuntimeError, match="^nullml must be a finite null log-likelihood"):
            veskar.fastlmm_reml_chunk_f32(**reml_args(d, nullml=failed))
        with pytest.raises(RuntimeError, match="^nullml must be a finite null log-likelihood"):
            veskar.fastlmm_assoc_chunk_f32(**chunk_args(d, nullml=failed))


def test_smallest_sample_counts(lowrank):
    d = lowrank
    # n = p + 2 is the smallest n the marker tests accept; the null fit takes n = p + 1.
    for p, ok in ((N - 2, True), (N - 1, False)):
        x = np.column_stack([np.ones(N), np.random.default_rng(p).normal(size=(N, p - 1))])
        model = d["c"].model_args(x=x)
        call = lambda: veskar.fastlmm_assoc_chunk_f32(**dict(chunk_args(d), **model))  # noqa: E731
        if ok:
            assert call().shape == (5, 3)
        else:
            with pytest.raises(RuntimeError, match=r"^n must be > p\+1$"):
                call()
            assert veskar.fastlmm_reml_null_f32(**dict(null_args(d), **model))[0] > 0
            with pytest.raises(RuntimeError, match=r"^n must be > p\+1$"):
                veskar.fastlmm_reml_chunk_f32(**dict(reml_args(d), **model))


def test_output_shapes_and_empty_chunks(lowrank):
    d = lowrank
    assert veskar.fastlmm_assoc_chunk_f32(**chunk_args(d)).shape == (5, 3)
    assert veskar.fastlmm_assoc_chunk_f32(**chunk_args(d, nullml=None)).shape == (5, 3)
    assert veskar.fastlmm_assoc_chunk_f32(**chunk_args(d, nullml=0.0)).shape == (5, 4)
    assert veskar.fastlmm_reml_chunk_f32(**reml_args(d, nullml=0.0)).shape == (5, 4)
    for nullml, cols in ((None, 3), (-100.0, 4)):
        out = veskar.fastlmm_assoc_chunk_f32(**chunk_args(d, nullml=nullml, u1tsnp_chunk=np.zeros((0, K), np.float32),
                                                          u2tsnp_chunk=np.zeros((0, N), np.float32)))
        assert out.shape == (0, cols) and out.dtype == np.float64
        out = veskar.fastlmm_reml_chunk_f32(**reml_args(d, nullml=nullml, snp_chunk=np.zeros((0, N), np.float32)))
        assert out.shape == (0, cols) and out.flags.c_contiguous


def test_reml_functions_read_any_layout(lowrank):
    d = lowrank
    m = d["model"]
    base_null = veskar.fastlmm_reml_null_f32(**null_args(d))
    base = veskar.fastlmm_reml_chunk_f32(**reml_args(d, nullml=-90.0))
    layouts = dict(s=strided(m["s"]), u1ty=strided(m["u1ty"]), u2ty=strided(m["u2ty"]),
                   u1tx=np.asfortranarray(m["u1tx"]), u2tx=np.asfortranarray(m["u2tx"]))
    assert veskar.fastlmm_reml_null_f32(**null_args(d, **layouts)) == base_null
    chunk = dict(layouts, snp_chunk=np.asfortranarray(d["c"].g), u1t=np.asfortranarray(d["c"].u1t32))
    np.testing.assert_array_equal(veskar.fastlmm_reml_chunk_f32(**reml_args(d, nullml=-90.0, **chunk)), base)
    # Threads give the same rows.
    for threads in (1, 3, 8):
        np.testing.assert_array_equal(veskar.fastlmm_reml_chunk_f32(**reml_args(d, nullml=-90.0, threads=threads)),
                                      base)
    base = veskar.fastlmm_assoc_chunk_f32(**chunk_args(d, nullml=-90.0))
    for threads in (1, 2, 8):
        np.testing.assert_array_equal(veskar.fastlmm_assoc_chunk_f32(**chunk_args(d, nullml=-90.0, threads=threads)),
                                      base)


# ---- the packed scan ------------------------------------------------------------------


@pytest.fixture(scope="module")
def packed():
    rng = np.random.default_rng(11)
    n = 40
    pc = make_packed(rng, n, 10)
    u, s = np.linalg.qr(rng.normal(size=(n, 8)))[0], np.linspace(3.0, 0.5, 8)
    return dict(pc=pc, u=np.ascontiguousarray(u, np.float32), s=s.astype(np.float32), y=rng.normal(size=n),
                x=rng.normal(size=(n, 2)))


def packed_args(d, **over):
    pc = d["pc"]
    kw = dict(packed=pc.packed, n_samples=pc.n_samples, row_flip=pc.flip, row_maf=pc.maf, u=d["u"], s=d["s"],
              y=d["y"], x=d["x"])
    kw.update(over)
    return kw


NS = 40
PACKED_CASES = [
    (dict(low=1.0, high=1.0), RuntimeError, "low must be < high"),
    (dict(low=2.0, high=1.0, tol=0.0), RuntimeError, "low must be < high"),
    (dict(tol=0.0), RuntimeError, "tol must be positive and finite"),
    (dict(tol=-1e-3), RuntimeError, "tol must be positive and finite"),
    (dict(tol=INF), RuntimeError, "tol must be positive and finite"),
    (dict(tol=NAN), RuntimeError, "tol must be positive and finite"),
    (dict(tau=-1e-9), RuntimeError, "tau must be finite and >= 0"),
    (dict(tau=NAN), RuntimeError, "tau must be finite and >= 0"),
    (dict(tau=INF), RuntimeError, "tau must be finite and >= 0"),
    (dict(tau=-1.0, n_samples=0), RuntimeError, "tau must be finite and >= 0"),
    (dict(n_samples=0), RuntimeError, "n_samples must be > 0"),
    (dict(n_samples=0, model="bad"), RuntimeError, "n_samples must be > 0"),
    (dict(model="bad"), RuntimeError, "model must be one of: add, dom, rec, het"),
    (dict(n_samples=5, packed=np.zeros((10, 3), np.uint8)), RuntimeError,
     "packed second dimension mismatch: got 3, expected 2"),
    (dict(n_samples=41), RuntimeError, "packed second dimension mismatch: got 10, expected 11"),
    # The row width of the largest count is computed without wrapping round to 0.
    (dict(n_samples=2**64 - 1), RuntimeError, "packed second dimension mismatch: got 10, expected 4611686018427387904"),
    (dict(row_flip=strided(np.zeros(10, bool))), None, None),
    (dict(row_maf=strided(np.zeros(10, np.float32))), None, None),
    (dict(row_flip=np.zeros(9, bool)), RuntimeError, "row_flip length mismatch: got 9, expected 10"),
    (dict(row_maf=np.zeros(11, np.float32)), RuntimeError, "row_maf length mismatch: got 11, expected 10"),
    (dict(y=strided(np.zeros(NS))), None, None),
    (dict(y=np.zeros(0)), RuntimeError, "y must not be empty"),
    (dict(sample_indices=strided(np.arange(NS))), None, None),
    (dict(sample_indices=np.arange(NS - 1)), RuntimeError, "sample_indices length mismatch: got 39, expected 40"),
    (dict(sample_indices=np.r_[np.arange(NS - 1), -1]), RuntimeError, "sample_indices[39] must be >= 0, got -1"),
    (dict(sample_indices=np.r_[NS, np.arange(NS - 1)]), RuntimeError, "sample_indices[0] out of range: 40 >= 40"),
    (dict(y=np.zeros(NS - 1), x=np.zeros((NS - 1, 2))), RuntimeError,
     "len(y)=39 must equal n_samples=40 when sample_indices is not provided"),
    (dict(u=np.zeros((NS + 1, 8), np.float32)), RuntimeError, "u row count mismatch: got 41, expected 40"),
    (dict(u=np.zeros((NS, 0), np.float32), s=np.zeros(0, np.float32)), RuntimeError,
     "u must have at least 1 component"),
    (dict(s=strided(np.ones(8, np.float32))), None, None),
    (dict(s=np.ones(7, np.float32)), RuntimeError, "s length mismatch: got 7, expected 8"),
    (dict(sample_indices=np.array([3]), y=np.ones(1), x=np.ones((1, 2))), RuntimeError,
     "effective rank is 0 after accounting for sample size"),
    (dict(x=np.zeros((NS + 1, 2))), RuntimeError, "x row count mismatch: got 41, expected 40"),
    (dict(x=np.zeros((NS, NS - 1))), RuntimeError, "n must be > p for null model: n=40, p=40"),
    (dict(x=np.zeros((NS, NS - 2))), RuntimeError, "n must be > p+1 for SNP tests: n=40, p=39"),
    (dict(sample_indices=np.array([0, 1]), y=np.ones(2), x=None), RuntimeError,
     "n must be > p+1 for SNP tests: n=2, p=1"),
    (dict(u=np.asfortranarray(np.ones((NS, 8), np.float32))), RuntimeError, "u must be contiguous (C-order)"),
    (dict(x=np.asfortranarray(np.ones((NS, 2)))), RuntimeError, "x must be contiguous (C-order)"),
    (dict(x=np.asfortranarray(np.ones((NS, 2))), u=np.asfortranarray(np.ones((NS, 8), np.float32))), RuntimeError,
     "u must be contiguous (C-order)"),
    # Every point of the search fails: the fit at the optimum fails too.
    (dict(low=NAN), RuntimeError, "failed to evaluate null model at optimum"),
    (dict(progress_every=-1), OverflowError, None),
    (dict(max_iter=-1), OverflowError, None),
    (dict(threads=-1), OverflowError, None),
    (dict(model=b"add"), TypeError, "argument 'model'"),
    (dict(u=np.ones((NS, 8))), TypeError, "argument 'u'"),
    (dict(s=np.ones(8)), TypeError, "argument 's'"),
]


@pytest.mark.parametrize("over,kind,message", PACKED_CASES)
def test_packed_refusals(packed, over, kind, message):
    assert_raises(veskar.fastlmm_assoc_packed_f32, packed_args(packed, **over), kind, message)


def test_packed_accepts_edge_values(packed):
    d = packed
    base = veskar.fastlmm_assoc_packed_f32(**packed_args(d))
    got = veskar.fastlmm_assoc_packed_f32(**packed_args(d, tau=-0.0))
    assert got[:3] == base[:3]
    np.testing.assert_array_equal(got[3], base[3])
    # A Fortran-ordered u or x with one column is C-contiguous as well.
    one = veskar.fastlmm_assoc_packed_f32(**packed_args(d, u=np.asfortranarray(d["u"][:, :1]), s=d["s"][:1],
                                                        x=np.asfortranarray(d["x"][:, :1])))
    assert one[3].shape == (10, 4)


# The genetic models: every accepted spelling, and texts that are refused.
MODELS = [("add", True), ("ADD", True), ("Dom", True), ("rEC", True), ("HET", True), (" add", False),
          ("add ", False), ("additive", False), ("dominant", False), ("", False), ("ad", False),
          ("het\n", False), ("ре" + "c", False)]


@pytest.mark.parametrize("text,accepted", MODELS)
@pytest.mark.parametrize("entry", ["fastlmm_assoc_packed_f32", "fastlmm_reml_null_f32", "fastlmm_reml_chunk_f32"])
def test_genetic_model_spellings(lowrank, packed, entry, text, accepted):
    kw = {"fastlmm_assoc_packed_f32": lambda: packed_args(packed),
          "fastlmm_reml_null_f32": lambda: null_args(lowrank),
          "fastlmm_reml_chunk_f32": lambda: reml_args(lowrank)}[entry]()
    fn = getattr(veskar, entry)
    if not accepted:
        with pytest.raises(RuntimeError) as info:
            fn(model=text, **kw)
        assert str(info.value) == "model must be one of: add, dom, rec, het"
        return
    # Any letter case is the model itself.
    ours, lower = fn(model=text, **kw), fn(model=text.lower(), **kw)
    if entry == "fastlmm_assoc_packed_f32":
        assert ours[:3] == lower[:3]
        ours, lower = ours[3], lower[3]
    np.testing.assert_array_equal(np.asarray(ours), np.asarray(lower))


# ---- progress reports and interruption --------------------------------------------------


@pytest.mark.parametrize("every,calls", [(0, [(10, 10)]), (4, [(4, 10), (8, 10), (10, 10)]),
                                         (10, [(10, 10)]), (11, [(10, 10)]), (1, [(i, 10) for i in range(1, 11)])])
def test_progress_calls(packed, every, calls):
    seen = []
    out = veskar.fastlmm_assoc_packed_f32(**packed_args(packed, progress_callback=lambda *a: seen.append(a),
                                                        progress_every=every))
    assert seen == calls
    assert all(type(v) is int for a in seen for v in a)
    np.testing.assert_array_equal(out[3], veskar.fastlmm_assoc_packed_f32(**packed_args(packed))[3])


def test_no_markers_no_report(packed):
    seen = []
    pc = packed["pc"]
    lam, ml, reml, out = veskar.fastlmm_assoc_packed_f32(**packed_args(
        packed, packed=pc.packed[:0], row_flip=pc.flip[:0], row_maf=pc.maf[:0],
        progress_callback=lambda *a: seen.append(a), progress_every=3))
    assert seen == [] and out.shape == (0, 4)
    assert (lam, ml, reml) == veskar.fastlmm_assoc_packed_f32(**packed_args(packed))[:3]


def test_callback_exception_propagates_unchanged(packed):
    calls = []
    error = ValueError("stop here")

    def callback(done, total):
        calls.append(done)
        raise error

    with pytest.raises(ValueError) as info:
        veskar.fastlmm_assoc_packed_f32(**packed_args(packed, progress_callback=callback, progress_every=4))
    assert info.value is error and calls == [4]
    # A value that cannot be called fails at the first report with the interpreter's TypeError.
    with pytest.raises(TypeError):
        veskar.fastlmm_assoc_packed_f32(**packed_args(packed, progress_callback=3, progress_every=4))


@pytest.fixture(scope="module")
def long_scan():
    """A packed scan of some hundreds of blocks (a second or so on one thread)."""
    rng = np.random.default_rng(5)
    n, m = 400, 12_000
    codes = rng.choice([0, 2, 3], size=(m, n)).astype(np.uint8)
    u = np.linalg.qr(rng.normal(size=(n, 120)))[0]
    return dict(packed=pack_codes(codes), n_samples=n, row_flip=np.zeros(m, bool),
                row_maf=np.full(m, 0.3, np.float32), u=np.ascontiguousarray(u, np.float32),
                s=np.linspace(5, 1, 120).astype(np.float32), y=rng.normal(size=n), threads=1, progress_every=20)


class Stop(Exception):
    pass


@pytest.mark.parametrize("handler", ["default", "own"])
def test_interrupt_ends_the_scan_promptly(long_scan, handler):
    """SIGINT during the marker blocks ends the scan at the next block with the interpreter's
    pending exception itself: KeyboardInterrupt, or what the program's own handler raises."""
    m = long_scan["packed"].shape[0]
    calls = []
    started = threading.Event()
    sent = {}

    def callback(done, total):
        calls.append(done)
        started.set()

    def interrupt():
        started.wait(30)
        time.sleep(0.05)
        sent["calls"] = len(calls)
        os.kill(os.getpid(), signal.SIGINT)

    def own(signum, frame):
        raise Stop("own handler")

    previous = signal.signal(signal.SIGINT, own) if handler == "own" else None
    try:
        sender = threading.Thread(target=interrupt)
        sender.start()
        expected = Stop if handler == "own" else KeyboardInterrupt
        t0 = time.perf_counter()
        with pytest.raises(expected):
            veskar.fastlmm_assoc_packed_f32(progress_callback=callback, **long_scan)
        took = time.perf_counter() - t0
        sender.join()
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    assert calls and calls[-1] < m
    # Noticed at the first check after the signal: at most the block then running reports.
    assert len(calls) <= sent["calls"] + 1
    assert took < 30


@pytest.mark.parametrize("entry", ["fastlmm_assoc_chunk_f32", "fastlmm_assoc_packed_f32", "fastlmm_reml_null_f32",
                                   "fastlmm_reml_chunk_f32"])
def test_scans_release_the_interpreter_lock(long_scan, entry):
    rng = np.random.default_rng(9)
    if entry == "fastlmm_assoc_packed_f32":
        kw = dict(long_scan, progress_every=0)
    else:
        n, k = {"fastlmm_reml_null_f32": (300_000, 50)}.get(entry, (400, 100))
        c_u1tx, c_u2tx = rng.normal(size=(k, 2)), rng.normal(size=(n, 2))
        kw = dict(s=np.linspace(3, 1, k), u1tx=c_u1tx, u2tx=c_u2tx, u1ty=rng.normal(size=k), u2ty=rng.normal(size=n))
        if entry == "fastlmm_assoc_chunk_f32":
            m = 40_000
            kw.update(log10_lbd=0.0, u1tsnp_chunk=rng.normal(size=(m, k)).astype(np.float32),
                      u2tsnp_chunk=rng.normal(size=(m, n)).astype(np.float32), threads=1)
        elif entry == "fastlmm_reml_null_f32":
            kw.update(low=-3.0, high=3.0, max_iter=200, tol=1e-12)
        else:
            kw.update(snp_chunk=rng.normal(size=(300, n)).astype(np.float32),
                      u1t=rng.normal(size=(k, n)).astype(np.float32), low=-3.0, high=3.0, threads=1)
    assert_lock_released(lambda: getattr(veskar, entry)(**kw))


def test_packed_scans_from_several_python_threads(packed):
    base = veskar.fastlmm_assoc_packed_f32(**packed_args(packed, threads=2))
    results = [None] * 4

    def run(i):
        results[i] = veskar.fastlmm_assoc_packed_f32(**packed_args(packed, threads=2, progress_every=3,
                                                                   progress_callback=lambda *a: None))

    workers = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for r in results:
        assert r[:3] == base[:3]
        np.testing.assert_array_equal(r[3], base[3])


def test_help_text_names_the_kinship_of_the_scanned_samples():
    doc = veskar.fastlmm_assoc_packed_f32.__doc__
    assert "kinship of the samples scanned" in doc and "unselected samples are ignored" in doc
