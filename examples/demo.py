"""The veskar demo pipeline: runs on data it generates itself.

For now it shows what the module offers; each capability joins the pipeline as it lands.
"""
import inspect

import numpy as np

import veskar


def main() -> None:
    print(f"veskar: {len(veskar.__all__)} registered names")
    for name in veskar.__all__:
        obj = getattr(veskar, name)
        kind = "class" if isinstance(obj, type) else "function"
        print(f"  {kind:8s} {name}{inspect.signature(obj)}")
    site = veskar.SiteInfo("1", 12345, "A", "G")
    print(f"SiteInfo example: chrom={site.chrom} pos={site.pos} ref={site.ref_allele} alt={site.alt_allele}")
    genomic_prediction()


def genomic_prediction(seed: int = 2026) -> None:
    """BayesCpi on a simulated cohort: fit on 500 samples, predict 200 others."""
    rng = np.random.default_rng(seed)
    n_train, n_test, p, n_qtl, h2 = 500, 200, 2000, 10, 0.5
    n = n_train + n_test
    maf = rng.uniform(0.05, 0.5, p)
    m = rng.binomial(2, maf[:, None], size=(p, n)).astype(np.float64)  # markers x samples
    effects = np.zeros(p)
    qtl = rng.choice(p, n_qtl, replace=False)
    effects[qtl] = rng.normal(0.0, 1.0, n_qtl)
    g = effects @ m
    y = 10.0 + g + rng.normal(0.0, np.sqrt(g.var() * (1 - h2) / h2), n)
    beta, alpha, var_b, var_e, h2_hat, h2_var = veskar.bayescpi(
        y[:n_train], np.ascontiguousarray(m[:, :n_train]), n_iter=600, burnin=200, seed=seed)
    predicted = beta @ m[:, n_train:]
    r = np.corrcoef(predicted, g[n_train:])[0, 1]
    print(f"BayesCpi genomic prediction: n_train={n_train} n_test={n_test} markers={p} QTL={n_qtl}")
    print(f"  posterior h2 {h2_hat:.3f} (sd {np.sqrt(h2_var):.3f}), residual variance {var_e:.3f}")
    print(f"  correlation of predicted and true genetic values in the test samples: {r:.3f}")


if __name__ == "__main__":
    main()
