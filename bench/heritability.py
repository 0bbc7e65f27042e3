"""`veskar heritability` from a kinship file against GEMMA's REML null, whole processes run in
turn on the same core with one BLAS thread: ours from the labelled text kinship (.kinship.tsv)
and from GCTA's binary GRM; GEMMA from the same matrix as its bare text (-k), by -vc 2 (REML
variance components) and by -lmm 4 over a set of ten markers (its null fit, with the
eigendecomposition it needs). The share of the phenotype's variance is compared too.

    scripts/bench bench/heritability.py [--samples 2500] [--markers 10000] [--cores 3] [--repeat 2]
"""
import argparse
import os
import re
import subprocess
import sys
import time

import numpy as np

from common import out_dir, report
from helpers.plink import write_plink
from helpers.processes import python_env
from kinship import simulate


def measured(cmd, env, cores, cwd):
    t0 = time.perf_counter()
    run = subprocess.run(["taskset", "-c", cores, *cmd], env=env, cwd=cwd, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if run.returncode:
        raise RuntimeError(f"{cmd[0]} failed:\n{run.stderr[-2000:]}{run.stdout[-2000:]}")
    return wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2500)
    ap.add_argument("--markers", type=int, default=10000)
    ap.add_argument("--cores", default="3")
    ap.add_argument("--repeat", type=int, default=2)
    a = ap.parse_args()
    import veskar

    n, m = a.samples, a.markers
    d = out_dir(f"heritability_{n}_{m}")
    rng = np.random.default_rng(5)
    g = simulate(rng, n, m, 0.01)
    gz = np.where(g >= 0, g, 1).astype(np.float64)
    gz = (gz - gz.mean(1, keepdims=True)) / (gz.std(1, keepdims=True) + 1e-12)
    y = gz.T @ rng.normal(size=m) * np.sqrt(0.5 / m) + rng.normal(size=n) * np.sqrt(0.5)
    prefix = write_plink(d / "g", g)
    write_plink(d / "ten", g[:10])
    iid = [f"s{j}" for j in range(n)]
    (d / "pheno.txt").write_text("FID IID y\n" + "".join(f"s{j} s{j} {v:.10g}\n" for j, v in enumerate(y)))
    (d / "y.txt").write_text("".join(f"{v:.10g}\n" for v in y))
    fam = (d / "ten.fam").read_text().splitlines()
    (d / "ten.fam").write_text("".join(" ".join(line.split()[:5] + [f"{v:.10g}"]) + "\n" for line, v in zip(fam, y)))
    k = veskar.kinship(prefix, threads=0, as_frame=False)
    assert k.iid == iid
    veskar.write_kinship(k, d / "k.kinship.tsv")
    veskar.write_kinship(k, d / "k", format="gcta")
    veskar.write_kinship(k, d / "k.txt", format="gemma")
    del k

    env = python_env(OPENBLAS_NUM_THREADS=1, OMP_NUM_THREADS=1, VESKAR_NUM_THREADS=1)
    cases = {
        "ours, text kinship": [sys.executable, "-m", "veskar", "heritability", "--pheno", "pheno.txt", "--grm",
                               "k.kinship.tsv", "--quiet", "--out", "h_text"],
        "ours, GCTA binary": [sys.executable, "-m", "veskar", "heritability", "--pheno", "pheno.txt", "--grm", "k",
                              "--quiet", "--out", "h_bin"],
        "GEMMA -vc 2": ["gemma", "-p", "y.txt", "-k", "k.txt", "-vc", "2", "-o", "vc2"],
        "GEMMA -lmm 4 (10 markers)": ["gemma", "-bfile", "ten", "-k", "k.txt", "-lmm", "4", "-o", "lmm"],
    }
    loads = [os.getloadavg()[0]]
    best = {}
    for _ in range(a.repeat):
        for name, cmd in cases.items():
            best[name] = min(best.get(name, float("inf")), measured(cmd, env, a.cores, d))
            loads.append(os.getloadavg()[0])

    def share(path):
        lines = (d / path).read_text().splitlines()
        head = lines[0].split("\t")
        rows = [r.split("\t") for r in lines[1:]]
        return float(rows[0][head.index("SHARE")])

    log = (d / "output" / "vc2.log.txt").read_text()
    sigma = [float(v) for v in re.search(r"## sigma2 estimates =\s*([^\n]*)", log).group(1).split()]
    gemma_share = sigma[0] / sum(sigma)
    peer = min(best["GEMMA -vc 2"], best["GEMMA -lmm 4 (10 markers)"])
    rows = [(name, f"{best[name]:.2f} s", f"{peer:.2f} s", f"{peer / best[name]:.2f}x") for name in cases]
    rows.append(("kinship share: ours (text, binary) vs GEMMA -vc 2",
                 f"{share('h_text.h2.tsv'):.5f}, {share('h_bin.h2.tsv'):.5f}", f"{gemma_share:.5f}", ""))
    report(f"heritability n={n} m={m} one thread, cores={a.cores} (peer: the faster GEMMA run) "
           f"load {min(loads):.1f}-{max(loads):.1f}", rows)


if __name__ == "__main__":
    main()
