"""gwas(model="lmm") from files to table against GEMMA -gk 1 then -lmm 4, whole processes on the
same thread count, on one simulated PLINK set with a phenotype and a covariate file; and the
agreement of our P with GEMMA's p_wald (largest relative difference; target 1e-4) on the same
kinship (our centred form equals GEMMA's -gk 1 matrix).

    scripts/bench bench/gwas_lmm.py [--samples 5000] [--markers 50000] [--threads 1] [--rounds 1]

With --rounds N the two sides run alternately N times and each keeps its best time (a shared
machine's load then weighs on both alike).
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd

from common import out_dir, report
from helpers.plink import write_plink

CHILD = """
import veskar
veskar.gwas({prefix!r}, {pheno!r}, covar={covar!r}, model="lmm", threads={threads}, out={out!r})
"""


def simulate(rng, n, m):
    p = rng.uniform(0.05, 0.5, size=(m, 1))
    g = np.empty((m, n), np.int8)
    for b in range(0, m, 2000):
        g[b:b + 2000] = rng.binomial(2, p[b:b + 2000], size=(min(2000, m - b), n))
    cov = rng.normal(size=n)
    causal = rng.choice(m, size=200, replace=False)
    y = g[causal].T.astype(np.float64) @ rng.normal(0, 0.08, 200) + 0.5 * cov + rng.normal(size=n)
    return g, y, cov


def timed(cmd, env, cwd=None):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--markers", type=int, default=50000)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=1)
    a = ap.parse_args()
    d = out_dir("gwas_lmm")
    prefix = d / f"c_{a.samples}_{a.markers}"
    if not os.path.exists(str(prefix) + ".bed"):
        g, y, cov = simulate(np.random.default_rng(5), a.samples, a.markers)
        write_plink(prefix, g, phenotype=y)  # GEMMA reads the phenotype from the .fam
        ids = [f"s{j}" for j in range(a.samples)]
        pd.DataFrame({"FID": [f"f{j}" for j in range(a.samples)], "IID": ids, "y": y}).to_csv(
            str(prefix) + ".pheno", sep="\t", index=False)
        pd.DataFrame({"FID": [f"f{j}" for j in range(a.samples)], "IID": ids, "c": cov}).to_csv(
            str(prefix) + ".covar", sep="\t", index=False)
        np.savetxt(str(prefix) + ".gemma_covar", np.column_stack([np.ones(a.samples), cov]))
    t = str(a.threads)
    env = dict(os.environ, OPENBLAS_NUM_THREADS=t, OMP_NUM_THREADS=t, VESKAR_NUM_THREADS=t)
    table = d / "ours.tsv"
    name = prefix.name
    ours_t = gk = lmm = float("inf")
    for _ in range(max(a.rounds, 1)):
        ours_t = min(ours_t, timed([sys.executable, "-c", CHILD.format(
            prefix=str(prefix), pheno=str(prefix) + ".pheno", covar=str(prefix) + ".covar", threads=a.threads,
            out=str(table))], env))
        g1 = timed(["gemma", "-bfile", str(prefix), "-gk", "1", "-o", name], env, cwd=d)
        l1 = timed(["gemma", "-bfile", str(prefix), "-k", f"output/{name}.cXX.txt", "-c",
                    str(prefix) + ".gemma_covar", "-lmm", "4", "-o", name], env, cwd=d)
        if g1 + l1 < gk + lmm:
            gk, lmm = g1, l1
    ours = pd.read_csv(table, sep="\t")
    theirs = pd.read_csv(d / "output" / f"{name}.assoc.txt", sep="\t")
    merged = ours.merge(theirs, left_on="ID", right_on="rs")
    rel = np.abs(merged["P"] - merged["p_wald"]) / merged["p_wald"]
    beta = np.abs(merged["BETA"] - merged["beta"]) / merged["se"]
    load = os.getloadavg()[0]
    report(f"gwas(model='lmm') n={a.samples} m={a.markers} threads={a.threads} load={load:.1f}", [
        ("files to table: ours vs GEMMA -gk 1 + -lmm 4", f"{ours_t:.1f} s", f"{gk + lmm:.1f} s ({gk:.1f} + {lmm:.1f})",
         f"{(gk + lmm) / ours_t:.2f}x"),
        (f"P vs p_wald, max relative ({len(merged)} markers)", f"{rel.max():.2e}", "1e-4",
         "ok" if rel.max() <= 1e-4 else "FAIL"),
        ("BETA vs beta, max |diff| / se", f"{beta.max():.2e}", "", ""),
    ])


if __name__ == "__main__":
    main()
