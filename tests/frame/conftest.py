"""Shared inputs of the call-boundary tests."""
import numpy as np
import pytest


@pytest.fixture
def glm_args(rng):
    n, m = 12, 3
    y = rng.normal(size=n)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    ixx = np.linalg.inv(x.T @ x)
    g = rng.integers(0, 3, size=(m, n)).astype(np.float32)
    return dict(y=y, x=x, ixx=ixx, g=g)
