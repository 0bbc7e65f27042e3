"""Alignments for the tree builders: read from FASTA or PHYLIP files (`read_alignment`), or made
from a genotype source, each call as its two alleles' IUPAC letter (`genotype_alignment`).

An alignment is ``(names, letters)``: the sequence names and a uint8 matrix of samples x sites of
upper-case letters, as ``nj_newick_from_alignment_u8`` and ``ml_newick_from_alignment_u8`` take it.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Sequence
from typing import Any

import numpy as np

from veskar import _core, params
from veskar._api import public
from veskar.sources import open_source

__all__ = ["read_alignment", "genotype_alignment", "ALIGNMENT_FORMATS"]

log = logging.getLogger("veskar")

ALIGNMENT_FORMATS = ("fasta", "phylip")
# Nucleotides, IUPAC ambiguity codes, and the signs of a gap or an unknown base.
_NUCLEOTIDE = frozenset("ACGTURYSWKMBDHVN-?.")
_UNKNOWN = frozenset("N-?.")
# The share of letters outside those an alignment may hold before it is refused as not DNA
# (a protein alignment holds a fifth or more).
_FOREIGN_SHARE = 0.01


class AlignmentError(ValueError):
    """An alignment file that cannot be read, naming the file (and the line)."""


def _sequence_text(text: str) -> str:
    """A sequence line's letters: white space inside (blocks of ten, as some writers leave) is
    not a site."""
    return "".join(text.split())


def _read_fasta(path: str, lines: list[str]) -> tuple[list[str], list[str], list[int]]:
    names: list[str] = []
    rows: list[list[str]] = []
    starts: list[int] = []
    for no, line in enumerate(lines, 1):
        if line.startswith(">"):
            names.append(line[1:].strip())
            rows.append([])
            starts.append(no)
        elif line.strip():
            if not rows:
                raise AlignmentError(f"{path}:{no}: sequence before the first '>' name")
            rows[-1].append(_sequence_text(line))
    return names, ["".join(r) for r in rows], starts


def _read_phylip(path: str, lines: list[str]) -> tuple[list[str], list[str], list[int]]:
    body = [(no, line) for no, line in enumerate(lines, 1) if line.strip()]
    head = body[0][1].split() if body else []
    if len(head) != 2 or not all(h.isascii() and h.isdigit() for h in head):
        raise AlignmentError(f"{path}:1: expected the PHYLIP header 'samples sites'")
    n, sites = int(head[0]), int(head[1])
    names, rows, starts = [], [], []
    for no, line in body[1:]:
        parts = line.split(maxsplit=1)
        if len(parts) < 2:
            raise AlignmentError(f"{path}:{no}: expected a name and its sequence")
        names.append(parts[0])
        rows.append(_sequence_text(parts[1]))
        starts.append(no)
    if len(names) != n:
        raise AlignmentError(f"{path}: the header says {n} samples, found {len(names)}")
    for name, row, no in zip(names, rows, starts):
        if len(row) != sites:
            raise AlignmentError(f"{path}:{no}: {name!r} has {len(row)} sites where the header says {sites}")
    return names, rows, starts


@public
def read_alignment(path: str | os.PathLike[str], *, format: str | None = None) -> tuple[list[str], np.ndarray]:
    """Reads an aligned FASTA or PHYLIP (sequential, relaxed names) file.

    A FASTA name is its whole ``>`` line (trimmed); a PHYLIP name is the first word of its line.
    White space inside a sequence is not a site. Letters are taken in either case; ``U`` (RNA)
    is read as ``T``.

    Parameters
    ----------
    path : str or os.PathLike
        The file (read once: a pipe serves).
    format : {"fasta", "phylip"}, optional
        By default FASTA when the first line that is not blank starts with ``>``, else PHYLIP.

    Returns
    -------
    (list of str, numpy.ndarray)
        The names and the letters, uint8, samples x sites.

    Raises
    ------
    ValueError
        Naming the file (and line): sequences of different lengths, a PHYLIP header whose
        sample or site count the file does not hold, a name given twice (naming it), no
        sequence, letters that are not nucleotides or IUPAC codes beyond one in a hundred
        (a protein alignment; naming the first such letter and its sequence), non-ASCII text.
    FileNotFoundError
        A missing file.

    Examples
    --------
    >>> import tempfile, os
    >>> with tempfile.TemporaryDirectory() as d:
    ...     with open(os.path.join(d, "a.fasta"), "w") as f:
    ...         _ = f.write(">Homo sapiens\\nACGU ACGT\\n>Pan troglodytes\\nACGTACGA\\n")
    ...     names, aln = veskar.read_alignment(os.path.join(d, "a.fasta"))
    >>> names, aln.tobytes()
    (['Homo sapiens', 'Pan troglodytes'], b'ACGTACGTACGTACGA')
    """
    text = os.fspath(path)
    if format is not None and format not in ALIGNMENT_FORMATS:
        raise ValueError(f"format must be one of {', '.join(map(repr, ALIGNMENT_FORMATS))}, not {format!r}")
    try:
        with open(text, encoding="utf-8") as f:
            lines = [line.rstrip("\r\n") for line in f]
    except UnicodeDecodeError as e:
        raise AlignmentError(f"{text}: not UTF-8 text ({e.reason} at byte {e.start})") from None
    if lines and lines[0].startswith("\ufeff"):
        lines[0] = lines[0][1:]
    if format is None:
        first = next((line.lstrip() for line in lines if line.strip()), "")
        format = "fasta" if first.startswith(">") else "phylip"
    names, rows, starts = (_read_fasta if format == "fasta" else _read_phylip)(text, lines)
    if not rows:
        raise AlignmentError(f"{text}: no sequence")
    seen: dict[str, int] = {}
    for name, no in zip(names, starts):
        if name in seen:
            raise AlignmentError(f"{text}:{no}: the name {name!r} is given twice (lines {seen[name]} and {no})")
        seen[name] = no
    lengths = {len(r) for r in rows}
    if len(lengths) != 1:
        short = min(range(len(rows)), key=lambda i: len(rows[i]))
        raise AlignmentError(f"{text}: sequences of different lengths ({min(lengths)} to {max(lengths)} sites; "
                             f"{names[short]!r} has {len(rows[short])})")
    joined = "".join(rows).upper().replace("U", "T")
    if not joined.isascii():
        bad = next(c for c in joined if not c.isascii())
        raise AlignmentError(f"{text}: {bad!r} is not a nucleotide letter")
    letters = np.frombuffer(joined.encode("ascii"), dtype=np.uint8).reshape(len(rows), -1)
    _check_letters(text, names, letters)
    _warn_empty(names, letters)
    return names, letters


def _check_letters(path: str, names: Sequence[str], letters: np.ndarray) -> None:
    allowed = np.zeros(256, dtype=bool)
    allowed[np.frombuffer("".join(sorted(_NUCLEOTIDE)).encode(), np.uint8)] = True
    foreign = ~allowed[letters]
    count = int(foreign.sum())
    if count and count > _FOREIGN_SHARE * letters.size:
        row, col = (int(v) for v in np.argwhere(foreign)[0])
        raise AlignmentError(
            f"{path}: {chr(letters[row, col])!r} (in {names[row]!r}, site {col + 1}) is not a nucleotide or IUPAC "
            f"letter, and {count} of the {letters.size} letters are such: a protein alignment is not read here"
        )


def _warn_empty(names: Sequence[str], letters: np.ndarray) -> None:
    unknown = np.zeros(256, dtype=bool)
    unknown[np.frombuffer("".join(sorted(_UNKNOWN)).encode(), np.uint8)] = True
    empty = [names[int(i)] for i in np.flatnonzero(unknown[letters].all(axis=1))] if letters.shape[1] else list(names)
    if empty:
        shown = ", ".join(map(repr, empty[:5])) + (f" and {len(empty) - 5} more" if len(empty) > 5 else "")
        log.warning("%d sequences hold no base (only gaps or N), so their place in a tree is arbitrary: %s",
                    len(empty), shown)


@public
def genotype_alignment(source: Any, *, samples: Sequence[str] | None = None, threads: int = 0
                       ) -> tuple[list[str], np.ndarray]:
    """The samples of a genotype source as an alignment: each call as its two alleles' IUPAC
    letter (a homozygote its allele, a heterozygote the code of the pair, a missing call N).

    Parameters
    ----------
    source : str, os.PathLike or source
        A PLINK set or a VCF (its biallelic records with a GT field; records with several ALT
        alleles are left out and counted on the ``veskar`` logger).
    samples : sequence of str, optional
        IIDs of the samples, in the order wanted; every sample by default.
    threads : int, default 0
        Worker threads of this call; 0 takes the processors available.

    Returns
    -------
    (list of str, numpy.ndarray)
        The IIDs and the letters, uint8, samples x markers.

    Raises
    ------
    FileNotFoundError
        A missing genotype file, naming it.
    ValueError
        An IID ``samples`` names that the source does not hold (or names twice); a source
        without markers.

    Examples
    --------
    >>> import tempfile
    >>> with tempfile.TemporaryDirectory() as d:
    ...     with veskar.PlinkStreamWriter(f"{d}/g", ["s0", "s1", "s2"], None) as w:
    ...         w.write_chunk(np.array([[0, 1, 2], [2, -9, 0]], np.int8),
    ...                       [veskar.SiteInfo("1", 10, "A", "G"), veskar.SiteInfo("1", 20, "C", "T")])
    ...     names, aln = veskar.genotype_alignment(f"{d}/g")
    >>> names, [row.tobytes().decode() for row in aln]
    (['s0', 's1', 's2'], ['AT', 'RN', 'GC'])
    """
    workers = params.threads(threads)
    geno = open_source(source)
    idx = params.select_samples(geno.iid, samples, geno.origin)
    names = list(geno.iid) if idx is None else [geno.iid[i] for i in idx]
    parts = []
    with params.thread_scope(workers):
        for block in geno.blocks():
            if not len(block.rows) or block.sites is None:
                continue
            m = len(block.rows)
            # Copies of the allele coded 11; a missing call decodes to its fill, 0.5 (no call can),
            # and is then marked missing.
            counts = _core.bed_packed_decode_rows_f32(block.rows, geno.n_samples, np.arange(m, dtype=np.int64),
                                                      np.zeros(m, dtype=bool), np.full(m, 0.25, dtype=np.float32),
                                                      sample_indices=idx)
            counts[counts == np.float32(0.5)] = -9.0
            first, second = (block.sites[c].astype(str).tolist() for c in geno.alleles)
            parts.append(_core.geno_chunk_to_alignment_u8_sites(counts, first, second))
    if geno.skipped:
        log.info("records left out: %s", "; ".join(f"{v} {k}" for k, v in geno.skipped.items()))
    if not parts:
        raise ValueError(f"{geno.origin}: no marker to align")
    return names, np.ascontiguousarray(np.concatenate(parts, axis=1))
