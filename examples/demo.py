"""The veskar demo pipeline: runs on data it generates itself.

For now it shows what the module offers, runs a GWAS on a simulated cohort and fits the
ancestry of an admixed one; each capability joins the pipeline as it lands.
"""
import inspect
import time

import numpy as np

import veskar


def show_module() -> None:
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


def simulate_cohort(rng, n=2000, m=20000, causal=(1234, 7777, 15000)):
    """Dosages of the second allele (0/1/2, 1% missing as -9), three covariates and a
    phenotype driven by a few causal markers."""
    freq = rng.uniform(0.05, 0.95, size=m)
    dosage = rng.binomial(2, freq[:, None], size=(m, n)).astype(np.int8)
    dosage[rng.random((m, n)) < 0.01] = -9
    covar = np.column_stack([rng.normal(size=n), rng.integers(0, 2, size=n), rng.uniform(20, 70, size=n)])
    g = np.where(dosage < 0, 0, dosage).astype(np.float64)
    y = covar @ np.array([0.3, -0.5, 0.01]) + rng.normal(size=n)
    for k, r in enumerate(causal):
        y += (0.25 + 0.05 * k) * (g[r] - g[r].mean())
    return dosage, covar, y


def pack_2bit(dosage):
    """PLINK .bed rows: 00/10/11 for 0/1/2 copies of the second allele, 01 missing."""
    m, n = dosage.shape
    code = np.select([dosage == 0, dosage == 1, dosage == 2], [0, 2, 3], default=1).astype(np.uint8)
    padded = np.zeros((m, (n + 3) // 4 * 4), dtype=np.uint8)
    padded[:, :n] = code
    q = padded.reshape(m, -1, 4)
    return q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)


def gwas(rng) -> None:
    dosage, covar, y = simulate_cohort(rng)
    m, n = dosage.shape
    print(f"\nGWAS on a simulated cohort: {n} samples, {m} markers, {covar.shape[1]} covariates")
    x = np.column_stack([np.ones(n), covar])
    ixx = np.linalg.inv(x.T @ x)

    # Packed genotypes: count the minor allele (flip) and fill missing calls with its mean.
    packed = pack_2bit(dosage)
    flip = veskar.bed_packed_row_flip_mask(packed, n)
    called = dosage >= 0
    alt_freq = np.where(called, dosage, 0).sum(axis=1) / (2.0 * called.sum(axis=1))
    maf = np.where(flip, 1.0 - alt_freq, alt_freq).astype(np.float32)
    t0 = time.perf_counter()
    res_packed = veskar.glmf32_packed(y, x, ixx, packed, n, flip, maf)
    t_packed = time.perf_counter() - t0

    # Dense float32 chunks of the same dosages (decoded the same way), scanned chunk by chunk.
    t0 = time.perf_counter()
    res_dense = np.vstack([
        veskar.glmf32(y, x, ixx, veskar.bed_packed_decode_rows_f32(
            packed, n, np.arange(s, min(m, s + 5000), dtype=np.int64), flip, maf))
        for s in range(0, m, 5000)])
    t_dense = time.perf_counter() - t0
    same = np.array_equal(res_dense, res_packed, equal_nan=True)
    print(f"  glmf32 on float32 chunks: {t_dense * 1e3:.0f} ms; glmf32_packed: {t_packed * 1e3:.0f} ms; "
          f"identical results: {same}")

    p = res_packed[:, -1]
    top = np.argsort(p)[:5]
    print("  top markers (causal: 1234, 7777, 15000):")
    print("    marker      beta        se         p")
    for r in top:
        print(f"    {r:6d}  {res_packed[r, 0]:8.4f}  {res_packed[r, 1]:8.4f}  {p[r]:.3e}")
    print(f"  markers below 5e-8: {int((p < 5e-8).sum())}")


# Dirichlet weights of a sample's own source and of each other source.
OWN_WEIGHT, OTHER_WEIGHT = 6.5, 0.5
OWN_SHARE = OWN_WEIGHT / (OWN_WEIGHT + 2 * OTHER_WEIGHT)


def simulate_admixed_cohort(rng, pops=("north", "east", "south"), per_pop=120, markers=6000, fst=0.1,
                            missing=0.02):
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
    g, labels, pops = simulate_admixed_cohort(rng)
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
    show_module()
    gwas(np.random.default_rng(2026))
    ancestry_fit()


if __name__ == "__main__":
    main()
