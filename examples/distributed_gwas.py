"""A GWAS of a PLINK set on a Dask `distributed` cluster, with the same table as one process.

`veskar.gwas(..., client=client)` builds the model's scanner once in the client (covariates,
principal components, the mixed models' null fit), sends it to every worker once, and each task
reads its own block of markers from the .bed by offset and scans it; the blocks come back in
marker order. Workers open the .bed by its path: the cluster must see the PLINK set under the same
path on every machine (a shared file system). No genotypes go through the scheduler.

    python examples/distributed_gwas.py --simulate 2000,50000 --workers 4 --out gwas.tsv
    python examples/distributed_gwas.py --prefix /shared/cohort --scheduler tcp://head:8786 \\
        --block 20000 --out /shared/cohort.gwas.tsv.gz

Without --scheduler a LocalCluster of --workers processes is started on this machine. The
phenotype is the .fam's sixth column (-9 or not a number: missing); with several --models the
table has each model's columns after the common ones, prefixed by the model's name.
"""
import argparse
import os
import tempfile
import time

# numpy's own BLAS threads only slow the client's small dense steps on a busy machine; the scans
# run on the module's own pools.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import veskar
from veskar.association import COMMON
from veskar.distributed import cluster_client
from veskar.writer import write_table

POPULATIONS = 3
CAUSAL_EFFECTS = (0.25, 0.3, 0.35)


