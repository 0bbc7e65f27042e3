"""Genome-wide association in one call: ``gwas()`` streams the markers of a genotype source through
a model's scanner and returns one table in plink2's ``.glm.linear`` layout.

A model is a :class:`Scanner`: built once per analysis from a :class:`Study` (the source, the
analysed samples, the design, the analysis' markers and workers), it then turns one block of
markers at a time into its columns. ``MODELS`` names the scanner of each model; the command line
offers its keys. A new model is one module with its scanner and one entry there.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np

from veskar import _core, params
from veskar._api import public
from veskar._linalg import inverse_symmetric, matmul
from veskar.markers import Markers, MarkerSet
from veskar.sources import Source, open_source
from veskar.tables import Matched, match_samples

if TYPE_CHECKING:
    import pandas as pd

log = logging.getLogger("veskar")

COMMON = ("#CHROM", "POS", "ID", "REF", "ALT", "A1", "A1_FREQ", "OBS_CT")
# Each model's scanner, as "module:class" below veskar (imported when the model is asked for).
MODELS = {
    "glm": "association:GlmScanner",
    "lmm": "mixed:LmmScanner",
    "lowrank": "mixed:LowRankScanner",
    "farmcpu": "farmcpu:FarmCpuScanner",
}


@dataclass
class Study:
    """What a scanner is built from: the genotype ``source``; the analysed samples ``matched`` (the
    phenotype and covariates); the design ``x`` (intercept, covariates, principal components:
    n x q float64); the analysis' ``markers`` (the samples, the maf filter, the blocks) and its
    ``threads``; and the options the caller gave the model's kinship (``kinship``)."""

    source: Source
    matched: Matched
    x: np.ndarray
    markers: MarkerSet
    threads: int
    kinship: Any = None
    threads_asked: int = 0  # the caller's value: 0 is resolved again where a cluster's task runs


@dataclass
class Table:
    """A gwas table as columns, without pandas: ``index`` the markers' numbers (int64,
    increasing), ``columns`` each column's values by name in the table's order, ``attrs`` what
    ``gwas()`` puts in its DataFrame's attrs. ``frame()`` is that DataFrame."""

    index: np.ndarray
    columns: dict[str, np.ndarray]
    attrs: dict[str, Any] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.index)

    def position(self, number: int) -> int | None:
        """The row of marker ``number``, or None where the table has none."""
        at = int(np.searchsorted(self.index, number))
        return at if at < len(self.index) and self.index[at] == number else None

    def frame(self) -> pd.DataFrame:
        import pandas as pd

        frame = pd.DataFrame(self.columns)
        frame.attrs.update(self.attrs)
        return frame

    @staticmethod
    def concat(parts: Sequence[Table], names: Sequence[str]) -> Table:
        parts = [p for p in parts if len(p)]
        if not parts:
            return Table(np.zeros(0, np.int64), {c: np.zeros(0, dtype=object) for c in names})
        if len(parts) == 1:
            return parts[0]
        return Table(np.concatenate([p.index for p in parts]),
                     {c: np.concatenate([p.columns[c] for p in parts]) for c in parts[0].columns})


class Scanner(Protocol):
    """A model of ``gwas``.

    ``columns``: the names of the model's columns, after the common ones; ``attrs``: the model's
    values for the table's attributes. ``scan(markers)`` gives float64 (len(markers),
    len(columns)) for a block of the analysis' markers (effects per copy of A1: the kernels count
    A1 when handed ``markers.row_flip`` and ``markers.row_maf``); ``finish(table)`` completes the
    whole :class:`Table` once every block is scanned."""

    columns: tuple[str, ...]
    attrs: dict[str, Any]

    def scan(self, markers: Markers) -> np.ndarray: ...

    def finish(self, table: Table) -> None: ...


def inverse_cross_product(x: np.ndarray) -> np.ndarray:
    """(X'X)^-1 of a design already known to be of full rank, checked: an inverse that does not
    give back the identity would make every standard error wrong."""
    xtx = matmul(x.T, x)
    ixx = inverse_symmetric(xtx)
    err = np.abs(matmul(xtx, ixx) - np.eye(len(xtx))).max() if len(xtx) else 0.0
    if not np.isfinite(err) or err > 1e-6:
        raise ValueError(
            f"the design's cross-product cannot be inverted accurately (error {err:.3g}): rescale or remove "
            "near-dependent covariates"
        )
    return ixx


