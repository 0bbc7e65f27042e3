"""ADMIXTURE kernels: float32 EM throughput against the per-core bound, and a whole fit side by
side with fastmixture (PyPI) on the same simulated genotypes, K and threads.

    scripts/bench bench/admx_fit.py [--markers 100000] [--samples 2000] [--k 5] [--threads 8]
                                    [--skip-peer] [--kernel-only]

Each measurement runs in its own interpreter, because the process-wide pool is sized once per
process (VESKAR_NUM_THREADS). Both fits are scored by admx_loglikelihood (float64).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np

from common import out_dir, report
from helpers.plink import write_plink

BOUND_PER_CORE = 0.4e9  # observed marker x sample pairs per second per core


def simulate(path: Path, m_keep: int, n: int, k: int, seed: int = 1) -> None:
    """Markers with a minor-allele frequency below 1% are dropped (fastmixture refuses them)."""
    rng = np.random.default_rng(seed)
    m = int(m_keep * 1.1) + 100
    fst = 0.1
    anc = rng.uniform(0.05, 0.95, size=m)
    p = rng.beta((anc * (1 - fst) / fst)[:, None], ((1 - anc) * (1 - fst) / fst)[:, None], size=(m, k))
    # Samples drawn from k source populations with some admixture.
    q = rng.dirichlet(np.full(k, 0.3), size=n)
    g = np.empty((m, n), np.uint8)
    for s in range(0, m, 10_000):
        g[s:s + 10_000] = rng.binomial(2, p[s:s + 10_000] @ q.T)
    g[rng.random((m, n), dtype=np.float32) < 0.01] = 3
    obs = g != 3
    freq = np.where(obs, g, 0).sum(axis=1) / (2.0 * obs.sum(axis=1))
    keep = np.flatnonzero((freq >= 0.01) & (freq <= 0.99))[:m_keep]
    np.savez(path, g=np.ascontiguousarray(g[keep]), p=p[keep], q=q)


def isolated(code: str, threads: int) -> dict:
    env = dict(os.environ, VESKAR_NUM_THREADS=str(threads), OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, check=True, capture_output=True,
                         text=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


KERNEL = """
import json, time, numpy as np, veskar
z = np.load({path!r}); g = z["g"]; k = {k}
rng = np.random.default_rng(3)
p = rng.uniform(0.05, 0.95, size=(g.shape[0], k)).astype(np.float32)
q = rng.dirichlet(np.ones(k), size=g.shape[1]).astype(np.float32)
pe, qe = np.zeros_like(p), np.zeros_like(q)
veskar.admx_em_step_inplace_f32(g, p, q, pe, qe)
best = float("inf")
for _ in range(5):
    t = time.perf_counter(); veskar.admx_em_step_inplace_f32(g, p, q, pe, qe); best = min(best, time.perf_counter() - t)
