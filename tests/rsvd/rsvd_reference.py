"""numpy restatements of the randomised SVDs' matrices and their dense decompositions."""
import numpy as np

from helpers.qc import qc_reference


def packed_matrix(g, samples=None):
    """The packed-subset SVD's centred matrix over the selected samples: (A as float32,
    row_maf float32, row_flip, varsum)."""
    sel = np.asarray(g) if samples is None else np.asarray(g)[:, samples]
    called = sel >= 0
    c = called.sum(axis=1)
    a = np.where(called, sel, 0).sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.where(c > 0, a / (2.0 * np.maximum(c, 1)), 0.0)
    flip = (c > 0) & (p > 0.5)
    m = np.where(c > 0, np.minimum(p, 1 - p), 0.0)
    maf = m.astype(np.float32)
    d = np.where(flip[:, None], 2 - sel, sel).astype(np.float32)
    A = np.where(called, d - np.float32(2) * maf[:, None], np.float32(0)).astype(np.float32)
    varsum = float((2 * m * (1 - m))[c > 0].sum())
    return A, maf, flip, varsum


def stream_matrix(g, maf=0.02, missing_rate=0.05):
    """The streaming SVD's centred matrix of a file holding dosages g (every site an A/G SNP):
    (A float32 of the kept rows, kept marker indices, varsum)."""
    kept, rows, _ = qc_reference(g, maf=maf, max_missing=missing_rate, fill=True)
    freq = (rows.astype(np.float64).sum(axis=1) / (2.0 * rows.shape[1])).astype(np.float32)
    A = (rows - np.float32(2) * freq[:, None]).astype(np.float32)
    varsum = float((2 * freq.astype(np.float64) * (1 - freq.astype(np.float64))).sum())
    return A, kept, varsum


def top_eigen(A, k, scale=1.0):
    """The k leading eigenvalues and eigenvectors of A'A / scale, in float64."""
    A = np.asarray(A, dtype=np.float64)
    w, u = np.linalg.eigh(A.T @ A / scale)
    return w[::-1][:k], u[:, ::-1][:, :k]


def top_left(A, k):
    """The k leading squared singular values and left singular vectors of A."""
    u, s, _ = np.linalg.svd(np.asarray(A, dtype=np.float64), full_matrices=False)
    return s[:k] ** 2, u[:, :k]