def scan_step(markers: int, threads: int) -> int:
    """Markers per parallel task of a scan: about four tasks a worker, so that a block of a few
    thousand markers keeps every worker busy (the result does not depend on it)."""
    return max(64, -(-markers // (4 * max(threads, 1))))


def glm_columns(out: np.ndarray) -> np.ndarray:
    """BETA, SE, T_STAT, P from a glmf32 table (effect, SE, covariates' p-values, marker p)."""
    beta, se, p = out[:, 0], out[:, 1], out[:, -1]
    with np.errstate(invalid="ignore", divide="ignore"):
        t = beta / se
    return np.column_stack([beta, se, t, p])


class GlmScanner:
    """Ordinary least squares of the phenotype on the design and one marker at a time."""

    columns: tuple[str, ...] = ("BETA", "SE", "T_STAT", "P")

    def __init__(self, study: Study, **options: Any):
        if options:
            raise TypeError(f"model 'glm' takes no option {', '.join(map(repr, options))}")
        self.study = study
        self.y = np.ascontiguousarray(study.matched.y, dtype=np.float64)
        self.x = np.ascontiguousarray(study.x, dtype=np.float64)
        self.ixx = inverse_cross_product(self.x)
        self.attrs: dict[str, Any] = {}

    def scan(self, markers: Markers) -> np.ndarray:
        s = self.study
        return _core.glmf32_packed_table(self.y, self.x, self.ixx, markers.rows, s.source.n_samples,
                                         markers.row_flip, markers.row_maf, sample_indices=s.matched.indices,
                                         threads=s.threads)

    def finish(self, table: Table) -> None:
        pass


def scanner_class(model: str) -> Any:
    import importlib

    where = MODELS[model]
    module, name = where.split(":")
    return getattr(importlib.import_module(f"veskar.{module}"), name)


def block_rows(markers: Markers, values: np.ndarray, columns: Sequence[str]) -> Table:
    """A block's rows of the table: its sites, the common columns, the model's."""
    cols: dict[str, np.ndarray] = {}
    if markers.sites is not None:
        for c in COMMON[:6]:
            cols[c] = markers.sites[c]
    cols["A1_FREQ"] = np.asarray(markers.a1_freq, dtype=np.float64)
    cols["OBS_CT"] = np.asarray(markers.obs, dtype=np.int64)
    for j, c in enumerate(columns):
        cols[c] = values[:, j] + 0.0  # no negative zero in the table
    return Table(markers.index, cols)


def empty_table(columns: Sequence[str]) -> Table:
    return Table.concat([], [*COMMON, *columns])


def no_markers(markers: MarkerSet) -> ValueError:
    """The refusal of an analysis left without a marker: by the maf filter, or an empty source."""
    if markers.dropped.get("maf"):
        return ValueError(f"{markers.source.origin}: no marker has a minor-allele frequency of {markers.maf} or more "
                          f"among the {markers.n} analysed samples (all {markers.dropped['maf']} left out by maf)")
    return ValueError(f"{markers.source.origin}: no marker to test")


def principal_components(markers: MarkerSet, k: int) -> tuple[np.ndarray, np.ndarray]:
    """k principal components of the analysed samples by the randomised SVD of the analysis'
    markers, held packed in memory (a quarter byte a call), and their eigenvalues."""
    blocks = [b.rows for b in markers.blocks(sites=False) if len(b)]
    if not blocks:
        raise no_markers(markers)
    packed = np.concatenate(blocks) if len(blocks) > 1 else blocks[0]
    try:
        values, vectors, _, _ = _core.rsvd_packed_subset(packed, markers.source.n_samples, k,
                                                         sample_indices=markers.indices)
    except RuntimeError as err:
        if "scaling denominator" in str(err):
            raise ValueError(f"{markers.source.origin}: no marker varies among the analysed samples") from None
        raise
    if vectors.shape[1] < k:
        raise ValueError(f"pcs={k}: only {vectors.shape[1]} components exist for these samples and markers")
    return np.asarray(vectors, dtype=np.float64), np.asarray(values[:k], dtype=np.float64)


def scan(study: Study, scanner: Scanner, progress_callback: Callable[[int, int], None] | None = None) -> Table:
    """Every marker of the study through the scanner, in one process."""
    parts = []
    total = study.source.n_markers or 0
    for markers in study.markers.blocks():
        if len(markers):
            parts.append(block_rows(markers, np.asarray(scanner.scan(markers), dtype=np.float64), scanner.columns))
        if progress_callback is not None:
            progress_callback(markers.stop, total)
    return Table.concat(parts, [*COMMON, *scanner.columns])


@public
def gwas(
    source: Any,
    pheno: Any,
    *,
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
    missing value, leaves out the markers below ``maf``, adds ``pcs`` principal components to the
    covariates, then tests every marker in turn, streaming the genotypes in blocks, and returns
    one row per marker in the layout of plink2's ``.glm.linear``.

    Parameters
    ----------
    source : str, os.PathLike or chunk reader
        A PLINK set (its prefix, or its ``.bed``/``.bim``/``.fam`` in any letter case), a VCF (plain
        or gzip; its biallelic records with a GT field), or an open
        ``BedChunkReader``/``VcfChunkReader`` opened with ``fill_missing=False`` (read once: not
        with ``pcs``, FarmCPU or a computed kinship).
    pheno : str, os.PathLike, pandas.Series or pandas.DataFrame
        Phenotype file in plink's habits (``FID IID ...`` header or none; ``NA``, ``nan`` and -9
        missing; see ``veskar.tables``) or a pandas object indexed by IID.
    covar : str, os.PathLike, pandas.Series or pandas.DataFrame, optional
        Covariates, in the same forms; numeric columns only. An intercept is always added.
    model : {"glm", "lmm", "lowrank", "farmcpu"}, default "glm"
        ``"glm"``: ordinary least squares per marker (plink2 ``--glm``); ``"farmcpu"``: FarmCPU's
        rounds of scans with pseudo-QTNs as covariates; ``"lmm"`` and ``"lowrank"``: the mixed
        models of ``veskar.mixed``.
    pcs : int, default 0
        Principal components of the analysed samples' genotypes (randomised SVD) added as
        covariates, named PC1, PC2, ... The SVD holds the analysis' packed genotypes in memory
        (a quarter byte per call).
    pheno_name : str, optional
        The phenotype column to use (plink2 ``--pheno-name``); the first column by default.
    covar_names : str or sequence of str, optional
        The covariate columns to use (plink2 ``--covar-name``); every column by default.
    maf : float, default 0.0
        Markers whose minor-allele frequency among the analysed samples is below it are left
        out before any scan: of the table, of the principal components, of the mixed models'
        kinship and of FarmCPU's rounds.
    chunk : int, optional
        Markers per block read at a time (memory); the table does not depend on it.
    threads : int, default 0
        Worker threads of this call, every kernel under it included; 0 takes the processors
        available (``VESKAR_NUM_THREADS`` where set; on a cluster, each task's worker's). The table
        does not depend on it.
    kinship : DataFrame, str, os.PathLike or numpy.ndarray, optional
        A kinship for the mixed models (their own is computed when None): labelled by IID (a
        DataFrame as ``kinship()`` returns, or a file ``write_kinship`` writes), or an unlabelled
        array of every genotyped sample in file order. Unused by "glm" and "farmcpu".
    out : str or os.PathLike, optional
        Also writes the table there as TAB-separated text (gzip when the name ends in ``.gz``),
        complete at its name or absent. Its folder must exist and be writable; it must not be
        one of the inputs.
    client : dask.distributed.Client, optional
        Runs the scan on a Dask ``distributed`` cluster: the scanner is sent once to each
        worker, each task reads its block of markers from the ``.bed`` by offset (every worker
        must see the PLINK set under the same path) and the blocks come back in marker order:
        the same table, to the bit, as one process. A source whose blocks are read by range
        only (a PLINK set).
    block : int, optional
        Markers per task on a cluster; by default 16 tasks per worker. The table does not
        depend on it.
    progress_callback : callable, optional
        Called as ``progress_callback(done, total)`` with two ints as the scan goes (after each
        block, or each finished task of a cluster): markers of the source scanned so far, and
        their number (0 where it is not known up front, as for a VCF). An exception it raises
        ends the scan and propagates.
    **options
        Model options: for "farmcpu" ``bin_sizes``, ``lead_counts``, ``p_threshold`` (0.01 /
        markers by default), ``ld_threshold`` (0.7) and ``max_rounds`` (10); for the mixed
        models those of ``veskar.mixed``.

    Returns
    -------
    pandas.DataFrame
        One row per marker kept, columns ``#CHROM POS ID REF ALT A1 A1_FREQ OBS_CT`` then the
        model's: ``BETA SE T_STAT P`` for "glm" and "farmcpu", ``BETA SE P P_LRT`` for the mixed
        models. REF and ALT name the alleles as plink2 reads the file (a ``.bim``'s sixth column
        REF and fifth ALT; a VCF's own); A1 is the counted allele, the one of lower frequency
        among the analysed samples' calls (the ``.bim``'s fifth column, or a VCF's REF, at one
        half), and A1_FREQ its frequency; BETA and T_STAT are per copy of A1. OBS_CT counts the
        analysed samples' calls; missing calls enter the fit at the marker's mean dosage.
        BETA, SE, T_STAT and P are NaN (NA in the file) for a marker without variation beyond
        the covariates. ``attrs`` holds ``model``, ``pheno_name`` and ``covar_names`` (the columns
        used), ``n_samples`` (used), ``n_dropped`` (samples left out, by reason), ``n_markers``
        (tested), ``markers_dropped`` (markers left out, by reason: ``maf``, and a VCF's
        ``multi-allelic`` records), with ``pcs`` the components' ``PC_EIGENVALUES``, and the
        model's values (the mixed models' ``LAMBDA``,
        ``LOGL_ML``, ``LOGL_REML``...; FarmCPU's ``ROUNDS``, ``CONVERGED``, ``PSEUDO_QTNS`` and
        ``PSEUDO_QTN_IDS``; a pseudo-QTN's row has no BETA or SE, and as P the median p-value of
        its covariate over the markers). FarmCPU logs whether its rounds converged, with the
        pseudo-QTNs, to the ``veskar`` logger (a warning when they did not).

    Raises
    ------
    FileNotFoundError
        A genotype, phenotype or covariate file, or the output's folder, that does not exist
        (``filename`` names it).
    ValueError
        An unknown model, a phenotype naming no genotyped sample, duplicate IDs, non-numeric
        covariates, or covariates that are collinear once samples with missing values are
        dropped (naming the covariates); an output that is one of the inputs; ``client`` with a
        source that is not read by range, or ``block`` without ``client``.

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
    return gwas_table(source, pheno, covar=covar, model=model, pcs=pcs, pheno_name=pheno_name,
                      covar_names=covar_names, maf=maf, chunk=chunk, threads=threads, kinship=kinship, out=out,
                      client=client, block=block, progress_callback=progress_callback, **options).frame()


def gwas_table(
    source: Any,
    pheno: Any,
    *,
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
) -> Table:
    """:func:`gwas` as a :class:`Table` of numpy columns, for callers that do without pandas (the
    command line): the same analysis, parameters, checks and file, and the same values, column for
    column, as the DataFrame that ``gwas()`` returns (``gwas()`` is ``gwas_table(...).frame()``)."""
    if model not in MODELS:
        raise ValueError(f"model must be one of {', '.join(map(repr, MODELS))}, not {model!r}")
    workers = params.threads(threads)
    maf = params.maf(maf)
    pcs = params.count("pcs", pcs, 0)
    chunk = params.positive("chunk", chunk)
    block = params.positive("block", block)
    if block is not None and client is None:
        raise ValueError("block: markers per task of a cluster, given with client=")
    path = params.output_path(out) if out is not None else None
    if kinship is not None and model not in ("lmm", "lowrank"):
        raise ValueError(f"kinship is used by the mixed models only, not by model {model!r}")
    cls = scanner_class(model)
    geno = open_source(source)
    if path is not None:
        params.check_outputs([path], [*geno.files, pheno, covar, kinship])
    if client is not None and not geno.seekable:
        raise ValueError(f"client: a cluster's tasks read their blocks by range, which {geno.origin} does not allow: "
                         "give a PLINK set")
    if not geno.repeatable and (pcs or model == "farmcpu" or (model in ("lmm", "lowrank") and kinship is None)):
        raise ValueError(f"{geno.origin} is read once: principal components, FarmCPU and a computed kinship read the "
                         "genotypes more than once; give the file's path")
    matched = match_samples(geno.fid, geno.iid, pheno, covar, pheno_name, covar_names)
    if pcs >= matched.n:
        raise ValueError(f"pcs={pcs}: only {matched.n} samples are analysed, so at most {matched.n - 1} components")
    markers = MarkerSet(geno, matched.indices, maf=maf, threads=workers, chunk=chunk)
    with params.thread_scope(workers):
        extra, names, eigenvalues = None, [], None
        if pcs:
            extra, eigenvalues = principal_components(markers, pcs)
            names = [f"PC{j + 1}" for j in range(pcs)]
        x = matched.design(extra=extra, extra_names=names)
        study = Study(geno, matched, x, markers, workers, kinship, params.count("threads", threads, 0))
        scanner: Scanner = cls(study, **options)
        study.kinship = None  # the scanner holds what it needs of it
        markers.dropped.clear()  # what the table leaves out, counted by its own pass
        if client is not None:
            from veskar.distributed import scan as scan_on_cluster

            table = scan_on_cluster(client, study, scanner, block, progress_callback)
        else:
            table = scan(study, scanner, progress_callback)
        if len(table) == 0:
            raise no_markers(markers)
        scanner.finish(table)
    dropped = {**geno.skipped, **markers.dropped}
    table.attrs.update({"model": model, "pheno_name": matched.phenotype_name,
                        "covar_names": list(matched.covariate_names), "n_samples": matched.n,
                        "n_dropped": dict(matched.dropped), "n_markers": len(table), "markers_dropped": dropped,
                        **scanner.attrs})
    if eigenvalues is not None:
        table.attrs["PC_EIGENVALUES"] = [float(v) for v in eigenvalues]
    if dropped:
        log.info("markers left out: %s", "; ".join(f"{v} {k}" for k, v in dropped.items()))
    if path is not None:
        from veskar import writer

        with params.thread_scope(workers):  # the rows' text is formatted on the call's workers
            writer.write_columns(table.columns, path)
    return table
