"""The mixed-model scanners of ``gwas(model="lmm" | "lowrank")``.

Each scanner does its model's set-up once, in its constructor (kinship of the analysed samples,
eigendecomposition, null fit), then tests blocks of the analysis' markers. Columns (after the
common ones of the table):

``BETA``
    Effect per copy of A1, the counted allele.
``SE``
    Its standard error.
``P``
    Wald p-value: Student's t with n - q - 1 degrees of freedom (q the covariates with the
    intercept), for both models (GEMMA's ``p_wald``; FaST-LMM's).
``P_LRT``
    Likelihood-ratio p-value against the null model (one degree of freedom). The linear mixed
    model compares the two ML likelihoods each at its own maximum over lambda (GEMMA's
    ``p_lrt``); with ``lambda_per_marker=False``, and in the low-rank model, both at the null's
    lambda.

A marker that does not vary among the analysed samples gets NaN in every column (plink2 reports
NA there).

The linear mixed model centres its kinship over the analysed samples (P K P, P = I - 11'/n), as
GEMMA's ``-lmm`` does with any ``-k`` matrix: a kinship computed over, or given for, more samples
than are analysed gives GEMMA's ``H2``, ``LOGL_ML`` and ``P_LRT`` (lambda and the Wald test do not
change with the centring). The low-rank model takes its kinship as it is.

The model-level values go to ``attrs``: ``LAMBDA``, the null model's variance ratio lambda =
residual variance / genetic variance of the kernels (GEMMA reports its inverse as its
"lambda"), ``VG`` and ``VE`` the genetic and residual variance components (for the kinship the
model uses), ``H2`` the share of the genetic component, ``VG tr(K)/n / (VG tr(K)/n + VE)``
(GEMMA's PVE), ``LOGL_ML`` the null model's largest ML log-likelihood (GEMMA's "MLE
log-likelihood"; the low-rank model's at its REML lambda) and ``LOGL_REML`` its restricted one.
The low-rank model reports the same for its rank-k kernel (its trace the kept eigenvalues' sum),
and ``RANK``.

The eigendecomposition and the products around it run on the extension's OpenBLAS on one
thread: the table is the same bits for any thread count, ``OPENBLAS_NUM_THREADS`` included.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from veskar import _core, params
from veskar._linalg import eigh, inverse_symmetric, matmul
from veskar.association import Study
from veskar.kinship import as_kinship, at_samples, kinship_matrix
from veskar.markers import Markers, MarkerSet

COLUMNS = ("BETA", "SE", "P", "P_LRT")
# Eigenvalues below this are rounding noise of a semi-definite kinship: set to 0 (as GEMMA).
ZERO_EIGENVALUE = 1e-10


def _kinship_of(study: Study, standardize: bool, markers: Any = None) -> np.ndarray:
    """The analysed samples' kinship: computed from the analysis' markers (or the subset
    ``markers`` of them), or taken from the study's own (labelled by IID, or an unlabelled array
    of every genotyped sample in file order)."""
    if study.kinship is None:
        chosen = study.markers if markers is None else _subset(study.markers, markers)
        return kinship_matrix(chosen, standardize=standardize)[0]
    frame = as_kinship(study.kinship, study.source.iid)
    return at_samples(frame, study.matched.iid)


class _Subset(MarkerSet):
    """The analysis' markers restricted to some marker numbers."""

    picked: np.ndarray

    def blocks(self, start: int = 0, stop: int | None = None, sites: bool = True):  # type: ignore[override]
        for block in super().blocks(start, stop, sites):
            keep = np.isin(block.index, self.picked)
            if keep.all():
                yield block
            else:
                yield Markers(block.index[keep], block.rows[keep], block.a1_first[keep], block.a1_freq[keep],
                              block.obs[keep], block.sites[keep] if block.sites is not None else None, block.stop)


