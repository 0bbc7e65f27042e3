"""A small simulated cohort rotated by the eigenvectors of its kinship, and numpy references
of the rotated mixed model (written from the model, not from the module's code). A module of
its own rather than conftest, so that no other folder's conftest can stand in for it."""
from dataclasses import dataclass

import numpy as np

LN2PI = np.log(2.0 * np.pi)


@dataclass
class Cohort:
    s: np.ndarray        # kinship eigenvalues
    ut: np.ndarray       # U' (float64)
    ut32: np.ndarray     # U' (float32, C order)
    x: np.ndarray        # raw covariates
    xr: np.ndarray       # U'X
    yr: np.ndarray       # U'y
    g: np.ndarray        # raw markers, float32 (m, n)
    grot: np.ndarray     # markers rotated in float64, stored as float32


def make_cohort(rng, n=160, m=24, q_extra=1, causal=3):
    ref = rng.binomial(2, rng.uniform(0.1, 0.5, size=(300, 1)), size=(300, n)).astype(np.float64)
    z = (ref - ref.mean(1, keepdims=True)) / (ref.std(1, keepdims=True) + 1e-9)
    kin = z.T @ z / z.shape[0]
    s, u = np.linalg.eigh(kin)
    x = np.column_stack([np.ones(n)] + [rng.normal(size=n) for _ in range(q_extra)])
    g = rng.binomial(2, rng.uniform(0.05, 0.5, size=(m, 1)), size=(m, n)).astype(np.float32)
    polygenic = z[:150].sum(0) * 0.12
    y = x @ np.linspace(1.0, 0.3, x.shape[1]) + polygenic + g[:causal].sum(0) * 0.6 + rng.normal(size=n)
    ut = u.T.copy()
    grot = (g.astype(np.float64) @ u).astype(np.float32)
    return Cohort(s=s, ut=ut, ut32=ut.astype(np.float32), x=x, xr=ut @ x, yr=ut @ y, g=g, grot=grot)


def wls(s, design, y, x, ridge=0.0, weights=None):
    """Weighted fit at log10(lbd) = x: (beta, weighted residual sum, X'WX, d)."""
    d = 10.0 ** x + s
    w = 1.0 / d if weights is None else weights
    a = design.T @ (design * w[:, None]) + ridge * np.eye(design.shape[1])
    beta = np.linalg.solve(a, design.T @ (w * y)) if design.shape[1] else np.zeros(0)
    res = y - design @ beta
    return beta, float(np.sum(w * res * res)), a, d


def ml_ref(s, design, y, x, ridge=0.0):
    n = len(y)
    _, r, _, d = wls(s, design, y, x, ridge)
    sigma2 = r / n
    return -0.5 * n * (LN2PI + np.log(sigma2) + 1.0) - 0.5 * np.sum(np.log(d))


def reml_ref(s, design, y, x, ridge=0.0):
    n, p = design.shape
    _, r, a, d = wls(s, design, y, x, ridge)
    df = n - p
    logdet_a = np.linalg.slogdet(a)[1] if p else 0.0
    return -0.5 * df * (LN2PI + np.log(r / df) + 1.0) - 0.5 * (logdet_a + np.sum(np.log(d)))
