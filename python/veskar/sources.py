"""Genotype sources for the one-call analyses: a PLINK set (by its prefix, with or without a
``.bed``/``.bim``/``.fam`` extension), a VCF (plain or gzip), or an open chunk reader.

A PLINK set is read in packed form, a block of markers at a time, straight from the ``.bed`` by
offset (the kernels' packed scans decode it); a VCF through ``VcfChunkReader``.
"""

from __future__ import annotations

import os
import signal
import tempfile
import threading
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from veskar import _core
from veskar.writer import write_text

if TYPE_CHECKING:
    import pandas as pd

BED_MAGIC = b"\x6c\x1b\x01"
# Packed bytes a chunk holds at a time: memory does not grow with the marker count.
CHUNK_BYTES = 16 << 20
# Bytes of float32 dosages a dense (VCF) chunk holds when the caller gives no chunk size.
DENSE_CHUNK_BYTES = 32 << 20


def write_text_atomic(path: str, text: str) -> None:
    """Text written whole through the package's writer (nothing at the name until complete)."""
    write_text(path, text)


def open_text(path: str, newline: str | None = None) -> Any:
    """A UTF-8 text file opened for reading, plain or gzip: known by its first bytes, not its name."""
    import gzip

    with open(path, "rb") as probe:
        gz = probe.read(2) == b"\x1f\x8b"
    if gz:
        return gzip.open(path, "rt", encoding="utf-8", newline=newline)
    return open(path, encoding="utf-8", newline=newline)


def _missing(path: str, what: str) -> FileNotFoundError:
    return FileNotFoundError(2, f"{what} not found: {path}", path)


def plink_prefix(path: str | os.PathLike[str]) -> str:
    """The prefix of a PLINK set named by its prefix or by one of its three files."""
    text = os.fspath(path)
    stem, ext = os.path.splitext(text)
    return stem if ext.lower() in (".bed", ".bim", ".fam") else text


