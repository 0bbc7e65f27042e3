"""HapMap text written in plain Python, independent of veskar."""
import gzip
from pathlib import Path

import numpy as np

HMP_HEAD = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"


def hmp_calls(geno, ref, alt):
    """markers x samples dosages of `alt` as two-letter calls ("NN" for missing); ref and alt
    give each marker's alleles."""
    g = np.asarray(geno)
    out = np.empty(g.shape, dtype=object)
    for j in range(g.shape[0]):
        table = np.array([ref[j] * 2, ref[j] + alt[j], alt[j] * 2, "NN"], dtype=object)
        out[j] = table[np.where(g[j] < 0, 3, np.clip(g[j], 0, 2)).astype(int)]
    return out


def hmp_text(samples, records, blank="."):
    """records: (chrom, pos, alleles, [calls]); marker IDs m0, m1, ...; `blank` fills the unused columns."""
    lines = [HMP_HEAD + "".join("\t" + s for s in samples)]
    for i, (chrom, pos, alleles, calls) in enumerate(records):
        lines.append("\t".join([f"m{i}", alleles, chrom, str(pos), "+", *[blank] * 6, *calls]))
    return "\n".join(lines) + "\n"


def write_hmp(path, samples, records, blank="."):
    """As hmp_text, gzip-compressed when the name ends in .gz; returns the path."""
    data = hmp_text(samples, records, blank).encode()
    path = Path(path)
    path.write_bytes(gzip.compress(data) if path.name.endswith(".gz") else data)
    return str(path)
