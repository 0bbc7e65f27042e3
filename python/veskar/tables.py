"""Sample tables: phenotypes and covariates by sample ID, read from a file or taken from pandas,
and matched to the samples of a genotype source.

Files follow plink's habits: fields separated by white space; a header line whose first fields
are ``FID IID`` (or ``#FID IID``), or ``IID`` (``#IID``) alone, or no header at all, in which case
the first two columns are FID and IID and the rest are named ``PHENO1, PHENO2, ...`` (covariate
files: ``COVAR1, ...``). A file is read once, so a pipe or a FIFO serves, plain or gzip (known by
its first bytes); a UTF-8 byte-order mark is dropped. Numbers are decimal (ASCII digits, an
optional sign, point and exponent). Missing values, in files and in pandas objects alike: the
words ``NA`` and ``nan`` in any letter case (NaN in pandas) and the value -9 however it is written
(``-9``, ``-9.0``). Anything else that is not a finite number is refused, naming the file, line
and column. pandas objects are taken too: a Series or DataFrame indexed by IID (or by a two-level
``(FID, IID)`` index, or with ``FID``/``IID`` columns).
"""

from __future__ import annotations

import logging
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from veskar import _core

if TYPE_CHECKING:
    pass

__all__ = ["SampleTable", "Matched", "read_samples", "match_samples", "check_full_rank", "MISSING_VALUE"]

log = logging.getLogger("veskar")

# plink's missing phenotype, as a value: "-9", "-9.0" and -9 in a DataFrame alike.
MISSING_VALUE = -9.0


@dataclass
class SampleTable:
    """Values by sample: ``fid`` may be None (IDs given by IID alone); ``values`` is float64, one
    row per sample, NaN where missing; ``origin`` names the file (or "the phenotype DataFrame")
    in messages; ``lines`` the file line of each row (None for pandas)."""

    fid: list[str] | None
    iid: list[str]
    columns: list[str]
    values: np.ndarray
    origin: str
    lines: np.ndarray | None = None

    def where(self, row: int) -> str:
        """Where a row came from, for messages: "file:line" or the DataFrame."""
        return f"{self.origin}:{int(self.lines[row])}" if self.lines is not None else self.origin


@dataclass
class Matched:
    """The analysed samples, in the genotype source's order.

    ``indices`` index the source's samples (int64, increasing); ``fid``/``iid`` are their IDs; ``y``
    the phenotype (float64); ``covariates`` the covariate columns (float64, n x c, no intercept)
    named by ``covariate_names``; ``dropped`` counts the genotyped samples left out, by reason."""

    indices: np.ndarray
    fid: list[str]
    iid: list[str]
    y: np.ndarray
    phenotype_name: str
    covariates: np.ndarray
    covariate_names: list[str]
    n_genotyped: int
    origin: str = ""
    dropped: dict[str, int] = field(default_factory=dict)

    @property
    def n(self) -> int:
        return len(self.indices)

    def design(self, extra: np.ndarray | None = None, extra_names: Sequence[str] = ()) -> np.ndarray:
        """Intercept, the covariates, then ``extra`` columns (principal components): n x q float64.
        Refuses a design that is not of full column rank, naming the columns."""
        parts = [np.ones((self.n, 1)), self.covariates]
        names = ["intercept", *self.covariate_names]
        if extra is not None:
            parts.append(np.asarray(extra, dtype=np.float64).reshape(self.n, -1))
            names += list(extra_names)
        x = np.ascontiguousarray(np.column_stack(parts), dtype=np.float64)
        check_full_rank(x, names)
        return x


def check_full_rank(x: np.ndarray, names: Sequence[str]) -> None:
    """A covariate matrix that is singular (after the samples were dropped) has no unique fit:
    refuse it, naming the columns that depend on the others."""
    n, q = x.shape
    if n <= q:
        raise ValueError(f"{n} samples left for {q} covariates (with the intercept): too few to fit")
    scale = np.sqrt(np.add.reduce(x * x, axis=0))
    scale[scale == 0] = 1.0
    # On one BLAS thread (numpy's QR follows its BLAS's threads): the same verdict at any count.
    r = _core.qr_r_f64(x / scale)
    d = np.abs(np.diag(r))
    tol = max(n, q) * np.finfo(float).eps * (d.max() if d.size else 1.0) * 1e3
    bad = [names[j] for j in range(q) if d[j] <= tol]
    if bad:
        raise ValueError(
            "the covariates are collinear after dropping samples with missing values: "
            + ", ".join(repr(b) for b in bad)
            + " depend on the other columns (remove them or the duplicated information)"
        )


def _kind_prefix(kind: str) -> str:
    return "PHENO" if kind == "phenotype" else "COVAR"


