"""Fixtures of the association tests."""
import numpy as np
import pytest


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
