"""Variance components of a phenotype: how much of its variance each relationship matrix
explains (`heritability`), by average-information REML over the package's kernels."""

from __future__ import annotations

import logging
import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from veskar import _core
from veskar._api import public
from veskar.kinship import read_kinship
from veskar.tables import match_samples

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["heritability"]

log = logging.getLogger("veskar")

RESIDUAL = "V(e)"


def _one_kinship(obj: Any, name: str) -> tuple[list[str], np.ndarray]:
    """(IIDs, float64 square matrix) of a kinship file, a DataFrame indexed by IID (columns the same
    IDs, in any order) or an (ids, array) pair. Refuses a matrix that is not square, finite and
    symmetric, and one without sample IDs."""
    import pandas as pd

    if isinstance(obj, (str, os.PathLike)):
        path = os.fspath(obj)
        obj = read_kinship(path)
        if not isinstance(obj, pd.DataFrame):
            raise ValueError(f"kinship {name}: {path} is a bare matrix without sample IDs: write it with IDs "
                             "(veskar kinship's .kinship.tsv or --gcta), or give (ids, array)")
    if isinstance(obj, pd.DataFrame):
        ids = [str(v) for v in obj.index]
        cols = [str(v) for v in obj.columns]
        if sorted(cols) != sorted(ids):
            raise ValueError(f"kinship {name}: its columns must name the same samples as its index (IIDs)")
        # The frame's own matrix when its columns are in the order of its rows (a kinship file's,
        # kinship()'s): no copy of it is made.
        values = obj.to_numpy(dtype=np.float64)
        if cols != ids and len(set(ids)) == len(ids):
            where = {c: k for k, c in enumerate(cols)}
            values = values[:, [where[i] for i in ids]]
    elif isinstance(obj, tuple) and len(obj) == 2:
        if isinstance(obj[0], pd.DataFrame) or np.ndim(obj[0]) != 1:
            raise TypeError(f"kinship {name}: a pair is (ids, array); give several kinships as a list")
        ids = [str(v) for v in obj[0]]
        values = np.asarray(obj[1], dtype=np.float64)
    else:
        raise TypeError(
            f"kinship {name}: expected a kinship file, a DataFrame indexed by IID or an (ids, array) pair, "
            f"got {type(obj).__name__}"
        )
    if values.ndim != 2 or values.shape != (len(ids), len(ids)):
        raise ValueError(f"kinship {name}: a {len(ids)} x {len(ids)} matrix is expected, got shape {values.shape}")
    if len(set(ids)) != len(ids):
        dup = next(v for i, v in enumerate(ids) if v in ids[:i])
        raise ValueError(f"kinship {name}: sample {dup} appears more than once")
    finite, scale, asymmetry = _matrix_checks(values)
    if not finite:
        raise ValueError(f"kinship {name}: the matrix holds NaN or infinite values")
    if asymmetry > 1e-6 * max(scale, 1e-300):
        raise ValueError(f"kinship {name}: the matrix is not symmetric")
    return ids, values


