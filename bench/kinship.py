"""`veskar kinship` against plink2 --make-rel square on one simulated PLINK set: whole processes
(each writing its matrix: text, then binary), run in turn on the same cores and thread count,
with their peak memory (max RSS from /usr/bin/time -v) beside one n x n float64 matrix; the
float32 kernel's rate beside OpenBLAS's own float32 Z'Z (numpy's a.T @ a, a SSYRK) of the same
shape on one thread, in turn, the best of three each; and the kernel against a float64 numpy
restatement on a smaller case (largest difference over the largest element; the bound is 1e-6).

    scripts/bench bench/kinship.py [--samples 5000] [--markers 50000] [--threads 1] [--cores 3]
                                   [--repeat 2] [--check-samples 400] [--check-markers 3000]

--cores is the taskset list the processes run on (one core per thread).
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


def measured(cmd, env, cores):
    """(wall seconds, CPU seconds (user + system), max RSS in bytes) of one process pinned to
    `cores`: on a shared machine the CPU time is the steadier figure of the two."""
    t0 = time.perf_counter()
    run = subprocess.run(["taskset", "-c", cores, "/usr/bin/time", "-v", *cmd], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - t0
    if run.returncode:
        raise RuntimeError(f"{cmd[0]} failed:\n{run.stderr[-2000:]}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) * 1024
    cpu = sum(float(re.search(rf"{what} time \(seconds\): ([\d.]+)", run.stderr).group(1))
              for what in ("User", "System"))
    return wall, cpu, rss


def kernel_rate(rng, n, m):
    """(our float32 kernel, OpenBLAS SSYRK) in multiply-adds per second over n x n x m / 2, in a
    process that main() starts on one core with OPENBLAS_NUM_THREADS=1."""
    import veskar
    from helpers.plink import pack_bed_rows

    g = simulate(rng, n, m, 0.0)
    packed = pack_bed_rows(g)
    z = rng.normal(size=(m, n)).astype(np.float32)
    ours = theirs = float("inf")
    for _ in range(3):
        out = np.zeros((n, n))
        t0 = time.perf_counter()
        veskar.grm_packed_f32(packed, n, out, standardize=False, threads=1)
        ours = min(ours, time.perf_counter() - t0)
        t0 = time.perf_counter()
        z.T @ z
        theirs = min(theirs, time.perf_counter() - t0)
    work = n * n * m / 2
    return work / ours, work / theirs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--markers", type=int, default=50000)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--cores", default="3")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--check-samples", type=int, default=400)
    ap.add_argument("--check-markers", type=int, default=3000)
    ap.add_argument("--rate-only", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.rate_only:
        print(*kernel_rate(np.random.default_rng(2), 2048, 8192))
        return
    d = out_dir(f"kinship_{a.samples}")
    rng = np.random.default_rng(11)
    import veskar

    small = simulate(rng, a.check_samples, a.check_markers, 0.02)
    sp = write_plink(d / "small", small)
    ours = veskar.kinship(sp).to_numpy()
    ref = numpy_grm(small)
    diff = float(np.max(np.abs(ours - ref)) / np.max(np.abs(ref)))
    one = python_env(OPENBLAS_NUM_THREADS=1, OMP_NUM_THREADS=1, VESKAR_NUM_THREADS=1)
    rates = subprocess.run(["taskset", "-c", a.cores.split(",")[0], sys.executable, __file__, "--rate-only"],
                           env=one, check=True, capture_output=True, text=True).stdout.split()
    rate, blas_rate = float(rates[0]), float(rates[1])

    n = a.samples
    prefix = d / f"big_{n}_{a.markers}"
    if not os.path.exists(str(prefix) + ".bed"):
        write_plink(prefix, simulate(rng, n, a.markers, 0.01))
    t = str(a.threads)
    env = python_env(OPENBLAS_NUM_THREADS=t, OMP_NUM_THREADS=t, VESKAR_NUM_THREADS=t)
    cases = {
        "text": ([sys.executable, "-m", "veskar", "kinship", "--bfile", str(prefix), "--threads", t, "--quiet",
                  "--out", str(d / "ours")],
                 ["plink2", "--bfile", str(prefix), "--make-rel", "square", "--threads", t, "--out",
                  str(d / "plink2")]),
        "binary": ([sys.executable, "-m", "veskar", "kinship", "--bfile", str(prefix), "--gcta", "--threads", t,
                    "--quiet", "--out", str(d / "ours_bin")],
                   ["plink2", "--bfile", str(prefix), "--make-rel", "square", "bin4", "--threads", t, "--out",
                    str(d / "plink2_bin")]),
    }
    loads = [os.getloadavg()[0]]
    best = {}
    for _ in range(a.repeat):  # the two tools in turn, the best of each
        for name, (ours_cmd, peer_cmd) in cases.items():
            for who, cmd in (("ours", ours_cmd), ("peer", peer_cmd)):
                got = measured(cmd, env, a.cores)
                old = best.get((name, who), (float("inf"), float("inf"), 0))
                best[(name, who)] = (min(got[0], old[0]), min(got[1], old[1]), max(got[2], old[2]))
                loads.append(os.getloadavg()[0])

    theirs = np.loadtxt(d / "plink2.rel")
    mine = veskar.read_kinship(d / "ours.kinship.tsv").to_numpy()
    peer = float(np.max(np.abs(mine - theirs)))
    matrix = 8 * n * n
    rows = []
    for name in cases:
        (ow, oc, orss), (pw, pc, prss) = best[(name, "ours")], best[(name, "peer")]
        rows.append((f"kinship, {name} output, whole process, wall (best of {a.repeat})", f"{ow:.2f} s",
                     f"{pw:.2f} s", f"{pw / ow:.2f}x"))
        rows.append(("  the same, CPU time (user + system)", f"{oc:.2f} s", f"{pc:.2f} s", f"{pc / oc:.2f}x"))
        rows.append((f"  peak RSS, {name} (n x n float64 = {matrix / 2**20:.0f} MiB)",
                     f"{orss / 2**20:.0f} MiB = {orss / matrix:.2f} matrices", f"{prss / 2**20:.0f} MiB",
                     "ok" if orss <= 1.25 * matrix else "over 1.25"))
    rows.append(("float32 kernel rate, n=2048 m=8192, one thread (GFMA/s)", f"{rate / 1e9:.1f}",
                 f"SSYRK {blas_rate / 1e9:.1f}", f"{rate / blas_rate:.0%}"))
    rows.append(("largest |ours - plink2| (text; plink2 writes 6 digits)", f"{peer:.2e}", "", ""))
    rows.append((f"kernel vs numpy float64 (n={a.check_samples}, m={a.check_markers}), max |diff| / max |K|",
                 f"{diff:.2e}", "1e-6", "ok" if diff <= 1e-6 else "FAIL"))
    report(f"kinship n={n} m={a.markers} threads={a.threads} cores={a.cores} "
           f"load {min(loads):.1f}-{max(loads):.1f}", rows)


if __name__ == "__main__":
    main()
