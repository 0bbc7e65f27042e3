"""GLM scans on float32 chunks: glmf32 and glmf32_full."""
import numpy as np
import pytest

import veskar
from assoc_reference import assert_p_close, assert_refused, ols_reference
from helpers.lock import assert_lock_released
from helpers.plink import pack_codes

SCANS = [veskar.glmf32, veskar.glmf32_full]


def split_full(row, q0):
    cells = np.asarray(row).reshape(q0 + 1, 3)
    return cells[:, 0], cells[:, 1], cells[:, 2]


def test_matches_independent_ols(cohort):
    y, x, ixx, g = cohort
    q0 = x.shape[1]
    out = veskar.glmf32(y, x, ixx, g)
    full = veskar.glmf32_full(y, x, ixx, g)
    assert out.shape == (g.shape[0], q0 + 3) and out.dtype == np.float64
    assert full.shape == (g.shape[0], 3 * (q0 + 1))
    checked_tiny = False
    for r in range(g.shape[0]):
        if r == 9:
            continue  # collinear, see below
        beta, se, p, log10p = ols_reference(y, x, g[r])
        np.testing.assert_allclose(out[r, :2], [beta[-1], se[-1]], rtol=1e-9)
        assert_p_close(out[r, 2:], p, log10p)
        fb, fse, fp = split_full(full[r], q0)
        np.testing.assert_allclose(fb, beta, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(fse, se, rtol=1e-9)
        assert_p_close(fp, p, log10p)
        checked_tiny |= bool((p < 1e-250).any())
    assert checked_tiny, "the cohort must hold a marker with p below 1e-250"


def test_collinear_marker_gives_nan_cells_and_covariates_only_fit(cohort):
    y, x, ixx, g = cohort
    q0 = x.shape[1]
    out = veskar.glmf32(y, x, ixx, g[9:10])[0]
    full = veskar.glmf32_full(y, x, ixx, g[9:10])[0]
    assert np.isnan(out[[0, 1, q0 + 2]]).all()
    assert np.isnan(full[3 * q0:]).all()
    beta, se, p, log10p = ols_reference(y, x, g[9])
    assert len(beta) == q0  # the reference dropped the marker: covariates only, df = n - q0
    assert_p_close(out[2:q0 + 2], p, log10p)
    fb, fse, fp = split_full(full, q0)
    np.testing.assert_allclose(fb[:q0], beta, rtol=1e-9)
    np.testing.assert_allclose(fse[:q0], se, rtol=1e-9)
    assert_p_close(fp[:q0], p, log10p)


def test_no_covariates_is_regression_through_origin(rng):
    n = 30
    g = rng.integers(0, 3, size=(4, n)).astype(np.float32)
    y = 0.7 * g[0] + rng.normal(size=n)
    x = np.zeros((n, 0))
    ixx = np.zeros((0, 0))
    out = veskar.glmf32(y, x, ixx, g)
    full = veskar.glmf32_full(y, x, ixx, g)
    assert out.shape == full.shape == (4, 3)
    for r in range(4):
        beta, se, p, log10p = ols_reference(y, x, g[r])
        np.testing.assert_allclose(out[r, :2], [beta[0], se[0]], rtol=1e-9)
        assert_p_close(out[r, 2:], p, log10p)
        np.testing.assert_array_equal(full[r], out[r])  # same three cells, same order


def test_smallest_n_has_one_degree_of_freedom(rng):
    q0 = 3
    n = q0 + 2
    x = np.column_stack([np.ones(n), rng.normal(size=(n, q0 - 1))])
    g = rng.normal(size=(3, n)).astype(np.float32)
    y = rng.normal(size=n)
    out = veskar.glmf32(y, x, np.linalg.inv(x.T @ x), g)
    for r in range(3):
        beta, se, p, log10p = ols_reference(y, x, g[r])
        np.testing.assert_allclose(out[r, :2], [beta[-1], se[-1]], rtol=1e-8)
        assert_p_close(out[r, 2:], p, log10p)


@pytest.mark.parametrize("scan", SCANS)
def test_zero_markers(scan, cohort):
    y, x, ixx, g = cohort
    out = scan(y, x, ixx, g[:0])
    assert out.shape == ((0, x.shape[1] + 3) if scan is veskar.glmf32 else (0, 3 * (x.shape[1] + 1)))


@pytest.mark.parametrize("scan", SCANS)
def test_same_bits_for_any_step_threads_and_layout(scan, cohort):
    y, x, ixx, g = cohort
    g = np.tile(g, (3, 1))  # 120 markers: several blocks and tasks
    ref = scan(y, x, ixx, g)
    for step in (0, 1, 7, 10000):
        for threads in (0, 1, 2, 8):
            out = scan(y, x, ixx, g, step=step, threads=threads)
            np.testing.assert_array_equal(out, ref, err_msg=f"step={step} threads={threads}")
    # Fortran order and strided views read the same logical values.
    np.testing.assert_array_equal(scan(y, np.asfortranarray(x), np.asfortranarray(ixx), np.asfortranarray(g)), ref)
    wide = np.zeros((g.shape[0], 2 * g.shape[1]), dtype=np.float32)
    wide[:, ::2] = g
    np.testing.assert_array_equal(scan(y, x, ixx, wide[:, ::2]), ref)


def unaligned(a, row_pad=0):
    """A copy of `a` at an odd byte offset; with row_pad, rows `row_pad` bytes apart beyond
    their width, so the byte strides are no multiple of the element size."""
    a = np.asarray(a)
    strides = None
    if row_pad:
        strides = (a.shape[1] * a.itemsize + row_pad, a.itemsize)
    size = a.nbytes + (a.shape[0] * row_pad if row_pad else 0) + 16
    out = np.ndarray(a.shape, a.dtype, bytearray(size), offset=1, strides=strides)
    out[...] = a
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("scan", SCANS)
def test_unaligned_inputs_read_their_values(scan, cohort):
    y, x, ixx, g = cohort
    ref = scan(y, x, ixx, g)
    np.testing.assert_array_equal(scan(unaligned(y), unaligned(x, 3), unaligned(ixx), unaligned(g, 2)), ref)
    # A 1-D input whose elements are not adjacent is read as its contiguous copy.
    odd = np.ndarray(y.shape, y.dtype, bytearray(y.size * 9 + 16), offset=1, strides=(9,))
    odd[...] = y
    np.testing.assert_array_equal(scan(odd, x, ixx, g), ref)


def test_wide_model_matches_reference(rng):
    # More covariates than the vector kernels take: the plain loop gives the same fit.
    n, q0 = 120, 40
    x = np.column_stack([np.ones(n), rng.normal(size=(n, q0 - 1))])
    g = rng.integers(0, 3, size=(3, n)).astype(np.float32)
    y = rng.normal(size=n) + 0.5 * g[1]
    out = veskar.glmf32(y, x, np.linalg.inv(x.T @ x), g, threads=2)
    for r in range(3):
        beta, se, p, log10p = ols_reference(y, x, g[r])
        np.testing.assert_allclose(out[r, :2], [beta[-1], se[-1]], rtol=1e-8)
        np.testing.assert_allclose(out[r, 2:], p, rtol=1e-7)


@pytest.mark.parametrize("packed", [False, True], ids=["glmf32", "glmf32_packed"])
def test_lock_is_released_while_scanning(rng, packed):
    n, q0, m = 2000, 30, 6000
    x = np.column_stack([np.ones(n), rng.normal(size=(n, q0 - 1))])
    y = rng.normal(size=n)
    codes = rng.choice([0, 2, 3], size=(m, n)).astype(np.uint8)
    ixx = np.linalg.inv(x.T @ x)
    if packed:
        rows = pack_codes(codes)
        flip, maf = np.zeros(m, bool), np.zeros(m, np.float32)
        call = lambda: veskar.glmf32_packed(y, x, ixx, rows, n, flip, maf, threads=1)  # noqa: E731
    else:
        g = np.array([0, 0, 1, 2], np.float32)[codes]
        call = lambda: veskar.glmf32(y, x, ixx, g, threads=1)  # noqa: E731
    assert_lock_released(call)


def test_documentation_texts():
    # The help text names each function and gives the shape and column layout of its result.
    fast, full = veskar.glmf32.__doc__, veskar.glmf32_full.__doc__
    assert fast.startswith("Fast GLM interface:") and full.startswith("Full GLM interface")
    assert "Shape (m, q0 + 3), float64" in fast and "column q0 + 2: the marker's" in fast
    assert "Shape (m, 3 * (q0 + 1)), float64" in full and "column 3j the coefficient" in full
    assert veskar.glmf32.__text_signature__ == "(y, x, ixx, g, step=10000, threads=0)"
    assert veskar.glmf32_full.__text_signature__ == "(y, x, ixx, g, step=10000, threads=0)"


def _good(n=6, q0=2, m=3):
    x = np.column_stack([np.ones(n), np.arange(n, dtype=np.float64)])[:, :q0]
    return dict(y=np.linspace(0, 1, n), x=x, ixx=np.eye(q0), g=np.ones((m, n), np.float32))


BAD = [
    # (case, changes, kind, message); several faults at once show the order of the checks
    ("y strided", dict(y=np.linspace(0, 1, 12)[::2], x=np.ones((5, 2))), None,
     None),
    # The argument out of step with the others is blamed, with its shape and the one expected.
    ("x rows", dict(x=np.ones((5, 2)), ixx=np.eye(3)), ValueError,
     "x has shape (5, 2), expected (6, 2) (as y (6,), g (3, 6)): X.n_rows must equal len(y)"),
    ("ixx shape", dict(ixx=np.eye(3), g=np.ones((3, 5), np.float32)), ValueError,
     "ixx has shape (3, 3), expected (2, 2): ixx must be (q0,q0)"),
    ("ixx not square", dict(ixx=np.ones((2, 3))), ValueError,
     "ixx has shape (2, 3), expected (2, 2): ixx must be (q0,q0)"),
    ("g columns", dict(g=np.ones((3, 5), np.float32), y=np.ones(3), x=np.ones((3, 2))), ValueError,
     "g has shape (3, 5), expected (3, 3) (as y (3,), x (3, 2)): "
     "G must be shape (m, n) for float32 fast path"),
    ("n = q0 + 1", dict(y=np.ones(3), x=np.ones((3, 2)), g=np.ones((1, 3), np.float32)), RuntimeError,
     "n too small: require n > q0+1, got n=3, q0=2"),
    ("g float64", dict(g=np.ones((3, 6))), TypeError, None),
    ("y 2-D", dict(y=np.ones((6, 1))), TypeError, None),
    ("negative threads", dict(threads=-1), OverflowError, None),
    ("negative step", dict(step=-2), OverflowError, None),
]


@pytest.mark.parametrize("scan", SCANS)
@pytest.mark.parametrize("case, changes, kind, message", BAD, ids=[b[0] for b in BAD])
def test_checks(scan, case, changes, kind, message):
    kwargs = _good()
    kwargs.update(changes)
    assert_refused(scan, kwargs, kind, message)
