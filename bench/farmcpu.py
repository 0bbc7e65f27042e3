"""FarmCPU's compiled steps against one glmf32_packed scan of every marker, in one run.

On a simulated cohort of --samples samples and --markers packed markers:
  - one REM call (farmcpu_rem_packed, --leads leads, the default grid of 101 points) and one
    SUPER call (farmcpu_super_packed over --candidates unlinked candidates, so that every pair
    is compared) against one glmf32_packed scan of all markers at each thread count (REM and
    SUPER take no thread count: they run on the calling thread);
  - REM's grid against its decomposition, on the first 2000 markers: the cost of 100 more grid
    points (full grid minus a one-point grid) against the cost of the leads' extraction, SVD and
    projections (a one-point grid with the leads minus one without any).

    scripts/bench bench/farmcpu.py [--samples 5000] [--markers 100000] [--threads 1,8]
"""
import argparse
import os

import numpy as np

import veskar
from common import best_time, out_dir, report
from helpers.plink import pack_codes


def simulate(n, m, seed, path):
    if path.exists():
        with np.load(path) as z:
            return z["packed"], z["maf"], z["y"], z["x"]
    rng = np.random.default_rng(seed)
    freq = rng.uniform(0.05, 0.5, m)
    width = (n + 3) // 4
    packed = np.empty((m, width), np.uint8)
    for b in range(0, m, 5000):  # in pieces: the draws of the whole cohort are large
        e = min(m, b + 5000)
        dosage = rng.binomial(2, freq[b:e, None], size=(e - b, n))
        codes = np.array([0, 2, 3], np.uint8)[dosage]
        codes[rng.random(codes.shape) < 0.01] = 1
        packed[b:e] = pack_codes(codes)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    y = x @ [1.0, 0.5, -0.2] + rng.normal(size=n)
    maf = freq.astype(np.float32)
    np.savez(path, packed=packed, maf=maf, y=y, x=x)
    return packed, maf, y, x


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--markers", type=int, default=100000)
    ap.add_argument("--leads", type=int, default=20)
    ap.add_argument("--candidates", type=int, default=1000)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    n, m = args.samples, args.markers
    d = out_dir("farmcpu")
    packed, maf, y, x = simulate(n, m, 7, d / f"cohort_n{n}_m{m}.npz")
    flip = np.zeros(m, bool)
    ixx = np.linalg.inv(x.T @ x)
    table = veskar.glmf32_packed(y, x, ixx, packed, n, flip, maf)
    p = np.ascontiguousarray(table[:, -1])
    pos = np.arange(m, dtype=np.int64) * 1000
    sz = max(1, m * 1000 // (4 * args.leads))  # more bins than leads
    rng = np.random.default_rng(1)
    cand = rng.choice(m, args.candidates, replace=False)
    cand = cand[np.argsort(-p[cand], kind="stable")].astype(np.int64)  # largest p first

    def rem(n_lead=args.leads, **grid):
        return veskar.farmcpu_rem_packed(sz, n_lead, p, pos, packed, n, flip, maf, y, x, **grid)

    score, leads = rem()
    assert len(leads) == args.leads
    t_rem = best_time(rem, args.repeat)
    keep = veskar.farmcpu_super_packed(cand, p[cand], packed, n, flip, maf)
    t_super = best_time(lambda: veskar.farmcpu_super_packed(cand, p[cand], packed, n, flip, maf), args.repeat)
    # The grid against the decomposition on the first 2000 markers, so that the selection's sort
    # of all markers does not drown the differences.
    sub = 2000

    def rem_sub(n_lead=args.leads, **grid):
        return veskar.farmcpu_rem_packed(sz, n_lead, p[:sub], pos[:sub], packed[:sub], n, flip[:sub], maf[:sub], y, x,
                                         **grid)

    one_point = dict(delta_exp_start=0.0, delta_exp_end=0.0)
    reps = 20 * args.repeat
    t_full = best_time(rem_sub, reps)
    t_point = best_time(lambda: rem_sub(**one_point), reps)
    t_point_none = best_time(lambda: rem_sub(n_lead=0, **one_point), reps)
    grid_cost = t_full - t_point
    svd_cost = t_point - t_point_none

    rows = []
    for t in [int(v) for v in args.threads.split(",")]:
        t_glm = best_time(lambda: veskar.glmf32_packed(y, x, ixx, packed, n, flip, maf, threads=t), args.repeat)
        rows.append((f"REM, {args.leads} leads, 101 grid points vs glmf32_packed, t={t}", f"{t_rem * 1e3:.1f} ms",
                     f"{t_glm * 1e3:.1f} ms", f"{t_glm / t_rem:.1f}"))
        rows.append((f"SUPER, {args.candidates} candidates ({int(keep.sum())} kept) vs glmf32_packed, t={t}",
                     f"{t_super * 1e3:.1f} ms", f"{t_glm * 1e3:.1f} ms", f"{t_glm / t_super:.1f}"))
    rows.append(("REM grid (100 more points) vs SVD + projections of the leads", f"{grid_cost * 1e3:.2f} ms",
                 f"{svd_cost * 1e3:.2f} ms", f"{grid_cost / svd_cost:.2f} (target <= 2)"))
    report(f"FarmCPU steps, n={n}, m={m} (load {os.getloadavg()[0]:.1f})", rows)


if __name__ == "__main__":
    main()
