"""Mixed-model entry points: argument checks and their order, layouts, invariance to threads
and block sizes, and release of the interpreter lock."""

import numpy as np
import pytest

import veskar
from helpers.layout import assert_same_outcome, contiguous
from helpers.lock import assert_lock_released
from helpers.messages import older_text
from lmm_reference import make_cohort

REML = ("lmm_reml_chunk_f32", "lmm_reml_chunk_from_snp_f32")
WALD = ("lmm_assoc_chunk_f32", "lmm_assoc_chunk_from_snp_f32")
SCANS = REML + WALD


@pytest.fixture(scope="module")
def shared_cohort():
    # Read-only use: one cohort serves the argument tables.
    return make_cohort(np.random.default_rng(7))


@pytest.fixture(scope="module")
def wide():
    # Read-only use. Large enough that the raw forms cut a block's product into column panels and row chunks
    # (n = 300: two panels; 140 rows: two chunks) for threads >= 2.
    return make_cohort(np.random.default_rng(20261214), n=300, m=140)


def call_args(name, c, **over):
    """Keyword arguments of entry `name` on cohort c, with overrides."""
    kw = dict(s=c.s, xcov=c.xr, y_rot=c.yr)
    if name in ("lmm_reml_null_f32",) + REML:
        kw.update(low=-2.0, high=2.0)
    if name == "ml_loglike_null_f32":
        kw.update(log10_lbd=0.1)
    if name in WALD:
        kw.update(log10_lbd=0.1)
    if name in ("lmm_reml_chunk_f32", "lmm_assoc_chunk_f32"):
        kw.update(g_rot_chunk=c.grot)
    if name.endswith("from_snp_f32"):
        kw.update(snp_chunk=c.g, u_t=c.ut32)
    kw.update(over)
    return kw


def call(name, c, **over):
    return getattr(veskar, name)(**call_args(name, c, **over))


@pytest.mark.parametrize("name, options", [(n, {}) for n in SCANS] + [(n, {"ml_max": True}) for n in REML])
def test_threads_and_block_sizes_give_identical_output(wide, name, options):
    base = call(name, wide, threads=1, nullml=-120.0, **options)
    assert np.all(np.isfinite(base))
    for threads in (0, 2, 3, 8):
        np.testing.assert_array_equal(call(name, wide, threads=threads, nullml=-120.0, **options), base)
    if name.endswith("from_snp_f32"):
        for rows in (0, 1, 7, 33, 40, 10**12):
            for threads in (1, 8):
                out = call(name, wide, threads=threads, nullml=-120.0, rotate_block_rows=rows, **options)
                np.testing.assert_array_equal(out, base, err_msg=f"rotate_block_rows={rows} threads={threads}")


@pytest.mark.parametrize("name", SCANS)
def test_layouts_read_logical_values(wide, name):
    base = call(name, wide, nullml=-120.0)
    over = {}
    if name.endswith("from_snp_f32"):
        over = dict(snp_chunk=np.asfortranarray(wide.g), u_t=np.asfortranarray(wide.ut32))
    else:
        over = dict(g_rot_chunk=np.asfortranarray(wide.grot))
    np.testing.assert_array_equal(call(name, wide, nullml=-120.0, **over), base)
    # A strided view of every other marker reads the same rows as its copy.
    key = "snp_chunk" if name.endswith("from_snp_f32") else "g_rot_chunk"
    src = wide.g if key == "snp_chunk" else wide.grot
    view = call(name, wide, nullml=-120.0, **{key: src[::2]})
    np.testing.assert_array_equal(view, base[::2])
    # Rows at an odd byte offset and stride (no multiple of the element size) read the same.
    odd = np.ndarray(src.shape, src.dtype, bytearray(src.shape[0] * (src.shape[1] * 4 + 2) + 16), offset=1,
                     strides=(src.shape[1] * 4 + 2, 4))
    odd[...] = src
    np.testing.assert_array_equal(call(name, wide, nullml=-120.0, **{key: odd}), base)
    if name in REML:
        np.testing.assert_array_equal(call(name, wide, nullml=-120.0, xcov=np.asfortranarray(wide.xr)), base)
    else:
        with pytest.raises(RuntimeError, match=r"^xcov must be contiguous \(C-order\)$"):
            call(name, wide, xcov=np.asfortranarray(wide.xr))
        # Also when it lies at an odd byte offset (read through an aligned copy).
        xf = np.ndarray(wide.xr.shape, wide.xr.dtype, bytearray(wide.xr.nbytes + 16), offset=1, order="F")
        xf[...] = wide.xr
        with pytest.raises(RuntimeError, match=r"^xcov must be contiguous \(C-order\)$"):
            call(name, wide, xcov=xf)
        xc = np.ndarray(wide.xr.shape, wide.xr.dtype, bytearray(wide.xr.nbytes + 16), offset=1)
        xc[...] = wide.xr
        np.testing.assert_array_equal(call(name, wide, nullml=-120.0, xcov=xc), base)


