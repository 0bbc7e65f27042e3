"""Input files for the merge tests, written and read in plain Python (independent of veskar).
The VCF and HapMap writers are the shared ones of helpers.textgeno."""
from pathlib import Path

import numpy as np
from helpers.plinkfiles import write_plink
from helpers.textgeno import HMP_HEAD, VCF_HEAD, write_hmp, write_vcf  # noqa: F401


def write_bfile(prefix, samples, records):
    """records: (chrom, pos, bim col 5, bim col 6, [copies of col 6, -9 missing])."""
    if not records:
        Path(f"{prefix}.fam").write_text("".join(f"f {s} 0 0 0 -9\n" for s in samples))
        Path(f"{prefix}.bim").write_text("")
        Path(f"{prefix}.bed").write_bytes(b"\x6c\x1b\x01")
        return str(prefix)
    return write_plink(prefix, [r[4] for r in records], sample_ids=samples,
                       sites=[(c, p, a1, a2) for c, p, a1, a2, _ in records])


def read_bfile(prefix, n):
    names = [line.split("\t")[1] for line in Path(f"{prefix}.fam").read_text().splitlines()]
    bim = [line.split("\t") for line in Path(f"{prefix}.bim").read_text().splitlines()]
    raw = np.frombuffer(Path(f"{prefix}.bed").read_bytes()[3:], np.uint8).reshape(len(bim), (n + 3) // 4)
    pairs = (raw[:, :, None] >> np.array([0, 2, 4, 6], np.uint8)) & 3
    codes = np.array([0, -9, 1, 2])[pairs.reshape(len(bim), -1)[:, :n]]
    return names, [(b[0], int(b[3]), b[4], b[5], codes[i].tolist()) for i, b in enumerate(bim)]