@dataclass
class Genotypes:
    """An opened genotype source: what the analyses need to know before reading markers."""

    kind: str  # "plink" or "vcf"
    path: str  # the PLINK prefix, or the VCF's path
    fid: list[str] | None  # None where the file names samples by IID alone (a VCF)
    iid: list[str]
    n_markers: int | None = None  # known up front for PLINK
    reader: Any = None  # an open reader the caller gave
    _bim: pd.DataFrame | None = field(default=None, repr=False)

    @property
    def n_samples(self) -> int:
        return len(self.iid)

    @property
    def row_bytes(self) -> int:
        return (self.n_samples + 3) // 4

    def bim(self) -> pd.DataFrame:
        """The markers of a PLINK set: ``#CHROM POS ID REF ALT`` (ALT is the ``.bim``'s allele 1,
        the one plink2 reports as A1; REF allele 2, whose copies the ``.bed`` counts)."""
        if self._bim is None:
            self._bim = read_bim(self.path)
        return self._bim

    def packed_blocks(self, start: int = 0, stop: int | None = None, chunk: int | None = None
                      ) -> Iterator[tuple[int, np.ndarray]]:
        """(first marker, packed rows) of markers start..stop-1, ``chunk`` rows at a time, read
        straight from the ``.bed``; a file that shrank meanwhile is an error, not an early end."""
        if self.kind != "plink":
            raise ValueError(f"{self.path}: packed rows come from a PLINK set only")
        n_markers = int(self.n_markers or 0)
        stop = n_markers if stop is None else min(stop, n_markers)
        width = self.row_bytes
        chunk = chunk or max(1, CHUNK_BYTES // width)
        bed = self.path + ".bed"
        with open(bed, "rb") as f:
            for a in range(start, stop, chunk):
                b = min(stop, a + chunk)
                f.seek(3 + a * width)
                buf = f.read((b - a) * width)
                if len(buf) != (b - a) * width:
                    raise RuntimeError(f"failed to read {bed}: the file ended early (it shrank while open)")
                yield a, np.frombuffer(buf, dtype=np.uint8).reshape(b - a, width)

    def packed_matrix(self) -> np.ndarray:
        """Every packed row of a PLINK set in memory: n_markers x ceil(n_samples / 4) bytes."""
        out = np.empty((int(self.n_markers or 0), self.row_bytes), dtype=np.uint8)
        for a, rows in self.packed_blocks():
            out[a : a + len(rows)] = rows
        return out


def decode_u8(packed: np.ndarray, n_samples: int, sample_indices: np.ndarray | None = None,
              count_first: bool = True) -> np.ndarray:
    """Packed rows as the ADMIXTURE kernels take genotypes: uint8, rows x selected samples, copies
    of the .bim's fifth allele (ALT, plink2's A1; the sixth with ``count_first=False``), 3 for a
    missing call."""
    m = len(packed)
    flip = np.full(m, count_first, dtype=bool)  # a flagged row counts the first allele
    fill = np.full(m, 1.5, dtype=np.float32)  # a missing call decodes to 2 x 1.5 = 3
    dosage = _core.bed_packed_decode_rows_f32(packed, n_samples, np.arange(m, dtype=np.int64), flip, fill,
                                              sample_indices=sample_indices)
    return dosage.astype(np.uint8)


def pack_dosages(g: np.ndarray) -> np.ndarray:
    """Copies of ALT (NaN missing) as .bed codes counting ALT as the second allele, packed."""
    codes = np.where(np.isnan(g), 1, np.array([0, 2, 3], np.uint8)[np.nan_to_num(g).clip(0, 2).astype(np.intp)])
    m, n = codes.shape
    padded = np.zeros((m, (n + 3) // 4 * 4), dtype=np.uint8)
    padded[:, :n] = codes
    q = padded.reshape(m, -1, 4)
    return (q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).astype(np.uint8)


def _vcf_records(path: str) -> Iterator[tuple[str, str, str, str]]:
    """(POS, ID, REF, ALT) of the records a VcfChunkReader reads (ten fields or more, a GT key in
    FORMAT), in file order: the chunks give neither the ID nor the file's orientation of the
    alleles (they count the minor one)."""
    with open_text(path, newline="") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.split("\t", 9)
            if len(fields) < 10 or "GT" not in fields[8].split(":"):
                continue
            yield fields[1], fields[2], fields[3], fields[4]


def dense_blocks(geno: Genotypes, iid: Sequence[str], indices: np.ndarray, chunk: int | None
                 ) -> Iterator[tuple[pd.DataFrame, np.ndarray]]:
    """(sites, copies of ALT with missing calls as NaN, at the samples ``iid`` (a VCF's, read by
    ID) or ``indices`` (an open reader's columns)) of a VCF or an open reader, ``chunk`` markers
    at a time. A VCF's sites are its own records (ID, REF, ALT as
    the file gives them); an open reader's are as it names them (ALT the allele it counts)."""
    import pandas as pd

    records: Iterator[tuple[str, str, str, str]] | None = None
    if geno.kind == "vcf":
        reader = _core.VcfChunkReader(geno.path, fill_missing=False, sample_ids=list(iid))
        columns: np.ndarray | None = None
        records = _vcf_records(geno.path)
    else:
        reader = geno.reader
        columns = indices
    size = chunk or max(1, DENSE_CHUNK_BYTES // (4 * max(len(iid), 1)))
    first = 0
    while True:
        got = reader.next_chunk(size)
        if got is None:
            if records is not None and next(records, None) is not None:
                raise RuntimeError(f"failed to read {geno.path}: its records changed while it was read")
            return
        g, sites = got
        g = np.asarray(g, dtype=np.float32)
        if columns is not None:
            g = g[:, columns]
        g = np.where(g < 0, np.float32(np.nan), g)
        ids = ["."] * len(sites)
        ref, alt = [s.ref_allele for s in sites], [s.alt_allele for s in sites]
        if records is not None:
            turned = np.zeros(len(sites), dtype=bool)
            for k, s in enumerate(sites):
                rec = next(records, None)
                if rec is None or str(s.pos) != rec[0].strip() and s.pos != 0 or {s.ref_allele, s.alt_allele} != {
                        rec[2], rec[3]}:
                    raise RuntimeError(f"failed to read {geno.path}: its records changed while it was read")
                ids[k], ref[k], alt[k] = rec[1], rec[2], rec[3]
                turned[k] = s.alt_allele != rec[3]
            # The reader counts the minor allele: back to copies of the file's ALT.
            g[turned] = np.float32(2.0) - g[turned]
        frame = pd.DataFrame({
            "#CHROM": [s.chrom for s in sites],
            "POS": np.array([s.pos for s in sites], dtype=np.int64),
            "ID": ids,
            "REF": ref,
            "ALT": alt,
        }, index=pd.RangeIndex(first, first + len(sites)))
        first += len(sites)
        yield frame, g


@contextmanager
def as_plink(geno: Genotypes) -> Iterator[Genotypes]:
    """The source as a PLINK set: itself, or a VCF converted into a temporary folder (removed on
    leaving) whose samples keep their IDs as FID and IID. The conversion puts the VCF's REF in the
    .bim's fifth column and its ALT in the sixth, the one the .bed counts."""
    if geno.kind == "plink":
        yield geno
        return
    if geno.kind != "vcf":
        raise TypeError("this analysis reads a PLINK set or a VCF by its path, not an open reader")
    with tempfile.TemporaryDirectory(prefix="veskar-") as tmp:
        prefix = os.path.join(tmp, "genotypes")
        _core.convert_genotypes(geno.path, prefix, out_fmt="plink", progress_every=0, snps_only=False)
        yield open_genotypes(prefix)


_RECORD_BLOCK = 1 << 22


def count_records(path: str) -> int:
    """The lines of a file that hold more than white space, as the table readers count rows."""
    space = np.zeros(256, dtype=bool)
    space[list(b" \t\r\v\f")] = True
    n = 0
    filled = False  # the line running on from the last block holds something
    with open(path, "rb") as f:
        while block := f.read(_RECORD_BLOCK):
            data = np.frombuffer(block, dtype=np.uint8)
            ends = np.flatnonzero(data == 10)
            # The bytes that are neither white space nor a line's end, and how many come before
            # each end: a line holds something when its end has more before it than the last.
            held = np.flatnonzero(~space[data] & (data != 10))
            before = np.searchsorted(held, ends)
            if len(ends):
                lines = np.diff(before, prepend=0) > 0
                lines[0] |= filled
                n += int(np.count_nonzero(lines))
                filled = bool(len(held) > before[-1])
            else:
                filled |= len(held) > 0
    return n + int(filled)


def read_fam(prefix: str) -> tuple[list[str], list[str]]:
    fam = prefix + ".fam"
    if not os.path.exists(fam):
        raise _missing(fam, "PLINK .fam")
    fid, iid = [], []
    with open(fam, encoding="utf-8") as f:
        for line_no, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) < 6:
                raise ValueError(f"failed to read {fam}:{line_no}: {len(fields)} fields, expected 6")
            fid.append(fields[0])
            iid.append(fields[1])
    return fid, iid


def read_csv(path: str, **kwargs: Any) -> pd.DataFrame:
    """``pandas.read_csv`` on a file, Ctrl+C while it reads raised as KeyboardInterrupt: pandas
    before 3.0 reports any exception raised by the read it makes as a ParserError."""
    import pandas as pd

    interrupted: list[int] = []
    previous = signal.getsignal(signal.SIGINT)
    # Only a Python-level handler can be chained, and only the main thread receives signals.
    watch = callable(previous) and threading.current_thread() is threading.main_thread()
    if callable(previous) and watch:
        chained: Callable[[int, Any], Any] = previous

        def note(signum: int, frame: Any) -> Any:
            interrupted.append(signum)
            return chained(signum, frame)

        signal.signal(signal.SIGINT, note)
    try:
        return pd.read_csv(path, **kwargs)
    except pd.errors.ParserError:
        if interrupted:
            raise KeyboardInterrupt from None
        raise
    finally:
        if watch:
            signal.signal(signal.SIGINT, previous)


def exact_floats() -> dict[str, str]:
    """The ``read_csv`` option that parses every number exactly: pandas before 3.0 is within an
    ulp by default (3.0 is exact and deprecates the option)."""
    import pandas as pd

    return {"float_precision": "round_trip"} if int(pd.__version__.split(".")[0]) < 3 else {}


def read_bim(prefix: str) -> pd.DataFrame:
    bim = prefix + ".bim"
    if not os.path.exists(bim):
        raise _missing(bim, "PLINK .bim")
    frame = read_csv(bim, sep=r"\s+", header=None, names=["#CHROM", "ID", "CM", "POS", "ALT", "REF"],
                     dtype={"#CHROM": str, "ID": str, "ALT": str, "REF": str, "POS": np.int64}, engine="c")
    return frame[["#CHROM", "POS", "ID", "REF", "ALT"]]


def vcf_samples(path: str) -> list[str]:
    """The sample columns of a VCF's ``#CHROM`` line (plain or gzip, by its first bytes)."""
    with open_text(path) as f:
        for line in f:
            if line.startswith("#CHROM"):
                return line.rstrip("\r\n").split("\t")[9:]
            if not line.startswith("##"):
                break
    raise ValueError(f"{path}: no #CHROM header line: not a VCF")


def open_genotypes(source: Any) -> Genotypes:
    """Opens a PLINK prefix (or one of its files), a VCF path, or wraps an open reader."""
    if isinstance(source, Genotypes):
        return source
    if isinstance(source, _core.BedChunkReader | _core.VcfChunkReader):
        ids = list(source.sample_ids)
        return Genotypes("reader", "<reader>", None, ids, getattr(source, "n_snps", None), reader=source)
    if not isinstance(source, (str, os.PathLike)):
        raise TypeError(
            f"genotypes: expected a PLINK prefix, a VCF path or a chunk reader, not {type(source).__name__}"
        )
    text = os.fspath(source)
    prefix = plink_prefix(text)
    if os.path.exists(prefix + ".bed") or text.lower().endswith((".bed", ".bim", ".fam")):
        for ext in (".bed", ".bim", ".fam"):
            if not os.path.exists(prefix + ext):
                raise _missing(prefix + ext, f"PLINK {ext}")
        fid, iid = read_fam(prefix)
        width = (len(iid) + 3) // 4
        with open(prefix + ".bed", "rb") as f:
            magic = f.read(3)
        size = os.path.getsize(prefix + ".bed")
        if magic != BED_MAGIC:
            raise ValueError(f"{prefix}.bed: not a SNP-major PLINK .bed (its first bytes are {magic.hex()})")
        n_markers = (size - 3) // width if width else 0
        n_bim = count_records(prefix + ".bim")
        if width == 0 or (size - 3) % width or n_markers != n_bim:
            raise ValueError(f"{prefix}.bed: {size} bytes, expected {3 + n_bim * width} for {n_bim} markers x "
                             f"{len(iid)} samples (.bim and .fam)")
        return Genotypes("plink", prefix, fid, iid, n_markers)
    if os.path.exists(text):
        return Genotypes("vcf", text, None, vcf_samples(text))
    raise _missing(prefix + ".bed" if not text.lower().endswith((".vcf", ".gz")) else text, "genotype file")
