"""Average-information REML against GEMMA's REML, and its factorisations against DPOTRF.

Side by side in one run, at each thread count (OPENBLAS_NUM_THREADS for numpy, veskar's
OpenBLAS and GEMMA alike, though ai_reml_multi_f64 holds its OpenBLAS at one thread whatever
the setting; every measurement of one thread count runs in a child process):
  - one kernel, n = --samples1: ai_reml_null_f64 on the rotated data (with the rotation of X
    and y) against GEMMA -lmm given the same eigendecomposition (-d/-u; its UtX and
    optimisation times for the null fit and 10 markers), and from the kinship itself: numpy's
    eigendecomposition + rotation + fit against GEMMA -lmm -k (its eigendecomposition, UtX and
    optimisation times);
  - two kernels, n = --samples2: ai_reml_multi_f64 (probe traces, the default above 768
    samples, and exact traces) against GEMMA -vc 2 -mk (wall time and its own computation
    time), with the largest relative difference of the components;
  - the rate of one iteration's factorisations (stochastic: one Cholesky of V; exact: the
    Cholesky and the inverse) against DPOTRF (and DPOTRF + DPOTRI) of the same n on the same
    OpenBLAS at the run's thread count;
  - peak memory of a two-kernel fit at n = --memory-samples, in n x n float64 matrices beyond
    the kernels themselves.

GEMMA's own times come from its log, which measures them with clock(): the CPU time of all
its threads. Wall-clock ratios are used where reading GEMMA's text inputs is a small part of
its run; against -lmm -d -u (where reading the 5000 x 5000 U dominates) the ratio is taken
against its UtX and optimisation CPU time.

    scripts/bench bench/aireml.py [--samples1 5000] [--samples2 3000] [--threads 1,8]
                                  [--memory-samples 10000]

With --table, instead: simulated one-, two- and three-kernel problems (200 to 3,000 samples,
components near zero among them) fitted with the defaults (probe traces above 768 samples)
against GEMMA -vc 2: every component, iterations and times, on one BLAS thread, and the largest
relative difference over the components above 1e-3 of the total to GEMMA's and to a REML
maximum found by scipy (tests/lmm/aireml_reference.py; GEMMA stops early on some). With --sizes 1000,3000,...
the one- and two-kernel fits' times with probe (the default) and with exact traces at each size
beside GEMMA's; GEMMA
reads its kernels as text, so its -vc 1 run (HE regression, the same reading and O(n^2) work)
is timed too, and the difference is its REML's own time.

    scripts/bench bench/aireml.py --table
    scripts/bench bench/aireml.py --sizes 1000,3000,5000,10000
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

import numpy as np

import veskar
from common import best_time, out_dir, report
from helpers.memory import peak, reset_peak

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lmm"))
from aireml_reference import fit_reml_bounded

GEMMA = shutil.which("gemma")


def kinships(n, seed):
    """Genome-wide kinship from 4000 markers, a region kernel from 300 of them, two covariates,
    and a phenotype drawn from V = 0.5 K1 + 0.3 K2 + 0.7 I."""
    rng = np.random.default_rng(seed)
    m = 4000
    geno = rng.binomial(2, rng.uniform(0.05, 0.5, size=(m, 1)), size=(m, n)).astype(np.float64)
    z = (geno - geno.mean(1, keepdims=True)) / (geno.std(1, keepdims=True) + 1e-12)
    k1 = z.T @ z / m
    k2 = z[:300].T @ z[:300] / 300
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = x @ [1.0, 0.3] + z.T @ rng.normal(0, np.sqrt(0.5 / m), m) + z[:300].T @ rng.normal(0, np.sqrt(0.3 / 300), 300)
    y += rng.normal(0, np.sqrt(0.7), n)
    return k1, k2, x, y


def prepare(d, n1, n2):
    """Data and GEMMA's text inputs, made once and kept under bench/out."""
    if (d / "done").exists():
        return
    k1, _, x, y = kinships(n1, 21)
    s, u = np.linalg.eigh(k1)
    np.savez(d / "one.npz", k=k1, s=s, u=u, x=x, y=y)
    g = np.random.default_rng(0).integers(0, 3, size=(10, n1))
    for name, arr in (("k1.txt", k1), ("evec.txt", u)):
        np.savetxt(d / name, arr, fmt="%.12g", delimiter="\t")
    np.savetxt(d / "eval.txt", s, fmt="%.12g")
    np.savetxt(d / "y1.txt", y, fmt="%.12g")
    np.savetxt(d / "c1.txt", x, fmt="%.12g", delimiter="\t")
    (d / "g1.txt").write_text("".join(f"m{j}, A, G, " + ", ".join(map(str, r)) + "\n" for j, r in enumerate(g)))
    a1, a2, x2, y2 = kinships(n2, 22)
    np.savez(d / "two.npz", k=np.stack([a1, a2]), x=x2, y=y2)
    np.savetxt(d / "a1.txt", a1, fmt="%.12g", delimiter="\t")
    np.savetxt(d / "a2.txt", a2, fmt="%.12g", delimiter="\t")
    np.savetxt(d / "y2.txt", y2, fmt="%.12g")
    np.savetxt(d / "c2.txt", x2, fmt="%.12g", delimiter="\t")
    (d / "mk.txt").write_text(f"{d / 'a1.txt'}\n{d / 'a2.txt'}\n")
    (d / "done").write_text("")


