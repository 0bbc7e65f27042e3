"""Time per Gibbs iteration of bayesa / bayesb / bayescpi on one core against the streaming bound.

A sweep must read the p x n float64 marker matrix at least once: 8 * n * p bytes. The bound is
that volume at the single-core read bandwidth measured in the same run (NumPy's sum over the
same matrix, which streams it once with vector adds). Time per iteration is the difference of
two runs with different n_iter, so priors and set-up cancel. The last rows set one marker sweep
with index-order sums (what the samplers do) beside the same sweep with eight partial sums
(bench/bayes_dot_order.cpp): the price of the fixed summation order; and the peak memory a
call adds beyond the caller's C-ordered marker matrix (measured in a child process).

    scripts/bench bench/bayes_sweep.py [n] [p]        (default n=5000, p=50000: 2 GB of markers)
"""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

import veskar
from common import best_time, out_dir, report

TOP = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("BUILD", TOP / "build"))


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    p = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[-1]})
    rng = np.random.default_rng(1)
    m = np.empty((p, n))
    for j0 in range(0, p, 5000):
        j1 = min(p, j0 + 5000)
        m[j0:j1] = rng.binomial(2, rng.uniform(0.05, 0.5, j1 - j0)[:, None], size=(j1 - j0, n))
    b = np.zeros(p)
    b[rng.choice(p, 50, replace=False)] = rng.normal(0, 1, 50)
    g = b @ m
    y = g + rng.normal(0, g.std(), n)

    bw = 8.0 * n * p / best_time(lambda: m.sum(), repeat=3)
    bound = 8.0 * n * p / bw

    rows = []
    for name, fn in (("bayesa", veskar.bayesa), ("bayesb", veskar.bayesb), ("bayescpi", veskar.bayescpi)):
        times = {}
        for n_iter in (2, 12):
            times[n_iter] = best_time(lambda: fn(y, m, n_iter=n_iter, burnin=n_iter - 1, seed=1), repeat=2)
        per_iter = (times[12] - times[2]) / 10
        rows.append((f"{name} n={n} p={p}, s/iteration", f"{per_iter:.3f}",
                     f"bound {bound:.3f} ({bw / 1e9:.1f} GB/s)", f"{bound / per_iter:.2f}"))
    # The cost of summing in index order: one marker sweep both ways on a matrix of the same size.
    cost = sweep_order_cost(n, p)
    rows.append(("sweep, index-order sums, s", f"{cost['sweep_index_order']:.3f}",
                 f"eight partial sums {cost['sweep_eight_partial_sums']:.3f}",
                 f"{cost['sweep_eight_partial_sums'] / cost['sweep_index_order']:.2f}"))
    growth = peak_growth(n, min(p, 20000))
    rows.append((f"memory added by one call, beyond a C-ordered m of {8 * n * min(p, 20000) / 2**20:.0f} MiB",
                 f"{growth * 100:.0f}% of m", "a copy: 100%", ""))
    report("Gibbs iteration, one core, vs streaming bound", rows)


PEAK = """
import resource, sys, numpy as np, veskar
p, n = int(sys.argv[1]), int(sys.argv[2])
m = np.empty((p, n))
rng = np.random.default_rng(1)
for j in range(0, p, 500):
    m[j:j + 500] = rng.integers(0, 3, size=(min(500, p - j), n))
y = m[:50].sum(0) + rng.normal(size=n)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
veskar.bayescpi(y, m, n_iter=2, burnin=1, seed=1)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024 / m.nbytes)
"""


def peak_growth(n: int, p: int) -> float:
    out = subprocess.run([sys.executable, "-c", PEAK, str(p), str(n)], check=True, capture_output=True, text=True)
    return float(out.stdout)


def sweep_order_cost(n: int, p: int) -> dict:
    exe = out_dir("bayes_sweep") / "bayes_dot_order"
    subprocess.run(["c++", "-O3", "-std=c++20", "-ffp-contract=off", f"-I{TOP / 'src'}",
                    str(TOP / "bench" / "bayes_dot_order.cpp"), str(BUILD / "libveskar_core.a"), "-o", str(exe)],
                   check=True)
    cpu = sorted(os.sched_getaffinity(0))[-1]
    out = subprocess.run(["taskset", "-c", str(cpu), str(exe), str(n), str(p)], check=True, capture_output=True,
                         text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


if __name__ == "__main__":
    main()
