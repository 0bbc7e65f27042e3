"""kinship() against plink2 --make-rel (square, binary output) on one simulated PLINK set, whole
processes on the same thread count, and the kernel against a float64 numpy restatement on a
smaller case (largest relative difference; the bound is 1e-12).

    scripts/bench bench/kinship.py [--samples 5000] [--markers 50000] [--threads 1]
                                   [--check-samples 400] [--check-markers 3000]
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np

from common import out_dir, report
from helpers.plink import write_plink

CHILD = """
import numpy as np, veskar
k = veskar.kinship({prefix!r}, threads={threads})
k.to_numpy().tofile({out!r})
"""


def simulate(rng, n, m, missing):
    p = rng.uniform(0.05, 0.5, size=(m, 1))
    g = np.empty((m, n), np.int8)
    for b in range(0, m, 2000):
        g[b:b + 2000] = rng.binomial(2, p[b:b + 2000], size=(min(2000, m - b), n))
    g[rng.random((m, n)) < missing] = -9
    return g


def numpy_grm(g):
    d = np.where(g >= 0, g, np.nan).astype(np.float64)
    called = ~np.isnan(d)
    p = np.nansum(d, 1) / (2 * called.sum(1))
    z = np.nan_to_num((d - 2 * p[:, None]) / np.sqrt(2 * p * (1 - p))[:, None])
    c = called.astype(np.float64)
    return (z.T @ z) / (c.T @ c)


def timed(cmd, env):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--markers", type=int, default=50000)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--check-samples", type=int, default=400)
    ap.add_argument("--check-markers", type=int, default=3000)
    a = ap.parse_args()
    d = out_dir("kinship")
    rng = np.random.default_rng(11)
    import veskar

    small = simulate(rng, a.check_samples, a.check_markers, 0.02)
    sp = write_plink(d / "small", small)
    ours = veskar.kinship(sp).to_numpy()
    ref = numpy_grm(small)
    diff = float(np.max(np.abs(ours - ref)) / np.max(np.abs(ref)))

    prefix = d / f"big_{a.samples}_{a.markers}"
    if not os.path.exists(str(prefix) + ".bed"):
        write_plink(prefix, simulate(rng, a.samples, a.markers, 0.01))
    t = str(a.threads)
    env = dict(os.environ, OPENBLAS_NUM_THREADS=t, OMP_NUM_THREADS=t, VESKAR_NUM_THREADS=t)
    ours_t = timed([sys.executable, "-c", CHILD.format(prefix=str(prefix), threads=a.threads, out=str(d / "ours.bin"))],
                   env)
    plink_t = timed(["plink2", "--bfile", str(prefix), "--make-rel", "square", "bin", "--threads", t, "--out",
                     str(d / "plink2")], env)
    theirs = np.fromfile(d / "plink2.rel.bin", dtype=np.float64).reshape(a.samples, a.samples)
    mine = np.fromfile(d / "ours.bin", dtype=np.float64).reshape(a.samples, a.samples)
    peer = float(np.max(np.abs(mine - theirs)))
    load = os.getloadavg()[0]
    report(f"kinship n={a.samples} m={a.markers} threads={a.threads} load={load:.1f}", [
        ("kinship() vs plink2 --make-rel square bin, whole process", f"{ours_t:.2f} s", f"{plink_t:.2f} s",
         f"{plink_t / ours_t:.2f}x"),
        ("largest |ours - plink2|", f"{peer:.2e}", "", ""),
        (f"kernel vs numpy float64 (n={a.check_samples}, m={a.check_markers}), max |diff| / max |K|",
         f"{diff:.2e}", "1e-12", "ok" if diff <= 1e-12 else "FAIL"),
    ])


if __name__ == "__main__":
    main()
