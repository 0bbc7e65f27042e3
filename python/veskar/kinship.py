"""Kinships: the genomic relationship matrix of a genotype source (`kinship`), and the one labelled
form every analysis takes, with its files.

A kinship is a pandas DataFrame of float64, indexed by IID with the same IDs as its columns (both
named ``IID``). It is written and read in three forms:

- ``"tsv"``: text with IDs, a header ``IID id1 id2 ...`` then one line per sample, its IID first
  (numbers in the shortest form that reads back to the same float64);
- ``"gcta"``: GCTA's binary GRM, ``PREFIX.grm.bin`` (the lower triangle with the diagonal, row by
  row, float32), ``PREFIX.grm.id`` (FID and IID per line) and ``PREFIX.grm.N.bin`` (the markers
  behind each pair, float32);
- ``"gemma"``: the bare matrix as text, no IDs (GEMMA's ``.cXX.txt``/``.sXX.txt``): read back as an
  unlabelled array, which an analysis takes only at its genotype file's sample count, in file order.

The matrix is the one n x n float64 array from its computation to its file: ``kinship()`` wraps it
without a copy, and ``write_kinship`` formats (or converts) a few of its rows at a time.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from veskar import _core, params, writer
from veskar._api import public
from veskar.markers import MarkerSet
from veskar.sources import open_source

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["kinship", "read_kinship", "write_kinship", "kinship_files", "Kinship", "KINSHIP_FORMATS"]

# Markers the kernel multiplies in float32 before their product joins the float64 sums; they are
# handed over in whole multiples of it, so that the matrix is the same bits whatever the chunk
# size or filter. It is also the markers read at a time by default.
KERNEL_BLOCK = 4096
# Bytes of a matrix's text or binary form made at a time when it is written or read.
WRITE_BYTES = 1 << 20
# Characters of a number in the text forms, at most (with its TAB).
NUMBER_CHARS = 25
KINSHIP_FORMATS = ("tsv", "gcta", "gemma")


class Kinship(NamedTuple):
    """A kinship as ``kinship(..., as_frame=False)`` returns it, without pandas: the IIDs of its
    rows (and columns), the n x n float64 matrix, and the number of markers that vary."""

    iid: list[str]
    matrix: np.ndarray
    n_markers: int


def _regrouped(markers: MarkerSet) -> Iterator[np.ndarray]:
    """The kept rows in groups of KERNEL_BLOCK (the last one shorter), whatever the blocks."""
    pending: list[np.ndarray] = []
    held = 0
    for block in markers.blocks(sites=False):
        if not len(block):
            continue
        pending.append(block.rows)
        held += len(block)
        if held >= KERNEL_BLOCK:
            rows = np.concatenate(pending) if len(pending) > 1 else pending[0]
            whole = held - held % KERNEL_BLOCK
            yield rows[:whole]
            pending, held = ([rows[whole:]] if held > whole else []), held - whole
    if held:
        yield np.concatenate(pending) if len(pending) > 1 else pending[0]


def kinship_matrix(markers: MarkerSet, standardize: bool = True) -> tuple[np.ndarray, int]:
    """The n x n matrix of the analysed samples over the kept markers, and the number of markers
    that vary among them (calls not all alike). The standardised form divides each pair by the
    markers called in both (plink2, GCTA), the centred form by the markers that vary (GEMMA).
    The pair counts live in the matrix's upper triangle until the kernel divides: one matrix."""
    n = markers.n
    source = markers.source
    out = np.zeros((n, n))
    missing = np.zeros(n + 1, dtype=np.int64) if standardize else None
    used = 0
    for rows in _regrouped(markers):
        used += _core.grm_packed_f32(rows, source.n_samples, out, missing=missing, sample_indices=markers.indices,
                                     standardize=standardize, min_maf=0.0, threads=markers.threads,
                                     block=KERNEL_BLOCK)
    if used == 0:
        raise ValueError(f"{source.origin}: no marker varies among the {n} samples"
                         + (f" (with maf ≥ {markers.maf})" if markers.maf else ""))
    try:
        _core.grm_finish(out, missing=missing, n_markers=used, threads=markers.threads)
    except ValueError as e:
        raise ValueError(f"{source.origin}: {e} (of the selection)") from None
    return out, used


