"""Genome-wide association in one call: ``gwas()`` streams the markers of a genotype source
through a model's scanner and returns one table in plink2's ``.glm.linear`` layout.

A scanner is built once per analysis (the design, its inverse cross-product, a null model...) and
is then called on one block of markers at a time: ``scan_packed(rows, row_flip, row_maf)`` on
packed ``.bed`` rows of every sample of the file (the scanner selects the analysed ones), or
``scan_dense(g)`` on float32 copies of ALT at the analysed samples, missing calls mean-filled.
Both return float64 ``(markers, len(columns))``. ``scan_block`` runs one block from the
file to its rows of the table, the unit of work of one process and of a Dask cluster alike.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Callable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from veskar import _core, sources
from veskar._api import public
from veskar.samples import Matched, match_samples
from veskar.sources import Genotypes, open_genotypes
from veskar.writer import write_table

if TYPE_CHECKING:
    import pandas as pd

log = logging.getLogger("veskar")

COMMON = ("#CHROM", "POS", "ID", "REF", "ALT", "A1", "A1_FREQ", "OBS_CT")
MODELS = ("glm", "lmm", "lowrank", "farmcpu")


def _inverse_cross_product(x: np.ndarray) -> np.ndarray:
    """(X'X)^-1 of a design already known to be of full rank, checked: an inverse that does not
    give back the identity would make every standard error wrong."""
    xtx = x.T @ x
    ixx = np.linalg.inv(xtx)
    err = np.abs(xtx @ ixx - np.eye(len(xtx))).max() if len(xtx) else 0.0
    if not np.isfinite(err) or err > 1e-6:
        raise ValueError(
            f"the design's cross-product cannot be inverted accurately (error {err:.3g}): rescale or remove "
            "near-dependent covariates"
        )
    return ixx


def _step(markers: int, threads: int) -> int:
    """Markers per parallel task of a scan: about four tasks a worker, so that a block of a few
    thousand markers keeps every worker busy (the result does not depend on it)."""
    workers = threads if threads > 0 else (os.cpu_count() or 1)
    return max(64, -(-markers // (4 * workers)))


def _glm_columns(out: np.ndarray) -> np.ndarray:
    """BETA, SE, T_STAT, P from a glmf32 table (effect, SE, covariates' p-values, marker p)."""
    beta, se, p = out[:, 0], out[:, 1], out[:, -1]
    with np.errstate(invalid="ignore", divide="ignore"):
        t = beta / se
    return np.column_stack([beta, se, t, p])


class GlmScanner:
    """Ordinary least squares of the phenotype on the design and one marker at a time."""

    columns: tuple[str, ...] = ("BETA", "SE", "T_STAT", "P")

    def __init__(self, geno: Genotypes, matched: Matched, x: np.ndarray, *, threads: int = 0, **options: Any):
        if options:
            raise TypeError(f"model 'glm' takes no option {', '.join(map(repr, options))}")
        self.matched = matched
        self.n_samples = geno.n_samples
        self.y = np.ascontiguousarray(matched.y, dtype=np.float64)
        self.x = np.ascontiguousarray(x, dtype=np.float64)
        self.ixx = _inverse_cross_product(self.x)
        self.threads = threads
        self.attrs: dict[str, float] = {}

    def scan_packed(self, rows: np.ndarray, row_flip: np.ndarray, row_maf: np.ndarray) -> np.ndarray:
        out = _core.glmf32_packed(self.y, self.x, self.ixx, rows, self.n_samples, row_flip, row_maf,
                                  sample_indices=self.matched.indices, step=_step(len(rows), self.threads),
                                  threads=self.threads)
        return _glm_columns(out)

    def scan_dense(self, g: np.ndarray) -> np.ndarray:
        out = _core.glmf32(self.y, self.x, self.ixx, g, step=_step(len(g), self.threads), threads=self.threads)
        return _glm_columns(out)


class FarmCpuScanner:
    """FarmCPU: rounds of a fixed-effect scan with the pseudo-QTNs as covariates, REM to choose
    candidate leads, SUPER to drop those in linkage with a more significant one; ends when the
    pseudo-QTNs repeat or none passes the threshold. The constructor runs the rounds (a pass over
    the markers each); the scanner then scans with the last round's pseudo-QTNs as covariates,
    and ``finish`` gives each pseudo-QTN the median p-value of its covariate over the markers.

    Only the p-values of every marker (and the pseudo-QTNs' covariate p-values) stay in memory;
    the pseudo-QTNs' and candidates' packed rows are read from the file by offset."""

    columns: tuple[str, ...] = ("BETA", "SE", "T_STAT", "P")

    def __init__(
        self,
        geno: Genotypes,
        matched: Matched,
        x: np.ndarray,
        *,
        threads: int = 0,
        bin_sizes: Sequence[int] = (10_000, 100_000, 1_000_000),
        lead_counts: Sequence[int] = (5, 10, 20),
        p_threshold: float | None = None,
        ld_threshold: float = 0.7,
        max_rounds: int = 10,
        chunk: int | None = None,
    ):
        if geno.kind != "plink":
            raise ValueError("model 'farmcpu' reads packed rows: give a PLINK set")
        if max_rounds < 1 or not bin_sizes or not lead_counts:
            raise ValueError("farmcpu: max_rounds, bin_sizes and lead_counts must not be empty or zero")
        self.geno, self.matched = geno, matched
        self.n_samples = geno.n_samples
        self.y = np.ascontiguousarray(matched.y, dtype=np.float64)
        self.covar = np.ascontiguousarray(x, dtype=np.float64)
        self.threads, self.chunk = threads, chunk
        m = int(geno.n_markers or 0)
        bim = geno.bim()
        self.pos = _genome_positions(bim["#CHROM"].to_numpy(), bim["POS"].to_numpy(np.int64))
        self.flip, self.maf = _packed_row_stats(geno, matched, chunk, threads)
        threshold = 0.01 / max(m, 1) if p_threshold is None else float(p_threshold)
        q0 = self.covar.shape[1]
        qtns: list[int] = []
        rounds = 0
        while True:
            rounds += 1
            self._use(qtns)
            p, qtn_p = self._scan_all(q0)
            self.qtn_p = [float(np.nanmedian(qtn_p[:, j])) for j in range(len(qtns))]
            for row, value in zip(qtns, self.qtn_p):
                p[row] = value
            if rounds >= max_rounds or np.min(p) > threshold:
                break
            leads = self._rem(p, bin_sizes, lead_counts)
            candidates = sorted(set(leads) | set(qtns), key=lambda r: (-p[r], r))
            rows = np.array(candidates, np.int64)
            packed = self._rows(rows)
            keep = _core.farmcpu_super_packed(np.arange(len(rows), dtype=np.int64), p[rows], packed, self.n_samples,
                                              self.flip[rows], self.maf[rows],
                                              sample_indices=matched.indices, thr=ld_threshold)
            chosen = sorted(int(r) for r, k in zip(rows, keep) if k and p[r] <= threshold)
            if chosen == qtns:
                break
            qtns = chosen
        self.p = p
        self.attrs: dict[str, float] = {"ROUNDS": float(rounds), "PSEUDO_QTNS": float(len(self.qtns))}

    def _rows(self, rows: np.ndarray) -> np.ndarray:
        """Packed rows of the given markers, read by offset."""
        width = self.geno.row_bytes
        out = np.empty((len(rows), width), dtype=np.uint8)
        with open(self.geno.path + ".bed", "rb") as f:
            for k, r in enumerate(rows):
                f.seek(3 + int(r) * width)
                buf = f.read(width)
                if len(buf) != width:
                    raise RuntimeError(f"failed to read {self.geno.path}.bed: the file ended early")
                out[k] = np.frombuffer(buf, dtype=np.uint8)
        return out

    def _use(self, qtns: list[int]) -> None:
        """The design of a scan: the covariates, then the pseudo-QTNs' dosages."""
        self.qtns = list(qtns)
        x = self.covar
        if qtns:
            rows = np.array(qtns, np.int64)
            dosages = _core.bed_packed_decode_rows_f32(self._rows(rows), self.n_samples, np.arange(len(rows)),
                                                       self.flip[rows], self.maf[rows],
                                                       sample_indices=self.matched.indices)
            x = np.column_stack([x, dosages.T.astype(np.float64)])
        self.x = np.ascontiguousarray(x)
        self.ixx = _inverse_cross_product(self.x)

    def _glm(self, rows: np.ndarray, row_flip: np.ndarray, row_maf: np.ndarray) -> np.ndarray:
        return _core.glmf32_packed(self.y, self.x, self.ixx, rows, self.n_samples, row_flip, row_maf,
                                   sample_indices=self.matched.indices, step=_step(len(rows), self.threads),
                                   threads=self.threads)

    def _scan_all(self, q0: int) -> tuple[np.ndarray, np.ndarray]:
        """Marker p-values (1 where the marker has none) and, per marker, the p-values of the
        pseudo-QTNs' covariates (the columns after the q0 others)."""
        ps, covs = [], []
        for start, rows in self.geno.packed_blocks(chunk=self.chunk):
            stop = start + len(rows)
            out = self._glm(rows, self.flip[start:stop], self.maf[start:stop])
            ps.append(out[:, -1])
            covs.append(out[:, 2 + q0:-1])
        p = np.concatenate(ps)
        return np.where(np.isnan(p), 1.0, p), np.concatenate(covs)

    def _rem(self, p: np.ndarray, bin_sizes: Sequence[int], lead_counts: Sequence[int]) -> list[int]:
        """REM over every bin size and lead count; the leads of the smallest -2 log-likelihood.
        Only the markers that lead a bin at some size can be chosen, so the kernel sees those alone
        (their packed rows read by offset), in file order."""
        best = np.zeros(len(p), dtype=bool)
        for size in bin_sizes:
            bins = self.pos // int(size)
            order = np.lexsort((p, bins))
            first = np.r_[True, bins[order][1:] != bins[order][:-1]]
            lowest = np.repeat(p[order][first], np.diff(np.r_[np.flatnonzero(first), len(p)]))
            best[order[p[order] == lowest]] = True
        subset = np.flatnonzero(best).astype(np.int64)
        packed = self._rows(subset)
        sp, spos = np.ascontiguousarray(p[subset]), np.ascontiguousarray(self.pos[subset])
        flip, maf = self.flip[subset], self.maf[subset]
        choices = [
            _core.farmcpu_rem_packed(int(size), int(count), sp, spos, packed, self.n_samples, flip, maf, self.y,
                                     self.covar, sample_indices=self.matched.indices)
            for size in bin_sizes
            for count in lead_counts
        ]
        _, leads = min(choices, key=lambda choice: choice[0])
        return [int(subset[i]) for i in leads]

    def scan_packed(self, rows: np.ndarray, row_flip: np.ndarray, row_maf: np.ndarray) -> np.ndarray:
        return _glm_columns(self._glm(rows, row_flip, row_maf))

    def scan_dense(self, g: np.ndarray) -> np.ndarray:
        raise ValueError("model 'farmcpu' reads packed rows: give a PLINK set")

    def finish(self, table: pd.DataFrame) -> None:
        """The pseudo-QTNs' rows: collinear with their own covariate, they take its p-value; their
        IDs go to the table's attrs."""
        for row, value in zip(self.qtns, self.qtn_p):
            hit = table.index == row
            table.loc[hit, "P"] = value
        table.attrs["PSEUDO_QTN_IDS"] = [str(self.geno.bim()["ID"].iloc[r]) for r in self.qtns]


def _genome_positions(chrom: np.ndarray, pos: np.ndarray) -> np.ndarray:
    """Positions made distinct across chromosomes, so that no bin spans two of them: each
    chromosome starts at a multiple of 10^12 (a multiple of every bin size in use)."""
    _, first = np.unique(chrom, return_index=True)
    rank = np.empty(len(first), dtype=np.int64)
    rank[np.argsort(first)] = np.arange(len(first))
    _, code = np.unique(chrom, return_inverse=True)
    return np.ascontiguousarray(rank[code] * 10**12 + pos, dtype=np.int64)


def _packed_counts(rows: np.ndarray, geno: Genotypes, matched: Matched, threads: int
                   ) -> tuple[np.ndarray, np.ndarray]:
    """(A1 frequency, observed calls) of packed rows over the analysed samples (NaN frequency
    where no call is observed)."""
    counts = _core.bed_packed_row_counts(rows, geno.n_samples, sample_indices=matched.indices, threads=threads)
    obs = matched.n - counts[:, 3]
    a1 = 2 * counts[:, 0] + counts[:, 1]
    with np.errstate(invalid="ignore", divide="ignore"):
        a1_freq = np.where(obs > 0, a1 / (2.0 * obs), np.nan)
    return a1_freq, obs


def _row_maf(flip: np.ndarray, a1_freq: np.ndarray) -> np.ndarray:
    """Frequency of the allele the packed kernels count: A1 (= ALT) where flipped, REF elsewhere."""
    counted = np.where(flip, a1_freq, 1.0 - a1_freq)
    return np.ascontiguousarray(np.nan_to_num(counted, nan=0.0), dtype=np.float32)


def _packed_row_stats(geno: Genotypes, matched: Matched, chunk: int | None, threads: int
                      ) -> tuple[np.ndarray, np.ndarray]:
    flips, mafs = [], []
    for _, rows in geno.packed_blocks(chunk=chunk):
        flip = _core.bed_packed_row_flip_mask(rows, geno.n_samples)
        a1_freq, _ = _packed_counts(rows, geno, matched, threads)
        flips.append(flip)
        mafs.append(_row_maf(flip, a1_freq))
    return np.concatenate(flips), np.concatenate(mafs)


def _table(sites: pd.DataFrame, a1_freq: np.ndarray, obs: np.ndarray, values: np.ndarray,
           columns: Sequence[str], maf: float) -> pd.DataFrame:
    """A block's rows: its sites (indexed by marker number), the common columns, the model's."""
    frame = sites.copy()
    frame["A1"] = frame["ALT"]
    frame["A1_FREQ"] = a1_freq
    frame["OBS_CT"] = np.asarray(obs, dtype=np.int64)
    for j, c in enumerate(columns):
        frame[c] = values[:, j] + 0.0  # no negative zero in the table
    if maf > 0:
        minor = np.minimum(a1_freq, 1.0 - a1_freq)
        frame = frame[np.nan_to_num(minor, nan=0.0) >= maf]
    return frame


def packed_values(geno: Genotypes, scanner: Any, matched: Matched, start: int, stop: int, chunk: int | None = None
                  ) -> Iterator[tuple[int, np.ndarray, np.ndarray, np.ndarray]]:
    """(first marker, A1 frequency, observed calls, the scanner's columns) of markers start..stop-1
    of a PLINK set, read by offset ``chunk`` markers at a time; BETA and T_STAT per copy of A1."""
    for a, rows in geno.packed_blocks(start, stop, chunk):
        flip = _core.bed_packed_row_flip_mask(rows, geno.n_samples)
        a1_freq, obs = _packed_counts(rows, geno, matched, getattr(scanner, "threads", 0))
        values = np.array(scanner.scan_packed(rows, flip, _row_maf(flip, a1_freq)), dtype=np.float64)
        # The kernels count REF unless the row is flipped; the table reports effects of A1 = ALT.
        sign = np.where(flip, 1.0, -1.0)
        for c in ("BETA", "T_STAT"):
            if c in scanner.columns:
                values[:, scanner.columns.index(c)] *= sign
        yield a, a1_freq, obs, values


def scan_block(geno: Genotypes, scanner: Any, start: int, stop: int, chunk: int | None = None, *,
               matched: Matched | None = None, maf: float = 0.0,
               progress_callback: Callable[[int, int], None] | None = None) -> pd.DataFrame:
    """The table rows of markers start..stop-1 of a PLINK set: read by offset ``chunk`` markers at
    a time, their counts over the analysed samples, the scanner's columns, BETA and T_STAT per
    copy of A1 (= ALT). ``matched`` defaults to the scanner's; markers whose minor-allele
    frequency among the analysed samples is below ``maf`` are left out. Indexed by marker number.
    ``progress_callback(done, total)`` follows each chunk, in markers of the range."""
    import pandas as pd

    matched = matched if matched is not None else scanner.matched
    bim = geno.bim()
    parts = []
    for a, a1_freq, obs, values in packed_values(geno, scanner, matched, start, stop, chunk):
        parts.append(_table(bim.iloc[a:a + len(obs)], a1_freq, obs, values, scanner.columns, maf))
        if progress_callback is not None:
            progress_callback(a + len(obs) - start, stop - start)
    if not parts:
        return pd.DataFrame(columns=[*COMMON, *scanner.columns])
    return pd.concat(parts)


def _dense_stats(g: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(A1 frequency, observed calls, the chunk with missing calls at twice the frequency)."""
    called = ~np.isnan(g)
    obs = called.sum(axis=1)
    total = np.where(called, g, 0).sum(axis=1, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        freq = np.where(obs > 0, total / (2.0 * obs), np.nan)
    fill = np.float32(2.0) * np.nan_to_num(freq, nan=0.0).astype(np.float32)
    filled = np.ascontiguousarray(np.where(called, g, fill[:, None]), dtype=np.float32)
    return freq, obs, filled


def _principal_components(geno: Genotypes, matched: Matched, k: int, chunk: int | None) -> np.ndarray:
    """k principal components of the analysed samples by the randomised SVD on packed rows.
    A VCF is read once into packed form (the analysed samples only): the SVD then runs on the
    samples of the analysis, as for a PLINK set, and the file is not read again at every pass."""
    if geno.kind == "plink":
        packed = np.empty((int(geno.n_markers or 0), geno.row_bytes), dtype=np.uint8)
        for a, rows in geno.packed_blocks(chunk=chunk):
            packed[a:a + len(rows)] = rows
        n, sel = geno.n_samples, matched.indices
    else:
        blocks = []
        for _, g in sources.dense_blocks(geno, matched.iid, matched.indices, chunk):
            blocks.append(sources.pack_dosages(g))
        packed = np.concatenate(blocks) if blocks else np.zeros((0, (matched.n + 3) // 4), np.uint8)
        n, sel = matched.n, None
    if len(packed) == 0:
        raise ValueError("no markers to compute principal components from")
    _, vectors, _, _ = _core.rsvd_packed_subset(packed, n, k, sample_indices=sel)
    if vectors.shape[1] < k:
        raise ValueError(f"pcs={k}: only {vectors.shape[1]} components exist for these samples and markers")
    return np.asarray(vectors, dtype=np.float64)


def _scanner_class(model: str) -> Any:
    if model == "glm":
        return GlmScanner
    if model == "farmcpu":
        return FarmCpuScanner
    try:
        from veskar import mixed  # type: ignore[attr-defined]
    except ImportError:
        raise NotImplementedError(
            f"model {model!r} needs the mixed-model scanners (veskar.mixed), which this build does not have"
        ) from None
    return mixed.LmmScanner if model == "lmm" else mixed.LowRankScanner


def _check_output(out: str | os.PathLike[str] | None) -> str | None:
    if out is None:
        return None
    path = os.fspath(out)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(2, f"output folder not found: {folder}", folder)
    return path


@public
def gwas(
    source: Any,
    pheno: Any,
    covar: Any = None,
    model: str = "glm",
    pcs: int = 0,
    pheno_name: str | None = None,
    covar_names: str | Sequence[str] | None = None,
    maf: float = 0.0,
    chunk: int | None = None,
    threads: int = 0,
    kinship: Any = None,
    out: str | os.PathLike[str] | None = None,
    client: Any = None,
    block: int | None = None,
    progress_callback: Callable[[int, int], None] | None = None,
    **options: Any,
) -> pd.DataFrame:
    """Genome-wide association scan from genotype and phenotype files to one table.

    Matches the phenotype (and covariates) to the genotyped samples by ID, drops samples with a
    missing value, adds `pcs` principal components to the covariates, then tests every marker in
    turn, streaming the genotypes in chunks, and returns one row per marker in the layout of
    plink2's ``.glm.linear``.

    Parameters
    ----------
    source : str, os.PathLike or chunk reader
        A PLINK set (its prefix, or its ``.bed``/``.bim``/``.fam``), a VCF (plain or gzip), or an
        open ``BedChunkReader``/``VcfChunkReader`` (its chunks' columns are its samples).
    pheno : str, os.PathLike, pandas.Series or pandas.DataFrame
        Phenotype file in plink's habits (``FID IID ...`` header or none; ``-9``, ``NA``, ``nan``
        missing) or a pandas object indexed by IID.
    covar : str, os.PathLike, pandas.Series or pandas.DataFrame, optional
        Covariates, in the same forms; numeric columns only. An intercept is always added.
    model : {"glm", "lmm", "lowrank", "farmcpu"}, default "glm"
        ``"glm"``: ordinary least squares per marker (plink2 ``--glm``); ``"farmcpu"``: FarmCPU's
        rounds of scans with pseudo-QTNs as covariates (a PLINK set only); ``"lmm"`` and
        ``"lowrank"``: the mixed models of ``veskar.mixed``.
    pcs : int, default 0
        Principal components of the analysed samples' genotypes (randomised SVD) added as
        covariates, named PC1, PC2, ... The SVD holds the packed genotypes in memory (a quarter
        byte per call; a VCF is read once into that form).
    pheno_name : str, optional
        The phenotype column to use (plink2 ``--pheno-name``); the first column by default.
    covar_names : str or sequence of str, optional
        The covariate columns to use (plink2 ``--covar-name``); every column by default.
    maf : float, default 0.0
        Markers whose minor-allele frequency among the analysed samples is below it are left
        out of the table.
    chunk : int, optional
        Markers per block read at a time (memory); the table does not depend on it.
    threads : int, default 0
        Worker threads of the scans; 0 uses the module's pool. The table does not depend on it.
    kinship : numpy.ndarray or str, optional
        A kinship matrix for the mixed models (their own is built when None); unused by
        "glm" and "farmcpu".
    out : str or os.PathLike, optional
        Also writes the table there as TAB-separated text (gzip when the name ends in ``.gz``),
        through a temporary name renamed into place. Its folder must exist.
    client : dask.distributed.Client, optional
        Runs the scan on a Dask ``distributed`` cluster: the scanner is sent once to each
        worker, each task reads its block of markers from the ``.bed`` by offset (every worker
        must see the PLINK set under the same path) and the blocks come back in marker order:
        the same table, to the bit, as one process. A PLINK set only.
    block : int, optional
        Markers per task on a cluster; by default 16 tasks per worker. The table does not
        depend on it.
    progress_callback : callable, optional
        Called as ``progress_callback(done, total)`` with two ints as the scan goes (after each
        chunk, or each finished task of a cluster): markers scanned so far, and the number of
        markers of a PLINK set (0 for a VCF or a reader, whose count is not known up front).
        An exception it raises ends the scan and propagates.
    **options
        Model options: for "farmcpu" ``bin_sizes``, ``lead_counts``, ``p_threshold`` (0.01 /
        markers by default), ``ld_threshold`` (0.7) and ``max_rounds`` (10).

    Returns
    -------
    pandas.DataFrame
        One row per marker, columns ``#CHROM POS ID REF ALT A1 A1_FREQ OBS_CT`` then the model's:
        ``BETA SE T_STAT P`` for "glm" and "farmcpu", ``BETA SE P P_LRT`` for the mixed models
        (A1 is ALT, the ``.bim``'s fifth column; BETA and T_STAT per copy of A1; A1_FREQ and
        OBS_CT over the analysed samples' non-missing calls; missing calls enter the fit at the
        marker's mean dosage). BETA, SE, T_STAT and P are NaN (NA in the file) for a marker
        without variation beyond the covariates. ``attrs`` holds ``model``, ``n_samples`` (used),
        ``n_dropped`` (by reason) and the model's values (the mixed models' ``LAMBDA``, ``LOGL_ML``,
        ``LOGL_REML``...; FarmCPU's ``ROUNDS``, ``PSEUDO_QTNS`` and
        ``PSEUDO_QTN_IDS``; a pseudo-QTN's row has no BETA or SE, and as P the median p-value of
        its covariate over the markers).
        An open reader counts each marker's minor allele: its table names that allele ALT (= A1)
        and has no marker IDs (ID ".").

    Raises
    ------
    FileNotFoundError
        A genotype, phenotype or covariate file, or the output's folder, that does not exist
        (``filename`` names it).
    ValueError
        An unknown model, a phenotype naming no genotyped sample, duplicate IDs, non-numeric
        covariates, or covariates that are collinear once samples with missing values are
        dropped (naming the covariates); ``client`` with a source other than a PLINK set, or
        ``block`` below 1 or without ``client``.
    NotImplementedError
        ``model="lmm"``/``"lowrank"`` when ``veskar.mixed`` is not in this build.

    Examples
    --------
    >>> import tempfile, os
    >>> rng = np.random.default_rng(0)
    >>> with tempfile.TemporaryDirectory() as d:
    ...     ids = [f"s{i}" for i in range(40)]
    ...     sites = [veskar.SiteInfo("1", 100 + i, "A", "G") for i in range(5)]
    ...     g = rng.integers(0, 3, size=(5, 40)).astype(np.int8)
    ...     with veskar.PlinkStreamWriter(os.path.join(d, "toy"), ids, [-9.0] * 40) as w:
    ...         w.write_chunk(g, sites)
    ...     y = g[0] + rng.normal(size=40)
    ...     with open(os.path.join(d, "y.txt"), "w") as f:
    ...         _ = f.write("".join(f"{i} {i} {v}\\n" for i, v in zip(ids, y)))
    ...     table = veskar.gwas(os.path.join(d, "toy"), os.path.join(d, "y.txt"))
    >>> list(table.columns)
    ['#CHROM', 'POS', 'ID', 'REF', 'ALT', 'A1', 'A1_FREQ', 'OBS_CT', 'BETA', 'SE', 'T_STAT', 'P']
    >>> int(table["P"].idxmin()), int(table["OBS_CT"].iloc[0])
    (0, 40)
    """
    import pandas as pd

    if model not in MODELS:
        raise ValueError(f"model must be one of {', '.join(map(repr, MODELS))}, not {model!r}")
    if maf < 0 or maf > 0.5 or maf != maf:
        raise ValueError(f"maf must be within [0, 0.5], got {maf}")
    if pcs < 0:
        raise ValueError(f"pcs must be >= 0, got {pcs}")
    if chunk is not None and chunk < 1:
        raise ValueError(f"chunk must be >= 1, got {chunk}")
    if block is not None and (client is None or block < 1):
        raise ValueError(f"block: markers per task of a cluster (client=), >= 1; got {block}")
    path = _check_output(out)
    cls = _scanner_class(model)
    geno = open_genotypes(source)
    if client is not None:
        from veskar.distributed import require_plink

        require_plink(geno)  # before the scanner's work
    matched = match_samples(geno.fid, geno.iid, pheno, covar, pheno_name, covar_names)
    extra, names = None, []
    if pcs:
        if geno.kind == "reader":
            raise ValueError("pcs: principal components need a PLINK set or a VCF path, not an open reader")
        extra = _principal_components(geno, matched, pcs, chunk)
        names = [f"PC{j + 1}" for j in range(pcs)]
    x = matched.design(extra=extra, extra_names=names)
    if model in ("lmm", "lowrank"):
        options["kinship"] = kinship
    elif kinship is not None:
        raise ValueError(f"kinship is used by the mixed models only, not by model {model!r}")
    elif model == "farmcpu":
        options["chunk"] = chunk
    scanner = cls(geno, matched, x, threads=threads, **options)

    if client is not None:
        from veskar.distributed import scan as scan_on_cluster

        table = scan_on_cluster(client, geno, scanner, matched, chunk, maf, block, progress_callback)
    elif geno.kind == "plink":
        table = scan_block(geno, scanner, 0, int(geno.n_markers or 0), chunk, matched=matched, maf=maf,
                           progress_callback=progress_callback)
    else:
        parts = []
        done = 0
        for sites, g in sources.dense_blocks(geno, matched.iid, matched.indices, chunk):
            freq, obs, filled = _dense_stats(g)
            values = np.asarray(scanner.scan_dense(filled), dtype=np.float64)
            parts.append(_table(sites, freq, obs, values, scanner.columns, maf))
            done += len(sites)
            if progress_callback is not None:
                progress_callback(done, 0)
        table = pd.concat(parts) if parts else pd.DataFrame(columns=[*COMMON, *scanner.columns])
    finish = getattr(scanner, "finish", None)
    if finish is not None:
        finish(table)
    table = table.reset_index(drop=True)
    table.attrs.update({"model": model, "n_samples": matched.n, "n_dropped": dict(matched.dropped),
                        **scanner.attrs})
    if path is not None:
        write_table(table, path)
    return table
