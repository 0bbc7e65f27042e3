"""Phenotypes and covariates by sample ID, matched to the samples of a genotype file.

Files follow plink's habits: fields separated by white space or TABs; a header line whose first
fields are ``FID IID`` (or ``#FID IID``, or ``#IID`` / ``IID`` alone), or no header at all, in which
case the first two columns are FID and IID and the rest are named ``PHENO1, PHENO2, ...`` (covariate
files: ``COVAR1, ...``). ``-9``, ``NA``, ``nan`` (any letter case) and empty fields are missing
values. pandas objects are taken too: a Series or DataFrame indexed by IID (or by a two-level
``(FID, IID)`` index, or with ``FID``/``IID`` columns).
"""

from __future__ import annotations

import logging
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from veskar.sources import open_text

if TYPE_CHECKING:
    import pandas as pd

log = logging.getLogger("veskar")

MISSING = frozenset({"-9", "na", "nan", ""})


@dataclass
class SampleTable:
    """Values by sample: ``fid`` may be None (IDs given by IID alone); ``values`` is float64,
    one row per sample, NaN where missing; ``origin`` names the file (or "DataFrame") in messages."""

    fid: list[str] | None
    iid: list[str]
    columns: list[str]
    values: np.ndarray
    origin: str


@dataclass
class Matched:
    """The analysed samples, in the genotype file's order.

    ``indices`` index the genotype file's samples (int64, increasing); ``fid``/``iid`` are their
    IDs; ``y`` the phenotype (float64); ``covariates`` the covariate columns (float64, n x c, no
    intercept) named by ``covariate_names``; ``dropped`` counts the genotyped samples left out,
    by reason."""

    indices: np.ndarray
    fid: list[str]
    iid: list[str]
    y: np.ndarray
    phenotype_name: str
    covariates: np.ndarray
    covariate_names: list[str]
    n_genotyped: int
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
    scale = np.linalg.norm(x, axis=0)
    scale[scale == 0] = 1.0
    _, r = np.linalg.qr(x / scale)
    d = np.abs(np.diag(r))
    tol = max(n, q) * np.finfo(float).eps * (d.max() if d.size else 1.0) * 1e3
    bad = [names[j] for j in range(q) if d[j] <= tol]
    if bad:
        raise ValueError(
            "the covariates are collinear after dropping samples with missing values: "
            + ", ".join(repr(b) for b in bad)
            + " depend on the other columns (remove them or the duplicated information)"
        )


def _is_missing(text: str) -> bool:
    return text.lower() in MISSING


def _parse_number(text: str, origin: str, line: int, column: str) -> float:
    if _is_missing(text):
        return np.nan
    try:
        value = float(text)
    except ValueError:
        raise ValueError(
            f"{origin}:{line}: column {column!r} holds {text!r}, not a number: categorical covariates are not "
            "encoded here — give one 0/1 column per category"
        ) from None
    if not np.isfinite(value):
        return np.nan
    return value


def _parse_block(rows: list[list[str]], width: int) -> np.ndarray | None:
    """The values of a block of fields at once, as _parse_number gives them one by one, or None
    when a field is not a plain number (a missing-value word included)."""
    texts = np.array(rows, dtype=str).reshape(len(rows), width)
    try:
        values = texts.astype(np.float64)
    except ValueError:
        return None
    values[np.isin(texts, list(MISSING)) | ~np.isfinite(values)] = np.nan
    return values


def read_sample_file(path: str | os.PathLike[str], kind: str = "phenotype") -> SampleTable:
    """Reads a phenotype (``kind="phenotype"``) or covariate (``"covariate"``) file in plink's
    habits. Raises FileNotFoundError naming a missing file and ValueError naming the file and line
    of a malformed one."""
    origin = os.fspath(path)
    if not os.path.exists(origin):
        raise FileNotFoundError(2, f"{kind} file not found: {origin}", origin)
    with open_text(origin) as f:
        lines = [(i + 1, ln.split()) for i, ln in enumerate(f) if ln.strip()]
    if not lines:
        raise ValueError(f"{origin}: the {kind} file is empty")
    first = lines[0][1]
    head = [h.lstrip("#") if j == 0 else h for j, h in enumerate(first)]
    if first[0].startswith("#") or head[:2] == ["FID", "IID"] or head[0] == "IID":
        body = lines[1:]
        if head[:2] == ["FID", "IID"]:
            has_fid, columns = True, head[2:]
        elif head[0] == "IID":
            has_fid, columns = False, head[1:]
        else:
            raise ValueError(f"{origin}:1: a header must start with FID IID, #FID IID or #IID, not {first[0]!r}")
    else:
        body = lines
        has_fid = True
        prefix = "PHENO" if kind == "phenotype" else "COVAR"
        columns = [f"{prefix}{j + 1}" for j in range(len(first) - 2)]
    width = len(columns) + (2 if has_fid else 1)
    if not columns:
        raise ValueError(f"{origin}: the {kind} file has no value columns after the sample IDs")
    if len(set(columns)) != len(columns):
        dup = sorted({c for c in columns if columns.count(c) > 1})
        raise ValueError(f"{origin}:1: column names repeat: {', '.join(dup)}")
    fid: list[str] = []
    iid: list[str] = []
    off = 2 if has_fid else 1
    for line, fields in body:
        if len(fields) != width:
            raise ValueError(f"{origin}:{line}: {len(fields)} fields, expected {width}")
    if has_fid:
        fid = [fields[0] for _, fields in body]
    iid = [fields[off - 1] for _, fields in body]
    values = _parse_block([fields[off:] for _, fields in body], len(columns))
    if values is None:  # a field numpy does not take as a number: value by value, naming it
        values = np.empty((len(body), len(columns)), dtype=np.float64)
        for row, (line, fields) in enumerate(body):
            for j, c in enumerate(columns):
                values[row, j] = _parse_number(fields[off + j], origin, line, c)
    table = SampleTable(fid if has_fid else None, iid, columns, values, origin)
    _refuse_duplicates(table)
    return table