@pytest.mark.parametrize("name", SCANS)
def test_output_shape_and_empty_chunk(shared_cohort, name):
    cohort = shared_cohort
    assert call(name, cohort).shape == (len(cohort.g), 3)
    assert call(name, cohort, nullml=None).shape == (len(cohort.g), 3)
    assert call(name, cohort, nullml=0.0).shape == (len(cohort.g), 4)
    key = "snp_chunk" if name.endswith("from_snp_f32") else "g_rot_chunk"
    empty = np.zeros((0, len(cohort.s)), np.float32)
    for nullml, cols in ((None, 3), (1.0, 4)):
        out = call(name, cohort, nullml=nullml, **{key: empty})
        assert out.shape == (0, cols) and out.dtype == np.float64


def _bad_cases():
    n = 160  # the cohort fixture's sample count
    f64 = np.zeros(n)
    strided = np.zeros(2 * n)[::2]
    cases = []
    every = ("lmm_reml_null_f32", "ml_loglike_null_f32") + SCANS
    for name in every:
        cases += [
            (name, dict(s=strided), None, None),
            (name, dict(y_rot=np.zeros(2 * n)[::2]), None, None),
            (name, dict(xcov=np.zeros((n - 1, 2))), RuntimeError, "Xcov.n_rows must equal len(y_rot)"),
            (name, dict(s=np.zeros(n + 1)), RuntimeError, "len(S) must equal len(y_rot)"),
            # Both shapes wrong: the covariates are checked first.
            (name, dict(s=np.zeros(n + 1), xcov=np.zeros((n + 1, 2))), RuntimeError,
             "Xcov.n_rows must equal len(y_rot)"),
            # s is checked for contiguity before y_rot.
            (name, dict(s=strided, y_rot=np.zeros(2 * n)[::2]), None, None),
            (name, dict(s=f64.astype(np.float32)), TypeError, "argument 's'"),
        ]
    for name in ("lmm_reml_null_f32",) + REML:
        cases += [
            (name, dict(low=1.0, high=1.0), RuntimeError, "low must be < high"),
            (name, dict(low=1.0, high=0.0), RuntimeError, "low must be < high"),
        ]
    cases += [
        ("lmm_reml_chunk_f32", dict(g_rot_chunk=np.zeros((3, n - 1), np.float32)), RuntimeError,
         "g_rot_chunk must be (m_chunk, n)"),
        ("lmm_reml_chunk_f32", dict(g_rot_chunk=np.zeros((3, n - 1), np.float32), low=1.0, high=0.0), RuntimeError,
         "g_rot_chunk must be (m_chunk, n)"),
        ("lmm_reml_chunk_from_snp_f32", dict(snp_chunk=np.zeros((3, n - 1), np.float32)), RuntimeError,
         "snp_chunk must be (m_chunk, n)"),
        ("lmm_reml_chunk_from_snp_f32", dict(u_t=np.zeros((n, n - 1), np.float32)), RuntimeError,
         "u_t must be (n, n) and row-major U^T"),
        ("lmm_reml_chunk_from_snp_f32",
         dict(snp_chunk=np.zeros((3, n - 1), np.float32), u_t=np.zeros((2, 2), np.float32)), RuntimeError,
         "snp_chunk must be (m_chunk, n)"),
        ("lmm_reml_chunk_f32", dict(max_iter=-1), OverflowError, None),
        ("lmm_reml_chunk_f32", dict(threads=-1), OverflowError, None),
        ("lmm_reml_chunk_f32", dict(g_rot_chunk=np.zeros((3, n))), TypeError, "argument 'g_rot_chunk'"),
        ("lmm_assoc_chunk_f32", dict(g_rot_chunk=np.zeros((3, n - 1), np.float32)), RuntimeError,
         "g_rot_chunk must be (m, n)"),
        ("lmm_assoc_chunk_from_snp_f32", dict(snp_chunk=np.zeros((3, n - 1), np.float32)), RuntimeError,
         "snp_chunk must be (m, n)"),
        ("lmm_assoc_chunk_from_snp_f32", dict(u_t=np.zeros((n - 1, n), np.float32)), RuntimeError,
         "u_t must be (n, n) and row-major U^T"),
        ("lmm_assoc_chunk_from_snp_f32", dict(rotate_block_rows=-3), OverflowError, None),
    ]
    for name in WALD:
        cases += [
            (name, dict(xcov=np.zeros((n, n - 1))), RuntimeError, "n must be > p_cov+1"),
            (name, dict(log10_lbd=400.0), RuntimeError, "invalid log10_lbd"),
            (name, dict(log10_lbd=-400.0), RuntimeError, "invalid log10_lbd"),
            (name, dict(log10_lbd=float("nan")), RuntimeError, "invalid log10_lbd"),
            # The shape check comes before the ratio check, and that before the layout check.
            (name, dict(xcov=np.zeros((n, n - 1)), log10_lbd=400.0), RuntimeError, "n must be > p_cov+1"),
            (name, dict(log10_lbd=400.0, xcov=np.asfortranarray(np.ones((n, 2)))), RuntimeError, "invalid log10_lbd"),
            (name, dict(s=np.full(n, -3.0)), RuntimeError, "non-positive s[i]+lbd"),
            # Two equal columns of 1e6: the ridge is lost in X'WX and the second pivot is not positive.
            (name, dict(xcov=np.full((n, 2), 1e6)), RuntimeError, "X'WX not SPD"),
            (name, dict(xcov=np.full((n, 2), 1e6), s=np.full(n, -3.0)), RuntimeError, "non-positive s[i]+lbd"),
            (name, dict(threads=-2), OverflowError, None),
        ]
    return cases


