"""Genotype conversion: convert_genotypes beside plink2 on the same PLINK set, each run in its
own child process, as wall times of the whole process (interpreter start included for ours).

    scripts/bench bench/convert.py [--samples 2000] [--snps 500000] [--repeat 1] [--threads 1,4,8]
                                   [--export-only]

Cases: PLINK -> VCF.gz (plink2 --export vcf bgz) at each --threads count (our output must be the
same bytes at every count), and VCF.gz -> PLINK
(plink2 --vcf ... --make-bed at 1 and 8 threads; ours always reads VCF on one thread) from
plink2's own block-gzip output and from ours. The machine's 1-minute load average is printed
beside every figure: the machine is shared, and a figure taken under a heavier load than its
peer's is not comparable. Each conversion's output is checked against the input.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from common import out_dir, remove, report

BASES = np.array(list("ACGT"))


def write_input(d: Path, n: int, m: int) -> str:
    prefix = d / f"in_{n}x{m}"
    if Path(f"{prefix}.bed").exists() and Path(f"{prefix}.fam").exists():
        return str(prefix)
    from helpers.plink import BED_MAGIC, pack_bed_rows, random_geno, write_fam

    rng = np.random.default_rng(27)
    write_fam(prefix, [f"s{j}" for j in range(n)])
    per_chrom = -(-m // 22)
    first = rng.integers(0, 4, size=m)
    second = (first + 1 + rng.integers(0, 3, size=m)) % 4
    with open(f"{prefix}.bim", "w") as f:
        for i in range(m):
            f.write(f"{1 + i // per_chrom}\trs{i}\t0\t{1000 + 37 * (i % per_chrom)}\t"
                    f"{BASES[first[i]]}\t{BASES[second[i]]}\n")
    with open(f"{prefix}.bed", "wb") as f:
        f.write(BED_MAGIC)
        for s in range(0, m, 20_000):
            f.write(pack_bed_rows(random_geno(rng, min(20_000, m - s), n, missing=0.01)).tobytes())
    return str(prefix)


def run(cmd, repeat):
    """Best wall time of `repeat` runs of a child process, and the load average before the best."""
    best, load = float("inf"), 0.0
    for _ in range(repeat):
        before = os.getloadavg()[0]
        t0 = time.perf_counter()
        proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wall = time.perf_counter() - t0
        if proc.returncode != 0:
            raise SystemExit(f"{cmd[0]} failed ({proc.returncode}): {proc.stderr[-2000:]}")
        if wall < best:
            best, load = wall, before
    return best, load


def ours(src, out, threads):
    # OpenBLAS, which the module links for other work, would start idle threads of its own.
    code = ("import os; os.environ['OPENBLAS_NUM_THREADS'] = '1'; import veskar; "
            f"veskar.convert_genotypes({src!r}, {out!r}, threads={threads})")
    return [sys.executable, "-c", code]


def plink2_export(prefix, out, threads):
    return ["plink2", "--bfile", prefix, "--export", "vcf", "bgz", "--threads", str(threads), "--memory", "8000",
            "--out", out]


def plink2_import(vcf, out, threads):
    return ["plink2", "--vcf", vcf, "--make-bed", "--threads", str(threads), "--memory", "8000", "--out", out]


# Each 2-bit code of a byte counted for the other allele: 00 <-> 11, 01 and 10 kept.
TURNED = np.array([sum(({0: 3, 3: 0}.get((b >> s) & 3, (b >> s) & 3)) << s for s in (0, 2, 4, 6))
                   for b in range(256)], np.uint8)


def same_genotypes(prefix, other, swapped):
    """The .bed payloads agree (the sample count is a multiple of 4: no padding to differ in);
    plink2 writes the .bim's sixth field as REF, so its VCF comes back with the alleles swapped."""
    a = np.fromfile(f"{prefix}.bed", np.uint8)
    b = np.fromfile(f"{other}.bed", np.uint8)
    if swapped:
        b[3:] = TURNED[b[3:]]
    bim_a = [line.split("\t")[4:6] for line in Path(f"{prefix}.bim").read_text().splitlines()]
    bim_b = [line.split("\t")[4:6][::-1 if swapped else 1] for line in Path(f"{other}.bim").read_text().splitlines()]
    if not np.array_equal(a, b) or bim_a != bim_b:
        raise SystemExit(f"{other} does not hold the genotypes of {prefix}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--snps", type=int, default=500_000)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--threads", default="1,4,8", help="thread counts of the export, comma-separated")
    ap.add_argument("--export-only", action="store_true", help="skip the VCF.gz -> PLINK cases")
    a = ap.parse_args()
    thread_counts = [int(t) for t in a.threads.split(",")]
    if a.samples % 4:
        raise SystemExit("--samples must be a multiple of 4 (the .bed checks compare bytes)")
    if shutil.which("plink2") is None:
        raise SystemExit("plink2 is needed (Debian package plink2)")
    d = out_dir("convert")
    src = write_input(d, a.samples, a.snps)
    ours_vcf, peer_vcf = str(d / "ours.vcf.gz"), str(d / "peer")
    rows = []

    def fig(t, load):
        return f"{t:.1f} s (load {load:.0f})"

    digests, first = set(), None
    for threads in thread_counts:
        t_ours, l_ours = run(ours(src, ours_vcf, threads), a.repeat)
        digests.add(hashlib.sha256(Path(ours_vcf).read_bytes()).hexdigest())
        t_peer, l_peer = run(plink2_export(src, peer_vcf, threads), a.repeat)
        first = first or t_ours
        rows.append((f"PLINK -> VCF.gz, {threads} thread{'s' * (threads > 1)}: convert_genotypes vs "
                     f"plink2 --export vcf bgz (ours: {first / t_ours:.2f}x our first)", fig(t_ours, l_ours),
                     fig(t_peer, l_peer), f"{t_peer / t_ours:.2f}"))
    # Block-compressed output: the same bytes whatever the thread count.
    if len(digests) != 1:
        raise SystemExit(f"the VCF.gz bytes differ between thread counts {thread_counts}")
    vcf_mb = Path(ours_vcf).stat().st_size / 2**20
    peer_mb = Path(peer_vcf + ".vcf.gz").stat().st_size / 2**20
    rows.append(("  output size", f"{vcf_mb:.0f} MiB", f"{peer_mb:.0f} MiB", f"{peer_mb / vcf_mb:.2f}"))

    for name, vcf, swapped in () if a.export_only else (("plink2's block-gzip VCF", peer_vcf + ".vcf.gz", True),
                               ("our VCF.gz", ours_vcf, False)):
        back = str(d / "back")
        t_ours, l_ours = run(ours(vcf, back, 0), a.repeat)
        same_genotypes(src, back, swapped)
        remove(back)
        for threads in (1, 8):
            t_peer, l_peer = run(plink2_import(vcf, str(d / "peer_back"), threads), a.repeat)
            remove(d / "peer_back")
            rows.append((f"VCF.gz -> PLINK from {name}: convert_genotypes (1 thread) vs plink2 --vcf --make-bed "
                         f"--threads {threads}", fig(t_ours, l_ours), fig(t_peer, l_peer), f"{t_peer / t_ours:.2f}"))
    remove(peer_vcf)
    report(f"Genotype conversion, {a.samples} samples x {a.snps} markers (best of {a.repeat}; "
           f"load = 1-minute load average before the run)", rows)


if __name__ == "__main__":
    main()