def from_pandas(obj: Any, kind: str = "phenotype") -> SampleTable:
    """A Series or DataFrame indexed by IID (or ``(FID, IID)``), or with FID/IID columns."""
    import pandas as pd

    origin = "the phenotype DataFrame" if kind == "phenotype" else "the covariate DataFrame"
    if isinstance(obj, pd.Series):
        frame = obj.to_frame(name=obj.name if obj.name is not None else ("PHENO1" if kind == "phenotype" else "COVAR1"))
    elif isinstance(obj, pd.DataFrame):
        frame = obj
    else:
        raise TypeError(f"{kind}: expected a path, a pandas Series or DataFrame, got {type(obj).__name__}")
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
        v = np.where(np.isfinite(v) & (v != -9), v, np.nan)
        values[:, j] = v
    table = SampleTable(fid, iid, columns, values, origin)
    _refuse_duplicates(table)
    return table


def load(obj: Any, kind: str = "phenotype") -> SampleTable:
    if isinstance(obj, SampleTable):
        return obj
    if isinstance(obj, (str, os.PathLike)):
        return read_sample_file(obj, kind)
    return from_pandas(obj, kind)


def _refuse_duplicates(table: SampleTable) -> None:
    keys = list(zip(table.fid, table.iid)) if table.fid is not None else table.iid
    if len(set(keys)) != len(keys):
        seen: set[Any] = set()
        dup = next(k for k in keys if k in seen or seen.add(k))  # type: ignore[func-returns-value]
        shown = " ".join(dup) if isinstance(dup, tuple) else dup
        raise ValueError(f"{table.origin}: sample {shown} appears more than once")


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
    """The samples of a genotype file (its FIDs and IIDs in file order; FIDs None for a file that
    names samples by IID alone, as a VCF) that have the phenotype and every covariate. Refuses
    duplicate IDs, a phenotype file that names none of the genotyped samples, and non-numeric
    covariates; says on the ``veskar`` logger how many were kept."""
    n_geno = len(geno_iid)
    keys = list(zip(geno_fid, geno_iid)) if geno_fid is not None else list(geno_iid)
    if len(set(keys)) != n_geno:
        raise ValueError("the genotype file lists a sample more than once")
    ptable = load(pheno, "phenotype")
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
        ctable = load(covar, "covariate")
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
    if idx.size == 0:
        raise ValueError(f"{ptable.origin}: no genotyped sample has the phenotype and every covariate")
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
        dropped=dropped,
    )


def as_frame(matched: Matched) -> pd.DataFrame:
    """The matched samples as a DataFrame indexed by IID (FID a column), phenotype then covariates."""
    import pandas as pd

    data = {"FID": matched.fid, matched.phenotype_name: matched.y}
    for j, c in enumerate(matched.covariate_names):
        data[c] = matched.covariates[:, j]
    return pd.DataFrame(data, index=pd.Index(matched.iid, name="IID"))


def select_samples(
    geno_iid: Sequence[str], samples: Sequence[str] | None, origin: str = "genotypes"
) -> np.ndarray | None:
    """Positions (int64) of the IIDs ``samples`` among the genotyped ones, in the order given; None
    for None (every sample). Refuses an empty list, an IID given twice, one the genotype file does
    not hold and, where the file repeats an IID, the ambiguity."""
    if samples is None:
        return None
    if isinstance(samples, str):
        raise TypeError("samples: expected a list of IIDs, not one string")
    wanted = [str(s) for s in samples]
    if not wanted:
        raise ValueError("samples: the list of IIDs is empty")
    if len(set(wanted)) != len(wanted):
        dup = next(w for i, w in enumerate(wanted) if w in wanted[:i])
        raise ValueError(f"samples: {dup} is listed more than once")
    rows: dict[str, int] = {}
    repeated: set[str] = set()
    for i, iid in enumerate(geno_iid):
        if iid in rows:
            repeated.add(iid)
        rows[iid] = i
    unknown = [w for w in wanted if w not in rows]
    if unknown:
        shown = ", ".join(unknown[:5]) + (f" and {len(unknown) - 5} more" if len(unknown) > 5 else "")
        raise ValueError(f"samples: {len(unknown)} IIDs not in {origin}: {shown}")
    ambiguous = [w for w in wanted if w in repeated]
    if ambiguous:
        raise ValueError(f"samples: {origin} lists IID {ambiguous[0]} more than once")
    return np.fromiter((rows[w] for w in wanted), dtype=np.int64, count=len(wanted))
