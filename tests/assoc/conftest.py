"""Shared references of the association tests: an independent OLS fit and 2-bit packing."""
import numpy as np
import pytest
from scipy import stats


def ols_reference(y, x, g):
    """OLS of y on [x, g] computed from scratch: (beta, se, p) for every coefficient, or
    None for the marker's entries when g is collinear with x (the covariates-only fit)."""
    a = np.column_stack([x, np.asarray(g, dtype=np.float64)])
    n, k = a.shape
    if np.linalg.matrix_rank(a) < k:
        a = x
        k -= 1
    beta, *_ = np.linalg.lstsq(a, y, rcond=None)
    resid = y - a @ beta
    df = n - k
    cov = (resid @ resid / df) * np.linalg.inv(a.T @ a)
    se = np.sqrt(np.diag(cov))
    t = beta / se
    logp = np.log(2.0) + stats.t.logsf(np.abs(t), df)
    return beta, se, np.exp(logp), logp / np.log(10.0)


def assert_p_close(ours, ref_p, ref_log10):
    """p-values to 1e-8 relative; below 1e-250 compare log10 p instead."""
    ours = np.asarray(ours)
    tiny = ref_p < 1e-250
    np.testing.assert_allclose(ours[~tiny], ref_p[~tiny], rtol=1e-8, atol=0)
    if tiny.any():
        np.testing.assert_allclose(np.log10(ours[tiny]), ref_log10[tiny], rtol=1e-8)


def assert_refused(fn, kwargs, kind, message):
    """fn(**kwargs) raises `kind`, with exactly `message` when one is given."""
    with pytest.raises(kind) as err:
        fn(**kwargs)
    if message is not None:
        assert str(err.value) == message


def pack_codes(codes):
    """(m, n) array of 2-bit codes -> (m, (n + 3) // 4) uint8, first sample in the lowest bits."""
    codes = np.asarray(codes, dtype=np.uint8)
    m, n = codes.shape
    padded = np.zeros((m, (n + 3) // 4 * 4), dtype=np.uint8)
    padded[:, :n] = codes
    q = padded.reshape(m, -1, 4)
    return (q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).astype(np.uint8)


@pytest.fixture
def cohort(rng):
    """A small simulated cohort: intercept + 3 covariates, 200 samples, 40 markers with
    mean-filled dosages, one marker of large effect, one constant marker."""
    n, m = 200, 40
    x = np.column_stack([np.ones(n), rng.normal(size=(n, 3))])
    maf = rng.uniform(0.05, 0.5, size=m)
    g = rng.binomial(2, maf[:, None], size=(m, n)).astype(np.float32)
    g[5, rng.choice(n, 7, replace=False)] = np.float32(2 * maf[5])  # mean fill of missing calls
    g[9] = 1.0  # constant: collinear with the intercept
    g[11, 3] = -9.0  # an unfilled missing call is used as a value
    y = x @ np.array([1.0, 0.5, -0.3, 0.2]) + 0.8 * g[2] + rng.normal(size=n)
    y = y + 48.0 * g[17]  # a marker whose p-value falls far below 1e-250
    ixx = np.linalg.inv(x.T @ x)
    return y, x, ixx, g
