"""The mixed-model scanners of ``gwas(model="lmm" | "lowrank")``.

Each scanner does its model's set-up once, in its constructor (kinship of the analysed samples,
eigendecomposition, null fit), then tests chunks of markers: packed ``.bed`` rows
(``scan_packed``) or dense dosages (``scan_dense``). Columns (after the common ones of the
table):

``BETA``
    Effect per copy of the counted allele (``scan_packed``: the allele the packed kernels count
    under ``row_flip``; ``scan_dense``: ALT).
``SE``
    Its standard error.
``P``
    Wald p-value: Student's t with n - q - 1 degrees of freedom for the linear mixed model
    (GEMMA's ``p_wald``, q the covariates with the intercept), the normal distribution for the
    low-rank model (FaST-LMM's).
``P_LRT``
    Likelihood-ratio p-value against the null model (one degree of freedom).

A marker that does not vary among the analysed samples gets NaN in every column (plink2 reports
NA there).

The model-level values go to ``attrs``: ``LAMBDA``, the null model's variance ratio lambda =
residual variance / genetic variance of the kernels (GEMMA reports its inverse as its
"lambda"), ``VG`` and ``VE`` the genetic and residual variance components (for the kinship as
given), ``H2`` the share of the genetic component, ``VG tr(K)/n / (VG tr(K)/n + VE)`` (GEMMA's
PVE), ``LOGL_ML`` and ``LOGL_REML`` the null model's log-likelihoods. The low-rank model reports
the same for its rank-k kernel (its trace the kept eigenvalues' sum), and ``RANK``.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np

from veskar import _core
from veskar.kinship import kinship_matrix

if TYPE_CHECKING:
    from veskar.samples import Matched
    from veskar.sources import Genotypes

COLUMNS = ("BETA", "SE", "P", "P_LRT")
# Eigenvalues below this are rounding noise of a semi-definite kinship: set to 0 (as GEMMA).
ZERO_EIGENVALUE = 1e-10


def _kinship_of(geno: Genotypes, matched: Matched, kinship: Any, standardize: bool, maf: float,
                threads: int) -> np.ndarray:
    """The analysed samples' kinship: computed from the genotypes, or taken from the caller (a
    DataFrame by IID, or an array or a text matrix file such as GEMMA's ``.cXX.txt`` over the
    analysed or over all genotyped samples, in the genotype file's order)."""
    if kinship is None:
        return kinship_matrix(geno, matched.indices, standardize=standardize, maf=maf, threads=threads)[0]
    if isinstance(kinship, (str, os.PathLike)):
        path = os.fspath(kinship)
        if not os.path.exists(path):
            raise FileNotFoundError(2, f"kinship file not found: {path}", path)
        kinship = np.loadtxt(path, dtype=np.float64, ndmin=2)
    n = matched.n
    if hasattr(kinship, "index") and hasattr(kinship, "columns"):
        missing = [iid for iid in matched.iid if iid not in kinship.index or iid not in kinship.columns]
        if missing:
            raise ValueError(f"kinship: {len(missing)} analysed samples are not in its index, e.g. {missing[0]!r}")
        k = kinship.loc[matched.iid, matched.iid].to_numpy(dtype=np.float64)
    else:
        k = np.asarray(kinship, dtype=np.float64)
        if k.ndim != 2 or k.shape[0] != k.shape[1]:
            raise ValueError(f"kinship must be a square matrix, got shape {k.shape}")
        if k.shape[0] == geno.n_samples and k.shape[0] != n:
            k = k[np.ix_(matched.indices, matched.indices)]
        elif k.shape[0] != n:
            raise ValueError(f"kinship is {k.shape[0]} x {k.shape[0]}: expected the {n} analysed samples "
                             f"or the {geno.n_samples} genotyped ones")
    if not np.isfinite(k).all():
        raise ValueError("kinship holds NaN or infinite values")
    if not np.allclose(k, k.T, rtol=1e-10, atol=1e-12):
        raise ValueError("kinship is not symmetric")
    return np.ascontiguousarray(k)


