"""fit_best_and_not: the whole exhaustive search (p = 12 predictors, n = 10,000 rows, 3^12 rules)
on one core, beside a vectorised NumPy enumeration of the same rules (its rate is measured on a
prefix of the search and reported as rules per second).

    scripts/bench bench/best_and_not.py [--n 10000] [--p 12]
"""
import argparse
import math
import os
import time

import numpy as np

import veskar
from common import best_time, report


def numpy_rules_per_second(x, y, budget_s=5.0):
    """Depth-first enumeration with NumPy masks and the binary log-likelihood, as a plain
    vectorised program would score each rule; stops after budget_s seconds."""
    n, p = x.shape
    cols = x.astype(bool)
    mean = y.mean()
    done = 0
    t0 = time.perf_counter()

    def score(mask):
        w1 = mask.sum()
        s1 = y[mask].sum()
        w0, s0 = n - w1, y.sum() - s1
        mu1 = np.clip(s1 / w1 if w1 else mean, 1e-9, 0.999999999)
        mu0 = np.clip(s0 / w0 if w0 else mean, 1e-9, 0.999999999)
        mu = np.where(mask, mu1, mu0)
        return -(y * np.log(mu) + (1 - y) * np.log(1 - mu)).sum()

    def search(first, depth, mask):
        nonlocal done
        score(mask)
        done += 1
        if time.perf_counter() - t0 > budget_s:
            raise TimeoutError
        if not mask.any():
            return
        for k in range(p - 1, first - 1, -1):
            search(k + 1, depth + 1, mask & cols[:, k])
            search(k + 1, depth + 1, mask & ~cols[:, k])

    try:
        search(0, 0, np.ones(n, bool))
    except TimeoutError:
        pass
    return done / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=10000)
    ap.add_argument("--p", type=int, default=12)
    a = ap.parse_args()
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    rng = np.random.default_rng(1)
    x = (rng.random((a.n, a.p)) < 0.5).astype(np.uint8)
    risk = (x[:, 2] == 1) & (x[:, 7] == 0)
    yb = (rng.random(a.n) < np.where(risk, 0.8, 0.2)).astype(float)
    yc = risk * 1.0 + rng.normal(0, 1, a.n)
    w = rng.uniform(0.5, 2, a.n)
    rules = sum(math.comb(a.p, k) * 2**k for k in range(a.p + 1))
    xl = x.tolist()
    rows = []
    ref = numpy_rules_per_second(x, yb)
    for name, kw in [("binary loglik", dict(y=yb.tolist())),
                     ("binary loglik, weighted", dict(y=yb.tolist(), weights=w.tolist())),
                     ("continuous loglik", dict(y=yc.tolist(), response="continuous")),
                     ("continuous mse, weighted", dict(y=yc.tolist(), response="continuous", score="mse",
                                                       weights=w.tolist()))]:
        t = best_time(lambda: veskar.fit_best_and_not(xl, **kw), repeat=3)
        rows.append((f"{name}: whole search, {rules} rules", f"{t:.3f} s = {rules / t / 1e6:.2f} M rules/s",
                     f"numpy {ref / 1e3:.2f} k rules/s", f"{rules / t / ref:.0f}x"))
    report(f"fit_best_and_not, n={a.n}, p={a.p}, 1 core (load {os.getloadavg()[0]:.1f})", rows)


if __name__ == "__main__":
    main()
