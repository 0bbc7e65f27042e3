"""The veskar demo pipeline: runs on data it generates itself.

For now it shows what the module offers; each capability joins the pipeline as it lands.
"""
import inspect
import time

import numpy as np

import veskar


def list_module() -> None:
    print(f"veskar: {len(veskar.__all__)} registered names")
    for name in veskar.__all__:
        obj = getattr(veskar, name)
        kind = "class" if isinstance(obj, type) else "function"
        print(f"  {kind:8s} {name}{inspect.signature(obj)}")
    site = veskar.SiteInfo("1", 12345, "A", "G")
    print(f"SiteInfo example: chrom={site.chrom} pos={site.pos} ref={site.ref_allele} alt={site.alt_allele}")


# Dirichlet weights of a sample's own source and of each other source.
OWN_WEIGHT, OTHER_WEIGHT = 6.5, 0.5
OWN_SHARE = OWN_WEIGHT / (OWN_WEIGHT + 2 * OTHER_WEIGHT)


def simulate_cohort(rng, pops=("north", "east", "south"), per_pop=120, markers=6000, fst=0.1, missing=0.02):
    """Genotypes (uint8, markers x samples, 3 = missing) of a cohort drawn from admixed populations:
    each population takes most of its ancestry from its own source."""
    k = len(pops)
    anc = rng.uniform(0.05, 0.95, size=markers)
    a, b = anc * (1 - fst) / fst, (1 - anc) * (1 - fst) / fst
    p = rng.beta(a[:, None], b[:, None], size=(markers, k))
    labels = np.repeat(np.arange(k), per_pop)
    conc = np.full((k, k), OTHER_WEIGHT) + np.eye(k) * (OWN_WEIGHT - OTHER_WEIGHT)
    q = np.vstack([rng.dirichlet(conc[lab]) for lab in labels])
    g = rng.binomial(2, p @ q.T).astype(np.uint8)
    g[rng.random(g.shape) < missing] = 3
    return g, labels, list(pops)


def ancestry_fit(seed: int = 2026) -> None:
    """ADMIXTURE fit of a simulated cohort: mean ancestry per simulated population."""
    rng = np.random.default_rng(seed)
    g, labels, pops = simulate_cohort(rng)
    k = len(pops)  # the demo knows its cohort has three sources
    p0 = rng.uniform(0.05, 0.95, size=(g.shape[0], k)).astype(np.float32)
    q0 = rng.dirichlet(np.ones(k), size=g.shape[1]).astype(np.float32)
    t0 = time.perf_counter()
    p, q, loglik, iterations = veskar.admx_adam_optimize_f32(g, p0, q0)
    seconds = time.perf_counter() - t0
    print(f"\nAncestry fit (ADMIXTURE model, K={k}): {g.shape[0]} markers x {g.shape[1]} samples, "
          f"{iterations} iterations, log-likelihood {loglik:.1f}, {seconds:.2f} s")
    print(f"mean ancestry per simulated population (each was drawn with {OWN_SHARE:.3f} from its own source):")
    means = np.vstack([q[labels == i].mean(axis=0) for i in range(k)])
    order = np.argsort(np.argmax(means, axis=0))  # components in the order of the populations they lead
    print("population  " + "  ".join(f"anc{c + 1:<5d}" for c in range(k)))
    for i, name in enumerate(pops):
        print(f"{name:10s}  " + "  ".join(f"{v:8.3f}" for v in means[i, order]))


def main() -> None:
    list_module()
    ancestry_fit()


if __name__ == "__main__":
    main()