def _eigen(k: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    s, u = np.linalg.eigh(k)
    if s[0] < -1e-6 * max(1.0, float(s[-1])):
        raise ValueError(f"kinship is not positive semi-definite (eigenvalue {s[0]:.3g})")
    return np.where(s < ZERO_EIGENVALUE, 0.0, s), u


def _constant_rows(g: np.ndarray) -> np.ndarray:
    return g.max(axis=1) == g.min(axis=1) if g.shape[1] else np.ones(g.shape[0], dtype=bool)


def _decode(rows: np.ndarray, n_samples: int, row_flip: np.ndarray, row_maf: np.ndarray,
            indices: np.ndarray) -> np.ndarray:
    return _core.bed_packed_decode_rows_f32(
        rows, n_samples, np.arange(len(rows), dtype=np.int64), np.ascontiguousarray(row_flip, dtype=bool),
        np.ascontiguousarray(row_maf, dtype=np.float32), sample_indices=indices)


def _variance_attrs(s: np.ndarray, xcov: np.ndarray, y_rot: np.ndarray, lbd: float,
                    trace_mean: float, rest: tuple[np.ndarray, np.ndarray] | None = None) -> dict[str, float]:
    """The null's components at its ratio: VG the REML scale of the rotated generalised least
    squares (weights 1 / (s + lambda)), VE = lambda VG. ``rest``: the design and phenotype
    outside a low-rank kernel's eigenvectors (there the weight is 1 / lambda)."""
    w = 1.0 / (s + lbd)
    xw = xcov * w[:, None]
    xtx, xty = xcov.T @ xw, xw.T @ y_rot
    if rest is not None:
        xtx, xty = xtx + rest[0].T @ rest[0] / lbd, xty + rest[0].T @ rest[1] / lbd
    beta = np.linalg.solve(xtx, xty)
    r = y_rot - xcov @ beta
    weighted = np.sum(w * r * r)
    n = len(y_rot)
    if rest is not None:
        r2 = rest[1] - rest[0] @ beta
        weighted, n = weighted + np.sum(r2 * r2) / lbd, len(rest[1])
    vg = float(weighted / (n - xcov.shape[1]))
    ve = lbd * vg
    return {"VG": vg, "VE": ve, "H2": vg * trace_mean / (vg * trace_mean + ve)}


class LmmScanner:
    """The linear mixed model on eigen-rotated data, each marker with its own REML variance ratio
    (GEMMA's ``-lmm``), or at the null's ratio for every marker (EMMAX/P3D) with
    ``lambda_per_marker=False``.

    Options: ``kinship`` (a DataFrame by IID or an array; default: computed from the genotypes of
    the analysed samples), ``standardize`` (the kinship's form when computed; default False, GEMMA's
    ``-gk 1`` centred form), ``kinship_maf``, ``low``/``high`` (the search interval of
    log10(lambda), default -5 and 5), ``tol`` (relative tolerance of the searches on
    log10(lambda), default 1e-6), ``lambda_per_marker`` (default True).
    """

    columns: tuple[str, ...] = COLUMNS

    def __init__(self, geno: Genotypes, matched: Matched, x: np.ndarray, *, threads: int = 0, kinship: Any = None,
                 standardize: bool = False, kinship_maf: float = 0.0, low: float = -5.0, high: float = 5.0,
                 tol: float = 1e-6, lambda_per_marker: bool = True) -> None:
        self.geno, self.indices, self.threads = geno, matched.indices, threads
        self.low, self.high, self.tol, self.per_marker = float(low), float(high), float(tol), bool(lambda_per_marker)
        x = np.asarray(x, dtype=np.float64)
        self.df = matched.n - x.shape[1] - 1
        if self.df < 1:
            raise ValueError(f"{matched.n} samples leave no degree of freedom for {x.shape[1]} covariates and a marker")
        k = _kinship_of(geno, matched, kinship, standardize, kinship_maf, threads)
        trace_mean = float(np.trace(k)) / k.shape[0]
        self.s, u = _eigen(k)
        del k
        # Annotated: some numpy releases' stubs type a float64 matrix product as bool.
        self.xcov: np.ndarray = np.ascontiguousarray(u.T @ np.asarray(x, dtype=np.float64), dtype=np.float64)
        self.y_rot: np.ndarray = np.ascontiguousarray(u.T @ np.asarray(matched.y, dtype=np.float64), dtype=np.float64)
        self.u_t = np.ascontiguousarray(u.T, dtype=np.float32)
        del u
        lbd, ml, reml = _core.lmm_reml_null_f32(self.s, self.xcov, self.y_rot, self.low, self.high, tol=self.tol)
        self.log10_lbd, self.nullml = float(np.log10(lbd)), float(ml)
        self.attrs: dict[str, float] = {"LAMBDA": float(lbd), "LOGL_ML": float(ml), "LOGL_REML": float(reml)}
        self.attrs.update(_variance_attrs(self.s, self.xcov, self.y_rot, float(lbd), trace_mean))

    def scan_dense(self, g: np.ndarray) -> np.ndarray:
        g = np.ascontiguousarray(g, dtype=np.float32)
        out = np.full((g.shape[0], len(self.columns)), np.nan)
        varies = ~_constant_rows(g)
        if varies.any():
            if self.per_marker:
                res = _core.lmm_reml_chunk_from_snp_f32(self.s, self.xcov, self.y_rot, self.low, self.high,
                                                        g[varies], self.u_t, tol=self.tol, threads=self.threads,
                                                        nullml=self.nullml)
            else:
                res = _core.lmm_assoc_chunk_from_snp_f32(self.s, self.xcov, self.y_rot, self.log10_lbd, g[varies],
                                                         self.u_t, threads=self.threads, nullml=self.nullml)
            with np.errstate(invalid="ignore", divide="ignore"):
                res[:, 2] = _core.student_t_p_f64(res[:, 0] / res[:, 1], self.df)
            out[varies] = res
        return out

    def scan_packed(self, rows: np.ndarray, row_flip: np.ndarray, row_maf: np.ndarray) -> np.ndarray:
        return self.scan_dense(_decode(rows, self.geno.n_samples, row_flip, row_maf, self.indices))


class LowRankScanner:
    """The low-rank mixed model (FaST-LMM): the kinship's leading ``rank`` eigenpairs, the null's
    variance ratio by REML once, every marker tested at it.

    Options: ``kinship`` (as for LmmScanner), ``rank`` (eigenpairs kept; default: every eigenvalue
    above zero), ``kinship_markers`` (the markers the kinship is computed from when it is not given:
    a number of markers spread evenly over the file, or their indices; default: all),
    ``standardize`` (default False), ``kinship_maf``, ``low``/``high``.
    """

    columns: tuple[str, ...] = COLUMNS

    def __init__(self, geno: Genotypes, matched: Matched, x: np.ndarray, *, threads: int = 0, kinship: Any = None,
                 rank: int | None = None, kinship_markers: Any = None, standardize: bool = False,
                 kinship_maf: float = 0.0, low: float = -5.0, high: float = 5.0) -> None:
        self.geno, self.indices, self.threads = geno, matched.indices, threads
        self.low, self.high = float(low), float(high)
        if kinship is None and kinship_markers is not None:
            k = _subset_kinship(geno, matched, kinship_markers, standardize, kinship_maf, threads)
        else:
            k = _kinship_of(geno, matched, kinship, standardize, kinship_maf, threads)
        s, u = _eigen(k)
        del k
        positive = int((s > 0).sum())
        if rank is None:
            rank = positive
        if not 1 <= rank <= matched.n:
            raise ValueError(f"rank must be within [1, {matched.n}], got {rank}")
        rank = min(rank, positive) or 1
        s, u = s[::-1][:rank].copy(), np.ascontiguousarray(u[:, ::-1][:, :rank])
        x = np.asarray(x, dtype=np.float64)
        # The packed kernel adds the intercept itself.
        self.x_extra = np.ascontiguousarray(x[:, 1:] if np.all(x[:, 0] == 1.0) else x)
        self.y = np.ascontiguousarray(matched.y, dtype=np.float64)
        self.x = np.column_stack([np.ones(matched.n), self.x_extra])
        self.s32 = s.astype(np.float32)
        self.u_sel = u.astype(np.float32)
        # Rows of the file's samples: the kernel reads those of the analysed ones.
        self.u_file = np.zeros((geno.n_samples, rank), dtype=np.float32)
        self.u_file[self.indices] = self.u_sel
        # The null fit on the same projections, for the dense markers and the attributes.
        s64, u64 = self.s32.astype(np.float64), self.u_sel.astype(np.float64)
        self.u1tx = np.ascontiguousarray(u64.T @ self.x)
        self.u2tx = np.ascontiguousarray(self.x - u64 @ self.u1tx)
        self.u1ty = np.ascontiguousarray(u64.T @ self.y)
        self.u2ty = np.ascontiguousarray(self.y - u64 @ self.u1ty)
        delta, ml, reml = _core.fastlmm_reml_null_f32(s64, self.u1tx, self.u2tx, self.u1ty, self.u2ty,
                                                      low=self.low, high=self.high)
        self.s64, self.u64 = s64, u64
        self.log10_delta, self.nullml = float(np.log10(delta)), float(ml)
        self.attrs: dict[str, float] = {"LAMBDA": float(delta), "LOGL_ML": float(ml), "LOGL_REML": float(reml),
                                        "RANK": float(rank)}
        # The components of the low-rank kernel U1 S U1' the model fits.
        self.attrs.update(_variance_attrs(s64, self.u1tx, self.u1ty, float(delta), float(s64.sum()) / matched.n,
                                          rest=(self.u2tx, self.u2ty)))

    def scan_packed(self, rows: np.ndarray, row_flip: np.ndarray, row_maf: np.ndarray) -> np.ndarray:
        flip = np.ascontiguousarray(row_flip, dtype=bool)
        maf = np.ascontiguousarray(row_maf, dtype=np.float32)
        g = _decode(rows, self.geno.n_samples, flip, maf, self.indices)
        out = np.full((len(rows), len(self.columns)), np.nan)
        varies = ~_constant_rows(g)
        if varies.any():
            res = _core.fastlmm_assoc_packed_f32(
                np.ascontiguousarray(rows[varies]), self.geno.n_samples, flip[varies], maf[varies], self.u_file,
                self.s32, self.y, x=self.x_extra if self.x_extra.shape[1] else None, sample_indices=self.indices,
                low=self.low, high=self.high, threads=self.threads)[3]
            out[varies] = res
        return out

    def scan_dense(self, g: np.ndarray) -> np.ndarray:
        g = np.asarray(g, dtype=np.float64)
        out = np.full((g.shape[0], len(self.columns)), np.nan)
        varies = ~_constant_rows(g)
        if varies.any():
            gv = g[varies] - g[varies].mean(axis=1, keepdims=True)
            g1 = gv @ self.u64
            g2 = gv - g1 @ self.u64.T
            out[varies] = _core.fastlmm_assoc_chunk_f32(
                self.s64, self.u1tx, self.u2tx, self.u1ty, self.u2ty, self.log10_delta,
                np.ascontiguousarray(g1, dtype=np.float32), np.ascontiguousarray(g2, dtype=np.float32),
                threads=self.threads, nullml=self.nullml)
        return out


def _subset_kinship(geno: Genotypes, matched: Matched, markers: Any, standardize: bool, maf: float,
                    threads: int) -> np.ndarray:
    """The kinship from a subset of the markers: a count spread evenly, or their indices."""
    if geno.kind != "plink":
        # A VCF's markers are not counted before it is read.
        raise ValueError("kinship_markers picks markers of a PLINK set; with a VCF leave it out or give kinship=")
    total = int(geno.n_markers or 0)
    if np.ndim(markers) == 0:
        count = int(markers)
        if count < 1:
            raise ValueError(f"kinship_markers must be at least 1, got {count}")
        picked = np.unique(np.linspace(0, total - 1, min(count, total)).round().astype(np.int64))
    else:
        picked = np.unique(np.asarray(markers, dtype=np.int64))
        if picked.size == 0 or picked[0] < 0 or picked[-1] >= total:
            raise ValueError(f"kinship_markers must be indices within [0, {total})")
    return kinship_matrix(geno, matched.indices, standardize, maf, threads, markers=picked)[0]