def simulate(prefix, n, m, seed=2026, block=10_000):
    """A cohort of three populations (Balding-Nichols, Fst 0.05) with 1% missing calls, written by
    PlinkStreamWriter block by block; the phenotype has a population shift and three causal markers.
    Returns the causal markers."""
    rng = np.random.default_rng(seed)
    pop = np.arange(n) % POPULATIONS

    def draw(count):
        anc = rng.uniform(0.05, 0.95, size=count)
        freq = rng.beta(anc[:, None] * 19, (1 - anc[:, None]) * 19, size=(count, POPULATIONS))
        g = rng.binomial(2, freq[:, pop]).astype(np.int8)
        g[rng.random(g.shape) < 0.01] = -9
        return g

    # The causal markers are drawn first: the phenotype goes into the .fam before any genotype.
    causal = np.sort(rng.choice(m, len(CAUSAL_EFFECTS), replace=False))
    causal_rows = draw(len(causal))
    y = rng.normal(size=n) + np.array([0.0, 0.5, -0.5])[pop]
    for effect, g in zip(CAUSAL_EFFECTS, causal_rows):
        dose = np.where(g < 0, 0, g).astype(np.float64)
        y += effect * (dose - dose.mean())
    writer = veskar.PlinkStreamWriter(prefix, [f"s{j}" for j in range(n)], y.round(6).tolist())
    for a in range(0, m, block):
        b = min(m, a + block)
        g = draw(b - a)
        inside = (causal >= a) & (causal < b)
        g[causal[inside] - a] = causal_rows[inside]
        writer.write_chunk(g, [veskar.SiteInfo(str(1 + i * 22 // m), 10_000 + 150 * i, "A", "G") for i in range(a, b)])
    writer.close()
    del writer
    return causal


def fam_phenotype(prefix):
    """The .fam's phenotypes by IID (FID, IID index); -9 or not a number is missing."""
    import pandas as pd

    fam = pd.read_csv(f"{prefix}.fam", sep=r"\s+", header=None, dtype=str, usecols=[0, 1, 5])
    values = pd.to_numeric(fam[5], errors="coerce")
    return pd.Series(values.where(values != -9).to_numpy(), name="PHENO1",
                     index=pd.MultiIndex.from_arrays([fam[0], fam[1]], names=["FID", "IID"]))


def null_set_pcs(prefix, k):
    """k principal components of every sample of another PLINK set (e.g. LD-pruned markers), as
    covariates by (FID, IID)."""
    import pandas as pd

    geno = veskar.sources.open_source(prefix)
    packed = np.concatenate([block.rows for block in geno.blocks(sites=False)])
    _, vectors, _, _ = veskar.rsvd_packed_subset(packed, geno.n_samples, k)
    return pd.DataFrame(vectors, columns=[f"PC{j + 1}" for j in range(k)],
                        index=pd.MultiIndex.from_arrays([geno.fid, geno.iid], names=["FID", "IID"]))


def joined(tables):
    """One model's table as it is; several side by side, each model's columns prefixed."""
    if len(tables) == 1:
        return next(iter(tables.values()))
    first = next(iter(tables.values()))
    parts = [first[list(COMMON)]]
    for model, table in tables.items():
        rest = table.drop(columns=list(COMMON))
        parts.append(rest.add_prefix(f"{model.upper()}_"))
    import pandas as pd

    return pd.concat(parts, axis=1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--prefix", help="PLINK set to scan (.bed/.bim/.fam); with --simulate, where to write it")
    ap.add_argument("--simulate", metavar="N,M", help="simulate N samples x M markers first (in a temporary "
                    "directory without --prefix, which only a LocalCluster sees)")
    ap.add_argument("--scheduler", help="address of a running scheduler (tcp://host:8786); default: a LocalCluster")
    ap.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster (default 2)")
    ap.add_argument("--threads", type=int, default=1, help="module threads per task (default 1)")
    ap.add_argument("--block", type=int, help="markers per task (default: about 16 tasks per worker)")
    ap.add_argument("--chunk", type=int, help="markers a task holds at a time (default: 16 MiB of packed rows)")
    ap.add_argument("--models", default="glm,lmm", help="any of glm, lmm (full-rank kinship) and lowrank, "
                    "comma-separated (default glm,lmm)")
    ap.add_argument("--pcs", type=int, default=4, help="principal components as covariates (default 4)")
    ap.add_argument("--null-prefix", help="PLINK set of the same samples for the principal components "
                    "(e.g. LD-pruned markers); default: the scanned set")
    ap.add_argument("--out", default="gwas.tsv", help="results table (.tsv or .tsv.gz; default gwas.tsv)")
    args = ap.parse_args()
    if not (args.prefix or args.simulate):
        ap.error("give --prefix, --simulate N,M or both")
    if not os.path.isdir(os.path.dirname(os.path.abspath(args.out))):
        ap.error(f"--out: no folder {os.path.dirname(os.path.abspath(args.out))}")
    models = tuple(args.models.split(","))
    with tempfile.TemporaryDirectory() as tmp:
        prefix = args.prefix or f"{tmp}/cohort"
        if args.simulate:
            n, m = (int(v) for v in args.simulate.split(","))
            causal = simulate(prefix, n, m)
            print(f"simulated {n} samples x {m} markers at {prefix} (causal markers {causal.tolist()})")
        pheno = fam_phenotype(prefix)
        covar, pcs = None, args.pcs
        if args.null_prefix and args.pcs:
            covar, pcs = null_set_pcs(args.null_prefix, args.pcs), 0
        with cluster_client(args.scheduler, args.workers, args.threads) as client:
            workers = len(client.scheduler_info()["workers"])
            tables = {}
            for model in models:
                t0 = time.perf_counter()
                tables[model] = veskar.gwas(prefix, pheno, covar=covar, model=model, pcs=pcs, chunk=args.chunk,
                                            threads=args.threads, client=client, block=args.block)
                took = time.perf_counter() - t0
                print(f"{model}: {len(tables[model])} markers on {workers} workers, {took:.1f} s")
        table = joined(tables)
        write_table(table, args.out)
        for model, t in tables.items():
            top = t["P"].sort_values(kind="stable").index[:3]
            print(f"  smallest {model} P: " + ", ".join(f"marker {r} ({t['P'][r]:.2e})" for r in top))
        print(f"table: {args.out}")


if __name__ == "__main__":
    main()
