"""Population structure of a genotype set: principal components (`pca`) and ancestry proportions
under the ADMIXTURE model (`admixture`), both over the package's randomised SVD and ADMIXTURE
kernels."""

from __future__ import annotations

import logging
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from veskar import _core, params
from veskar._api import public
from veskar._linalg import matmul, pinv_symmetric
from veskar.markers import MarkerSet
from veskar.sources import Source, open_source

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["pca", "admixture", "PCAResult", "AdmixtureResult"]

log = logging.getLogger("veskar")

# Markers decoded at a time when a pass needs dosages: bounded by this many bytes of float32.
DECODE_BYTES = 32 << 20


@dataclass
class PCAResult:
    """Principal components of the analysed samples.

    ``pcs``: DataFrame indexed by IID, columns ``PC1 .. PCk`` (plink2's ``.eigenvec`` without its
    FID column); ``eigenvalues``: float64, largest first, of the relationship matrix (plink2's
    ``.eigenval``); ``explained_variance_ratio``: each eigenvalue over the matrix's trace, the total
    variance (as scikit-learn names it); ``n_markers``: markers used."""

    pcs: pd.DataFrame
    eigenvalues: np.ndarray
    explained_variance_ratio: np.ndarray
    n_markers: int


@dataclass
class AdmixtureResult:
    """An ADMIXTURE fit.

    ``q``: ancestry proportions, DataFrame indexed by IID, columns ``K1 .. KK`` (rows sum to 1);
    ``p``: allele frequencies of each ancestral population, DataFrame indexed by marker ID with the
    same columns, each the frequency of the marker's ALT allele (a VCF's ALT; for a PLINK set the
    .bim's fifth column, plink2's ALT); ``loglik``: the log-likelihood of the genotypes at ``p``
    and ``q`` (binomial coefficients left out); ``iterations``: iterations the optimiser ran."""

    q: pd.DataFrame
    p: pd.DataFrame
    loglik: float
    iterations: int


def _decode_u8(packed: np.ndarray, n_samples: int, sample_indices: np.ndarray | None, count_first: bool
               ) -> np.ndarray:
    """Packed rows as the ADMIXTURE kernels take genotypes: uint8, rows x selected samples, copies
    of the allele coded 00 (``count_first``) or 11, 3 for a missing call."""
    m = len(packed)
    flip = np.full(m, count_first, dtype=bool)
    fill = np.full(m, 1.5, dtype=np.float32)  # a missing call decodes to 2 x 1.5 = 3
    dosage = _core.bed_packed_decode_rows_f32(packed, n_samples, np.arange(m, dtype=np.int64), flip, fill,
                                              sample_indices=sample_indices)
    return dosage.astype(np.uint8)


