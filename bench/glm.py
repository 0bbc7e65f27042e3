"""GLM scan throughput: glmf32 (float32 chunk) and glmf32_packed (2-bit rows) against
plink2 --glm on the same genotypes as a .bed with the same covariates and threads, and
glmf32 against a plain memory copy of its float32 input (the bandwidth bound).

    scripts/bench bench/glm.py [--n 5000] [--m 100000] [--covariates 10] [--threads 1 8]

Throughput is marker·samples per second; the copy bound is bytes per second (bytes of the
float32 input for glmf32). No missing calls, so every tool sees the same dosages.
"""
import argparse
import shutil
import subprocess
import time
from pathlib import Path

import numpy as np

import veskar
from common import best_time, copy_rate, out_dir, report
from helpers.plink import BED_MAGIC, pack_bed_rows, write_bim, write_fam


def simulate(n, m, k, seed=7):
    rng = np.random.default_rng(seed)
    maf = rng.uniform(0.05, 0.5, size=m)
    codes = np.empty((m, n), dtype=np.uint8)
    for s in range(0, m, 5000):
        e = min(m, s + 5000)
        codes[s:e] = rng.binomial(2, maf[s:e, None], size=(e - s, n))
    covar = rng.normal(size=(n, k))
    y = covar @ rng.normal(scale=0.2, size=k) + rng.normal(size=n)
    return codes, covar, y


def write_plink(d, packed, covar, y):
    """g.bed/.bim/.fam with y as the phenotype, and the covariates by family and sample ID."""
    n = len(y)
    Path(d / "g.bed").write_bytes(BED_MAGIC + np.ascontiguousarray(packed).tobytes())
    write_bim(d / "g", [("1", r + 1, "A", "G") for r in range(packed.shape[0])])
    write_fam(d / "g", [f"s{i}" for i in range(n)], phenotype=y)
    with open(d / "covar.txt", "w") as f:
        f.write("#FID\tIID\t" + "\t".join(f"c{j}" for j in range(covar.shape[1])) + "\n")
        for i in range(n):
            f.write(f"f{i}\ts{i}\t" + "\t".join(repr(float(v)) for v in covar[i]) + "\n")


def plink2_glm(d, threads):
    cmd = ["plink2", "--bfile", str(d / "g"), "--covar", str(d / "covar.txt"), "--glm", "hide-covar",
           "--threads", str(threads), "--memory", "4000", "--out", str(d / f"glm{threads}")]
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0


def plink2_pvalues(d, threads, count):
    path = next(d.glob(f"glm{threads}*.glm.linear"))
    with open(path) as f:
        head = f.readline().lstrip("#").split()
        col = head.index("P")
        return np.array([float(f.readline().split()[col]) for _ in range(count)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=5000)
    ap.add_argument("--m", type=int, default=100000)
    ap.add_argument("--covariates", type=int, default=10)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    a = ap.parse_args()
    d = out_dir("glm")
    if shutil.which("plink2") is None:
        raise SystemExit("plink2 is missing: apt-get install plink2")

    codes, covar, y = simulate(a.n, a.m, a.covariates)
    packed = pack_bed_rows(codes)
    write_plink(d, packed, covar, y)
    g = codes.astype(np.float32)
    del codes
    x = np.column_stack([np.ones(a.n), covar])  # plink2 adds the intercept itself
    ixx = np.linalg.inv(x.T @ x)
    flip = np.zeros(a.m, dtype=bool)
    maf = np.zeros(a.m, dtype=np.float32)
    work = a.m * a.n
    dst = np.empty_like(g)

    rows = []
    for t in a.threads:
        dense_t = best_time(lambda: veskar.glmf32(y, x, ixx, g, threads=t))
        packed_t = best_time(lambda: veskar.glmf32_packed(y, x, ixx, packed, a.n, flip, maf, threads=t))
        plink2_glm(d, t)  # warm the page cache
        peer_t = min(plink2_glm(d, t) for _ in range(2))
        bound = copy_rate(g, dst, t)
        rows += [
            (f"glmf32 threads={t}", f"{work / dense_t:.3g} m·n/s", f"plink2 {work / peer_t:.3g} m·n/s",
             f"{peer_t / dense_t:.2f}"),
            (f"glmf32_packed threads={t}", f"{work / packed_t:.3g} m·n/s", f"plink2 {work / peer_t:.3g} m·n/s",
             f"{peer_t / packed_t:.2f}"),
            (f"glmf32 bytes threads={t}", f"{g.nbytes / dense_t / 1e9:.2f} GB/s", f"copy {bound / 1e9:.2f} GB/s",
             f"{g.nbytes / dense_t / bound:.2f}"),
        ]

    # Same model, same answer: the marker p-values of plink2 (printed to ~6 digits) agree.
    ours = veskar.glmf32(y, x, ixx, g[:200])[:, -1]
    theirs = plink2_pvalues(d, a.threads[0], 200)
    rel = np.max(np.abs(ours / theirs - 1))
    report(f"GLM scan, n={a.n} m={a.m} covariates={a.covariates} (+intercept); "
           f"max rel. p difference to plink2 on 200 markers {rel:.1e}", rows)


if __name__ == "__main__":
    main()
