"""The veskar demo pipeline: runs on data it generates itself.

For now it shows what the module offers; each capability joins the pipeline as it lands.
"""
import inspect
import re
import time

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
    geno, sites, ids = simulate_tree_cohort(np.random.default_rng(2026))
    aln, names, _ = nj_tree_step(geno, sites, ids)
    ml_tree_step(aln, names)


def simulate_tree_cohort(rng, n_pops=4, per_pop=300, n_markers=4000):
    """Diploid genotypes (markers x samples, float32, -9 missing) of a cohort of drifted populations."""
    base = rng.uniform(0.05, 0.95, n_markers)
    geno = []
    for _ in range(n_pops):
        p = np.clip(base + rng.normal(0, 0.12, n_markers), 0.01, 0.99)
        geno.append(rng.binomial(2, p[:, None], size=(n_markers, per_pop)))
    geno = np.concatenate(geno, axis=1).astype(np.float32)
    geno[rng.random(geno.shape) < 0.01] = -9.0
    letters = np.array(list("ACGT"))
    ref = rng.integers(0, 4, n_markers)
    alt = (ref + rng.integers(1, 4, n_markers)) % 4
    sites = [veskar.SiteInfo("1", 1000 * (i + 1), letters[r], letters[a]) for i, (r, a) in enumerate(zip(ref, alt))]
    ids = [f"pop{k}_{i}" for k in range(n_pops) for i in range(per_pop)]
    return geno, sites, ids


def nj_tree_step(geno, sites, ids, per_pop_subset=40):
    """Neighbour-joining tree of a subset of the cohort, from its IUPAC alignment."""
    t0 = time.perf_counter()
    per_pop = sum(1 for x in ids if x.startswith("pop0_"))
    pick = np.concatenate([np.arange(k, k + per_pop_subset) for k in range(0, len(ids), per_pop)])
    aln = veskar.geno_chunk_to_alignment_u8_siteinfo(geno[:, pick], sites)
    names = [ids[i] for i in pick]
    newick = veskar.nj_newick_from_alignment_u8(aln, names)
    print(f"NJ tree: {len(names)} samples x {aln.shape[1]} sites in {time.perf_counter() - t0:.2f} s")
    print(f"  {newick[:100]}...")
    return aln, names, newick


def ml_tree_step(aln, names, per_pop=8, n_sites=1000, replicates=10):
    """Maximum-likelihood tree with bootstrap supports for part of the samples the NJ step joined."""
    t0 = time.perf_counter()
    keep = [i for i, x in enumerate(names) if int(x.rsplit("_", 1)[1]) < per_pop]
    sub = np.ascontiguousarray(aln[keep][:, :n_sites])
    newick = veskar.ml_newick_from_alignment_u8(sub, [names[i] for i in keep], bootstrap_niter=replicates)
    supports = [float(x) for x in re.findall(r"\)(\d\.\d{3})", newick)]
    print(f"ML tree: {len(keep)} samples x {sub.shape[1]} sites, {replicates} bootstrap replicates "
          f"in {time.perf_counter() - t0:.2f} s; mean support {np.mean(supports):.3f}")
    print(f"  {newick[:100]}...")
    return newick


if __name__ == "__main__":
    main()
