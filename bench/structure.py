"""One-call population structure from a PLINK set: veskar.pca (file to DataFrame of components,
eigenvalues and shares) against plink2 --pca approx (file to .eigenvec/.eigenval), each at the
same thread counts, with the subspace of the structured components compared; and the time of
veskar.admixture on a sub-cohort (no ADMIXTURE peer installed: the figure stands alone).

    scripts/bench bench/structure.py [--n 5000] [--m 50000] [--k 10] [--threads 1 4]

Each veskar figure comes from a fresh process whose process-wide pool has the given size. The
cohort: three populations drifted by Balding-Nichols (Fst 0.05), 1% missing calls.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

from common import out_dir, report
from helpers.processes import python_env
from helpers.structure import max_angle
from rsvd import plink2_pca, simulate_bed


def worker(prefix, k, what):
    """Runs in a fresh process: the whole call, printed as JSON."""
    import veskar

    t0 = time.perf_counter()
    if what == "pca":
        res = veskar.pca(prefix, k=k)
        took = time.perf_counter() - t0
        np.save(f"{prefix}.pkg.npy", res.pcs.to_numpy())
        print(json.dumps({"seconds": took}))
    else:
        samples = [line.split()[1] for line in open(f"{prefix}.fam")][:1000]
        fit = veskar.admixture(prefix, K=3, samples=samples)
        print(json.dumps({"seconds": time.perf_counter() - t0, "iterations": fit.iterations}))


def ours(prefix, k, threads, what):
    env = python_env(VESKAR_NUM_THREADS=threads, OPENBLAS_NUM_THREADS=threads)
    out = subprocess.run([sys.executable, __file__, "--worker", prefix, "--what", what, "--k", str(k)], env=env,
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=5000)
    ap.add_argument("--m", type=int, default=50000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--worker")
    ap.add_argument("--what", default="pca")
    a = ap.parse_args()
    if a.worker:
        return worker(a.worker, a.k, a.what)
    if shutil.which("plink2") is None:
        raise SystemExit("plink2 is missing: apt-get install plink2")
    prefix = str(out_dir("structure") / f"cohort_{a.n}x{a.m}")
    simulate_bed(prefix, a.n, a.m)
    print(f"load before: {os.getloadavg()}", flush=True)
    rows = []
    for t in a.threads:
        r = ours(prefix, a.k, t, "pca")
        mine = np.load(f"{prefix}.pkg.npy")
        peer_t, peer_vec = plink2_pca(prefix, a.k, t)
        angle = max_angle(mine[:, :2], peer_vec[:, :2])
        rows.append((f"pca() threads={t}", f"{r['seconds']:.2f} s", f"plink2 --pca approx {peer_t:.2f} s",
                     f"{peer_t / r['seconds']:.1f}"))
        rows.append((f"  angle(PC1-2) threads={t}", f"{angle:.1e}", "", ""))
        adm = ours(prefix, a.k, t, "admixture")
        rows.append((f"admixture(K=3) 1000 samples threads={t}", f"{adm['seconds']:.2f} s "
                     f"({adm['iterations']} iterations)", "", ""))
    report(f"Population structure, n={a.n} x m={a.m}, k={a.k}; load {os.getloadavg()}", rows)


if __name__ == "__main__":
    main()
