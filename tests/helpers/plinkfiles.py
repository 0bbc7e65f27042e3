"""A PLINK 1 file-set writer in plain numpy, independent of veskar, for the tests."""
from pathlib import Path

import numpy as np

# dosage of allele 2 -> 2-bit code: 0 -> 00, 1 -> 10, 2 -> 11, missing -> 01
_CODE = {0: 0b00, 1: 0b10, 2: 0b11}


def pack_bed_rows(geno: np.ndarray) -> np.ndarray:
    """geno: markers x samples, values 0/1/2 or negative for missing -> (markers, bytes) uint8."""
    geno = np.asarray(geno)
    m, n = geno.shape
    codes = np.full((m, (n + 3) // 4 * 4), 0, dtype=np.uint8)
    codes[:, :n] = np.where(geno < 0, 0b01, np.where(geno == 2, 0b11, np.where(geno == 1, 0b10, 0b00)))
    c = codes.reshape(m, -1, 4).astype(np.uint8)
    return (c[:, :, 0] | (c[:, :, 1] << 2) | (c[:, :, 2] << 4) | (c[:, :, 3] << 6)).astype(np.uint8)


def write_plink(prefix, geno, sample_ids=None, sites=None, fam_lines=None, extra=b""):
    """Writes prefix.bed/.bim/.fam. sites: list of (chrom, pos, a1, a2)."""
    prefix = Path(prefix)
    geno = np.asarray(geno)
    m, n = geno.shape
    if sample_ids is None:
        sample_ids = [f"s{j}" for j in range(n)]
    if sites is None:
        sites = [("1", 1000 + 10 * i, "A", "G") for i in range(m)]
    if fam_lines is None:
        fam_lines = [f"f{j} {sid} 0 0 0 -9" for j, sid in enumerate(sample_ids)]
    Path(f"{prefix}.fam").write_text("".join(line + "\n" for line in fam_lines))
    Path(f"{prefix}.bim").write_text(
        "".join(f"{c}\trs{i}\t0\t{p}\t{a1}\t{a2}\n" for i, (c, p, a1, a2) in enumerate(sites)))
    with open(f"{prefix}.bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        f.write(pack_bed_rows(geno).tobytes())
        f.write(extra)
    return str(prefix)


def random_geno(rng, m, n, missing=0.1, p=None):
    """markers x samples int8 dosages with -9 for missing; per-marker frequencies in (0, 1)."""
    if p is None:
        p = rng.uniform(0.02, 0.98, size=m)
    g = rng.binomial(2, p[:, None], size=(m, n)).astype(np.int8)
    g[rng.random((m, n)) < missing] = -9
    return g