def _matrix_checks(values: np.ndarray) -> tuple[bool, float, float]:
    """(all finite, largest |value|, largest |K - K'|) of a square matrix, a block of rows at a
    time: no temporary of its size."""
    n = len(values)
    finite, scale, asymmetry = True, 0.0, 0.0
    step = max(1, (1 << 20) // max(n, 1))
    for i in range(0, n, step):
        rows = values[i : i + step]
        finite = finite and bool(np.isfinite(rows).all())
        scale = max(scale, float(np.abs(rows).max(initial=0.0)))
        asymmetry = max(asymmetry, float(np.abs(rows - values[:, i : i + step].T).max(initial=0.0)))
    return finite, scale, asymmetry


def _kinships(kinships: Any) -> list[tuple[str, list[str], np.ndarray]]:
    if isinstance(kinships, (str, os.PathLike)):
        kinships = [kinships]
    if isinstance(kinships, Mapping):
        items = [(str(k), v) for k, v in kinships.items()]
    elif isinstance(kinships, list):
        items = [(f"V(G{j + 1})" if len(kinships) > 1 else "V(G)", v) for j, v in enumerate(kinships)]
    else:
        items = [("V(G)", kinships)]
    if not items:
        raise ValueError("kinships: at least one relationship matrix is needed")
    names = [n for n, _ in items]
    if RESIDUAL in names or len(set(names)) != len(names):
        raise ValueError(f"kinships: names must be distinct and not {RESIDUAL!r}")
    return [(name, *_one_kinship(obj, name)) for name, obj in items]


@public
def heritability(
    pheno: Any,
    grm: Any,
    *,
    covar: Any = None,
    pheno_name: str | None = None,
    covar_names: str | Sequence[str] | None = None,
    max_iter: int = 100,
    tol: float = 1e-6,
) -> pd.DataFrame:
    """Variance components of a phenotype by average-information REML, one per relationship
    matrix plus the residual, and each one's share of the phenotypic variance (h² for a kinship).

    The model is ``y = X b + sum_k g_k + e`` with ``g_k ~ N(0, s2_k K_k)`` and ``e ~ N(0, s2_e I)``;
    X holds an intercept and the covariates. The samples used are those in every kinship with the
    phenotype and every covariate; each matrix is taken at their rows and columns (memory: the
    matrices at those samples, n x n float64 each). Traces are exact up to n = 768; above, the early
    steps estimate them from random probes and the last steps are exact.

    Parameters
    ----------
    pheno : str, os.PathLike, pandas.Series or pandas.DataFrame
        Phenotype file (plink's habits: ``FID IID ...`` header or none; ``-9``/``NA`` missing) or
        pandas object indexed by IID.
    grm : str, os.PathLike, DataFrame, (ids, array) pair, list or dict of them
        Relationship matrices labelled by IID: a kinship file (``write_kinship``'s text with IDs,
        or GCTA's ``.grm.bin`` by its prefix or file), a DataFrame (rows and columns named by
        IID, as ``kinship()`` returns), or a pair of the IIDs and an n x n array. A list gives
        components ``V(G1), V(G2), ...`` (one matrix: ``V(G)``); a dict names them by its keys.
    covar : str, os.PathLike, pandas.Series or pandas.DataFrame, optional
        Covariates, as the phenotype; an intercept is always included.
    pheno_name : str, optional
        The phenotype column to use; None takes the first.
    covar_names : str or sequence of str, optional
        The covariate columns to use; None takes every one.
    max_iter : int, default 100
        Most AI-REML iterations.
    tol : float, default 1e-6
        The fit converges when the components change by less than this, relatively.

    Returns
    -------
    pandas.DataFrame
        Indexed by ``SOURCE``: one row per kinship, then ``V(e)``; columns ``VARIANCE`` (the
        component) and ``SHARE``, its part of the phenotypic variance ``Vp = sum_k VARIANCE_k
        tr(K_k)/n + V(e)``: ``VARIANCE_k tr(K_k)/n / Vp`` for a kinship (its heritability,
        GEMMA's and GCTA's PVE, whatever the kinship's scale), ``V(e) / Vp`` for the residual.
        ``attrs`` holds ``Vp``, ``logL`` (restricted log-likelihood), ``logL_ML``, ``n`` (samples
        used), ``iterations``, ``converged``, ``pheno_name`` and ``covar_names`` (the columns used).

    Raises
    ------
    FileNotFoundError
        A missing phenotype or covariate file, named by ``.filename``.
    ValueError
        A kinship that is not square, finite and symmetric, or that repeats a sample; kinships
        sharing no sample; a phenotype that names none of them; a covariate matrix that is
        singular after the samples were dropped.
    TypeError
        A kinship of another type.

    Examples
    --------
    >>> import pandas as pd
    >>> rng = np.random.default_rng(3)
    >>> z = rng.binomial(2, 0.4, size=(300, 500)).astype(float)
    >>> z = (z - z.mean(0)) / z.std(0)
    >>> ids = [f"s{i}" for i in range(300)]
    >>> grm = pd.DataFrame(z @ z.T / 500, index=ids, columns=ids)
    >>> y = pd.Series(z @ rng.normal(0, np.sqrt(0.6 / 500), 500) + rng.normal(0, np.sqrt(0.4), 300),
    ...               index=ids, name="trait")
    >>> table = veskar.heritability(y, grm)
    >>> list(table.index), list(table.columns)
    (['V(G)', 'V(e)'], ['VARIANCE', 'SHARE'])
    >>> bool(0.2 < table.loc["V(G)", "SHARE"] < 1.0), table.attrs["n"]
    (True, 300)
    """
    import pandas as pd

    if isinstance(max_iter, bool) or not isinstance(max_iter, (int, np.integer)) or max_iter < 0:
        raise ValueError(f"max_iter must be a non-negative integer, got {max_iter!r}")
    kins = _kinships(grm)
    common = set(kins[0][1])
    for _, ids, _ in kins[1:]:
        common &= set(ids)
    order = [i for i in kins[0][1] if i in common]
    if not order:
        raise ValueError("kinships: the matrices share no sample")
    matched = match_samples(None, order, pheno, covar, pheno_name=pheno_name, covar_names=covar_names)
    x = matched.design()
    y = np.ascontiguousarray(matched.y, dtype=np.float64)
    mats = []
    for _, ids, values in kins:
        row = {v: i for i, v in enumerate(ids)}
        rows = np.fromiter((row[i] for i in matched.iid), dtype=np.int64, count=matched.n)
        whole = len(rows) == len(values) and bool((rows == np.arange(len(rows))).all())
        mats.append(values if whole else values[np.ix_(rows, rows)])
    # One kinship or several, the fit runs on the matrices themselves: for one, an eigen-rotation
    # first would cost an n x n eigendecomposition whose bits follow the BLAS thread count. One
    # matrix taken whole is handed over as it is, without a copy.
    stacked = np.ascontiguousarray(mats[0])[None] if len(mats) == 1 else np.stack(mats)
    theta, ml, reml, iterations, converged = _core.ai_reml_multi_f64(stacked, x, y, max_iter=int(max_iter), tol=tol)
    theta = np.asarray(theta, dtype=np.float64)
    if not converged:
        log.warning("the REML fit did not converge in %d iterations", iterations)
    # Each kernel's part of the phenotypic variance is its component times its mean diagonal,
    # tr(K)/n (GEMMA's and GCTA's PVE): a centred kinship's diagonal is well below 1.
    parts = theta * np.array([float(np.trace(m)) / matched.n for m in mats] + [1.0])
    vp = float(parts.sum())
    names = [name for name, _, _ in kins] + [RESIDUAL]
    table = pd.DataFrame({"VARIANCE": theta, "SHARE": parts / vp}, index=pd.Index(names, name="SOURCE"))
    table.attrs.update(Vp=vp, logL=float(reml), logL_ML=float(ml), n=matched.n, iterations=int(iterations),
                       converged=bool(converged), pheno_name=matched.phenotype_name,
                       covar_names=list(matched.covariate_names))
    return table