print(json.dumps(dict(seconds=best, pairs=int((g != 3).sum()))))
"""

FIT = """
import json, time, numpy as np, veskar
z = np.load({path!r}); g = z["g"]; k = {k}
rng = np.random.default_rng(42)
p0 = rng.uniform(0.05, 0.95, size=(g.shape[0], k)).astype(np.float32)
q0 = rng.dirichlet(np.ones(k), size=g.shape[1]).astype(np.float32)
t = time.perf_counter()
p, q, ll, it = veskar.admx_adam_optimize_f32(g, p0, q0)
sec = time.perf_counter() - t
np.save({p_out!r}, p); np.save({q_out!r}, q)
print(json.dumps(dict(seconds=sec, iterations=it)))
"""


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--markers", type=int, default=100_000)
    ap.add_argument("--samples", type=int, default=2_000)
    ap.add_argument("--k", type=int, default=5)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--skip-peer", action="store_true")
    ap.add_argument("--kernel-only", action="store_true", help="only the EM kernel throughput rows")
    a = ap.parse_args()
    out = out_dir("admx")
    tag = f"m{a.markers}_n{a.samples}_k{a.k}"
    sim = out / f"sim_{tag}.npz"
    if not sim.exists():
        simulate(sim, a.markers, a.samples, a.k)
    z = np.load(sim)
    g = z["g"]

    rows = []
    counts = sorted({1, 2, 4, a.threads})
    base = None
    for t in counts:
        r = isolated(KERNEL.format(path=str(sim), k=a.k), t)
        rate = r["pairs"] / r["seconds"]
        base = base or rate
        rows.append((f"EM f32 kernel, {t} thread(s): pairs/s per core", f"{rate / t / 1e9:.3f}e9",
                     f"{BOUND_PER_CORE / 1e9:.3f}e9 (bound)", f"{rate / t / BOUND_PER_CORE:.2f}"))
        rows.append((f"EM f32 kernel, {t} thread(s): speed-up over 1 thread", f"{rate / base:.2f}x", f"{t}x (ideal)",
                     f"{rate / base / t:.2f}"))

    if a.kernel_only:
        report(f"ADMIXTURE EM kernel, M={a.markers} N={a.samples} K={a.k}", rows)
        return
    ours_p, ours_q = out / f"ours_{tag}_P.npy", out / f"ours_{tag}_Q.npy"
    fit = isolated(FIT.format(path=str(sim), k=a.k, p_out=str(ours_p), q_out=str(ours_q)), a.threads)
    import veskar

    ll_ours = veskar.admx_loglikelihood(g, np.load(ours_p).astype(np.float64), np.load(ours_q).astype(np.float64))
    ll_true = veskar.admx_loglikelihood(g, z["p"], z["q"])

    peer_missing = shutil.which("fastmixture") is None and not (Path(sys.executable).parent / "fastmixture").exists()
    if a.skip_peer or peer_missing:
        rows.append(("whole fit: wall seconds (ours; no peer run)", f"{fit['seconds']:.2f}", "-", "-"))
        rows.append(("whole fit: log-likelihood (ours, true P/Q)", f"{ll_ours:.1f}", f"{ll_true:.1f}", "-"))
    else:
        prefix = out / f"plink_{tag}"
        if not Path(f"{prefix}.bed").exists():
            # g counts copies of the second allele, 3 for missing.
            write_plink(prefix, np.where(g == 3, np.int8(-9), g.astype(np.int8)),
                        sample_ids=[f"ind{i}" for i in range(g.shape[1])],
                        sites=[("1", j + 1, "A", "G") for j in range(g.shape[0])])
        exe = shutil.which("fastmixture") or str(Path(sys.executable).parent / "fastmixture")
        env = dict(os.environ, OMP_NUM_THREADS=str(a.threads), OPENBLAS_NUM_THREADS=str(a.threads))
        fm_out = out / f"fm_{tag}"
        t0 = time.perf_counter()
        cmd = [exe, "--bfile", str(prefix), "--K", str(a.k), "--threads", str(a.threads), "--seed", "42",
               "--out", str(fm_out)]
        subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fm_sec = time.perf_counter() - t0
        fm_q = np.loadtxt(f"{fm_out}.K{a.k}.s42.Q")
        fm_p = np.loadtxt(f"{fm_out}.K{a.k}.s42.P")
        # fastmixture's P counts the other allele of the pair when it anti-correlates with ours.
        freq = veskar.admx_allele_frequency(g).astype(np.float64)
        if np.corrcoef(freq, fm_p @ fm_q.mean(axis=0))[0, 1] < 0:
            fm_p = 1.0 - fm_p
        ll_fm = veskar.admx_loglikelihood(g, np.ascontiguousarray(fm_p), np.ascontiguousarray(fm_q))
        rows.append((f"whole fit, K={a.k}, {a.threads} threads: wall seconds", f"{fit['seconds']:.2f}",
                     f"{fm_sec:.2f} (fastmixture)", f"{fm_sec / fit['seconds']:.2f}"))
        rows.append(("whole fit: final log-likelihood (admx_loglikelihood)", f"{ll_ours:.1f}",
                     f"{ll_fm:.1f} (fastmixture)", f"{ll_ours - ll_fm:+.2f} (difference)"))
        rows.append(("whole fit: log-likelihood of the true P and Q", f"{ll_true:.1f}", "-", "-"))
    rows.append(("whole fit: iterations (ours)", str(fit["iterations"]), "-", "-"))
    report(f"ADMIXTURE kernels, M={a.markers} N={a.samples} K={a.k}", rows)


if __name__ == "__main__":
    main()
