"""Independent references of the association tests: an OLS fit, p-value comparison and
refusal checks."""
import numpy as np
import pytest
from scipy import stats

from helpers.layout import assert_same_outcome, contiguous
from helpers.messages import older_text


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
    """fn(**kwargs) raises `kind`, with exactly `message` when one is given; with no kind, a strided
    1-D input is read as its contiguous copy."""
    if kind is None:
        assert_same_outcome(lambda: fn(**kwargs), lambda: fn(**contiguous(kwargs)))
        return
    with pytest.raises(kind) as err:
        fn(**kwargs)
    if message is not None:
        # the whole message, or the older text after a shape prefix
        assert message in (str(err.value), older_text(err.value)), str(err.value)
