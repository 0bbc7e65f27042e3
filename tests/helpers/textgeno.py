"""VCF and HapMap text files written in plain Python (independent of veskar)."""
import gzip
import shutil
import subprocess
from pathlib import Path

import numpy as np

VCF_HEAD = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"
HMP_HEAD = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"


def write_vcf(path, samples, records, bgzip=False):
    """records: (chrom, pos, ref, alt, [sample fields])."""
    lines = [VCF_HEAD + "".join("\t" + s for s in samples)]
    for chrom, pos, ref, alt, calls in records:
        lines.append("\t".join([chrom, str(pos), ".", ref, alt, ".", ".", ".", "GT"] + list(calls)))
    text = "\n".join(lines) + "\n"
    path = Path(path)
    if bgzip:
        plain = path.with_suffix("")  # x.vcf.gz -> x.vcf
        plain.write_text(text)
        if shutil.which("bgzip"):
            subprocess.run(["bgzip", "-f", str(plain)], check=True)
        else:
            path.write_bytes(gzip.compress(text.encode()))
            plain.unlink()
    else:
        path.write_text(text)
    return str(path)


def write_hmp(path, samples, records):
    """records: (chrom, pos, alleles, [calls])."""
    lines = [HMP_HEAD + "".join("\t" + s for s in samples)]
    for i, (chrom, pos, alleles, calls) in enumerate(records):
        lines.append("\t".join([f"m{i}", alleles, chrom, str(pos), "+", ".", ".", ".", ".", ".", "."] + list(calls)))
    data = ("\n".join(lines) + "\n").encode()
    path = Path(path)
    path.write_bytes(gzip.compress(data) if path.name.endswith(".gz") else data)
    return str(path)


def dosage_calls(geno, phased=False):
    """markers x samples dosages (negative = missing) as VCF GT strings."""
    sep = "|" if phased else "/"
    table = np.array([f"0{sep}0", f"0{sep}1", f"1{sep}1", f".{sep}."])
    g = np.asarray(geno)
    return table[np.where(g < 0, 3, np.clip(g, 0, 2)).astype(int)]


def hmp_calls(geno, ref, alt):
    """markers x samples dosages of `alt` as HapMap two-letter calls ("NN" for missing)."""
    g = np.asarray(geno)
    out = np.empty(g.shape, dtype=object)
    for j in range(g.shape[0]):
        table = np.array([ref[j] * 2, ref[j] + alt[j], alt[j] * 2, "NN"], dtype=object)
        out[j] = table[np.where(g[j] < 0, 3, np.clip(g[j], 0, 2)).astype(int)]
    return out
