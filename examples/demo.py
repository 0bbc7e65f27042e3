"""The veskar demo pipeline: runs on data it generates itself.

For now it shows what the module offers; each capability joins the pipeline as it lands.
"""
import inspect

import numpy as np

import veskar


def simulate_cohort(rng, n_families=150, per_family=4, n_markers=3000, causal=(17, 404, 1234, 2222)):
    """A related cohort: families of siblings from two founder populations, a phenotype with a
    family-shared background, a covariate and a few causal markers. Returns (genotypes as float32
    markers x samples, phenotype, covariates with intercept, causal marker indices)."""
    freq = np.clip(rng.uniform(0.05, 0.5, size=(2, n_markers)) + rng.normal(0, 0.05, (2, n_markers)), 0.02, 0.98)
    rows = []
    background = []
    for f in range(n_families):
        p = freq[f % 2]
        mother, father = (rng.random((2, n_markers)) < p).astype(np.int8), (rng.random((2, n_markers)) < p).astype(np.int8)
        shared = rng.normal(0.0, 1.0)
        for _ in range(per_family):
            pick_m, pick_f = rng.integers(0, 2, n_markers), rng.integers(0, 2, n_markers)
            child = mother[pick_m, np.arange(n_markers)] + father[pick_f, np.arange(n_markers)]
            rows.append(child)
            background.append(shared + 0.8 * (f % 2))
    geno = np.array(rows, dtype=np.float32).T.copy()  # markers x samples
    n = geno.shape[1]
    covar = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = covar @ [2.0, 0.4] + np.array(background) + 0.45 * geno[list(causal)].sum(0) + rng.normal(size=n)
    return geno, y, covar, list(causal)


def mixed_model_step(geno, y, covar, causal, top=6):
    """Kinship from the cohort's markers, its eigendecomposition in numpy, the null REML fit and
    the per-marker REML scan on raw markers (rotated inside the scan). Prints the top markers and
    returns the scan's (markers, 4) table: beta, se, Wald p, likelihood-ratio p."""
    centred = geno - geno.mean(1, keepdims=True)
    kinship = (centred.T @ centred / geno.shape[0]).astype(np.float64)
    s, u = np.linalg.eigh(kinship)
    u_t = np.ascontiguousarray(u.T)
    xcov, y_rot = u_t @ covar, u_t @ y
    lbd, ml, reml = veskar.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0)
    table = veskar.lmm_reml_chunk_from_snp_f32(s, xcov, y_rot, -5.0, 5.0, geno, u_t.astype(np.float32), nullml=ml)
    print(f"mixed model: {geno.shape[1]} samples, {geno.shape[0]} markers; null fit lambda = {lbd:.3f} "
          f"(residual/genetic variance), ML = {ml:.2f}, REML = {reml:.2f}")
    print("  marker      beta        se    Wald p     LRT p  causal")
    for j in np.argsort(table[:, 2], kind="stable")[:top]:
        b, se, p_wald, p_lrt = table[j]
        print(f"  {j:6d} {b:9.4f} {se:9.4f} {p_wald:9.2e} {p_lrt:9.2e}  {'yes' if j in causal else ''}")
    return table


def main() -> None:
    print(f"veskar: {len(veskar.__all__)} registered names")
    for name in veskar.__all__:
        obj = getattr(veskar, name)
        kind = "class" if isinstance(obj, type) else "function"
        print(f"  {kind:8s} {name}{inspect.signature(obj)}")
    site = veskar.SiteInfo("1", 12345, "A", "G")
    print(f"SiteInfo example: chrom={site.chrom} pos={site.pos} ref={site.ref_allele} alt={site.alt_allele}")
    rng = np.random.default_rng(2026)
    geno, y, covar, causal = simulate_cohort(rng)
    mixed_model_step(geno, y, covar, causal)


if __name__ == "__main__":
    main()
