"""Simulated cohorts for the Bayesian regression tests and the demo-like checks."""
import numpy as np


def simulate_cohort(seed, n=500, p=2000, n_qtl=10, h2=0.5, keep=0.8):
    """Genotypes with linkage along one chromosome, n_qtl QTL of effect +-1, heritability h2.

    Each haplotype copies the allele of the previous marker with probability `keep` and
    draws a fresh one (frequency uniform in [0.05, 0.5]) otherwise. The noise is made
    orthogonal to the genetic values and scaled so the realised h2 is exactly `h2`.
    Returns (y, M markers x samples, qtl indices, true genetic values).
    """
    r = np.random.default_rng(seed)
    maf = r.uniform(0.05, 0.5, p)
    hap = np.empty((p, 2 * n))
    hap[0] = r.random(2 * n) < maf[0]
    for j in range(1, p):
        fresh = r.random(2 * n) < maf[j]
        hap[j] = np.where(r.random(2 * n) < keep, hap[j - 1], fresh)
    m = hap[:, :n] + hap[:, n:]
    qtl = r.choice(p, n_qtl, replace=False)
    b = np.zeros(p)
    b[qtl] = r.choice([-1.0, 1.0], n_qtl)
    g = b @ m
    g -= g.mean()
    e = r.normal(0, 1, n)
    e -= e.mean()
    e -= (e @ g) / (g @ g) * g
    e *= np.sqrt(g.var() * (1 - h2) / h2 / e.var())
    return g + e + 3.0, m, qtl, g
