"""Randomised SVD (PCA, k components) of a structured cohort: rsvd_packed_subset on the packed
rows and admx_rsvd_stream_sample on the .bed (packed-BED path) against plink2 --pca approx on
the same .bed and scikit-learn's randomized_svd on the dense standardised matrix, each at the
same thread counts; and the time of one packed product against the memory-bandwidth bound of
one pass over the packed payload (a plain parallel copy of as many bytes).

    scripts/bench bench/rsvd.py [--n 10000] [--m 100000] [--k 10] [--threads 1 8] [--skip-plink1]

Each veskar figure comes from a fresh process whose process-wide pool has the given size.
The cohort: three populations drifted by Balding-Nichols (Fst 0.05), 1% missing calls, the
samples alternating populations.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from common import copy_rate, out_dir, report
from helpers.plink import write_bed, write_bim, write_fam
from helpers.processes import python_env
from helpers.structure import max_angle, structured_cohort


def simulate_bed(prefix, n, m, seed=1, fst=0.05, missing=0.01, step=2000):
    """Writes prefix.bed/.bim/.fam unless they are there already for this size."""
    bed = Path(f"{prefix}.bed")
    if bed.exists() and bed.stat().st_size == 3 + m * ((n + 3) // 4) and Path(f"{prefix}.fam").exists():
        return
    rng = np.random.default_rng(seed)
    blocks = (structured_cohort(rng, min(m, s + step) - s, n, fst=fst, missing=missing)[0] for s in range(0, m, step))
    write_bed(prefix, blocks)
    write_bim(prefix, [("1", i + 1, "A", "G") for i in range(m)])
    write_fam(prefix, [f"s{i}" for i in range(n)])


def worker(prefix, k):
    """Runs in a fresh process: timings of veskar on the cohort, printed as JSON."""
    import veskar

    packed, _, _, _, n = veskar.load_bed_2bit_packed(prefix)
    res = {}
    t0 = time.perf_counter()
    ev, vec, _, _ = veskar.rsvd_packed_subset(packed, n, k)
    res["packed"] = time.perf_counter() - t0
    np.save(f"{prefix}.ours.npy", vec)
    res["eigvals"] = [float(v) for v in ev]
    t0 = time.perf_counter()
    veskar.admx_rsvd_stream_sample(prefix, k, maf=0.0, missing_rate=1.0)
    res["stream"] = time.perf_counter() - t0
    # One product: the difference of 4 forced power iterations and none, per product.
    t0 = time.perf_counter()
    veskar.rsvd_packed_subset(packed, n, k, power=0)
    t_none = time.perf_counter() - t0
    t0 = time.perf_counter()
    veskar.rsvd_packed_subset(packed, n, k, power=4, tol=1e-30)
    res["product"] = (time.perf_counter() - t0 - t_none) / 8
    res["payload"] = int(packed.nbytes)
    print(json.dumps(res))


def ours(prefix, k, threads):
    env = python_env(VESKAR_NUM_THREADS=threads, OPENBLAS_NUM_THREADS=1)
    out = subprocess.run([sys.executable, __file__, "--worker", prefix, "--k", str(k)], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def plink2_pca(prefix, k, threads):
    out = f"{prefix}.plink{threads}"
    t0 = time.perf_counter()
    subprocess.run(["plink2", "--bfile", prefix, "--pca", "approx", str(k), "--threads", str(threads),
                    "--memory", "8000", "--out", out], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    took = time.perf_counter() - t0
    vec = np.loadtxt(f"{out}.eigenvec", usecols=range(2, 2 + k), comments="#")
    return took, vec


def dense_standardised(prefix, n, m):
    """Markers x samples float32, each marker centred and scaled by sqrt(2p(1-p)), missing 0."""
    import veskar

    packed, _, maf, _, _ = veskar.load_bed_2bit_packed(prefix)
    flip = veskar.bed_packed_row_flip_mask(packed, n)
    x = np.empty((m, n), np.float32)
    for s in range(0, m, 5000):
        rows = np.arange(s, min(m, s + 5000), dtype=np.int64)
        d = veskar.bed_packed_decode_rows_f32(packed, n, rows, flip, maf)  # missing -> 2·maf: centres to 0
        mu = (2 * maf[rows]).astype(np.float32)[:, None]
        sd = np.sqrt(2 * maf[rows] * (1 - maf[rows])).astype(np.float32)[:, None]
        x[s:s + len(rows)] = (d - mu) / np.where(sd > 0, sd, 1)
    return x


def sklearn_svd(x, k, threads):
    from sklearn.utils.extmath import randomized_svd
    from threadpoolctl import threadpool_limits

    with threadpool_limits(threads):
        t0 = time.perf_counter()
        _, s, vt = randomized_svd(x, k, random_state=0)
        return time.perf_counter() - t0, vt.T


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=10000)
    ap.add_argument("--m", type=int, default=100000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--skip-plink1", action="store_true", help="no single-thread plink2 run (it takes long)")
    ap.add_argument("--worker")
    a = ap.parse_args()
    if a.worker:
        return worker(a.worker, a.k)
    if shutil.which("plink2") is None:
        raise SystemExit("plink2 is missing: apt-get install plink2")
    try:
        import sklearn  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "scikit-learn"], check=True)
    prefix = str(out_dir("rsvd") / f"cohort_{a.n}x{a.m}")
    simulate_bed(prefix, a.n, a.m)
    print(f"load before: {os.getloadavg()}", flush=True)

    rows, structure = [], 2
    x = None
    for t in a.threads:
        r = ours(prefix, a.k, t)
        mine = np.load(f"{prefix}.ours.npy")
        print(f"threads={t}: veskar {r}", flush=True)
        if t == 1 and a.skip_plink1:
            peer_t, peer_vec = float("nan"), None
        else:
            peer_t, peer_vec = plink2_pca(prefix, a.k, t)
            print(f"threads={t}: plink2 {peer_t:.1f} s", flush=True)
        if x is None:
            x = dense_standardised(prefix, a.n, a.m)
        sk_t, sk_vec = sklearn_svd(x, a.k, t)
        print(f"threads={t}: sklearn {sk_t:.1f} s", flush=True)
        agree = f"angle(PC1-2) plink2 {max_angle(mine[:, :structure], peer_vec[:, :structure]):.1e}" \
            if peer_vec is not None else ""
        agree += f" sklearn {max_angle(mine[:, :structure], sk_vec[:, :structure]):.1e}"
        buf = np.ones(r["payload"], np.uint8)
        bound = copy_rate(buf, np.empty_like(buf), t)
        rows += [
            (f"rsvd_packed_subset threads={t}", f"{r['packed']:.2f} s", f"plink2 --pca approx {peer_t:.2f} s",
             f"{peer_t / r['packed']:.1f}"),
            (f"rsvd_packed_subset threads={t}", f"{r['packed']:.2f} s", f"sklearn randomized_svd {sk_t:.2f} s",
             f"{sk_t / r['packed']:.1f}"),
            (f"admx_rsvd_stream_sample (.bed) threads={t}", f"{r['stream']:.2f} s",
             f"plink2 --pca approx {peer_t:.2f} s", f"{peer_t / r['stream']:.1f}"),
            (f"admx_rsvd_stream_sample (.bed) threads={t}", f"{r['stream']:.2f} s",
             f"sklearn randomized_svd {sk_t:.2f} s", f"{sk_t / r['stream']:.1f}"),
            (f"one packed product threads={t}", f"{r['payload'] / r['product'] / 1e9:.2f} GB/s",
             f"copy {bound / 1e9:.2f} GB/s", f"{r['payload'] / r['product'] / bound:.2f}"),
            (f"  subspace agreement threads={t}", agree, "", ""),
        ]
    report(f"Randomised SVD, n={a.n} samples x m={a.m} markers, k={a.k}; load {os.getloadavg()}", rows)


if __name__ == "__main__":
    main()