@pytest.mark.parametrize("name,over,exc,message", _bad_cases())
def test_bad_arguments(shared_cohort, name, over, exc, message):
    if exc is None:  # a strided 1-D input is read as its contiguous copy
        assert_same_outcome(lambda: call(name, shared_cohort, **over),
                            lambda: call(name, shared_cohort, **contiguous(over)))
        return
    with pytest.raises(exc) as info:
        call(name, shared_cohort, **over)
    if message is not None:
        if exc is TypeError:
            assert message in str(info.value)  # the argument is named
        else:
            assert older_text(info.value) == message


def test_wald_needs_more_samples_than_coefficients(rng):
    c = make_cohort(rng, n=6, m=2, q_extra=4)  # q0 = 5 = n - 1
    with pytest.raises(RuntimeError, match=r"^n must be > p_cov\+1$"):
        veskar.lmm_assoc_chunk_f32(c.s, c.xr, c.yr, 0.0, c.grot)
    # The likelihoods give their sentinel instead: p = q0 = n - 1 still evaluates, p = n fails.
    assert veskar.ml_loglike_null_f32(c.s, c.xr, c.yr, 0.0) != -1e8
    assert veskar.ml_loglike_null_f32(c.s, np.column_stack([c.xr, np.ones(6)]), c.yr, 0.0) == -1e8


LOCK_SIZES = {  # (samples, covariates, markers): one call of some tens of milliseconds
    "lmm_reml_null_f32": (100_000, 2, 0),
    "lmm_reml_chunk_f32": (200, 2, 1_200),
    "lmm_reml_chunk_from_snp_f32": (200, 2, 1_200),
    "lmm_assoc_chunk_f32": (100, 20, 20_000),
    "lmm_assoc_chunk_from_snp_f32": (500, 2, 4_000),
}


@pytest.mark.parametrize("name", ("lmm_reml_null_f32",) + SCANS)
def test_scans_release_the_interpreter_lock(rng, name):
    n, q0, m = LOCK_SIZES[name]
    kw = dict(s=rng.uniform(0.1, 2.0, n), xcov=np.column_stack([np.ones(n), rng.normal(size=(n, q0 - 1))]),
              y_rot=rng.normal(size=n))
    if name == "lmm_reml_null_f32":
        kw.update(low=-3.0, high=3.0, tol=0.0)
    else:
        kw.update(threads=1)
        kw.update(dict(low=-3.0, high=3.0) if name in REML else dict(log10_lbd=0.0))
        g = rng.normal(size=(m, n)).astype(np.float32)
        if name.endswith("from_snp_f32"):
            kw.update(snp_chunk=g, u_t=(rng.normal(size=(n, n)) / np.sqrt(n)).astype(np.float32))
        else:
            kw.update(g_rot_chunk=g)
    assert_lock_released(lambda: getattr(veskar, name)(**kw))