def labelled(matrix: np.ndarray, iid: Sequence[str], n_markers: int | None = None) -> pd.DataFrame:
    """A matrix as the labelled kinship, without a copy."""
    import pandas as pd

    index = pd.Index(list(iid), name="IID")
    frame = pd.DataFrame(matrix, index=index, columns=index.copy(), copy=False)
    if n_markers is not None:
        frame.attrs["N_MARKERS"] = int(n_markers)
    return frame


@public
def kinship(
    source: Any,
    *,
    samples: Sequence[str] | None = None,
    standardize: bool = True,
    maf: float = 0.0,
    threads: int = 0,
    chunk: int | None = None,
    as_frame: bool = True,
) -> pd.DataFrame | Kinship:
    """Genomic relationship matrix of a genotype source.

    Each marker is standardised over the chosen samples with the frequency p of its counted allele
    among their calls: ``z = (g - 2p) / sqrt(2p(1 - p))`` (``standardize=True``, plink2
    ``--make-rel`` and GCTA's matrix) or ``z = g - 2p`` (``standardize=False``, GEMMA's ``-gk 1``);
    a missing call is the mean (``z = 0``). The standardised matrix divides each pair's ``Z'Z`` by
    the number of markers called in both (plink2, GCTA: their correction for missing calls; a
    marker that does not vary counts there), the centred one by the number m of markers that vary
    among the samples (GEMMA): those whose calls there are not all alike, so that a marker called
    heterozygous in every sample is not counted. The genotypes are read a block of markers at a
    time, so memory is the n x n matrix and one block. Each block's products are float32, summed
    in float64: the matrix agrees with a float64 computation to about 1e-7 of its largest
    element.

    Parameters
    ----------
    source : str, os.PathLike or source
        A PLINK set by its prefix or one of its ``.bed``/``.bim``/``.fam`` files, or a VCF (plain
        or gzip; its biallelic records with a GT field).
    samples : sequence of str, optional
        IIDs of the samples, in the order wanted; None takes every sample of the file.
    standardize : bool, default True
        The standardised form (True) or the centred form (False).
    maf : float, default 0.0
        Markers whose minor-allele frequency among the samples' calls is below it are left out.
    threads : int, default 0
        Worker threads of this call; 0 takes the processors available. The result is the same
        bits for any value.
    chunk : int, optional
        Markers read at a time; by default 4,096. The result does not depend on it.
    as_frame : bool, default True
        False returns the named tuple ``Kinship(iid, matrix, n_markers)`` without pandas, for a
        matrix written at once by :func:`write_kinship` within the memory of the matrix alone.

    Returns
    -------
    pandas.DataFrame or Kinship
        n x n float64, index and columns the samples' IIDs (both named ``IID``);
        ``attrs["N_MARKERS"]`` holds the number of markers that vary among the samples.
        :func:`write_kinship` writes it; every analysis that takes a kinship takes it. The
        frame holds the computed matrix itself (no copy).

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
    >>> ref = z.T @ z / 50
    >>> bool(np.abs(grm.to_numpy() - ref).max() <= 1e-6 * np.abs(ref).max())
    True
    """
    workers = params.threads(threads)
    maf = params.maf(maf)
    chunk = params.positive("chunk", chunk)
    geno = open_source(source)
    if not geno.repeatable:
        raise TypeError("a kinship is computed from a PLINK set or a VCF by its path, not an open reader")
    indices = params.select_samples(geno.iid, samples, geno.origin)
    markers = MarkerSet(geno, indices, maf=maf, threads=workers, chunk=chunk or KERNEL_BLOCK)
    with params.thread_scope(workers):
        matrix, used = kinship_matrix(markers, standardize)
    ids = list(geno.iid) if indices is None else [geno.iid[i] for i in indices]
    return labelled(matrix, ids, used) if as_frame else Kinship(ids, matrix, used)


# ---- files ------------------------------------------------------------------------------------

def _gcta_prefix(path: str) -> str | None:
    """The prefix of a GCTA GRM named by its prefix or one of its files, None when it is none."""
    for ext in (".grm.bin", ".grm.id", ".grm.N.bin"):
        if path.endswith(ext):
            return path[: -len(ext)]
    if path.endswith(".grm"):
        return path[:-4]
    if os.path.exists(path + ".grm.bin"):
        return path
    return None


