"""Mixed-model scans against GEMMA -lmm 4 and against the SGEMM rate of the same BLAS.

One simulated cohort (n samples, m markers), one kinship and one eigendecomposition (numpy)
serve both tools. Reported side by side in one run:
  - the rotation of the from_snp forms (GFLOP/s of U' times the markers) against the rate of
    one SGEMM of the same shape on the OpenBLAS that veskar links, at the same thread count:
    lmm_assoc_chunk_from_snp_f32 whole (rotation and Wald scan), and the rotation's share of
    lmm_reml_chunk_from_snp_f32 (its time less that of lmm_reml_chunk_f32 on the same markers
    rotated beforehand) on --reml-markers markers;
  - lmm_reml_chunk_f32 markers per second against GEMMA -lmm 4 (per-marker REML, Wald, LRT and
    score tests) at the same thread count, with the largest differences of effect and
    standard error between the two;
  - with --before-build DIR: the two from_snp scans timed with another build of the module
    (say one linked to Debian's OpenBLAS) on --before-markers markers, beside this one.

    scripts/bench bench/lmm_scan.py [--samples 5000] [--markers 50000] [--gemma-markers 5000]
                                    [--threads 1,8] [--reml-markers 2048]
                                    [--before-build DIR] [--before-markers 2048]

GEMMA runs on --gemma-markers of the markers (its cost per marker does not depend on how
many there are), veskar on all of them.
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import veskar
from common import best_time, out_dir, report
from helpers.plink import write_plink


def simulate(n, m, seed, cache=None):
    rng = np.random.default_rng(seed)
    maf = rng.uniform(0.05, 0.5, size=(m, 1))
    geno = np.empty((m, n), np.float32)
    for b in range(0, m, 2000):  # in pieces: the int64 draws of a whole biobank chunk are large
        geno[b:b + 2000] = rng.binomial(2, maf[b:b + 2000], size=(min(2000, m - b), n))
    # Kinship from centred dosages (GEMMA's -gk 1 form), on a subset of the markers.
    kin_rows = geno[: min(m, 10000)].astype(np.float64)
    centred = kin_rows - kin_rows.mean(1, keepdims=True)
    if cache is not None and cache.exists():  # the eigendecomposition of this very kinship
        with np.load(cache) as z:
            s, u = z["s"], z["u"]
    else:
        kin = centred.T @ centred / centred.shape[0]
        s, u = np.linalg.eigh(kin)
        s = np.clip(s, 0.0, None)  # rounding noise below 0 on the null space
        if cache is not None:
            np.savez(cache, s=s, u=u)
    covar = np.column_stack([np.ones(n), rng.normal(size=n)])
    polygenic = centred[:2000].T @ rng.normal(0.0, 0.04, size=min(2000, centred.shape[0]))
    y = covar @ np.array([1.0, 0.5]) + polygenic + geno[:20].sum(0) * 0.15 + rng.normal(size=n)
    return geno, s, u, covar, y


def run_gemma(d, prefix, threads):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    name = f"gemma_t{threads}"
    for f in (d / "output").glob(name + ".*"):
        f.unlink()
    cmd = ["gemma", "-bfile", prefix, "-d", str(d / "eval.txt"), "-u", str(d / "evec.txt"), "-c",
           str(d / "covar.txt"), "-lmm", "4", "-miss", "1", "-maf", "0", "-r2", "1", "-o", name]
    t0 = time.perf_counter()
    subprocess.run(cmd, cwd=d, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    log = (d / "output" / f"{name}.log.txt").read_text()
    opt = re.search(r"time on optimization\s*=\s*([0-9.eE+-]+)", log)
    utx = re.search(r"time on calculating UtX\s*=\s*([0-9.eE+-]+)", log)
    # GEMMA logs minutes.
    scan = 60.0 * (float(opt.group(1)) + (float(utx.group(1)) if utx else 0.0)) if opt else wall
    table = np.genfromtxt(d / "output" / f"{name}.assoc.txt", names=True, dtype=None, encoding=None)
    return wall, scan, table


def blas_sgemm_rate(rows, n, threads, repeat=3):
    """GFLOP/s of one (rows x n) * (n x n)' SGEMM on the OpenBLAS that veskar links, at `threads`."""
    import scipy_openblas32
    lib = ctypes.CDLL(str(Path(scipy_openblas32.get_lib_dir()) / f"lib{scipy_openblas32.get_library()}.so"))
    c_int, c_ptr, c_float = ctypes.c_int, ctypes.c_void_p, ctypes.c_float
    lib.scipy_cblas_sgemm.argtypes = [c_int] * 6 + [c_float, c_ptr, c_int, c_ptr, c_int, c_float, c_ptr, c_int]
    lib.scipy_openblas_set_num_threads.argtypes = [c_int]
    before = lib.scipy_openblas_get_num_threads()
    rng = np.random.default_rng(1)
    a = rng.normal(size=(rows, n)).astype(np.float32)
    b = rng.normal(size=(n, n)).astype(np.float32)
    c = np.empty((rows, n), np.float32)
    lib.scipy_openblas_set_num_threads(threads)
    try:
        t = best_time(lambda: lib.scipy_cblas_sgemm(101, 111, 112, rows, n, n, 1.0, a.ctypes.data, n, b.ctypes.data,
                                                    n, 0.0, c.ctypes.data, n), repeat)
    finally:
        lib.scipy_openblas_set_num_threads(before)
    return 2.0 * rows * n * n / t / 1e9


