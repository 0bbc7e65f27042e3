"""The low-rank mixed-model scan of packed rows against the PyPI fastlmm single-SNP scan, and
against the bound set by reading U1 once per tile of markers.

One simulated cohort (n samples, m test markers written as a PLINK .bed, k kinship markers)
serves both tools: fastlmm gets the kinship markers as its low-rank G0 and standardises them
itself; veskar gets the SVD of the same standardised matrix (U1, s = squared singular values),
so both fit the very same kernel. Reported side by side in one run, per thread count:
  - fastlmm_assoc_packed_f32 (null search included) against fastlmm.single_snp
    (leave_out_one_chrom=False, its own null search included), markers per second;
  - our per-marker cost against the bound n·k·4 bytes / (read rate · markers per tile), the
    read rate of U1 (float32) measured here at the same thread count (the tile is 48 markers on
    AVX-512, 16 on AVX2, 8 otherwise);
  - agreement: fastlmm run with h2 fixed at our null δ (h2 = 1/(1 + δ)) against our packed
    scan's effects and standard errors (fastlmm reports them per standardised marker: ours
    are scaled by each marker's standard deviation).

    scripts/bench bench/fastlmm_scan.py [--samples 5000] [--markers 100000] [--kernel-markers 500]
                                        [--fastlmm-markers M] [--threads 1,8] [--cpus 0-7]
                                        [--peer-python PATH]

fastlmm runs in --peer-python (default: this interpreter), installed there on first use (pip).
--cpus pins this process and the peer's to those processors (taskset syntax); t=1 then uses the
first of them alone. Each row also gives the projection's multiply-adds per second (2·n·k per
marker: g1 = U1'g and g2 = g - U1·g1) over the whole scan, null search included.
"""
import argparse
import os
import subprocess
import sys
import threading
import time

import numpy as np

import veskar
from common import out_dir, report
from helpers.plink import write_bed, write_bim, write_fam


def projection_tile():
    """Markers per tile of the packed scan's projection on this processor (its widest build)."""
    try:
        flags = open("/proc/cpuinfo").read()
    except OSError:
        return 8
    return 48 if " avx512f" in flags else 16 if " avx2" in flags else 8


TILE = projection_tile()

FASTLMM_RUN = r"""
import sys, time, numpy as np
from pysnptools.snpreader import Bed, SnpData
from fastlmm.association import single_snp
d, count, h2 = sys.argv[1], int(sys.argv[2]), sys.argv[3]
z = np.load(d + "/inputs.npz")
iid = np.array([[f"f{i}", f"i{i}"] for i in range(len(z["y"]))])
bed = Bed(d + "/geno", count_A1=True)
test = bed[:, :count]
k0 = SnpData(iid=iid, sid=[f"k{j}" for j in range(z["kin"].shape[1])], val=z["kin"],
             pos=np.array([[2, j + 1, j + 1] for j in range(z["kin"].shape[1])]))
pheno = SnpData(iid=iid, sid=["y"], val=z["y"][:, None])
covar = SnpData(iid=iid, sid=["c"], val=z["covar"])
t0 = time.perf_counter()
df = single_snp(test, pheno, K0=k0, covar=covar, leave_out_one_chrom=False, count_A1=True,
                h2=None if h2 == "search" else float(h2))
took = time.perf_counter() - t0
df = df.sort_values("sid_index")
np.savez(d + "/fastlmm_out.npz", beta=df["SnpWeight"].values, se=df["SnpWeightSE"].values,
         h2=df["Nullh2"].values[0], took=took)
"""


def ensure_fastlmm(python):
    if subprocess.run([python, "-c", "import fastlmm"], capture_output=True).returncode != 0:
        print(f"# installing fastlmm for {python} (pip)", flush=True)
        subprocess.run([python, "-m", "pip", "install", "-q", "fastlmm"], check=True)


def simulate(n, m, k, seed):
    rng = np.random.default_rng(seed)
    geno = np.empty((m, n), np.float32)
    for b in range(0, m, 5000):
        rows = min(5000, m - b)
        geno[b:b + rows] = rng.binomial(2, rng.uniform(0.05, 0.5, size=(rows, 1)), size=(rows, n))
    kin = rng.binomial(2, rng.uniform(0.05, 0.5, size=(1, k)), size=(n, k)).astype(np.float64)
    covar = rng.normal(size=(n, 1))
    z = (kin - kin.mean(0)) / kin.std(0)
    y = covar[:, 0] * 0.3 + z @ rng.normal(0.0, 0.05, k) + geno[:10].sum(0) * 0.1 + rng.normal(size=n)
    return geno, kin, covar, y


def low_rank_kernel(kin):
    """fastlmm's low-rank kernel of G0: each marker centred and scaled to unit variance, then
    the whole matrix scaled so that the kernel's diagonal averages 1. Returns U1 and s."""
    g = (kin - kin.mean(0)) / kin.std(0)
    g *= np.sqrt(g.shape[0] / np.sum(g * g))
    u, sv, _ = np.linalg.svd(g, full_matrices=False)
    return np.ascontiguousarray(u, np.float32), (sv * sv).astype(np.float32)


