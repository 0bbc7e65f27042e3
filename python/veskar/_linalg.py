"""The analyses' dense linear algebra on the extension's OpenBLAS, one thread a call, so that its
bits do not depend on any thread count (``numpy.linalg`` and ``@`` follow the threads of NumPy's
own BLAS, and their bits with them). Elementwise work and NumPy's reductions make no BLAS call and
stay with NumPy."""

from __future__ import annotations

import numpy as np

from veskar import _core


def matmul(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """``a @ b`` for float64 vectors and matrices, as NumPy's ``@`` shapes it."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    c = _core.matmul_f64(a[None, :] if a.ndim == 1 else a, b[:, None] if b.ndim == 1 else b)
    if b.ndim == 1:
        c = c[:, 0]
    return c[0] if a.ndim == 1 else c


def eigh(a: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(eigenvalues ascending, U') of a symmetric matrix (its lower triangle)."""
    return _core.eigh_f64(np.asarray(a, dtype=np.float64))


def inverse_symmetric(a: np.ndarray) -> np.ndarray:
    """The inverse of a symmetric positive definite matrix, ``U diag(1/s) U'`` from the
    eigendecomposition of ``a`` scaled to a unit diagonal (the variables' units then cost no
    accuracy). A singular matrix gives infinities or NaN."""
    a = np.asarray(a, dtype=np.float64)
    d = np.sqrt(np.diag(a))
    if not (np.isfinite(d).all() and (d > 0).all()):
        d = np.ones(len(a))
    scale = np.outer(d, d)
    s, u_t = eigh(a / scale)
    with np.errstate(divide="ignore", invalid="ignore"):
        return matmul(u_t.T * (1.0 / s), u_t) / scale


def pinv_symmetric(a: np.ndarray, rcond: float = 1e-15) -> np.ndarray:
    """The pseudo-inverse of a symmetric matrix from its eigendecomposition, eigenvalues of
    magnitude at most ``rcond`` times the largest left out (``numpy.linalg.pinv(a, rcond,
    hermitian=True)``)."""
    s, u_t = eigh(a)
    kept = np.abs(s) > rcond * np.abs(s).max(initial=0.0)
    inv = np.divide(1.0, s, out=np.zeros_like(s), where=kept)
    return matmul(u_t.T * inv, u_t)
