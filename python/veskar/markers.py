"""The markers of one analysis: a source's rows at the analysed samples, with the counted allele
chosen and the ``maf`` filter applied once, before any scan sees a marker.

The counted allele, A1, is the one of lower frequency among the analysed samples' calls (the
allele coded 00 at exactly one half, and where no call is observed): plink2's A1. The packed
kernels are handed ``row_flip`` = "A1 is the allele coded 00" and ``row_maf`` = A1's frequency,
so that they count copies of A1 and fill a missing call with its mean.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

from veskar import _core

if TYPE_CHECKING:
    from veskar.sources import Sites, Source

__all__ = ["Markers", "MarkerSet"]


@dataclass
class Markers:
    """A block of an analysis' markers.

    ``index``: their numbers in the source (int64, increasing); ``rows``: their packed rows (every
    sample of the source); ``a1_first``: A1 is the allele coded 00 (the kernels' ``row_flip``);
    ``a1_freq``: A1's frequency among the analysed samples' calls (NaN without a call); ``obs``:
    those calls; ``sites``: ``#CHROM POS ID REF ALT A1``, when the source gave them."""

    index: np.ndarray
    rows: np.ndarray
    a1_first: np.ndarray
    a1_freq: np.ndarray
    obs: np.ndarray
    sites: Sites | None = None
    stop: int = 0  # the source's marker after the block (for progress)

    def __len__(self) -> int:
        return len(self.index)

    @property
    def row_maf(self) -> np.ndarray:
        """A1's frequency as the kernels take it: float32, 0 where no call is observed."""
        return np.ascontiguousarray(np.nan_to_num(self.a1_freq, nan=0.0), dtype=np.float32)

    @property
    def row_flip(self) -> np.ndarray:
        return np.ascontiguousarray(self.a1_first, dtype=bool)


@dataclass
class MarkerSet:
    """The markers an analysis reads: ``source`` at the samples ``indices`` (all, in file order,
    when None), those of minor-allele frequency ``maf`` or more (every marker for 0, markers
    without a call included), in blocks of ``chunk`` markers of the source. ``dropped`` counts
    the markers the filter left out so far; ``threads`` is the call's worker count."""

    source: Source
    indices: np.ndarray | None
    maf: float = 0.0
    threads: int = 1
    chunk: int | None = None
    dropped: dict[str, int] = field(default_factory=dict)

    @property
    def n(self) -> int:
        return self.source.n_samples if self.indices is None else len(self.indices)

    def _counted(self, first: int, rows: np.ndarray, index: np.ndarray | None, sites: Sites | None
                 ) -> tuple[Markers, np.ndarray]:
        counts = _core.bed_packed_row_counts(rows, self.source.n_samples, sample_indices=self.indices,
                                             threads=self.threads)
        obs = self.n - counts[:, 3]
        copies_first, copies_second = 2 * counts[:, 0] + counts[:, 1], 2 * counts[:, 2] + counts[:, 1]
        a1_first = copies_first <= copies_second
        # A1's own count over the calls: the same bits whichever allele a file codes first.
        with np.errstate(invalid="ignore", divide="ignore"):
            a1_freq = np.where(obs > 0, np.where(a1_first, copies_first, copies_second) / (2.0 * obs), np.nan)
        if self.maf > 0:
            keep = obs > 0
            keep[keep] = a1_freq[keep] >= self.maf
        else:
            keep = np.ones(len(rows), dtype=bool)
        if index is None:
            index = np.arange(first, first + len(rows), dtype=np.int64)
        if sites is not None:
            first_allele, second_allele = (sites[c] for c in self.source.alleles)
            sites = sites.with_column("A1", np.where(a1_first, first_allele, second_allele))
        block = Markers(index, rows, a1_first, a1_freq, obs.astype(np.int64), sites, first + len(rows))
        return block, keep

    def blocks(self, start: int = 0, stop: int | None = None, sites: bool = True) -> Iterator[Markers]:
        """The kept markers of source markers start..stop-1, a block of the source at a time (a
        block may come out empty)."""
        for block in self.source.blocks(start, stop, self.chunk, sites=sites):
            markers, keep = self._counted(block.first, block.rows, None, block.sites)
            if not keep.all():
                self.dropped["maf"] = self.dropped.get("maf", 0) + int((~keep).sum())
                markers = Markers(markers.index[keep], markers.rows[keep], markers.a1_first[keep],
                                  markers.a1_freq[keep], markers.obs[keep],
                                  markers.sites[keep] if markers.sites is not None else None, markers.stop)
            yield markers

    def take(self, index: np.ndarray) -> Markers:
        """The markers numbered ``index`` (kept ones), read by number."""
        index = np.ascontiguousarray(index, dtype=np.int64)
        markers, _ = self._counted(0, self.source.take(index), index, None)
        return markers