def run_fastlmm(d, count, threads, python, cpus, h2="search"):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads))
    pin = ["taskset", "-c", ",".join(str(c) for c in cpus[:threads])] if cpus else []
    subprocess.run(pin + [python, "-c", FASTLMM_RUN, str(d), str(count), str(h2)], check=True, env=env,
                   stderr=subprocess.DEVNULL)
    with np.load(d / "fastlmm_out.npz") as z:
        return {k: z[k] for k in z.files}


def pin(cpus):
    """Every thread of this process (pool workers too: a thread keeps the processors it was
    started with) to `cpus`."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:  # a thread that ended meanwhile
            pass


def read_rate(u32, threads, repeat=5):
    """Bytes per second with which `threads` threads read U1 (each its own pass, together)."""
    flat = u32.ravel()
    best = float("inf")
    for _ in range(repeat):
        workers = [threading.Thread(target=lambda: np.add.reduce(flat)) for _ in range(threads)]
        t0 = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        best = min(best, time.perf_counter() - t0)
    return threads * flat.nbytes / best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--markers", type=int, default=100_000)
    ap.add_argument("--kernel-markers", type=int, default=500)
    ap.add_argument("--fastlmm-markers", type=int, default=None, help="markers fastlmm scans (default: all)")
    ap.add_argument("--agreement-markers", type=int, default=2000)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--cpus", default="", help="processors to pin both tools to, e.g. 0-7 (default: none)")
    ap.add_argument("--peer-python", default=sys.executable)
    args = ap.parse_args()
    cpus = []
    for part in filter(None, args.cpus.split(",")):
        lo, _, hi = part.partition("-")
        cpus += list(range(int(lo), int(hi or lo) + 1))
    n, m, k = args.samples, args.markers, args.kernel_markers
    fm = min(args.fastlmm_markers or m, m)
    threads = [int(t) for t in args.threads.split(",")]
    ensure_fastlmm(args.peer_python)
    d = out_dir(f"fastlmm_scan_n{n}_m{m}_k{k}_s{args.seed}")

    t0 = time.perf_counter()
    geno, kin, covar, y = simulate(n, m, k, args.seed)
    if not (d / "geno.bed").exists():
        # The .bed counts the .bim's fifth field (A1), as fastlmm's count_A1 reads it: the set holds
        # 2 - dosage of the sixth, written in blocks of rows to keep the copies small.
        prefix = d / "geno"
        write_fam(prefix, [f"i{i}" for i in range(n)], phenotype=y)
        write_bim(prefix, [("1", j + 1, "A", "G") for j in range(m)])
        write_bed(prefix, ((2 - geno[b:b + 5000]).astype(np.int8) for b in range(0, m, 5000)))
    np.savez(d / "inputs.npz", kin=kin, covar=covar, y=y)
    u, s = low_rank_kernel(kin)
    packed, _, maf, _, n_samples = veskar.load_bed_2bit_packed(str(d / "geno"))
    flip = np.ones(m, bool)  # count the .bed's first allele, as fastlmm's count_A1 does
    print(f"# simulated n={n} m={m} k={k}, wrote the .bed and the kernel in {time.perf_counter() - t0:.1f} s; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)

    def ours(t):
        return veskar.fastlmm_assoc_packed_f32(packed, n_samples, flip, maf, u, s, y, covar, threads=t)

    rows = []
    result = None
    for t in threads:
        if cpus:
            pin(cpus[:t])
        t0 = time.perf_counter()
        result = ours(t)
        took = time.perf_counter() - t0
        if cpus:
            pin(cpus)
        fl = run_fastlmm(d, fm, t, args.peer_python, cpus)
        ours_mps, fl_mps = m / took, fm / float(fl["took"])
        rows.append((f"packed scan vs fastlmm.single_snp, t={t}", f"{ours_mps:,.0f} markers/s ({took:.1f} s)",
                     f"{fl_mps:,.0f} markers/s ({float(fl['took']):.1f} s for {fm})", f"{ours_mps / fl_mps:.1f}"))
        bound = n * k * 4 / read_rate(u, t) / TILE  # seconds per marker, all threads together
        rows.append((f"  projection multiply-adds (2nk per marker), t={t}", f"{2 * n * k * m / took / 1e9:.1f} G/s",
                     "", ""))
        rows.append((f"  per-marker cost vs reading U1 once per tile of {TILE}, t={t}",
                     f"{took / m * 1e6:.1f} us/marker", f"{bound * 1e6:.1f} us/marker", f"{bound / (took / m):.2f}"))
        rows.append((f"  load during t={t}", f"{os.getloadavg()[0]:.1f}", "", ""))

    lam, ml, reml, out = result
    am = min(args.agreement_markers, m)
    fl = run_fastlmm(d, am, threads[-1], args.peer_python, cpus, h2=1.0 / (1.0 + lam))
    sd = geno[:am].astype(np.float64).std(1)
    db = np.abs(out[:am, 0] * sd - fl["beta"]) / np.abs(fl["se"])
    ds = np.abs(out[:am, 1] * sd / fl["se"] - 1.0)
    rows.append((f"agreement with fastlmm at our null delta={lam:.4g} on {am} markers",
                 f"max |d beta|/se {db.max():.1e}", f"max rel. d se {ds.max():.1e}", ""))
    report(f"low-rank mixed-model scan, n={n}, m={m}, k={k}", rows)


if __name__ == "__main__":
    main()
