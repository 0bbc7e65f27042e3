"""The genomic relationship matrix of a PLINK set, streamed from its ``.bed`` a block of markers
at a time through the packed kernel ``grm_packed_f64``."""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from veskar import _core, sources
from veskar._api import public

if TYPE_CHECKING:
    import pandas as pd

# Markers the kernel multiplies at a time; chunks are whole multiples of it, so that the matrix
# is the same bits whatever the chunk size.
KERNEL_BLOCK = 256


def kinship_matrix(geno: sources.Genotypes, indices: np.ndarray | None, standardize: bool = True,
                   maf: float = 0.0, threads: int = 0, chunk: int | None = None,
                   markers: np.ndarray | None = None) -> tuple[np.ndarray, int]:
    """The n x n matrix of the samples at ``indices`` (all, in file order, when None) over the
    markers at ``markers`` (increasing; all when None), and the number of markers that vary.
    The standardised form divides each pair by the markers called in both (plink2, GCTA), the
    centred form by the markers that vary (GEMMA)."""
    if geno.kind not in ("plink", "vcf"):
        raise TypeError("a kinship is computed from a PLINK set or a VCF by its path, not an open reader")
    if not 0.0 <= maf <= 0.5:
        raise ValueError(f"maf must be within [0, 0.5], got {maf}")
    if chunk is not None and chunk < 1:
        raise ValueError(f"chunk must be a positive number of markers, got {chunk}")
    sel = None if indices is None else np.ascontiguousarray(indices, dtype=np.int64)
    n = geno.n_samples if sel is None else len(sel)
    if chunk is None:
        # About 16 MiB of packed rows; a VCF's are decoded as float32 first, four bytes a call.
        width = geno.row_bytes if geno.kind == "plink" else 4 * max(geno.n_samples, 1)
        chunk = max(1, sources.CHUNK_BYTES // width)
    chunk = -(-chunk // KERNEL_BLOCK) * KERNEL_BLOCK
    out = np.zeros((n, n))
    pairs = np.zeros((n, n)) if standardize else None
    used = 0
    blocks = geno.packed_blocks(chunk=chunk) if geno.kind == "plink" else _vcf_packed_blocks(geno, chunk)
    for first, rows in blocks:
        if markers is not None:
            lo, hi = np.searchsorted(markers, [first, first + len(rows)])
            if lo == hi:
                continue
            rows = rows[markers[lo:hi] - first]
        used += _core.grm_packed_f64(rows, geno.n_samples, out, pair_counts=pairs, sample_indices=sel,
                                     standardize=standardize, min_maf=maf, threads=threads, block=KERNEL_BLOCK)
    if used == 0:
        raise ValueError(f"{geno.path}: no marker varies among the {n} samples (with maf >= {maf})")
    if pairs is None:
        out /= used
    else:
        if not pairs.all():
            i, j = np.argwhere(pairs == 0)[0]
            raise ValueError(f"{geno.path}: samples {i} and {j} of the selection share no called marker")
        out /= pairs
    return out, used


def _vcf_packed_blocks(geno: sources.Genotypes, chunk: int) -> Iterator[tuple[int, np.ndarray]]:
    """(first marker, packed rows of every sample) of a VCF in blocks of exactly ``chunk`` markers
    (the last one shorter), copies of ALT counted, as in a PLINK set converted from it: the blocks
    the kernel sees, and so the matrix, do not depend on how the reader splits the file."""
    pending: list[np.ndarray] = []
    held = first = 0
    for _, g in sources.dense_blocks(geno, geno.iid, np.arange(geno.n_samples), chunk):
        pending.append(sources.pack_dosages(g))
        held += len(g)
        while held >= chunk:
            rows = np.concatenate(pending)
            yield first, rows[:chunk]
            pending, held, first = [rows[chunk:]], held - chunk, first + chunk
    if held:
        yield first, np.concatenate(pending)


def _sample_indices(geno: sources.Genotypes, samples: Sequence[str] | None) -> np.ndarray | None:
    if samples is None:
        return None
    if isinstance(samples, str):
        raise TypeError("samples: expected a sequence of IIDs, not one string")
    wanted = [str(s) for s in samples]
    if not wanted:
        raise ValueError("samples must name at least one sample")
    if len(set(wanted)) != len(wanted):
        raise ValueError("samples lists an IID more than once")
    position: dict[str, int] = {}
    repeated = set()
    for i, iid in enumerate(geno.iid):
        if iid in position:
            repeated.add(iid)
        position[iid] = i
    unknown = [s for s in wanted if s not in position]
    if unknown:
        raise ValueError(f"{geno.path}: {len(unknown)} of the samples are not genotyped: " + ", ".join(unknown[:5]))
    ambiguous = [s for s in wanted if s in repeated]
    if ambiguous:
        raise ValueError(f"{geno.path}: IID {ambiguous[0]!r} names more than one sample")
    return np.array([position[s] for s in wanted], dtype=np.int64)


@public
def kinship(
    source: str | os.PathLike[str] | Any,
    samples: Sequence[str] | None = None,
    standardize: bool = True,
    maf: float = 0.0,
    threads: int = 0,
    chunk: int | None = None,
) -> pd.DataFrame:
    """Genomic relationship matrix of a PLINK set or a VCF.

    Each marker is standardised over the chosen samples with the frequency p of its counted allele
    among their calls: ``z = (g - 2p) / sqrt(2p(1 - p))`` (``standardize=True``, plink2
    ``--make-rel`` and GCTA's matrix) or ``z = g - 2p`` (``standardize=False``, GEMMA's ``-gk 1``);
    a missing call is the mean (``z = 0``). The standardised matrix divides each pair's ``Z'Z`` by
    the number of markers called in both (plink2, GCTA: their correction for missing calls; a
    monomorphic marker counts there), the centred one by the number m of markers that vary among
    the samples (GEMMA). The ``.bed`` is read a block of markers at a time, so memory is the n x n
    matrix and one block.

    Parameters
    ----------
    source : str, os.PathLike or Genotypes
        A PLINK set by its prefix or one of its ``.bed``/``.bim``/``.fam`` files, or a VCF (plain
        or gzip; its records with a GT field).
    samples : sequence of str, optional
        IIDs of the samples, in the order wanted; None takes every sample of the file.
    standardize : bool, default True
        The standardised form (True) or the centred form (False).
    maf : float, default 0.0
        Markers whose minor-allele frequency among the samples' calls is below it are left out.
    threads : int, default 0
        Worker threads; 0 uses the module's pool. The result is the same bits for any value.
    chunk : int, optional
        Markers read at a time (rounded up to a multiple of 256); by default about 16 MiB of the
        ``.bed`` (of float32 calls for a VCF). The result does not depend on it.

    Returns
    -------
    pandas.DataFrame
        n x n float64, index and columns the samples' IIDs (both named ``IID``);
        ``attrs["N_MARKERS"]`` holds the number of markers that vary among the samples.

    Raises
    ------
    FileNotFoundError
        A missing member of the PLINK set, or the VCF, naming it.
    TypeError
        An open reader as the source.
    ValueError
        An IID that is not genotyped (or names several samples), a repeated IID,
        ``maf`` outside [0, 0.5], a chunk below 1, no marker that varies, or (standardised form) two
        samples without a marker called in both.
    KeyboardInterrupt
        Ctrl+C, noticed between blocks of markers.

    Examples
    --------
    >>> import tempfile, os
    >>> rng = np.random.default_rng(0)
    >>> g = rng.integers(0, 3, size=(50, 4))  # 50 markers, 4 samples
    >>> with tempfile.TemporaryDirectory() as d:
    ...     prefix = os.path.join(d, "toy")
    ...     codes = np.array([0, 2, 3], dtype=np.uint8)[g]
    ...     bed = codes[:, 0] | codes[:, 1] << 2 | codes[:, 2] << 4 | codes[:, 3] << 6
    ...     with open(prefix + ".bed", "wb") as f:
    ...         _ = f.write(b"\\x6c\\x1b\\x01" + bed.astype(np.uint8).tobytes())
    ...     with open(prefix + ".bim", "w") as f:
    ...         _ = f.writelines(f"1 m{j} 0 {j + 1} A G\\n" for j in range(50))
    ...     with open(prefix + ".fam", "w") as f:
    ...         _ = f.writelines(f"f{s} s{s} 0 0 0 -9\\n" for s in range(4))
    ...     grm = veskar.kinship(prefix)
    ...     pair = veskar.kinship(prefix, samples=["s3", "s0"])
    >>> grm.shape, list(pair.index)
    ((4, 4), ['s3', 's0'])
    >>> p = g.mean(axis=1, keepdims=True) / 2
    >>> with np.errstate(invalid="ignore"):  # a monomorphic marker adds zeros
    ...     z = np.nan_to_num((g - 2 * p) / np.sqrt(2 * p * (1 - p)))
    >>> bool(np.allclose(grm.to_numpy(), z.T @ z / 50, atol=1e-12))
    True
    """
    import pandas as pd

    geno = sources.open_genotypes(source)
    indices = _sample_indices(geno, samples)
    matrix, used = kinship_matrix(geno, indices, standardize, maf, threads, chunk)
    ids = geno.iid if indices is None else [geno.iid[i] for i in indices]
    index = pd.Index(ids, name="IID")
    frame = pd.DataFrame(matrix, index=index, columns=index.copy())
    frame.attrs["N_MARKERS"] = used
    return frame
