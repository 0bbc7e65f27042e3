"""Simulated admixed cohorts and numpy transcriptions of the ADMIXTURE formulas."""
import numpy as np


def simulate(rng, m, n, k, fst=0.1, missing=0.03, alpha=0.5):
    """Balding–Nichols frequencies, Dirichlet ancestry, binomial genotypes, 3 = missing."""
    anc = rng.uniform(0.05, 0.95, size=m)
    a = anc * (1 - fst) / fst
    b = (1 - anc) * (1 - fst) / fst
    p = rng.beta(a[:, None], b[:, None], size=(m, k))
    q = rng.dirichlet(np.full(k, alpha), size=n)
    g = rng.binomial(2, p @ q.T).astype(np.uint8)
    g[rng.random((m, n)) < missing] = 3
    return g, p, q


def random_start(rng, m, n, k, dtype=np.float64):
    p = rng.uniform(0.1, 0.9, size=(m, k)).astype(dtype)
    q = rng.dirichlet(np.ones(k), size=n).astype(dtype)
    return p, q


def em_reference(g, p, q, pq_bounds=(1e-12, 0.999999999999), den_guard=1e-14):
    """The EM update written with whole-matrix numpy operations, in float64."""
    obs = g != 3
    x = np.where(obs, g, 0).astype(np.float64)
    pq = np.clip(p @ q.T, *pq_bounds)
    r = np.where(obs, x / pq, 0.0)
    s = np.where(obs, (2 - x) / (1 - pq), 0.0)
    a, b = r @ q, s @ q
    den = b + p * (a - b)
    with np.errstate(divide="ignore", invalid="ignore"):
        p_new = np.where(np.abs(den) < den_guard, p, p * a / den)
    p_new = np.clip(p_new, 1e-5, 0.99999)
    n_obs = 2.0 * obs.sum(axis=0)
    c = r.T @ p + s.T @ (1 - p)
    with np.errstate(divide="ignore", invalid="ignore"):
        cand = np.where(n_obs[:, None] > 0, q * c / n_obs[:, None], q)
    cand = np.clip(cand, 1e-5, 0.99999)
    return p_new, cand / cand.sum(axis=1, keepdims=True)


def loglik_reference(g, p, q, bounds=(1e-12, 0.999999999999)):
    obs = g != 3
    x = np.where(obs, g, 0).astype(np.float64)
    pq = np.clip(p.astype(np.float64) @ q.astype(np.float64).T, *bounds)
    return float(np.sum(np.where(obs, x * np.log(pq) + (2 - x) * np.log(1 - pq), 0.0)))

