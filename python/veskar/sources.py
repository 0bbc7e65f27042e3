"""Genotype sources: the one way the analyses read genotypes.

A source names its samples and its markers (with IDs and alleles) and hands out the markers'
calls as packed 2-bit rows, the layout of a ``.bed`` row: four samples a byte, the first in the
lowest two bits; codes 00 and 11 the two homozygotes, 10 the heterozygote, 01 a missing call.
Every row holds every sample of the source; the analyses select theirs by index. Each format
has one implementation here, over the extension's readers, which give the IDs, alleles and
orientation; no analysis asks which format a source is.

- :class:`PlinkSource`: a PLINK set (its prefix, or one of its three files in any letter case),
  rows read from the ``.bed`` by range or by index;
- :class:`VcfSource`: a VCF, plain or gzip (by its first bytes), read front to back at every pass;
  records with more than one ALT allele are left out and counted;
- :class:`ReaderSource`: an open ``BedChunkReader`` or ``VcfChunkReader`` of the caller, read once.

:func:`open_source` takes any of these, a path or a source, and gives the source.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Protocol, runtime_checkable

import numpy as np

from veskar import _core, params

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["Source", "Sites", "Block", "PlinkSource", "VcfSource", "ReaderSource", "open_source", "SITE_COLUMNS"]

SITE_COLUMNS = ("#CHROM", "POS", "ID", "REF", "ALT")
# Packed bytes a block holds when the caller gives no size: memory does not grow with the markers.
BLOCK_BYTES = 16 << 20


@dataclass
class Sites:
    """Sites of markers as columns, without pandas: ``index`` their marker numbers (int64),
    ``columns`` each column's values by name, in order (``#CHROM POS ID REF ALT``, then what an
    analysis adds). ``sites[name]`` is a column; ``sites[rows]`` (a slice, a boolean mask or
    positions) the sites of those rows; ``frame()`` a DataFrame indexed by marker number."""

    index: np.ndarray
    columns: dict[str, np.ndarray]

    def __len__(self) -> int:
        return len(self.index)

    def __getitem__(self, key: Any) -> Any:
        if isinstance(key, str):
            return self.columns[key]
        return Sites(self.index[key], {k: v[key] for k, v in self.columns.items()})

    def with_column(self, name: str, values: np.ndarray) -> Sites:
        return Sites(self.index, {**self.columns, name: values})

    def frame(self) -> pd.DataFrame:
        import pandas as pd

        return pd.DataFrame(self.columns, index=pd.Index(self.index))

    @staticmethod
    def concat(parts: Sequence[Sites]) -> Sites:
        if not parts:
            return _sites([], [], [], [], [], 0)
        return Sites(np.concatenate([p.index for p in parts]),
                     {k: np.concatenate([p.columns[k] for p in parts]) for k in parts[0].columns})


@dataclass
class Block:
    """Markers ``first .. first + len(rows) - 1`` of a source: their packed rows and, when asked
    for, their sites (``#CHROM POS ID REF ALT``)."""

    first: int
    rows: np.ndarray
    sites: Sites | None = None

    @property
    def stop(self) -> int:
        return self.first + len(self.rows)


@runtime_checkable
class Source(Protocol):
    """What an analysis knows of its genotypes.

    ``fid`` is None where the file names samples by IID alone. ``n_markers`` is None until a pass
    has counted them. ``alleles`` names the site columns of the alleles coded 00 and 11, in that
    order. ``repeatable``: blocks can be read more than once; ``seekable``: a block is read by
    range without the markers before it (what a cluster's tasks need). ``skipped`` counts the
    records left out, by reason, once a pass has seen them. ``files`` are the paths it reads."""

    @property
    def origin(self) -> str: ...

    @property
    def files(self) -> tuple[str, ...]: ...

    @property
    def fid(self) -> list[str] | None: ...

    @property
    def iid(self) -> list[str]: ...

    @property
    def n_markers(self) -> int | None: ...

    @property
    def alleles(self) -> tuple[str, str]: ...

    @property
    def repeatable(self) -> bool: ...

    @property
    def seekable(self) -> bool: ...

    @property
    def skipped(self) -> dict[str, int]: ...

    @property
    def n_samples(self) -> int: ...

    def blocks(self, start: int = 0, stop: int | None = None, chunk: int | None = None,
               sites: bool = True) -> Iterator[Block]: ...

    def take(self, indices: np.ndarray) -> np.ndarray: ...

    def sites(self) -> Sites: ...


def _row_bytes(n_samples: int) -> int:
    return (n_samples + 3) // 4


def _default_chunk(n_samples: int) -> int:
    return max(1, BLOCK_BYTES // max(_row_bytes(n_samples), 1))


def _text(values: Sequence[str]) -> np.ndarray:
    out = np.empty(len(values), dtype=object)
    out[:] = values
    return out


def _sites(chrom: Sequence[str], pos: Any, ids: Sequence[str], ref: Sequence[str], alt: Sequence[str],
           first: int) -> Sites:
    return Sites(np.arange(first, first + len(ids), dtype=np.int64),
                 {"#CHROM": _text(chrom), "POS": np.asarray(pos, dtype=np.int64), "ID": _text(ids),
                  "REF": _text(ref), "ALT": _text(alt)})


def _missing(path: str, what: str) -> FileNotFoundError:
    return FileNotFoundError(2, f"{what} not found", path)


@dataclass
class PlinkSource:
    """A PLINK set. Sites name ``.bim`` column 5 ALT and column 6 REF, as plink2 reads a ``.bed``;
    code 00 is two copies of column 5's allele."""

    prefix: str
    fid: list[str]
    iid: list[str]
    n_markers: int
    alleles: tuple[str, str] = ("ALT", "REF")
    repeatable: bool = True
    seekable: bool = True
    skipped: dict[str, int] = field(default_factory=dict)
    _sites: Sites | None = field(default=None, repr=False)
    _bim: tuple[Any, ...] | None = field(default=None, repr=False)

    @classmethod
    def open(cls, path: str | os.PathLike[str]) -> PlinkSource:
        prefix = params.plink_prefix(path)
        for ext in params.PLINK_MEMBERS:
            if not os.path.exists(prefix + ext):
                raise _missing(prefix + ext, f"PLINK {ext}")
        fid, iid = _core.read_fam(prefix + ".fam")[:2]
        chrom, ids, pos, a5, a6 = _core.read_bim(prefix + ".bim")
        source = cls(prefix, list(fid), list(iid), len(ids))
        # Opening reads nothing of the .bed but its length and magic, checked against the .bim
        # and .fam here rather than at the first block.
        if source.n_markers and source.n_samples:
            _core.bed_read_rows(source.bed, source.n_samples, source.n_markers, 0, 0)
        # The table is made when an analysis first asks for it: one that reads rows only (a
        # kinship) never builds it.
        source._bim = (chrom, ids, pos, a5, a6)
        return source

    @property
    def origin(self) -> str:
        return self.prefix

    @property
    def bed(self) -> str:
        return self.prefix + ".bed"

    @property
    def files(self) -> tuple[str, ...]:
        return tuple(self.prefix + ext for ext in params.PLINK_MEMBERS)

    @property
    def n_samples(self) -> int:
        return len(self.iid)

    def sites(self) -> Sites:
        if self._sites is None:
            if self._bim is not None:
                chrom, ids, pos, a5, a6 = self._bim
            else:
                chrom, ids, pos, a5, a6 = _core.read_bim(self.prefix + ".bim")
                if len(ids) != self.n_markers:
                    raise RuntimeError(f"{self.prefix}.bim: its markers changed while it was read")
            self._sites = _sites(chrom, pos, ids, a6, a5, 0)
            self._bim = None
        return self._sites

    def __getstate__(self) -> dict[str, Any]:
        # A cluster's tasks are sent the set without its marker table: they read rows only.
        state = dict(self.__dict__)
        state["_sites"] = None
        state["_bim"] = None
        return state

    def blocks(self, start: int = 0, stop: int | None = None, chunk: int | None = None,
               sites: bool = True) -> Iterator[Block]:
        stop = self.n_markers if stop is None else min(stop, self.n_markers)
        chunk = chunk or _default_chunk(self.n_samples)
        table = self.sites() if sites else None
        for a in range(start, stop, chunk):
            b = min(stop, a + chunk)
            rows = _core.bed_read_rows(self.bed, self.n_samples, self.n_markers, a, b)
            yield Block(a, rows, table[a:b] if table is not None else None)

    def take(self, indices: np.ndarray) -> np.ndarray:
        return _core.bed_take_rows(self.bed, self.n_samples, self.n_markers,
                                   np.ascontiguousarray(indices, dtype=np.int64))


@dataclass
class VcfSource:
    """A VCF, plain or gzip, read front to back at each pass. Sites keep the file's REF and ALT
    and its ID column; code 00 is two copies of REF. Records with more than one ALT allele are
    left out (``skipped["multi-allelic"]``), as are records without a GT field."""

    path: str
    iid: list[str]
    fid: list[str] | None = None
    n_markers: int | None = None
    alleles: tuple[str, str] = ("REF", "ALT")
    repeatable: bool = True
    seekable: bool = False
    skipped: dict[str, int] = field(default_factory=dict)

    @classmethod
    def open(cls, path: str | os.PathLike[str]) -> VcfSource:
        text = os.fspath(path)
        reader = _core.VcfPackedReader(text)
        try:
            return cls(text, list(reader.sample_ids))
        finally:
            reader.close()

    @property
    def origin(self) -> str:
        return self.path

    @property
    def files(self) -> tuple[str, ...]:
        return (self.path,)

    @property
    def n_samples(self) -> int:
        return len(self.iid)

    def _pass(self, chunk: int, sites: bool) -> Iterator[Block]:
        """Every record, ``chunk`` markers a block; counts what it left out once it reaches the end."""
        reader = _core.VcfPackedReader(self.path)
        try:
            if list(reader.sample_ids) != self.iid:
                raise RuntimeError(f"{self.path}: its samples changed while it was read")
            first = 0
            pending: list[tuple[Any, ...]] = []
            held = 0
            while True:
                got = reader.next_block(chunk - held)
                if got is not None:
                    pending.append(got)
                    held += len(got[1])
                    if held < chunk:
                        continue
                if pending:
                    yield _vcf_block(first, pending, sites)
                    first += held
                    pending, held = [], 0
                if got is None:
                    break
            if self.n_markers is not None and self.n_markers != first:
                raise RuntimeError(f"{self.path}: its records changed while it was read")
            self.n_markers = first
            self.skipped = {k: v for k, v in (("multi-allelic", reader.n_multiallelic),
                                                ("no GT field", reader.n_skipped)) if v}
        finally:
            reader.close()

    def blocks(self, start: int = 0, stop: int | None = None, chunk: int | None = None,
               sites: bool = True) -> Iterator[Block]:
        chunk = chunk or _default_chunk(self.n_samples)
        for block in self._pass(chunk, sites):
            if stop is not None and block.first >= stop:
                return
            if block.stop <= start:
                continue
            a, b = max(start, block.first), block.stop if stop is None else min(stop, block.stop)
            if (a, b) == (block.first, block.stop):
                yield block
            else:
                yield Block(a, block.rows[a - block.first:b - block.first],
                            block.sites[a - block.first:b - block.first] if block.sites is not None else None)

    def take(self, indices: np.ndarray) -> np.ndarray:
        wanted = np.asarray(indices, dtype=np.int64)
        out = np.empty((len(wanted), _row_bytes(self.n_samples)), dtype=np.uint8)
        if len(wanted) == 0:
            return out
        order = np.argsort(wanted, kind="stable")
        sorted_wanted = wanted[order]
        for block in self.blocks(int(sorted_wanted[0]), int(sorted_wanted[-1]) + 1, sites=False):
            lo, hi = np.searchsorted(sorted_wanted, [block.first, block.stop])
            out[order[lo:hi]] = block.rows[sorted_wanted[lo:hi] - block.first]
        if self.n_markers is not None and sorted_wanted[-1] >= self.n_markers:
            raise IndexError(f"marker {int(sorted_wanted[-1])} of {self.path}: it has {self.n_markers} markers")
        return out

    def sites(self) -> Sites:
        return Sites.concat([b.sites for b in self.blocks(chunk=_default_chunk(self.n_samples)) if b.sites is not None])


def _vcf_block(first: int, parts: list[tuple[Any, ...]], sites: bool) -> Block:
    rows = parts[0][0] if len(parts) == 1 else np.concatenate([p[0] for p in parts])
    frame = None
    if sites:
        def joined(k: int) -> list[Any]:
            return [v for p in parts for v in p[k]]

        pos = np.concatenate([np.asarray(p[2], dtype=np.int64) for p in parts])
        frame = _sites(joined(1), pos, joined(3), joined(4), joined(5), first)
    return Block(first, rows, frame)


_CODE_OF_CALL = np.array([0b00, 0b10, 0b11], np.uint8)


def _pack_calls(g: np.ndarray, origin: str) -> np.ndarray:
    """float32 calls (0, 1, 2; negative missing) as packed rows counting the second allele."""
    missing = g < 0
    calls = np.where(missing, 0, g)
    if not np.isin(calls, (0.0, 1.0, 2.0)).all():
        raise ValueError(f"{origin}: its chunks hold values other than calls 0, 1, 2 (missing calls filled?): "
                         "open it with fill_missing=False")
    codes = np.where(missing, np.uint8(0b01), _CODE_OF_CALL[calls.astype(np.intp)])
    m, n = codes.shape
    padded = np.zeros((m, _row_bytes(n) * 4), dtype=np.uint8)
    padded[:, :n] = codes
    q = padded.reshape(m, -1, 4)
    return (q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).astype(np.uint8)


@dataclass
class ReaderSource:
    """An open chunk reader of the caller, read once. It names no marker IDs; its sites are as
    it gives them (it turns each marker to count its minor allele, named ALT); code 11 is two
    copies of that allele."""

    reader: Any
    iid: list[str]
    fid: list[str] | None = None
    n_markers: int | None = None
    alleles: tuple[str, str] = ("REF", "ALT")
    repeatable: bool = False
    seekable: bool = False
    skipped: dict[str, int] = field(default_factory=dict)
    origin: str = "the open reader"
    files: tuple[str, ...] = ()
    _used: bool = False

    @property
    def n_samples(self) -> int:
        return len(self.iid)

    def blocks(self, start: int = 0, stop: int | None = None, chunk: int | None = None,
               sites: bool = True) -> Iterator[Block]:
        if self._used or start:
            raise ValueError(f"{self.origin} is read once, from its first marker: give the file's path instead")
        self._used = True
        chunk = chunk or max(1, (32 << 20) // (4 * max(self.n_samples, 1)))
        first = 0
        while stop is None or first < stop:
            got = self.reader.next_chunk(chunk if stop is None else min(chunk, stop - first))
            if got is None:
                break
            g, chunk_sites = got
            rows = _pack_calls(np.asarray(g), self.origin)
            frame = None
            if sites:
                frame = _sites([s.chrom for s in chunk_sites], [s.pos for s in chunk_sites],
                                    ["."] * len(chunk_sites), [s.ref_allele for s in chunk_sites],
                                    [s.alt_allele for s in chunk_sites], first)
            yield Block(first, rows, frame)
            first += len(rows)
        self.n_markers = first

    def take(self, indices: np.ndarray) -> np.ndarray:
        raise ValueError(f"{self.origin} is read once, front to back: give the file's path instead")

    def sites(self) -> Sites:
        raise ValueError(f"{self.origin} is read once, front to back: give the file's path instead")


def open_source(source: Any) -> Source:
    """A PLINK set (its prefix, or one of its files), a VCF path, an open chunk reader, or a source."""
    if isinstance(source, (PlinkSource, VcfSource, ReaderSource)):
        return source
    if isinstance(source, (_core.BedChunkReader, _core.VcfChunkReader)):
        return ReaderSource(source, list(source.sample_ids),
                            n_markers=getattr(source, "n_snps", None))
    if not isinstance(source, (str, os.PathLike)):
        raise TypeError(
            f"source: expected a PLINK prefix, a VCF path or an open chunk reader, not {type(source).__name__}"
        )
    text = os.fspath(source)
    prefix = params.plink_prefix(text)
    if prefix != text or os.path.exists(prefix + ".bed"):
        return PlinkSource.open(text)
    if os.path.isfile(text) or (os.path.exists(text) and not os.path.isdir(text)):
        return VcfSource.open(text)
    raise _missing(text if text.lower().endswith((".vcf", ".gz")) else prefix + ".bed", "genotype file")
