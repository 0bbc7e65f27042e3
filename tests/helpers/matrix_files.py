"""Numeric genotype matrices on disk for the tests and benchmarks: delimited text with its
sample-ID file, site tables and hand-made NPY files, written with plain Python."""
import struct
from pathlib import Path

import numpy as np


def write_lines(path, lines, end="\n"):
    Path(path).write_text("".join(line + end for line in lines), encoding="utf-8")


def write_ids(path, ids):
    write_lines(path, list(ids))


def write_text_matrix(path, tokens, sep=" "):
    """tokens: rows of cell texts (one row per marker)."""
    write_lines(path, [sep.join(row) for row in tokens])


def write_site_table(path, sites, header=("chrom", "pos", "ref", "alt"), sep="\t"):
    lines = [sep.join(header)] if header else []
    write_lines(path, lines + [sep.join(str(v) for v in s) for s in sites])


def npy_bytes(header: bytes, version=(1, 0), data=b"", header_len=None) -> bytes:
    """An NPY file with the given header text, as-is (no padding added)."""
    n = len(header) if header_len is None else header_len
    size = struct.pack("<H", n) if version[0] == 1 else struct.pack("<I", n)
    return b"\x93NUMPY" + bytes(version) + size + header + data


def same_floats(a, b) -> bool:
    """Equal bit for bit, except that any NaN matches any NaN."""
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    if a.shape != b.shape:
        return False
    nan = np.isnan(a)
    return bool(np.array_equal(nan, np.isnan(b)) and np.array_equal(a[~nan].view(np.uint32), b[~nan].view(np.uint32)))