def _subset(markers: MarkerSet, chosen: Any) -> MarkerSet:
    """The markers a low-rank kinship is computed from: a count spread evenly over the source's
    markers, or their numbers."""
    total = markers.source.n_markers
    if total is None:
        total = sum(len(b.rows) for b in markers.source.blocks(sites=False))
    if np.ndim(chosen) == 0:
        count = params.count("kinship_markers", int(chosen) if not isinstance(chosen, bool) else chosen, 1)
        picked = np.unique(np.linspace(0, total - 1, min(count, total)).round().astype(np.int64))
    else:
        picked = np.unique(np.asarray(chosen, dtype=np.int64))
        if picked.size == 0 or picked[0] < 0 or picked[-1] >= total:
            raise ValueError(f"kinship_markers must be marker numbers within [0, {total})")
    subset = _Subset(markers.source, markers.indices, markers.maf, markers.threads, markers.chunk)
    subset.picked = picked
    return subset


def _centred(k: np.ndarray) -> np.ndarray:
    """P K P with P = I - 11'/n: the kinship centred over the analysed samples, as GEMMA's
    ``-lmm`` takes any ``-k`` matrix (a kinship computed over more samples, or given, is not
    centred over those analysed). The restricted likelihood, so lambda and the Wald test, do not
    change with it; the ML likelihood and the trace do."""
    rows = k.mean(axis=1)
    c = k - rows[:, None]
    c -= rows[None, :]
    c += rows.mean()
    return c