def _read_file(path: str, kind: str) -> SampleTable:
    if path.lower().endswith(".fam"):
        raise ValueError(f"{path}: a PLINK .fam is not a {kind} file (its columns are father, mother, sex and "
                         "phenotype): give the values in a file of their own")
    names, ids, values, lines = _core.read_table(path, missing_value=MISSING_VALUE)
    if len(ids) not in (1, 2):
        raise ValueError(f"{path}: a {kind} file starts with FID and IID (or IID alone)")
    columns = list(names) if names is not None else [f"{_kind_prefix(kind)}{j + 1}" for j in range(values.shape[1])]
    if not columns:
        raise ValueError(f"{path}: the {kind} file has no value columns after the sample IDs")
    fid = list(ids[0]) if len(ids) == 2 else None
    table = SampleTable(fid, list(ids[-1]), columns, np.asarray(values, dtype=np.float64), path, lines)
    if not table.iid:
        raise ValueError(f"{path}: the {kind} file has no sample rows")
    if names is None and _reads_like_a_fam(table.values):
        raise ValueError(f"{path}: reads like a PLINK .fam (FID IID father mother sex phenotype), not a {kind} "
                         "file: give the values in a file of their own, with a header naming them")
    return table


def _reads_like_a_fam(values: np.ndarray) -> bool:
    """Four value columns after FID and IID: parents all 0 (or missing), sex 0/1/2 (or missing)."""
    if values.shape[1] != 4:
        return False
    parents = values[:, :2]
    sex = values[:, 2]
    no_parents = np.isin(parents[~np.isnan(parents)], (0.0,)).all()
    return bool(no_parents and np.isin(sex[~np.isnan(sex)], (0.0, 1.0, 2.0)).all())


def _from_pandas(obj: Any, kind: str) -> SampleTable:
    import pandas as pd

    origin = f"the {kind} {'Series' if isinstance(obj, pd.Series) else 'DataFrame'}"
    if isinstance(obj, pd.Series):
        name = obj.name if obj.name is not None else f"{_kind_prefix(kind)}1"
        frame = obj.to_frame(name=name)
    elif isinstance(obj, pd.DataFrame):
        frame = obj
    else:
        raise TypeError(f"{kind}: expected a path, a pandas Series or DataFrame, not {type(obj).__name__}")
    cols = [str(c) for c in frame.columns]
    if "IID" in cols:
        frame = frame.set_index([c for c in ("FID", "IID") if c in cols])
    index = frame.index
    if isinstance(index, pd.MultiIndex):
        if index.nlevels != 2:
            raise ValueError(f"{origin}: a two-level (FID, IID) index or an IID index is expected")
        fid: list[str] | None = [str(v) for v in index.get_level_values(0)]
        iid = [str(v) for v in index.get_level_values(1)]
    else:
        fid, iid = None, [str(v) for v in index]
    columns = [str(c) for c in frame.columns]
    values = np.empty((len(frame), len(columns)), dtype=np.float64)
    for j, c in enumerate(frame.columns):
        col = frame[c]
        if not (pd.api.types.is_numeric_dtype(col) or pd.api.types.is_bool_dtype(col)):
            raise ValueError(
                f"{origin}: column {str(c)!r} is not numeric ({col.dtype}): categorical covariates are not encoded "
                "here — give one 0/1 column per category"
            )
        v = col.to_numpy(dtype=np.float64, na_value=np.nan)
        if np.isinf(v).any():
            row = int(np.flatnonzero(np.isinf(v))[0])
            raise ValueError(f"{origin}: column {str(c)!r} holds {v[row]} at sample {iid[row]!r}, not a finite number")
        values[:, j] = np.where(v == MISSING_VALUE, np.nan, v)
    return SampleTable(fid, iid, columns, values, origin)


def read_samples(obj: Any, kind: str = "phenotype") -> SampleTable:
    """A phenotype (``kind="phenotype"``) or covariate (``"covariate"``) table from a file or a
    pandas object. Refuses a sample listed twice, naming it (and its line)."""
    if isinstance(obj, SampleTable):
        return obj
    if isinstance(obj, (str, os.PathLike)):
        table = _read_file(os.fspath(obj), kind)
    else:
        table = _from_pandas(obj, kind)
    _refuse_duplicates(table)
    return table


def _refuse_duplicates(table: SampleTable) -> None:
    keys: Sequence[Any] = list(zip(table.fid, table.iid)) if table.fid is not None else table.iid
    seen: dict[Any, int] = {}
    for row, key in enumerate(keys):
        if key in seen:
            shown = " ".join(key) if isinstance(key, tuple) else key
            raise ValueError(f"{table.where(row)}: sample {shown} appears more than once")
        seen[key] = row


def _select(table: SampleTable, names: str | Sequence[str] | None, kind: str) -> tuple[list[str], np.ndarray]:
    if names is None:
        if kind == "phenotype":
            return table.columns[:1], table.values[:, :1]
        return list(table.columns), table.values
    wanted = [names] if isinstance(names, str) else list(names)
    missing = [w for w in wanted if w not in table.columns]
    if missing:
        raise ValueError(
            f"{table.origin}: no {kind} column named {', '.join(map(repr, missing))} "
            f"(columns: {', '.join(table.columns)})"
        )
    idx = [table.columns.index(w) for w in wanted]
    return wanted, table.values[:, idx]