def _block_rows(n: int) -> int:
    return max(1, DECODE_BYTES // (4 * max(n, 1)))


def _trace(packed: np.ndarray, n: int, idx: np.ndarray | None, row_maf: np.ndarray, row_flip: np.ndarray) -> float:
    """Trace of the relationship matrix the SVD factors: the sum of squares of its centred
    matrix over the sum of 2 m (1 - m), with the markers decoded as the SVD took them."""
    sumsq = 0.0
    step = _block_rows(n if idx is None else len(idx))
    for a in range(0, len(packed), step):
        b = min(len(packed), a + step)
        rows = np.arange(a, b, dtype=np.int64)
        d = _core.bed_packed_decode_rows_f32(packed, n, rows, row_flip, row_maf, sample_indices=idx)
        centred = d.astype(np.float64) - 2.0 * row_maf[a:b, None].astype(np.float64)
        sumsq += float(np.einsum("ij,ij->", centred, centred))
    m = row_maf.astype(np.float64)
    return sumsq / float(np.sum(2.0 * m * (1.0 - m)))


def _rsvd(packed: np.ndarray, n: int, k: int, idx: np.ndarray | None, seed: int, origin: str,
          **options: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    try:
        return _core.rsvd_packed_subset(packed, n, k, sample_indices=idx, seed=seed, **options)
    except RuntimeError as err:
        if "scaling denominator" in str(err):
            raise ValueError(f"{origin}: no marker varies among the analysed samples") from None
        raise


def _sign_fixed(v: np.ndarray) -> np.ndarray:
    """Each column turned so that its entry of largest magnitude is positive: the same sign from
    run to run (an eigenvector's sign is otherwise arbitrary)."""
    v = np.asarray(v, dtype=np.float64)
    if v.size == 0:
        return v
    lead = v[np.argmax(np.abs(v), axis=0), np.arange(v.shape[1])]
    return v * np.where(lead < 0, -1.0, 1.0)


def _selection(geno: Source, samples: Sequence[str] | None) -> tuple[np.ndarray | None, list[str]]:
    idx = params.select_samples(geno.iid, samples, geno.origin)
    iids = list(geno.iid) if idx is None else [geno.iid[i] for i in idx]
    return idx, iids


def _packed(markers: MarkerSet) -> np.ndarray:
    """The analysis' markers as one packed matrix in memory (every sample of the source)."""
    blocks = [b.rows for b in markers.blocks(sites=False) if len(b)]
    if not blocks:
        return np.zeros((0, (markers.source.n_samples + 3) // 4), dtype=np.uint8)
    return np.concatenate(blocks) if len(blocks) > 1 else blocks[0]


@public
def pca(
    source: Any,
    *,
    k: int = 10,
    samples: Sequence[str] | None = None,
    maf: float = 0.0,
    seed: int = 42,
    threads: int = 0,
    power: int = 5,
    tol: float = 0.1,
) -> PCAResult:
    """Principal components of a genotype set by a randomised SVD.

    The genotypes of the analysed samples, each marker counting its minor allele and centred by
    twice its frequency (a missing call counts as the mean), give the relationship matrix
    ``A'A / sum(2 f (1 - f))``; its leading eigenvectors are the components. The SVD runs on the
    packed 2-bit rows, which are held in memory: m x ceil(n / 4) bytes for m markers and n
    samples, plus n x k for the components; the dosages are decoded in blocks of bounded size.

    Parameters
    ----------
    source : str or os.PathLike
        A PLINK set by its prefix (or one of its three files), or a VCF (plain or gzip) (its biallelic
        records with a GT field).
    k : int, default 10
        Components wanted; fewer come back when there are fewer samples or markers.
    samples : sequence of str, optional
        IIDs of the samples to analyse, in the order of the result's rows; None analyses every
        sample in file order.
    maf : float, default 0.0
        Markers whose minor-allele frequency over the analysed samples is below this are left out.
    seed : int, default 42
        Seed of the random sketch: the same seed gives the same components.
    threads : int, default 0
        Worker threads of this call, every kernel under it included; 0 takes the processors
        available. The result does not depend on it.
    power : int, default 5
        Most power iterations of the SVD.
    tol : float, default 0.1
        The SVD stops when its singular values change by less than this, relatively.

    Returns
    -------
    PCAResult
        ``pcs`` (DataFrame by IID, columns ``PC1 .. PCk``, each turned so that its entry of
        largest magnitude is positive), ``eigenvalues`` (float64, largest first),
        ``explained_variance_ratio`` (each eigenvalue over the total variance, the trace of the
        relationship matrix) and ``n_markers`` (markers used).

    Raises
    ------
    FileNotFoundError
        A missing genotype file, named by ``.filename``.
    ValueError
        ``k`` below 1, ``maf`` outside [0, 0.5], ``samples`` naming an IID the file does not
        hold (or one twice), or no marker left that varies among the analysed samples.
    TypeError
        An open reader as ``source``, or an argument of the wrong type.

    Examples
    --------
    >>> import tempfile
    >>> rng = np.random.default_rng(0)
    >>> freq = rng.uniform(0.1, 0.9, size=(300, 2))          # two populations
    >>> dosage = rng.binomial(2, freq[:, np.arange(40) % 2]).astype(np.int8)
    >>> with tempfile.TemporaryDirectory() as tmp:
    ...     w = veskar.PlinkStreamWriter(f"{tmp}/c", [f"s{i}" for i in range(40)], None)
    ...     w.write_chunk(dosage, [veskar.SiteInfo("1", 10 * j + 1, "A", "G") for j in range(300)])
    ...     w.close()
    ...     result = veskar.pca(f"{tmp}/c", k=3)
    >>> result.pcs.shape, list(result.pcs.columns)
    ((40, 3), ['PC1', 'PC2', 'PC3'])
    >>> bool((np.sign(result.pcs["PC1"].to_numpy()) == np.sign(result.pcs["PC1"].iloc[0]))[::2].all())
    True
    >>> bool(result.explained_variance_ratio[0] > 3 * result.explained_variance_ratio[1])
    True
    """
    import pandas as pd

    k = params.count("k", k, 1)
    seed = params.count("seed", seed, 0)
    power = params.count("power", power, 0)
    workers = params.threads(threads)
    maf = params.maf(maf)
    geno = open_source(source)
    if not geno.repeatable:
        raise TypeError("principal components are computed from a PLINK set or a VCF by its path, not an open reader")
    idx, iids = _selection(geno, samples)
    if k > len(iids):
        raise ValueError(f"k={k}: only {len(iids)} samples are analysed, so at most {len(iids)} components")
    n = geno.n_samples
    with params.thread_scope(workers):
        packed = _packed(MarkerSet(geno, idx, maf=maf, threads=workers))
        if len(packed) == 0:
            raise ValueError(f"{geno.origin}: no marker left for the principal components (maf {maf})")
        eigvals, vecs, row_maf, row_flip = _rsvd(packed, n, k, idx, seed, geno.origin, power=power, tol=tol)
        total = _trace(packed, n, idx, row_maf, row_flip)
    if not total > 0.0:  # every sample alike (all heterozygous, say): no direction to report
        raise ValueError(f"{geno.origin}: no marker varies among the analysed samples")
    values = eigvals.astype(np.float64)
    names = [f"PC{j + 1}" for j in range(len(values))]
    pcs = pd.DataFrame(_sign_fixed(vecs), index=pd.Index(iids, name="IID"), columns=names)
    fids = geno.fid if geno.fid is not None else geno.iid
    pcs.attrs["FID"] = list(fids) if idx is None else [fids[i] for i in idx]
    log.info("principal components of %d samples over %d markers", len(iids), len(packed))
    return PCAResult(pcs=pcs, eigenvalues=values, explained_variance_ratio=values / total, n_markers=len(packed))


def _svd_start(g: np.ndarray, packed: np.ndarray, n: int, idx: np.ndarray | None, big_k: int, seed: int,
               origin: str, rounds: int = 100) -> tuple[np.ndarray, np.ndarray]:
    """Starting P and Q (float32) from the leading K-1 sample eigenvectors V: the genotype
    frequencies G/2 are approximated by the rank-K matrix f 1' + (A V) V' / 2 (f the allele
    frequencies, A the centred genotypes), and P and Q fitted to it by alternating least squares,
    each kept in range by the kernels' projections."""
    m, n_sel = g.shape
    f = _core.admx_allele_frequency(g)
    rng = np.random.default_rng(seed)
    q = _core.admx_map_q_f32(rng.dirichlet(np.ones(big_k), size=n_sel).astype(np.float32))
    if big_k == 1:
        return _core.admx_map_p_f32(f[:, None].copy()), q
    _, v, _, _ = _rsvd(packed, n, big_k - 1, idx, seed, origin)
    av = _core.admx_multiply_a_omega(g, v, f).astype(np.float64) / 2.0
    v64, f64 = v.astype(np.float64), f.astype(np.float64)
    p = np.empty((m, big_k), dtype=np.float32)
    # The products and pseudo-inverses on one BLAS thread: the start, and so the fit, are the
    # same bits for any thread count.
    for _ in range(rounds):
        q64 = q.astype(np.float64)
        # P = T Q (Q'Q)^-1 with T = f 1' + (A V / 2) V', never formed.
        tq = np.outer(f64, q64.sum(axis=0)) + matmul(av, matmul(v64.T, q64))
        p = _core.admx_map_p_f32(matmul(tq, pinv_symmetric(matmul(q64.T, q64))).astype(np.float32))
        p64 = p.astype(np.float64)
        tp = np.outer(np.ones(n_sel), matmul(f64, p64)) + matmul(v64, matmul(av.T, p64))
        q_new = _core.admx_map_q_f32(matmul(tp, pinv_symmetric(matmul(p64.T, p64))).astype(np.float32))
        change = _core.admx_rmse_f32(q_new, q)
        q = q_new
        if change < 1e-5:
            break
    return p, q


@public
def admixture(
    source: Any,
    *,
    K: int,
    seed: int = 42,
    threads: int = 0,
    samples: Sequence[str] | None = None,
    max_iter: int = 1500,
) -> AdmixtureResult:
    """Ancestry proportions and ancestral allele frequencies under the ADMIXTURE model.

    Each genotype is binomial with frequency ``sum_k Q[i, k] P[j, k]``. The fit starts from the
    randomised SVD of the genotypes (alternating least squares of P and Q on its rank-K
    approximation) and climbs the likelihood by EM steps accelerated with Adam until a check
    gains less than 0.1; the best state checked is returned. The genotypes are held in memory, one
    byte per call (m x n) plus the packed rows (m x ceil(n / 4)) for the start.

    Parameters
    ----------
    source : str or os.PathLike
        A PLINK set by its prefix (or one of its three files), or a VCF (plain or gzip) (its biallelic
        records with a GT field).
    K : int
        Number of ancestral populations, at least 1 and at most the number of samples.
    seed : int, default 42
        Seed of the SVD's sketch and of the least-squares start: the same seed gives the same fit.
    threads : int, default 0
        Worker threads of this call, every kernel under it included; 0 takes the processors
        available. The result does not depend on it.
    samples : sequence of str, optional
        IIDs of the samples to analyse, in the order of the rows of Q; None takes every sample.
    max_iter : int, default 1500
        Most iterations of the optimiser.

    Returns
    -------
    AdmixtureResult
        ``q`` (DataFrame by IID, columns ``K1 .. KK``), ``p`` (DataFrame by marker ID, the same
        columns, frequencies of each marker's ALT allele: a VCF's ALT, a PLINK set's fifth .bim
        column), ``loglik`` (float64 log-likelihood at
        ``p`` and ``q``) and ``iterations``. The labels of the populations are arbitrary.

    Raises
    ------
    FileNotFoundError
        A missing genotype file, named by ``.filename``.
    ValueError
        ``K`` below 1 or above the number of samples, ``samples`` naming an IID the file does not
        hold (or one twice), a set without markers, or (K >= 2) no marker that varies.
    TypeError
        An open reader as ``source``, or an argument of the wrong type.

    Examples
    --------
    >>> import tempfile
    >>> rng = np.random.default_rng(0)
    >>> freq = rng.uniform(0.05, 0.95, size=(400, 2))        # two populations
    >>> dosage = rng.binomial(2, freq[:, np.arange(30) % 2]).astype(np.int8)
    >>> with tempfile.TemporaryDirectory() as tmp:
    ...     w = veskar.PlinkStreamWriter(f"{tmp}/c", [f"s{i}" for i in range(30)], None)
    ...     w.write_chunk(dosage, [veskar.SiteInfo("1", 10 * j + 1, "A", "G") for j in range(400)])
    ...     w.close()
    ...     fit = veskar.admixture(f"{tmp}/c", K=2)
    >>> fit.q.shape, fit.p.shape, list(fit.q.columns)
    ((30, 2), (400, 2), ['K1', 'K2'])
    >>> lead = fit.q["K1"].to_numpy() > 0.5                 # the populations are told apart
    >>> bool((lead[::2] == lead[0]).all() and (lead[1::2] != lead[0]).all())
    True
    """
    import pandas as pd

    big_k = params.count("K", K, 1)
    seed = params.count("seed", seed, 0)
    max_iter = params.count("max_iter", max_iter, 0)
    workers = params.threads(threads)
    geno = open_source(source)
    if not geno.repeatable:
        raise TypeError("an ADMIXTURE fit reads a PLINK set or a VCF by its path, not an open reader")
    idx, iids = _selection(geno, samples)
    if big_k > len(iids):
        raise ValueError(f"K = {big_k} ancestral populations for {len(iids)} samples: K must not exceed the samples")
    n = geno.n_samples
    with params.thread_scope(workers):
        parts = [b for b in geno.blocks() if len(b.rows)]
        if not parts:
            raise ValueError(f"{geno.origin}: no markers")
        packed = np.concatenate([b.rows for b in parts]) if len(parts) > 1 else parts[0].rows
        marker_ids = np.concatenate([b.sites["ID"] for b in parts if b.sites is not None])
        g = np.empty((len(packed), len(iids)), dtype=np.uint8)
        step = _block_rows(len(iids))
        # P reports the frequency of the allele the site table names ALT.
        count_first = geno.alleles[0] == "ALT"
        for a in range(0, len(packed), step):
            g[a : a + step] = _decode_u8(packed[a : a + step], n, idx, count_first)
        p0, q0 = _svd_start(g, packed, n, idx, big_k, seed, geno.origin)
        del packed
        p, q, _, iterations = _core.admx_adam_optimize_f32(g, p0, q0, max_iter=max_iter)
        p64, q64 = p.astype(np.float64), q.astype(np.float64)
        loglik = _core.admx_loglikelihood(g, p64, q64)
    names = [f"K{c + 1}" for c in range(big_k)]
    log.info("ADMIXTURE fit, K = %d: %d samples, %d markers, %d iterations, log-likelihood %.6g", big_k, len(iids),
             len(g), iterations, loglik)
    return AdmixtureResult(
        q=pd.DataFrame(q64, index=pd.Index(iids, name="IID"), columns=names),
        p=pd.DataFrame(p64, index=pd.Index(marker_ids, name="ID"), columns=names),
        loglik=float(loglik),
        iterations=int(iterations),
    )