def time_from_snp(data, threads, markers, repeat=1):
    """Seconds of the two from_snp scans on the first `markers` markers (default block sizes)."""
    with np.load(data) as z:
        s, xr, yr, lbd, nullml = z["s"], z["xr"], z["yr"], float(z["lbd"]), float(z["nullml"])
        geno, ut32 = z["geno"][:markers], z["ut32"]
    wald = best_time(lambda: veskar.lmm_assoc_chunk_from_snp_f32(s, xr, yr, np.log10(lbd), geno, ut32,
                                                                  threads=threads), repeat)
    reml = best_time(lambda: veskar.lmm_reml_chunk_from_snp_f32(s, xr, yr, -5.0, 5.0, geno, ut32, threads=threads,
                                                                 nullml=nullml), repeat)
    return {"wald": wald, "reml": reml}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--markers", type=int, default=50000)
    ap.add_argument("--gemma-markers", type=int, default=5000)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--rotate-block-rows", default="512,4096",
                    help="block sizes of the from_snp rotation (512 is the Wald scan's default; from 2048 "
                         "rows up each parallel product takes 128 rows)")
    ap.add_argument("--reml-markers", type=int, default=2048)
    ap.add_argument("--before-build", help="another build of the module to time the from_snp scans with")
    ap.add_argument("--before-markers", type=int, default=2048)
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)  # data.npz threads markers
    args = ap.parse_args()
    if args.child:
        print(json.dumps(time_from_snp(args.child[0], int(args.child[1]), int(args.child[2]))))
        return
    n, m = args.samples, args.markers
    threads = [int(t) for t in args.threads.split(",")]
    d = out_dir(f"lmm_scan_n{n}_m{m}_s{args.seed}")

    t0 = time.perf_counter()
    geno, s, u, covar, y = simulate(n, m, args.seed, d / "eig.npz")
    ut = np.ascontiguousarray(u.T)
    ut32 = ut.astype(np.float32)
    xr, yr = ut @ covar, ut @ y
    print(f"# simulated n={n} m={m} and eigendecomposed the kinship in {time.perf_counter() - t0:.1f} s")

    gm = min(args.gemma_markers, m)
    have_gemma = shutil.which("gemma") is not None
    bim = d / "geno.bim"
    # The inputs are kept for later runs; a run with another --gemma-markers writes them again.
    written = (d / "evec.txt").exists() and bim.exists() and sum(1 for _ in bim.open()) == gm
    if have_gemma and not written:
        t0 = time.perf_counter()
        # GEMMA counts copies of the .bim's fifth field (A1): the set holds 2 - dosage of the sixth.
        write_plink(d / "geno", (2 - geno[:gm]).astype(np.int8), sample_ids=[f"i{i}" for i in range(n)],
                    sites=[("1", j + 1, "A", "G") for j in range(gm)], phenotype=y)
        np.savetxt(d / "eval.txt", s, fmt="%.12g")
        np.savetxt(d / "covar.txt", covar, fmt="%.12g")
        np.savetxt(d / "evec.txt", u, fmt="%.12g")
        print(f"# wrote GEMMA inputs in {time.perf_counter() - t0:.1f} s")

    lbd, nullml, _ = veskar.lmm_reml_null_f32(s, xr, yr, -5.0, 5.0, max_iter=100, tol=1e-6)
    print(f"# null fit: lambda={lbd:.5g} (residual/genetic variance), ML={nullml:.6f}")
    grot = geno @ u.astype(np.float32)  # rotated by numpy's own BLAS
    data = d / f"scan_inputs_{args.before_markers}.npz"
    if args.before_build and not data.exists():
        np.savez(data, s=s, xr=xr, yr=yr, lbd=lbd, nullml=nullml, geno=geno[:args.before_markers], ut32=ut32)

    rows = []
    for t in threads:
        # Rotation of the from_snp form: the Wald scan costs a pass per marker beside it.
        bound = blas_sgemm_rate(min(m, 4096), n, t)
        for block in [int(b) for b in args.rotate_block_rows.split(",")]:
            rot = best_time(lambda: veskar.lmm_assoc_chunk_from_snp_f32(s, xr, yr, np.log10(lbd), geno, ut32,
                                                                         threads=t, rotate_block_rows=block), 1)
            ours_rate = 2.0 * m * n * n / rot / 1e9
            rows.append((f"rotation from_snp, Wald scan incl., block {block}, t={t}", f"{ours_rate:.1f} GFLOP/s",
                         f"{bound:.1f} GFLOP/s SGEMM", f"{ours_rate / bound:.2f}"))
        # The REML form's rotation: its time less the same scan on markers rotated beforehand.
        rm = min(m, args.reml_markers)
        from_snp = best_time(lambda: veskar.lmm_reml_chunk_from_snp_f32(s, xr, yr, -5.0, 5.0, geno[:rm], ut32,
                                                                         threads=t, nullml=nullml), 1)
        rotated = best_time(lambda: veskar.lmm_reml_chunk_f32(s, xr, yr, -5.0, 5.0, grot[:rm], threads=t,
                                                               nullml=nullml), 1)
        rot_rate = 2.0 * rm * n * n / max(from_snp - rotated, 1e-9) / 1e9
        rows.append((f"rotation share of REML from_snp ({from_snp:.2f} s - {rotated:.2f} s rotated), t={t}",
                     f"{rot_rate:.1f} GFLOP/s", f"{bound:.1f} GFLOP/s SGEMM", f"{rot_rate / bound:.2f}"))
        if args.before_build:
            now = time_from_snp(data, t, args.before_markers)
            env = dict(os.environ, PYTHONPATH=f"{args.before_build}:{Path(__file__).parent}")
            out = subprocess.run([sys.executable, __file__, "--child", str(data), str(t), str(args.before_markers)],
                                 env=env, check=True, capture_output=True, text=True).stdout
            before = json.loads(out.strip().splitlines()[-1])
            for name, what in (("wald", "lmm_assoc_chunk_from_snp_f32"), ("reml", "lmm_reml_chunk_from_snp_f32")):
                rows.append((f"{what}, {args.before_markers} markers, t={t}: now vs before",
                             f"{now[name]:.2f} s", f"{before[name]:.2f} s", f"{before[name] / now[name]:.2f}"))
        wald_only = best_time(lambda: veskar.lmm_assoc_chunk_f32(s, xr, yr, np.log10(lbd), grot, threads=t), 1)
        rows.append((f"Wald scan on rotated markers, t={t}", f"{m / wald_only:,.0f} markers/s", "", ""))

        reml_t = best_time(lambda: veskar.lmm_reml_chunk_f32(s, xr, yr, -5.0, 5.0, grot, threads=t,
                                                               nullml=nullml), 1)
        ours_mps = m / reml_t
        if have_gemma:
            wall, scan, table = run_gemma(d, str(d / "geno"), t)
            gemma_mps = gm / scan
            rows.append((f"REML scan lmm_reml_chunk_f32 vs gemma -lmm 4, t={t}", f"{ours_mps:,.0f} markers/s",
                         f"{gemma_mps:,.0f} markers/s (wall {gm / wall:,.0f})", f"{ours_mps / gemma_mps:.1f}"))
            sub = veskar.lmm_reml_chunk_f32(s, xr, yr, -5.0, 5.0, grot[:gm], threads=t, nullml=nullml,
                                            max_iter=100, tol=1e-6)
            idx = np.array([int(r.removeprefix("rs")) for r in table["rs"]])
            db = np.abs(sub[idx, 0] - table["beta"])
            ds = np.abs(sub[idx, 1] - table["se"])
            rel = max(np.max(db / np.abs(table["se"])), np.max(ds / table["se"]))
            rows.append((f"  agreement with gemma on {len(idx)} markers (tol=1e-6)",
                         f"max |d beta| {db.max():.2e}, |d se| {ds.max():.2e}", f"rel. to se {rel:.2e}", ""))
            default = veskar.lmm_reml_chunk_f32(s, xr, yr, -5.0, 5.0, grot[:gm], threads=t, nullml=nullml)
            db = np.abs(default[idx, 0] - table["beta"])
            ds = np.abs(default[idx, 1] - table["se"])
            rows.append(("  agreement with gemma, default tol=1e-2", f"max |d beta| {db.max():.2e}, "
                         f"|d se| {ds.max():.2e}", "", ""))
        else:
            rows.append((f"REML scan lmm_reml_chunk_f32, t={t}", f"{ours_mps:,.0f} markers/s", "gemma not found", ""))
    report(f"mixed-model scans, n={n}, m={m}", rows)


if __name__ == "__main__":
    main()
