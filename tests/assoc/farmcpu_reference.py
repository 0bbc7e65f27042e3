"""numpy restatements of the FarmCPU steps (Liu et al. 2016): lead selection by position bins,
the REM score as a profile likelihood with a dense V, and the linkage pruning of SUPER (Wang et
al. 2014). The 2-bit dosages come from helpers.plink. They share nothing with the module's code."""
import math

import numpy as np

LN2PI = 1.8378770664093453


def total_order_key(v):
    """Sort key of a float64 under the IEEE 754 total order (-NaN < -inf < ... < +inf < +NaN)."""
    bits = int(np.array(v, np.float64).view(np.uint64))
    return (~bits) & ((1 << 64) - 1) if bits >> 63 else bits | (1 << 63)


def select_leads(sz, n_lead, pvalue, pos):
    m = len(pvalue)
    if n_lead == 0 or m == 0:
        return []
    bins = [int(p) // sz for p in pos]  # Python's // rounds toward negative infinity
    keys = [total_order_key(p) for p in pvalue]
    order = sorted(range(m), key=lambda i: (bins[i], keys[i], i))
    leads = [i for k, i in enumerate(order) if k == 0 or bins[i] != bins[order[k - 1]]]
    leads = sorted(leads, key=lambda i: (keys[i], bins[i]))[:n_lead]
    return sorted(leads)


def delta_grid(start, end, step):
    """Exponents start, start + step, ... by repeated addition while <= end + 1e-12."""
    out, x = [], start
    while x <= end + 1e-12:
        out.append(x)
        x += step
    return out


def rem_score(y, x, pool, start=-5.0, end=5.0, step=0.1, svd_eps=1e-8):
    """-2 x the best profile log-likelihood over the grid, V = U1 diag(s^2) U1' + delta I with U1
    the left singular vectors of pool whose singular values exceed svd_eps; None when no grid
    point gives a usable likelihood."""
    n, k = pool.shape
    if k and (n < 2 or not all(np.isfinite(v) and v > 0 for v in np.var(pool, axis=0, ddof=1))):
        start = end = 100.0
    kin = np.zeros((n, n))
    if k:
        u, s, _ = np.linalg.svd(pool, full_matrices=False)
        kept = s > svd_eps
        kin = (u[:, kept] * s[kept] ** 2) @ u[:, kept].T
    best = -np.inf
    for e in delta_grid(start, end, step):
        delta = math.exp(e)
        v = kin + delta * np.eye(n)
        vi = np.linalg.inv(v)
        beta = np.linalg.solve(x.T @ vi @ x, x.T @ vi @ y)
        res = y - x @ beta
        rss = res @ vi @ res
        ll = -0.5 * (np.linalg.slogdet(v)[1] + n * LN2PI) - 0.5 * (n * np.log(rss / n) + n)
        best = max(best, ll)
    return None if not np.isfinite(best) else -2.0 * best


def prune(pool, pvalue, thr):
    """SUPER's keep mask over the candidates (columns of pool) in their listed order."""
    n, k = pool.shape
    keep = [True] * k
    if n == 0:
        return keep
    z = pool - pool.mean(axis=0)
    sd = np.sqrt((z ** 2).sum(axis=0) / (n - 1)) if n > 1 else np.zeros(k)
    if n == 1:
        z[:] = 0.0
    for j in range(k - 1):
        if not keep[j]:
            continue
        for i in range(j + 1, k):
            if not keep[i]:
                continue
            den = sd[j] * (n - 1) * sd[i]
            if not (np.isfinite(den) and den > 0):
                continue
            r = (z[:, j] @ z[:, i]) / den
            if not (r >= thr or r <= -thr):
                continue
            if pvalue[j] >= pvalue[i]:
                keep[j] = False
            else:
                keep[i] = False
                break
    return keep
