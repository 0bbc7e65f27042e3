"""VCF text written and read in plain Python, and bcftools' view of a file; independent of veskar."""
import gzip
import shutil
import subprocess
from pathlib import Path

import numpy as np

VCF_HEAD = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"
# The calls our writers and the merge write, as copies of ALT.
GT_DOSAGE = {"0/0": 0, "0/1": 1, "1/1": 2, "./.": -9}


def vcf_header(samples):
    return VCF_HEAD + "".join("\t" + s for s in samples) + "\n"


def vcf_record(chrom, pos, ref, alt, calls, fmt="GT"):
    return "\t".join([chrom, str(pos), ".", ref, alt, ".", ".", ".", fmt, *calls]) + "\n"


def dosage_calls(geno, phased=False):
    """markers x samples dosages of ALT (negative = missing) as GT strings."""
    sep = "|" if phased else "/"
    table = np.array([f"0{sep}0", f"0{sep}1", f"1{sep}1", f".{sep}."])
    g = np.asarray(geno)
    return table[np.where(g < 0, 3, np.clip(g, 0, 2)).astype(int)]


def write_vcf(path, samples, records, bgzip=False):
    """records: (chrom, pos, ref, alt, [sample fields]). bgzip: BGZF through bgzip (plain gzip
    without it); a plain path ending in .gz is written as text."""
    text = vcf_header(samples) + "".join(vcf_record(*r) for r in records)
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


def read_vcf(path):
    """(samples, [(chrom, pos, REF, ALT, [GT dosages])], all lines) of a VCF our code wrote."""
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "rt") as f:
        lines = f.read().splitlines()
    header = next(line for line in lines if line.startswith("#CHROM")).split("\t")
    rows = [line.split("\t") for line in lines if not line.startswith("#")]
    return header[9:], [(r[0], int(r[1]), r[3], r[4], [GT_DOSAGE[c] for c in r[9:]]) for r in rows], lines


def bcftools_query(path):
    """bcftools' reading of a VCF: (samples, [(chrom, pos, REF, ALT, [GT strings])])."""
    out = subprocess.run(["bcftools", "query", "-H", "-f", "%CHROM\t%POS\t%REF\t%ALT[\t%GT]\n", str(path)],
                         check=True, capture_output=True, text=True).stdout.splitlines()
    samples = [h.split("]")[1].split(":")[0] for h in out[0].lstrip("# ").split("\t")[4:]]
    rows = [r.split("\t") for r in out[1:]]
    return samples, [(r[0], int(r[1]), r[2], r[3], r[4:]) for r in rows]