def _read_gcta(prefix: str) -> pd.DataFrame:
    ids = _core.read_table(prefix + ".grm.id", header=False, id_columns=2)[1]
    fid, iid = list(ids[0]), list(ids[1])
    n = len(iid)
    path = prefix + ".grm.bin"
    need = n * (n + 1) // 2 * 4
    size = os.path.getsize(path)
    if size != need:
        raise ValueError(f"{path}: {size} bytes, expected {need} for the {n} samples of {prefix}.grm.id")
    matrix = np.empty((n, n))
    step = max(1, WRITE_BYTES // (4 * max(n, 1)))
    with open(path, "rb") as f:
        for i in range(0, n, step):
            j = min(n, i + step)
            count = j * (j + 1) // 2 - i * (i + 1) // 2
            tri = np.fromfile(f, dtype="<f4", count=count)
            if len(tri) != count:
                raise RuntimeError(f"failed to read {path}: the file ended early")
            at = 0
            for r in range(i, j):
                matrix[r, : r + 1] = tri[at : at + r + 1]
                matrix[:r, r] = tri[at : at + r]
                at += r + 1
    frame = labelled(matrix, iid)
    frame.attrs["FID"] = fid
    return frame


def kinship_files(path: str | os.PathLike[str]) -> list[str]:
    """The files a kinship path names: GCTA's three (``.grm.N.bin`` where it exists), or the one."""
    text = os.fspath(path)
    prefix = _gcta_prefix(text)
    if prefix is None:
        return [text]
    files = [prefix + ".grm.bin", prefix + ".grm.id"]
    return files + ([prefix + ".grm.N.bin"] if os.path.exists(prefix + ".grm.N.bin") else [])


@public
def read_kinship(path: str | os.PathLike[str]) -> pd.DataFrame | np.ndarray:
    """Reads a kinship file in any of its forms.

    Parameters
    ----------
    path : str or os.PathLike
        A text kinship with IDs (``"tsv"``: a header ``IID id1 id2 ...``, then a line per
        sample), GCTA's binary GRM by its prefix or one of its files (``PREFIX.grm.bin``,
        ``.grm.id``), or a bare matrix of numbers (``"gemma"``). Text is read once (a pipe
        serves), plain or gzip; numbers as the sample tables read them.

    Returns
    -------
    pandas.DataFrame or numpy.ndarray
        The labelled kinship (float64, index and columns the IIDs; a GCTA GRM's FIDs in
        ``attrs["FID"]``), or the unlabelled float64 array of a bare matrix.

    Raises
    ------
    FileNotFoundError
        A missing file, naming it.
    ValueError
        A matrix that is not square, whose column IDs are not its row IDs, that repeats a sample,
        or a GCTA ``.grm.bin`` whose size does not fit its ``.grm.id``; a value that is not a
        number, naming the file, line and column.

    Examples
    --------
    >>> import tempfile, os, pandas as pd
    >>> k = pd.DataFrame([[1.0, 0.25], [0.25, 1.0]], index=["a", "b"], columns=["a", "b"])
    >>> with tempfile.TemporaryDirectory() as d:
    ...     _ = veskar.write_kinship(k, os.path.join(d, "k"), format="gcta")
    ...     back = veskar.read_kinship(os.path.join(d, "k"))
    >>> list(back.index), back.to_numpy().tolist()
    (['a', 'b'], [[1.0, 0.25], [0.25, 1.0]])
    """
    text = os.fspath(path)
    prefix = _gcta_prefix(text)
    if prefix is not None:
        for ext in (".grm.bin", ".grm.id"):
            if not os.path.exists(prefix + ext):
                raise FileNotFoundError(2, "GCTA GRM file not found", prefix + ext)
        return _read_gcta(prefix)
    names, ids, values, _ = _core.read_table(text, header=None, id_columns=None)
    if names is None:  # a bare matrix: no header and so no IDs
        names, ids, values, _ = _core.read_table(text, header=False, id_columns=0)
        if values.shape[0] != values.shape[1]:
            raise ValueError(f"{text}: a {values.shape[0]} x {values.shape[1]} matrix, not a square kinship")
        return np.asarray(values)
    if len(ids) != 1:
        raise ValueError(f"{text}: a kinship table starts with an IID column (header 'IID id1 id2 ...')")
    rows, cols = list(ids[0]), list(names)
    if len(rows) != len(cols) or set(rows) != set(cols):
        raise ValueError(f"{text}: its columns must name the same samples as its rows")
    if len(set(rows)) != len(rows):
        raise ValueError(f"{text}: a sample appears more than once")
    matrix = np.asarray(values)
    if cols != rows:
        order = np.array([cols.index(r) for r in rows])
        matrix = np.ascontiguousarray(matrix[:, order])
    return labelled(matrix, rows)


def _checked(frame: Any, what: str) -> tuple[list[str], np.ndarray]:
    """(IIDs, the matrix in their order) of a labelled kinship: a DataFrame (its own values, not
    a copy, when its columns are in the order of its index) or a Kinship."""
    if isinstance(frame, Kinship):  # without pandas: the command line never loads it
        ids, values = [str(v) for v in frame.iid], np.asarray(frame.matrix, dtype=np.float64)
        if values.shape != (len(ids), len(ids)):
            raise ValueError(f"{what}: a {len(ids)} x {len(ids)} matrix is expected, got shape {values.shape}")
    else:
        import pandas as pd

        if not isinstance(frame, pd.DataFrame):
            raise TypeError(f"{what}: expected a kinship DataFrame indexed by IID, not {type(frame).__name__}")
        ids = [str(v) for v in frame.index]
        cols = [str(v) for v in frame.columns]
        if cols != ids:
            if sorted(cols) != sorted(ids):
                raise ValueError(f"{what}: its columns must name the same samples as its index (IIDs)")
            frame = frame.loc[:, frame.index]
        values = frame.to_numpy(dtype=np.float64)
    if len(set(ids)) != len(ids):
        dup = next(v for i, v in enumerate(ids) if v in ids[:i])
        raise ValueError(f"{what}: sample {dup} appears more than once")
    return ids, values


def _row_blocks(n: int, row_bytes: int) -> Iterator[tuple[int, int]]:
    """Rows [i, j) of an n-row matrix, about WRITE_BYTES of output at a time."""
    step = max(1, WRITE_BYTES // max(row_bytes, 1))
    for i in range(0, n, step):
        yield i, min(n, i + step)


@public
def write_kinship(frame: pd.DataFrame | Kinship, path: str | os.PathLike[str], *, format: str = "tsv",
                  fid: Sequence[str] | None = None) -> list[str]:
    """Writes a kinship in one of its forms, a few rows at a time straight from the matrix (no
    copy of it is made); each file is complete at its name or absent.

    Parameters
    ----------
    frame : pandas.DataFrame or Kinship
        The kinship, indexed by IID with the same IDs as its columns (as ``kinship()`` returns),
        or the ``Kinship`` of ``kinship(..., as_frame=False)``.
    path : str or os.PathLike
        The file; for ``"gcta"`` the prefix of its three files.
    format : {"tsv", "gcta", "gemma"}, default "tsv"
        Text with IDs; GCTA's binary GRM (float32 lower triangle, ``.grm.id``, ``.grm.N.bin``
        with ``attrs["N_MARKERS"]``, or the Kinship's ``n_markers``); or the bare matrix as
        text, without IDs.
    fid : sequence of str, optional
        GCTA's FID column; ``attrs["FID"]``, else the IIDs, by default.

    Returns
    -------
    list of str
        The paths written.

    Raises
    ------
    ValueError
        An unknown format, a frame whose columns do not name its index's samples or that repeats
        a sample, FIDs of another count, an ID holding a TAB or a line end.
    TypeError
        A kinship that is neither a DataFrame nor a Kinship.
    OSError
        A file that cannot be written, naming it.

    Examples
    --------
    >>> import tempfile, os, pandas as pd
    >>> k = pd.DataFrame([[1.0, 0.5], [0.5, 1.0]], index=["a", "b"], columns=["a", "b"])
    >>> with tempfile.TemporaryDirectory() as d:
    ...     path = veskar.write_kinship(k, os.path.join(d, "k.kinship.tsv"))[0]
    ...     text = open(path).read()
    >>> text.splitlines()
    ['IID\\ta\\tb', 'a\\t1\\t0.5', 'b\\t0.5\\t1']
    """
    if format not in KINSHIP_FORMATS:
        raise ValueError(f"format must be one of {', '.join(map(repr, KINSHIP_FORMATS))}, not {format!r}")
    ids, values = _checked(frame, "kinship")
    target = os.fspath(path)
    n = len(ids)
    if format == "gcta":
        attrs = {} if isinstance(frame, Kinship) else frame.attrs
        fids = list(fid) if fid is not None else attrs.get("FID", ids)
        if len(fids) != n:
            raise ValueError(f"fid: {len(fids)} FIDs for {n} samples")
        writer.write_bytes(target + ".grm.id", bytes(_core.format_tsv_rows([list(map(str, fids)), ids])))

        def triangle() -> Iterator[bytes]:
            for i, j in _row_blocks(n, 4 * n):
                yield np.concatenate([values[r, : r + 1] for r in range(i, j)]).astype("<f4").tobytes()

        count = frame.n_markers if isinstance(frame, Kinship) else attrs.get("N_MARKERS", 0)

        def counts() -> Iterator[bytes]:
            for i, j in _row_blocks(n, 4 * n):
                yield np.full(j * (j + 1) // 2 - i * (i + 1) // 2, float(count), dtype="<f4").tobytes()

        writer.write_bytes(target + ".grm.bin", triangle())
        writer.write_bytes(target + ".grm.N.bin", counts())
        return [target + ".grm.bin", target + ".grm.id", target + ".grm.N.bin"]

    def rows() -> Iterator[bytes]:
        if format == "tsv":
            yield ("IID\t" + "\t".join(ids) + "\n").encode()
        for i, j in _row_blocks(n, NUMBER_CHARS * n):
            block = values[i:j]
            if not block.flags.c_contiguous:
                block = np.ascontiguousarray(block)
            yield bytes(_core.format_tsv_rows([ids[i:j], block] if format == "tsv" else [block]))

    writer.write_bytes(target, rows())
    return [target]


def as_kinship(obj: Any, geno_iid: Sequence[str], what: str = "kinship") -> pd.DataFrame:
    """A kinship argument as the labelled form: a DataFrame by IID as it is, a file read by
    :func:`read_kinship`, or an unlabelled square array, taken only at the genotype file's sample
    count (``geno_iid``, in file order). Refuses a square array of any other size, naming both."""
    import pandas as pd

    if isinstance(obj, (str, os.PathLike)):
        obj = read_kinship(obj)
    if isinstance(obj, pd.DataFrame):
        ids, values = _checked(obj, what)
        return labelled(values, ids)
    k = np.asarray(obj, dtype=np.float64)
    if k.ndim != 2 or k.shape[0] != k.shape[1]:
        raise ValueError(f"{what} must be a square matrix, got shape {k.shape}")
    if k.shape[0] != len(geno_iid):
        raise ValueError(f"{what}: an unlabelled {k.shape[0]} x {k.shape[1]} matrix, where the genotype file has "
                         f"{len(geno_iid)} samples: give a kinship labelled by IID (a DataFrame or a kinship file), "
                         "or the matrix of every genotyped sample in file order")
    return labelled(np.ascontiguousarray(k), geno_iid)


def at_samples(frame: pd.DataFrame, iid: Sequence[str], what: str = "kinship") -> np.ndarray:
    """The kinship at the given samples, in their order; refuses one it lacks, naming it."""
    position = {v: i for i, v in enumerate(str(x) for x in frame.index)}
    missing = [i for i in iid if i not in position]
    if missing:
        raise ValueError(f"{what}: {len(missing)} analysed samples are not in it, e.g. {missing[0]!r}")
    rows = np.fromiter((position[i] for i in iid), dtype=np.int64, count=len(iid))
    k = frame.to_numpy(dtype=np.float64)
    k = k[np.ix_(rows, rows)] if (len(rows) != len(k) or (rows != np.arange(len(k))).any()) else k
    if not np.isfinite(k).all():
        raise ValueError(f"{what} holds NaN or infinite values")
    scale = float(np.abs(k).max()) if k.size else 0.0
    if np.abs(k - k.T).max(initial=0.0) > 1e-6 * max(scale, 1e-300):
        raise ValueError(f"{what} is not symmetric")
    return np.ascontiguousarray(k)
