"""Population structure for tests and benchmarks: simulated cohorts of drifted populations and
the angle between two subspaces."""
import numpy as np


def structured_cohort(rng, m, n, pops=3, fst=0.08, missing=0.02):
    """Dosages (int8 markers x samples, -9 missing) of `pops` populations drifted from one
    ancestral frequency by Balding-Nichols with the given Fst; samples alternate populations.
    Returns (dosages, population of each sample)."""
    anc = rng.uniform(0.05, 0.95, size=m)
    a, b = anc * (1 - fst) / fst, (1 - anc) * (1 - fst) / fst
    p = rng.beta(a[:, None], b[:, None], size=(m, pops))
    labels = np.arange(n) % pops
    g = rng.binomial(2, p[:, labels]).astype(np.int8)
    g[rng.random(g.shape) < missing] = -9
    return g, labels


def nested_cohort(rng, m, n, fsts=(0.25, 0.08, 0.025)):
    """Dosages (int8 markers x samples, no missing call) of populations that split one after
    another, ((P0, (P1, (P2, P3)))), each split drifting less than the one before (Balding-Nichols
    with the given Fst): a spectrum that falls fast, one separated eigenvalue a split, then the
    bulk. Samples alternate populations."""
    def drift(p, f):
        return np.clip(rng.beta(p * (1 - f) / f, (1 - p) * (1 - f) / f), 1e-3, 1 - 1e-3)

    p = [rng.uniform(0.05, 0.95, size=m)]
    for f in fsts:
        rest = p.pop()
        p += [drift(rest, f), drift(rest, f)]
    freq = np.stack(p, axis=1)
    return rng.binomial(2, freq[:, np.arange(n) % freq.shape[1]]).astype(np.int8)


def max_angle(u, v):
    """The largest principal angle (radians) between the column spaces of u and v."""
    qu, _ = np.linalg.qr(np.asarray(u, dtype=np.float64))
    qv, _ = np.linalg.qr(np.asarray(v, dtype=np.float64))
    s = np.linalg.svd(qu.T @ qv, compute_uv=False)
    return float(np.arccos(np.clip(s.min(), -1.0, 1.0)))