def _eigen(k: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(eigenvalues ascending, U') of the kinship, on one BLAS thread."""
    s, u_t = eigh(k)
    if s[0] < -1e-6 * max(1.0, float(s[-1])):
        raise ValueError(f"kinship is not positive semi-definite (eigenvalue {s[0]:.3g})")
    return np.where(s < ZERO_EIGENVALUE, 0.0, s), u_t


def _constant_rows(g: np.ndarray) -> np.ndarray:
    return g.max(axis=1) == g.min(axis=1) if g.shape[1] else np.ones(g.shape[0], dtype=bool)


def _decode(study: Study, markers: Markers) -> np.ndarray:
    """Copies of A1 at the analysed samples, missing calls at their mean (float32)."""
    return _core.bed_packed_decode_rows_f32(markers.rows, study.source.n_samples,
                                            np.arange(len(markers), dtype=np.int64), markers.row_flip,
                                            markers.row_maf, sample_indices=study.matched.indices)


def _variance_attrs(s: np.ndarray, xcov: np.ndarray, y_rot: np.ndarray, lbd: float,
                    trace_mean: float, rest: tuple[np.ndarray, np.ndarray] | None = None) -> dict[str, float]:
    """The null's components at its ratio: VG the REML scale of the rotated generalised least
    squares (weights 1 / (s + lambda)), VE = lambda VG. ``rest``: the design and phenotype
    outside a low-rank kernel's eigenvectors (there the weight is 1 / lambda)."""
    w = 1.0 / (s + lbd)
    xw = xcov * w[:, None]
    xtx, xty = matmul(xcov.T, xw), matmul(xw.T, y_rot)
    if rest is not None:
        xtx, xty = xtx + matmul(rest[0].T, rest[0]) / lbd, xty + matmul(rest[0].T, rest[1]) / lbd
    beta = matmul(inverse_symmetric(xtx), xty)
    r = y_rot - matmul(xcov, beta)
    weighted = np.sum(w * r * r)
    n = len(y_rot)
    if rest is not None:
        r2 = rest[1] - matmul(rest[0], beta)
        weighted, n = weighted + np.sum(r2 * r2) / lbd, len(rest[1])
    vg = float(weighted / (n - xcov.shape[1]))
    ve = lbd * vg
    return {"VG": vg, "VE": ve, "H2": vg * trace_mean / (vg * trace_mean + ve)}


class LmmScanner:
    """The linear mixed model on eigen-rotated data, each marker with its own REML variance ratio
    (GEMMA's ``-lmm``), or at the null's ratio for every marker (EMMAX/P3D) with
    ``lambda_per_marker=False``.

    Options: ``standardize`` (the kinship's form when computed; default False, GEMMA's ``-gk 1``
    centred form), ``low``/``high`` (the search interval of log10(lambda), default -5 and 5),
    ``tol`` (relative tolerance of the searches on log10(lambda), default 1e-6),
    ``lambda_per_marker`` (default True). The kinship is the study's (``gwas(kinship=)``) or
    computed from the analysis' markers.
    """

    columns: tuple[str, ...] = COLUMNS

    def __init__(self, study: Study, *, standardize: bool = False, low: float = -5.0, high: float = 5.0,
                 tol: float = 1e-6, lambda_per_marker: bool = True) -> None:
        self.study = study
        self.threads = study.threads
        self.low, self.high, self.tol, self.per_marker = float(low), float(high), float(tol), bool(lambda_per_marker)
        x = np.asarray(study.x, dtype=np.float64)
        matched = study.matched
        self.df = matched.n - x.shape[1] - 1
        if self.df < 1:
            raise ValueError(f"{matched.n} samples leave no degree of freedom for {x.shape[1]} covariates and a marker")
        k = _centred(_kinship_of(study, standardize))
        trace_mean = float(np.trace(k)) / k.shape[0]
        self.s, u_t = _eigen(k)
        del k
        rotated = matmul(u_t, np.column_stack([x, np.asarray(matched.y, dtype=np.float64)]))
        self.xcov = np.ascontiguousarray(rotated[:, :-1])
        self.y_rot = np.ascontiguousarray(rotated[:, -1])
        self.u_t = u_t.astype(np.float32)
        del u_t, rotated
        # Both likelihoods of the likelihood-ratio test at their maxima over lambda (GEMMA's).
        lbd, ml, reml = _core.lmm_reml_null_f32(self.s, self.xcov, self.y_rot, self.low, self.high, tol=self.tol,
                                                ml_max=True)
        self.log10_lbd = float(np.log10(lbd))
        # At one lambda for every marker, the test compares the two likelihoods at that lambda.
        self.nullml = float(ml) if self.per_marker else _core.ml_loglike_null_f32(self.s, self.xcov, self.y_rot,
                                                                                  self.log10_lbd)
        self.attrs: dict[str, Any] = {"LAMBDA": float(lbd), "LOGL_ML": float(ml), "LOGL_REML": float(reml)}
        self.attrs.update(_variance_attrs(self.s, self.xcov, self.y_rot, float(lbd), trace_mean))

    def scan_dosages(self, g: np.ndarray) -> np.ndarray:
        """The columns of dosages of A1 (float32, markers x analysed samples)."""
        g = np.ascontiguousarray(g, dtype=np.float32)
        out = np.full((g.shape[0], len(self.columns)), np.nan)
        varies = ~_constant_rows(g)
        if varies.any():
            if self.per_marker:
                res = _core.lmm_reml_chunk_from_snp_f32(self.s, self.xcov, self.y_rot, self.low, self.high,
                                                        g[varies], self.u_t, tol=self.tol, threads=self.threads,
                                                        nullml=self.nullml, ml_max=True)
            else:
                res = _core.lmm_assoc_chunk_from_snp_f32(self.s, self.xcov, self.y_rot, self.log10_lbd, g[varies],
                                                         self.u_t, threads=self.threads, nullml=self.nullml)
            with np.errstate(invalid="ignore", divide="ignore"):
                res[:, 2] = _core.student_t_p_f64(res[:, 0] / res[:, 1], self.df)
            out[varies] = res
        return out

    def scan(self, markers: Markers) -> np.ndarray:
        return self.scan_dosages(_decode(self.study, markers))

    def finish(self, table: Any) -> None:
        pass


class LowRankScanner:
    """The low-rank mixed model (FaST-LMM): the kinship's leading ``rank`` eigenpairs, the null's
    variance ratio by REML once, every marker tested at it.

    Options: ``rank`` (eigenpairs kept; default: every eigenvalue above zero), ``kinship_markers``
    (the markers the kinship is computed from when it is not given: a number of markers spread
    evenly over the source, or their numbers; default: all), ``standardize`` (default False),
    ``low``/``high``.
    """

    columns: tuple[str, ...] = COLUMNS

    def __init__(self, study: Study, *, rank: int | None = None, kinship_markers: Any = None,
                 standardize: bool = False, low: float = -5.0, high: float = 5.0) -> None:
        self.study = study
        matched = study.matched
        self.indices, self.threads = matched.indices, study.threads
        self.low, self.high = float(low), float(high)
        if study.kinship is not None and kinship_markers is not None:
            raise ValueError("kinship_markers chooses the markers of a computed kinship: not with kinship=")
        k = _kinship_of(study, standardize, kinship_markers)
        s, u_t = _eigen(k)
        del k
        positive = int((s > 0).sum())
        if rank is None:
            rank = positive
        rank = params.count("rank", rank, 1)
        if rank > matched.n:
            raise ValueError(f"rank must be within [1, {matched.n}], got {rank}")
        rank = min(rank, positive) or 1
        s, u = s[::-1][:rank].copy(), np.ascontiguousarray(u_t[::-1][:rank].T)
        del u_t
        x = np.asarray(study.x, dtype=np.float64)
        # The packed kernel adds the intercept itself.
        self.x_extra = np.ascontiguousarray(x[:, 1:] if np.all(x[:, 0] == 1.0) else x)
        self.y = np.ascontiguousarray(matched.y, dtype=np.float64)
        self.x = np.column_stack([np.ones(matched.n), self.x_extra])
        self.df = matched.n - self.x.shape[1] - 1
        self.s32 = s.astype(np.float32)
        self.u_sel = u.astype(np.float32)
        # Rows of the source's samples: the kernel reads those of the analysed ones.
        self.u_file = np.zeros((study.source.n_samples, rank), dtype=np.float32)
        self.u_file[self.indices] = self.u_sel
        # The null fit on the same projections, for the attributes.
        s64, u64 = self.s32.astype(np.float64), self.u_sel.astype(np.float64)
        u1tx = matmul(u64.T, self.x)
        u2tx = np.ascontiguousarray(self.x - matmul(u64, u1tx))
        u1ty = matmul(u64.T, self.y)
        u2ty = np.ascontiguousarray(self.y - matmul(u64, u1ty))
        delta, ml, reml = _core.fastlmm_reml_null_f32(s64, u1tx, u2tx, u1ty, u2ty, low=self.low, high=self.high)
        self.attrs: dict[str, Any] = {"LAMBDA": float(delta), "LOGL_ML": float(ml), "LOGL_REML": float(reml),
                                      "RANK": rank}
        # The components of the low-rank kernel U1 S U1' the model fits.
        self.attrs.update(_variance_attrs(s64, u1tx, u1ty, float(delta), float(s64.sum()) / matched.n,
                                          rest=(u2tx, u2ty)))

    def scan(self, markers: Markers) -> np.ndarray:
        g = _decode(self.study, markers)
        out = np.full((len(markers), len(self.columns)), np.nan)
        varies = ~_constant_rows(g)
        if varies.any():
            res = _core.fastlmm_assoc_packed_f32(
                np.ascontiguousarray(markers.rows[varies]), self.study.source.n_samples, markers.row_flip[varies],
                markers.row_maf[varies], self.u_file, self.s32, self.y,
                x=self.x_extra if self.x_extra.shape[1] else None, sample_indices=self.indices,
                low=self.low, high=self.high, threads=self.threads)[3]
            # The kernel's P is the normal tail; the full model's (and fastlmm's) is Student's t.
            with np.errstate(invalid="ignore", divide="ignore"):
                res[:, 2] = _core.student_t_p_f64(res[:, 0] / res[:, 1], self.df)
            out[varies] = res
        return out

    def finish(self, table: Any) -> None:
        pass