def _lookup(table: SampleTable, geno_fid: Sequence[str] | None, geno_iid: Sequence[str]) -> np.ndarray:
    """Row of ``table`` for each genotyped sample, -1 where it has none. Matches on FID and IID
    where both sides give both, on IID alone otherwise (then IIDs must be unique on both sides)."""
    rows: dict[Any, int]
    keys: Sequence[Any]
    if table.fid is not None and geno_fid is not None:
        rows = {k: i for i, k in enumerate(zip(table.fid, table.iid))}
        keys = list(zip(geno_fid, geno_iid))
    else:
        if len(set(geno_iid)) != len(geno_iid):
            raise ValueError(
                f"{table.origin}: samples are named by IID alone but the genotype file repeats an IID: give FID and IID"
            )
        if len(set(table.iid)) != len(table.iid):
            raise ValueError(
                f"{table.origin}: an IID appears more than once and the genotype file names samples by IID alone"
            )
        rows = {k: i for i, k in enumerate(table.iid)}
        keys = geno_iid
    return np.fromiter((rows.get(k, -1) for k in keys), dtype=np.int64, count=len(keys))


def match_samples(
    geno_fid: Sequence[str] | None,
    geno_iid: Sequence[str],
    pheno: Any,
    covar: Any = None,
    pheno_name: str | None = None,
    covar_names: str | Sequence[str] | None = None,
) -> Matched:
    """The samples of a genotype source (its FIDs and IIDs in file order; FIDs None for a source
    that names samples by IID alone, as a VCF) that have the phenotype and every covariate.
    Refuses duplicate IDs, a phenotype that names none of the genotyped samples, and non-numeric
    covariates; says on the ``veskar`` logger how many were kept."""
    n_geno = len(geno_iid)
    keys = list(zip(geno_fid, geno_iid)) if geno_fid is not None else list(geno_iid)
    if len(set(keys)) != n_geno:
        raise ValueError("the genotype file lists a sample more than once")
    ptable = read_samples(pheno, "phenotype")
    pname, pvalues = _select(ptable, pheno_name, "phenotype")
    prow = _lookup(ptable, geno_fid, geno_iid)
    if not (prow >= 0).any():
        raise ValueError(f"{ptable.origin}: none of its {len(ptable.iid)} samples is in the genotype file")
    y = np.full(n_geno, np.nan)
    y[prow >= 0] = pvalues[prow[prow >= 0], 0]
    dropped = {"no phenotype row": int((prow < 0).sum())}
    dropped["missing phenotype"] = int(((prow >= 0) & np.isnan(y)).sum())
    keep = ~np.isnan(y)
    cnames: list[str] = []
    cov = np.empty((n_geno, 0))
    if covar is not None:
        ctable = read_samples(covar, "covariate")
        cnames, cvalues = _select(ctable, covar_names, "covariate")
        crow = _lookup(ctable, geno_fid, geno_iid)
        if not (crow >= 0).any():
            raise ValueError(f"{ctable.origin}: none of its {len(ctable.iid)} samples is in the genotype file")
        cov = np.full((n_geno, len(cnames)), np.nan)
        cov[crow >= 0] = cvalues[crow[crow >= 0]]
        dropped["no covariate row"] = int((keep & (crow < 0)).sum())
        dropped["missing covariate"] = int((keep & (crow >= 0) & np.isnan(cov).any(1)).sum())
        keep &= ~np.isnan(cov).any(1)
    idx = np.flatnonzero(keep).astype(np.int64)
    kept = idx.tolist()
    if not np.isfinite(pvalues[:, 0]).any():
        raise ValueError(f"{ptable.origin}: phenotype {pname[0]!r} holds no value (every one is missing)")
    if idx.size == 0:
        raise ValueError(f"{ptable.origin}: no genotyped sample has the phenotype and every covariate")
    analysed = y[idx]
    if idx.size > 1 and analysed.min() == analysed.max():
        raise ValueError(f"{ptable.origin}: phenotype {pname[0]!r} is constant among the {idx.size} analysed "
                         f"samples ({analysed[0]!r}): there is no variation to explain")
    levels = np.unique(analysed)
    if len(levels) == 2 and set(levels.tolist()) in ({1.0, 2.0}, {0.0, 1.0}):
        log.warning("phenotype %r holds only the values %g and %g: a case/control trait is fitted here by linear "
                    "regression (no logistic model is offered)", pname[0], levels[0], levels[1])
    dropped = {k: v for k, v in dropped.items() if v}
    log.info(
        "%d of %d genotyped samples used%s",
        idx.size,
        n_geno,
        "".join(f"; {v} dropped: {k}" for k, v in dropped.items()),
    )
    return Matched(
        indices=idx,
        fid=[geno_fid[i] for i in kept] if geno_fid is not None else [geno_iid[i] for i in kept],
        iid=[geno_iid[i] for i in kept],
        y=y[idx],
        phenotype_name=pname[0],
        covariates=np.ascontiguousarray(cov[idx]),
        covariate_names=cnames,
        n_genotyped=n_geno,
        origin=ptable.origin,
        dropped=dropped,
    )
