"""Genotype merge: merge_genotypes beside bcftools merge (VCF) and plink --bmerge (PLINK) on the
same two inputs, one thread each, with each tool's peak resident memory.

    scripts/bench bench/merge.py [--samples 1000] [--snps 100000] [--overlap 0.8]

Two inputs of --samples samples and --snps markers each; the second starts where a fraction
--overlap of the first's markers remains, so they share overlap x snps markers. They are written
once under bench/out/merge/ as PLINK sets and as bgzipped, indexed VCFs. The peers' semantics
differ from ours (a speed reference only). Every tool runs in its own child process; peak memory
is that process's maximum resident set.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from common import out_dir, remove, report


def write_inputs(d: Path, n: int, m: int, overlap: float) -> list:
    start_b = int(round(m * (1 - overlap)))
    universe = m + start_b
    prefixes = [d / f"in_a_{n}x{m}", d / f"in_b_{n}x{m}_{overlap}"]
    if all(Path(f"{p}.vcf.gz.tbi").exists() for p in prefixes):
        return [str(p) for p in prefixes]
    import veskar

    rng = np.random.default_rng(3)
    per_chrom = -(-universe // 22)
    bases = np.array(list("ACGT"))
    pairs = rng.integers(0, 4, size=(universe, 2))
    pairs[:, 1] = (pairs[:, 0] + 1 + rng.integers(0, 3, size=universe)) % 4
    sites = [veskar.SiteInfo(str(1 + i // per_chrom), 1000 + 37 * (i % per_chrom), str(bases[pairs[i, 0]]),
                             str(bases[pairs[i, 1]])) for i in range(universe)]
    for k, (prefix, first) in enumerate(zip(prefixes, [0, start_b])):
        ids = [f"{'ab'[k]}{j}" for j in range(n)]
        plink = veskar.PlinkStreamWriter(str(prefix), ids, None)
        vcf = veskar.VcfStreamWriter(f"{prefix}.vcf", ids)
        for s in range(first, first + m, 5000):
            e = min(s + 5000, first + m)
            p = rng.uniform(0.02, 0.98, size=(e - s, 1))
            g = rng.binomial(2, p, size=(e - s, n)).astype(np.int8)
            g[rng.random(g.shape) < 0.01] = -9
            plink.write_chunk(g, sites[s:e])
            vcf.write_chunk(g, sites[s:e])
        plink.close()
        vcf.close()
        del plink, vcf
        subprocess.run(["bgzip", "-f", "-@", "3", f"{prefix}.vcf"], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", f"{prefix}.vcf.gz"], check=True)
    return [str(p) for p in prefixes]


def run(cmd):
    """Wall time and peak RSS (MiB) of one child process, measured by GNU time (the child's own
    rusage: a child forked from this interpreter would report our size as its peak)."""
    stats = Path(out_dir("merge")) / "time.txt"
    t0 = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(stats)] + cmd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - t0
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed ({proc.returncode}): {proc.stderr[-2000:]}")
    return wall, int(stats.read_text().split()[-1]) / 1024


def ours_cmd(inputs, out):
    code = f"import veskar; print(veskar.merge_genotypes({inputs!r}, {out!r}).as_dict())"
    return [sys.executable, "-c", code]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=1000)
    ap.add_argument("--snps", type=int, default=100_000)
    ap.add_argument("--overlap", type=float, default=0.8)
    a = ap.parse_args()
    for tool in ("bgzip", "tabix", "bcftools", "plink1.9", "/usr/bin/time"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed (Debian packages tabix, bcftools, plink1.9, time)")
    d = out_dir("merge")
    a_prefix, b_prefix = write_inputs(d, a.samples, a.snps, a.overlap)
    vcfs = [f"{a_prefix}.vcf.gz", f"{b_prefix}.vcf.gz"]
    bed_mb = (Path(f"{a_prefix}.bed").stat().st_size + Path(f"{b_prefix}.bed").stat().st_size) / 2**20
    vcf_mb = sum(Path(v).stat().st_size for v in vcfs) / 2**20
    out = str(d / "merged")
    _, m_base = run([sys.executable, "-c", "import veskar"])
    rows = [("interpreter with veskar imported (part of every peak of ours)", f"{m_base:.0f} MiB", "-", "-")]

    # VCF to plain VCF, one thread each.
    t_ours, m_ours = run(ours_cmd(vcfs, out + ".vcf"))
    n_lines = int(subprocess.run(f"grep -vc '^#' {out}.vcf", shell=True, capture_output=True, text=True).stdout)
    remove(out + ".vcf")
    t_bcf, m_bcf = run(["bcftools", "merge", "--threads", "0", "-Ov", "-o", out + ".peer.vcf"] + vcfs)
    remove(out + ".peer.vcf")
    rows.append((f"VCF.gz x2 -> VCF ({n_lines} markers): merge_genotypes vs bcftools merge",
                 f"{t_ours:.1f} s", f"{t_bcf:.1f} s", f"{t_bcf / t_ours:.2f}"))
    rows.append((f"  peak memory (inputs: {vcf_mb:.0f} MiB bgzip)", f"{m_ours:.0f} MiB", f"{m_bcf:.0f} MiB",
                 f"{m_bcf / m_ours:.2f}"))

    # PLINK to PLINK.
    t_ours, m_ours = run(ours_cmd([a_prefix, b_prefix], out))
    remove(out + ".bed", out + ".bim", out + ".fam")
    t_peer, m_peer = run(["plink1.9", "--bfile", a_prefix, "--bmerge", b_prefix, "--make-bed", "--threads", "1",
                          "--memory", "16000", "--out", out + "_peer"])
    remove(out + "_peer")
    rows.append(("PLINK x2 -> PLINK: merge_genotypes vs plink --bmerge", f"{t_ours:.1f} s", f"{t_peer:.1f} s",
                 f"{t_peer / t_ours:.2f}"))
    rows.append((f"  peak memory (inputs: {bed_mb:.0f} MiB .bed)", f"{m_ours:.0f} MiB", f"{m_peer:.0f} MiB",
                 f"{m_peer / m_ours:.2f}"))

    # PLINK to VCF: our cost of the text output alone, beside the same bcftools run.
    t_ours, m_ours = run(ours_cmd([a_prefix, b_prefix], out + ".vcf"))
    remove(out + ".vcf")
    rows.append(("PLINK x2 -> VCF: merge_genotypes vs bcftools merge of the VCFs", f"{t_ours:.1f} s",
                 f"{t_bcf:.1f} s", f"{t_bcf / t_ours:.2f}"))
    rows.append(("  peak memory", f"{m_ours:.0f} MiB", "-", "-"))
    report(f"Genotype merge, 2 inputs of {a.samples} samples x {a.snps} markers, overlap {a.overlap}, 1 thread",
           rows)


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    main()