def gemma(d, args, out, threads):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    t0 = time.perf_counter()
    subprocess.run(["gemma", *args, "-o", out], cwd=d, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    log = (d / "output" / f"{out}.log.txt").read_text()

    def minutes(label):
        m = re.search(re.escape(label) + r"\s*=\s*([0-9.eE+-]+)", log)
        return 60.0 * float(m.group(1)) if m else 0.0

    return wall, minutes, log


def openblas():
    import scipy_openblas32
    lib = ctypes.CDLL(os.path.join(scipy_openblas32.get_lib_dir(), f"lib{scipy_openblas32.get_library()}.so"))
    for f in (lib.scipy_LAPACKE_dpotrf, lib.scipy_LAPACKE_dpotri):
        f.argtypes = [ctypes.c_int, ctypes.c_char, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    return lib


def worker(d, threads, repeat):
    """All measurements at one thread count; prints JSON rows."""
    rows = []
    one = np.load(d / "one.npz")
    s, u, x, y = one["s"], one["u"], one["x"], one["y"]
    ut = np.ascontiguousarray(u.T)
    xr, yr = ut @ x, ut @ y
    fit = veskar.ai_reml_null_f64(s, xr, yr)
    t_fit = best_time(lambda: veskar.ai_reml_null_f64(s, xr, yr), repeat)
    t_rot_fit = best_time(lambda: veskar.ai_reml_null_f64(s, ut @ x, ut @ y), repeat)
    t0 = time.perf_counter()
    s2, u2 = np.linalg.eigh(one["k"])
    veskar.ai_reml_null_f64(s2, u2.T @ x, u2.T @ y)
    t_full = time.perf_counter() - t0
    row = dict(case="one", t_fit=t_fit, t_rot_fit=t_rot_fit, t_full=t_full, ratio=fit[0], iters=fit[5])
    if GEMMA:
        wall, minutes, log = gemma(d, ["-g", "g1.txt", "-p", "y1.txt", "-c", "c1.txt", "-d", "eval.txt", "-u",
                                       "evec.txt", "-lmm", "1"], f"lmm_du_t{threads}", threads)
        row.update(g_du_wall=wall, g_du=minutes("time on calculating UtX") + minutes("time on optimization"))
        m = re.search(r"## vg estimate in the null model = (\S+)\s+## ve estimate in the null model = (\S+)", log)
        row.update(g_lambda=float(m.group(2)) / float(m.group(1)))
        wall, minutes, _ = gemma(d, ["-g", "g1.txt", "-p", "y1.txt", "-c", "c1.txt", "-k", "k1.txt", "-lmm", "1"],
                                 f"lmm_k_t{threads}", threads)
        row.update(g_k_wall=wall, g_k=minutes("time on eigen-decomposition") + minutes("time on calculating UtX") +
                   minutes("time on optimization"))
    rows.append(row)

    two = np.load(d / "two.npz")
    k, x2, y2 = two["k"], two["x"], two["y"]
    n2 = len(y2)
    probes = veskar.ai_reml_multi_f64(k, x2, y2)
    exact = veskar.ai_reml_multi_f64(k, x2, y2, trace_probes=0)
    t_probes = best_time(lambda: veskar.ai_reml_multi_f64(k, x2, y2), repeat)
    t_exact = best_time(lambda: veskar.ai_reml_multi_f64(k, x2, y2, trace_probes=0), repeat)
    row = dict(case="two", t_probes=t_probes, t_exact=t_exact, it_probes=probes[3], it_exact=exact[3],
               theta_probes=probes[0].tolist(), theta_exact=exact[0].tolist())
    if GEMMA:
        wall, minutes, log = gemma(d, ["-p", "y2.txt", "-c", "c2.txt", "-mk", "mk.txt", "-vc", "2"],
                                   f"vc_t{threads}", threads)
        sigma = [float(v) for v in re.search(r"## sigma2 estimates =\s*([^\n]*)", log).group(1).split()]
        row.update(g_wall=wall, g_own=minutes("## total computation time"), g_theta=sigma)
    rows.append(row)

    # One iteration's factorisations against the library's own rate at this n.
    lib = openblas()
    a = k[0] + 0.5 * np.eye(n2)
    buf = np.empty_like(a)

    def potrf():
        buf[...] = a
        assert lib.scipy_LAPACKE_dpotrf(102, b"L", n2, buf.ctypes.data, n2) == 0

    def potrf_potri():
        potrf()
        assert lib.scipy_LAPACKE_dpotri(102, b"L", n2, buf.ctypes.data, n2) == 0

    copy = best_time(lambda: buf.__setitem__(Ellipsis, a), repeat)
    t_potrf = best_time(potrf, repeat) - copy
    t_potri = best_time(potrf_potri, repeat) - copy
    per_iter = {}
    for probes_arg, name in ((8, "probes"), (0, "exact")):
        t2 = best_time(lambda: veskar.ai_reml_multi_f64(k, x2, y2, trace_probes=probes_arg, max_iter=2), repeat)
        t3 = best_time(lambda: veskar.ai_reml_multi_f64(k, x2, y2, trace_probes=probes_arg, max_iter=3), repeat)
        per_iter[name] = t3 - t2
    rows.append(dict(case="rate", n=n2, t_potrf=t_potrf, t_potri=t_potri, it_probes=per_iter["probes"],
                     it_exact=per_iter["exact"]))
    print(json.dumps(rows))


def memory_worker(n):
    """Peak resident memory of a two-kernel fit beyond its inputs, in n x n float64 matrices."""
    rng = np.random.default_rng(5)
    z = rng.normal(size=(n, 400))
    k = np.empty((2, n, n))
    np.matmul(z, z.T, out=k[0])
    k[0] /= 400
    k[1] = k[0]
    k[1] *= 0.5
    x = np.ones((n, 1))
    y = rng.normal(size=n)
    veskar.ai_reml_multi_f64(k[:, :500, :500], x[:500], y[:500], max_iter=1)  # BLAS buffers

    before = reset_peak()
    t0 = time.perf_counter()
    veskar.ai_reml_multi_f64(k, x, y, max_iter=1)
    print(json.dumps(dict(peak=(peak() - before) / (8.0 * n * n), seconds=time.perf_counter() - t0)))


def child(args, threads, extra):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, *extra, *args], env=env, check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def simulated(n, weights, residual, seed):
    """Kernels from disjoint blocks of markers (the first 2,000, the others 300 each), two
    covariates, and a phenotype whose part from kernel k has variance weights[k] (0: a component
    near zero) plus a residual of variance `residual`."""
    rng = np.random.default_rng(seed)
    sizes = [2000] + [300] * (len(weights) - 1)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = x @ [1.0, 0.3] + rng.normal(0, np.sqrt(residual), n)
    ks = []
    for m, w in zip(sizes, weights):
        g = rng.binomial(2, rng.uniform(0.05, 0.5, size=(m, 1)), size=(m, n)).astype(np.float64)
        z = (g - g.mean(1, keepdims=True)) / (g.std(1, keepdims=True) + 1e-12)
        ks.append(z.T @ z / m)
        y += z.T @ rng.normal(0, np.sqrt(w / m), m)
    return np.stack(ks), x, y


def floor_case():
    """Two kernels of 300 markers, n = 220; the second kernel's REML variance is 0."""
    rng = np.random.default_rng(23)
    n = 220
    w = rng.binomial(2, 0.3, size=(n, 600)).astype(float)
    w -= w.mean(0)
    k = np.stack([w[:, :300] @ w[:, :300].T / 300, w[:, 300:] @ w[:, 300:].T / 300])
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = x @ [1, -0.3] + w[:, :6] @ rng.normal(size=6) * 0.5 + w[:, 300:303] @ rng.normal(size=3) * 0.3
    return k, x, y + rng.normal(size=n)


TABLE = [
    # (case, n, kernel variances, residual, seed); None: the floor case above
    ("2 kernels, 2nd on the floor", 220, None, None, None),
    ("1 kernel", 200, [0.5], 0.5, 1),
    ("1 kernel, h2 near 0", 500, [0.02], 1.0, 2),
    ("2 kernels, 2nd near 0", 800, [0.6, 0.0], 0.8, 3),
    ("2 kernels", 1000, [0.5, 0.3], 0.7, 4),
    ("3 kernels", 1500, [0.4, 0.2, 0.1], 0.6, 5),
    ("3 kernels, 2nd near 0", 2000, [0.5, 0.0, 0.3], 0.7, 6),
    ("2 kernels", 3000, [0.5, 0.3], 0.7, 7),
    ("3 kernels, 1st and 3rd near 0", 3000, [0.0, 0.4, 0.0], 1.0, 8),
]


def gemma_inputs(d, k, x, y):
    names = []
    for i, ki in enumerate(k):
        np.savetxt(d / f"k{i}.txt", ki, fmt="%.12g", delimiter="\t")
        names.append(str(d / f"k{i}.txt"))
    np.savetxt(d / "y.txt", y, fmt="%.12g")
    np.savetxt(d / "c.txt", x, fmt="%.12g", delimiter="\t")
    (d / "mk.txt").write_text("".join(f"{name}\n" for name in names))
    return ["-p", "y.txt", "-c", "c.txt"] + (["-k", names[0]] if len(k) == 1 else ["-mk", "mk.txt"])


def gemma_vc(d, args, method, out):
    """GEMMA's components, iterations and wall time for -vc `method` on one BLAS thread."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    t0 = time.perf_counter()
    run = subprocess.run(["gemma", *args, "-vc", str(method), "-o", out], cwd=d, env=env, check=True,
                         capture_output=True, text=True)
    wall = time.perf_counter() - t0
    log = (d / "output" / f"{out}.log.txt").read_text()
    sigma = [float(v) for v in re.search(r"## sigma2 estimates =\s*([^\n]*)", log).group(1).split()]
    return np.array(sigma), len(re.findall(r"^iteration \d+", run.stdout, re.M)), wall


def table(repeat):
    rows = []
    for name, n, weights, residual, seed in TABLE:
        d = out_dir(f"aireml_table_{n}_{seed}")
        k, x, y = floor_case() if weights is None else simulated(n, weights, residual, seed)
        fit = veskar.ai_reml_multi_f64(k, x, y)
        t = best_time(lambda: veskar.ai_reml_multi_f64(k, x, y), repeat)
        theta = fit[0]

        def diff(ref):  # over the components above 1e-3 of the total
            big = ref > 1e-3 * ref.sum()
            return np.max(np.abs(theta[big] / ref[big] - 1))

        ref = fit_reml_bounded(list(k), x, y)
        ours = " ".join(f"{v:.6g}" for v in theta) + f" ({fit[3]} it, {t:.2f} s)"
        ratio = f"scipy {diff(ref):.1e}" + ("" if fit[4] else " NOT CONVERGED")
        peer = ""
        if GEMMA:
            g, g_it, g_wall = gemma_vc(d, gemma_inputs(d, k, x, y), 2, "vc2")
            peer = " ".join(f"{v:.6g}" for v in g) + f" ({g_it} it, {g_wall:.1f} s)"
            ratio = f"gemma {diff(g):.1e}, " + ratio
        rows.append((f"{name}, n={n}", ours, peer, ratio))
        print(" | ".join(rows[-1]), flush=True)
    report(f"AI-REML with the defaults vs GEMMA -vc 2 (ratio: largest rel. diff), 1 BLAS thread "
           f"(load {os.getloadavg()[0]:.1f})", rows)


def sizes(ns, repeat):
    rows = []
    for n in ns:
        for name, weights, residual in (("1 kernel", [0.5], 0.5), ("2 kernels", [0.5, 0.3], 0.7)):
            rows.append(size_row(n, name, weights, residual, repeat))
            print(" | ".join(rows[-1]), flush=True)
    report(f"AI-REML probe (default) and exact traces vs GEMMA -vc 2, 1 BLAS thread "
           f"(load {os.getloadavg()[0]:.1f})", rows)


def size_row(n, name, weights, residual, repeat):
    d = out_dir(f"aireml_size_{n}_{len(weights)}")
    k, x, y = simulated(n, weights, residual, 100 + n)
    probes = veskar.ai_reml_multi_f64(k, x, y)
    exact = veskar.ai_reml_multi_f64(k, x, y, trace_probes=0)
    reps = repeat if n <= 3000 else 1
    t_probes = best_time(lambda: veskar.ai_reml_multi_f64(k, x, y), reps)
    t_exact = best_time(lambda: veskar.ai_reml_multi_f64(k, x, y, trace_probes=0), reps)
    flag = "" if probes[4] and exact[4] else " NOT CONVERGED"
    ours = (f"probes {t_probes:.2f} s ({probes[3]} it), exact {t_exact:.2f} s ({exact[3]} it){flag}; "
            f"theta diff {np.max(np.abs(probes[0] / exact[0] - 1)):.1e}")
    peer, ratio = "", f"exact/probes {t_exact / t_probes:.2f}"
    if GEMMA:
        args = gemma_inputs(d, k, x, y)
        del k
        g, g_it, g_wall = gemma_vc(d, args, 2, "vc2")
        _, _, g_read = gemma_vc(d, args, 1, "vc1")
        peer = f"{g_wall:.1f} s ({g_it} it; -vc 1 {g_read:.1f} s)"
        ratio += f", gemma/exact {g_wall / t_exact:.1f}, REML alone {(g_wall - g_read) / t_exact:.1f}"
        ours += f", vs gemma {np.max(np.abs(exact[0] / g - 1)):.1e}"
    return (f"{name} n={n}", ours, peer, ratio)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples1", type=int, default=5000)
    ap.add_argument("--samples2", type=int, default=3000)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--memory-samples", type=int, default=10000, help="0 skips the memory measurement")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--worker", type=int, default=None)
    ap.add_argument("--memory-worker", type=int, default=None)
    ap.add_argument("--table", action="store_true")
    ap.add_argument("--sizes", default=None)
    args = ap.parse_args()
    if args.table or args.sizes:
        if os.environ.get("OPENBLAS_NUM_THREADS") != "1":  # one BLAS thread, as every fit runs
            os.environ["OPENBLAS_NUM_THREADS"] = "1"
            os.execv(sys.executable, [sys.executable, *sys.argv])
        if args.table:
            table(args.repeat)
        if args.sizes:
            sizes([int(v) for v in args.sizes.split(",")], args.repeat)
        return
    d = out_dir(f"aireml_n{args.samples1}_{args.samples2}")
    if args.memory_worker:
        memory_worker(args.memory_worker)
        return
    if args.worker:
        worker(d, args.worker, args.repeat)
        return

    t0 = time.perf_counter()
    prepare(d, args.samples1, args.samples2)
    print(f"# data and GEMMA inputs ready in {time.perf_counter() - t0:.0f} s; load {os.getloadavg()}")
    rows = []
    same = ["--samples1", str(args.samples1), "--samples2", str(args.samples2), "--repeat", str(args.repeat)]
    for t in [int(v) for v in args.threads.split(",")]:
        one, two, rate = child(same, t, ["--worker", str(t)])
        n1, n2 = args.samples1, args.samples2
        if GEMMA:
            rows.append((f"1 kernel n={n1} t={t}: rotation + ai_reml_null_f64 vs gemma -lmm -d -u (UtX+opt CPU)",
                         f"{one['t_rot_fit']:.3f} s (fit alone {one['t_fit'] * 1e3:.1f} ms, {one['iters']} it)",
                         f"{one['g_du']:.2f} s (wall with reading U {one['g_du_wall']:.1f} s)",
                         f"{one['g_du'] / one['t_rot_fit']:.1f}"))
            rows.append(("  ratio vs gemma's ve/vg", f"{one['ratio']:.6g}", f"{one['g_lambda']:.6g}",
                         f"rel. diff {abs(one['ratio'] / one['g_lambda'] - 1):.1e}"))
            rows.append((f"1 kernel n={n1} t={t}: numpy eigh + rotation + fit vs gemma -lmm -k (wall)",
                         f"{one['t_full']:.1f} s", f"{one['g_k_wall']:.1f} s (eigen+UtX+opt CPU {one['g_k']:.1f} s)",
                         f"{one['g_k_wall'] / one['t_full']:.1f}"))
            g_theta = np.array(two["g_theta"])
            for key, label in (("probes", "8 probes"), ("exact", "exact traces")):
                t_ours = two[f"t_{key}"]
                diff = np.max(np.abs(np.array(two[f"theta_{key}"]) / g_theta - 1))
                rows.append((f"2 kernels n={n2} t={t}: ai_reml_multi_f64 ({label}) vs gemma -vc 2 -mk (wall)",
                             f"{t_ours:.2f} s ({two[f'it_{key}']} it; max rel. diff of theta {diff:.1e})",
                             f"{two['g_wall']:.1f} s (CPU {two['g_own']:.1f} s)", f"{two['g_wall'] / t_ours:.1f}"))
        r_potrf = n2 ** 3 / 3 / rate["t_potrf"] / 1e9
        r_both = n2 ** 3 / rate["t_potri"] / 1e9
        it_rate = n2 ** 3 / 3 / rate["it_probes"] / 1e9
        it_rate_exact = n2 ** 3 / rate["it_exact"] / 1e9
        rows.append((f"iteration factorisation n={n2} t={t}, probe traces (1 Cholesky)", f"{it_rate:.1f} GFLOP/s",
                     f"{r_potrf:.1f} GFLOP/s DPOTRF", f"{it_rate / r_potrf:.2f}"))
        rows.append((f"iteration factorisation n={n2} t={t}, exact (Cholesky + inverse)",
                     f"{it_rate_exact:.1f} GFLOP/s", f"{r_both:.1f} GFLOP/s DPOTRF+DPOTRI",
                     f"{it_rate_exact / r_both:.2f}"))
    if args.memory_samples:
        n = args.memory_samples
        mem = child([], max(int(v) for v in args.threads.split(",")), ["--memory-worker", str(n)])
        rows.append((f"peak memory, 2 kernels n={n}, one iteration ({mem['seconds']:.0f} s)",
                     f"{mem['peak']:.2f} n^2 doubles beyond the kernels", "bound (q + 3) = 5", ""))
    report(f"AI-REML (load {os.getloadavg()[0]:.1f})", rows)


if __name__ == "__main__":
    main()
