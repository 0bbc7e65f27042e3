"""PLINK 1 file sets written and read in plain numpy, independent of veskar.

A .bed row holds four samples a byte, the first in the lowest two bits. Dosages count copies of
allele 2 (the .bim's sixth field): 0 -> 00, 1 -> 10, 2 -> 11, missing (negative) -> 01.
"""
import subprocess
from pathlib import Path

import numpy as np

BED_MAGIC = b"\x6c\x1b\x01"

_CODE_OF_DOSAGE = np.array([0b00, 0b10, 0b11, 0b01], np.uint8)  # index 3: missing
_DOSAGE_OF_CODE = np.array([0, -9, 1, 2], np.int64)


def pack_codes(codes):
    """(m, n) array of 2-bit codes -> (m, (n + 3) // 4) uint8 rows."""
    codes = np.asarray(codes, dtype=np.uint8)
    m, n = codes.shape
    padded = np.zeros((m, (n + 3) // 4 * 4), dtype=np.uint8)
    padded[:, :n] = codes
    q = padded.reshape(m, padded.shape[1] // 4, 4)
    return (q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).astype(np.uint8)


def packed_dosages(codes, flip, maf, rows=None, samples=None):
    """float64 dosages of 2-bit codes (markers x samples) as the packed kernels decode them, at the
    selected rows and samples: copies of allele 2 (00 -> 0, 10 -> 1, 11 -> 2), of allele 1 in a
    flipped row, and a missing call (01) -> 2 * maf of its row either way (0 for a NaN or negative
    maf). A float32 maf doubled is exact, so casting the result to float32 loses nothing."""
    codes, flip, maf = np.asarray(codes), np.asarray(flip, dtype=bool), np.asarray(maf)
    if rows is not None:
        codes, flip, maf = codes[rows], flip[rows], maf[rows]
    if samples is not None:
        codes = codes[:, samples]
    value = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    value = np.where(flip[:, None], 2.0 - value, value)
    fill = 2.0 * maf.astype(np.float64)
    fill = np.where(fill > 0, fill, 0.0)
    return np.where(codes == 1, fill[:, None], value)


def bed_codes(geno):
    """Dosages 0/1/2, negative for missing -> 2-bit codes; any other value is refused."""
    g = np.asarray(geno)
    if g.dtype.kind not in "iu":
        raise TypeError(f"dosages must be integers, got {g.dtype}")
    if g.size and g.max() > 2:
        raise ValueError("dosages must be 0, 1, 2 or negative (missing)")
    return _CODE_OF_DOSAGE[np.where(g < 0, 3, g)]


def pack_bed_rows(geno):
    """geno: markers x samples dosages -> (markers, bytes) uint8 .bed rows."""
    return pack_codes(bed_codes(geno))


def unpack_bed_rows(rows, n):
    """(m, bytes) .bed rows -> (m, n) int64 dosages with -9 for missing."""
    rows = np.asarray(rows, dtype=np.uint8)
    pairs = (rows[:, :, None] >> np.array([0, 2, 4, 6], np.uint8)) & 3
    return _DOSAGE_OF_CODE[pairs.reshape(rows.shape[0], rows.shape[1] * 4)[:, :n]]


def write_bed(prefix, blocks, extra=b""):
    """prefix.bed from blocks of dosage rows, written one block at a time; `extra` is appended."""
    with open(f"{prefix}.bed", "wb") as f:
        f.write(BED_MAGIC)
        for block in blocks:
            f.write(pack_bed_rows(block).tobytes())
        f.write(extra)


def write_bim(prefix, sites):
    """sites: (chrom, pos, a1, a2) per marker; IDs rs0, rs1, ..."""
    lines = (f"{c}\trs{i}\t0\t{p}\t{a1}\t{a2}\n" for i, (c, p, a1, a2) in enumerate(sites))
    Path(f"{prefix}.bim").write_text("".join(lines))


def write_fam(prefix, sample_ids, phenotype=None):
    """Family IDs f0, f1, ...; phenotype -9 (unknown) unless given, written at full precision."""
    pheno = ["-9"] * len(sample_ids) if phenotype is None else [repr(float(v)) for v in phenotype]
    lines = (f"f{j} {sid} 0 0 0 {p}\n" for j, (sid, p) in enumerate(zip(sample_ids, pheno)))
    Path(f"{prefix}.fam").write_text("".join(lines))


def default_sites(m):
    return [("1", 1000 + 10 * i, "A", "G") for i in range(m)]


def write_plink(prefix, geno, sample_ids=None, sites=None, fam_lines=None, extra=b"", phenotype=None):
    """Writes prefix.bed/.bim/.fam from a markers x samples dosage matrix; returns the prefix.

    sites: (chrom, pos, a1, a2) per marker; fam_lines replaces the generated .fam text."""
    prefix = Path(prefix)
    geno = np.asarray(geno)
    m, n = geno.shape
    if sample_ids is None:
        sample_ids = [f"s{j}" for j in range(n)]
    if fam_lines is None:
        write_fam(prefix, sample_ids, phenotype)
    else:
        Path(f"{prefix}.fam").write_text("".join(line + "\n" for line in fam_lines))
    write_bim(prefix, default_sites(m) if sites is None else sites)
    write_bed(prefix, [geno], extra)
    return str(prefix)


def write_bfile(prefix, samples, records):
    """records: (chrom, pos, bim col 5, bim col 6, [copies of col 6, -9 missing])."""
    geno = np.array([r[4] for r in records], dtype=np.int64).reshape(len(records), len(samples))
    return write_plink(prefix, geno, sample_ids=samples, sites=[r[:4] for r in records])


def read_bfile(prefix, n):
    """(sample IDs, [(chrom, pos, col 5, col 6, [dosages of col 6, -9 missing])]) of a set of n samples."""
    names = [line.split()[1] for line in Path(f"{prefix}.fam").read_text().splitlines()]
    bim = [line.split("\t") for line in Path(f"{prefix}.bim").read_text().splitlines()]
    data = Path(f"{prefix}.bed").read_bytes()
    assert data[:3] == BED_MAGIC
    raw = np.frombuffer(data[3:], np.uint8).reshape(len(bim), (n + 3) // 4)
    codes = unpack_bed_rows(raw, n)
    return names, [(b[0], int(b[3]), b[4], b[5], codes[i].tolist()) for i, b in enumerate(bim)]


def plink_a1_counts(prefix, out):
    """plink1.9's reading of a set (--recode A): (IIDs, markers x samples copies of the .bim's
    fifth field, NaN where missing)."""
    subprocess.run(["plink1.9", "--bfile", str(prefix), "--keep-allele-order", "--allow-extra-chr", "--recode", "A",
                    "--out", str(out)], check=True, capture_output=True)
    rows = [line.split() for line in Path(f"{out}.raw").read_text().splitlines()[1:]]
    counts = np.array([[np.nan if v == "NA" else float(v) for v in r[6:]] for r in rows], dtype=np.float64)
    return [r[1] for r in rows], counts.reshape(len(rows), -1).T


def random_geno(rng, m, n, missing=0.1, p=None):
    """markers x samples int8 dosages with -9 for missing; per-marker frequencies in (0, 1)."""
    if p is None:
        p = rng.uniform(0.02, 0.98, size=m)
    g = rng.binomial(2, p[:, None], size=(m, n)).astype(np.int8)
    g[rng.random((m, n)) < missing] = -9
    return g
