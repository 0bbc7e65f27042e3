"""Input files for the merge tests, written and read in plain Python (independent of veskar)."""
import gzip
import shutil
import subprocess
from pathlib import Path

import numpy as np
from plinkfiles import write_plink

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
