"""A GWAS of a PLINK set on a Dask `distributed` cluster, with the same results as one process.

The null model is fitted once, here in the client: covariates (an intercept and principal
components from the randomised SVD); for the linear mixed model the kinship's
eigendecomposition, the null REML fit and the rotation of the covariates and the phenotype; for
the low-rank (FaST-LMM) model the leading eigenpairs of a kinship of a few markers. It is
scattered to every worker once. Each task then reads its own block of markers from the .bed
(only those bytes), scans them with the packed GLM and the mixed models asked for, and hands
back its rows; the client puts the blocks together in marker order and writes one table.

The full-rank mixed model holds U' (n x n float32) on every worker: a few tens of thousands of
samples at most. Beyond that, the low-rank model holds n x rank.

Every marker's result depends on that marker alone, and the scans give the same bits for any
thread count and block size, so the table is the same, to the bit, as the scan of the whole set
in one process, whatever the number of workers or the block size.

Workers open the .bed by its path: the cluster must see the PLINK set under the same path on
every machine (a shared file system). Nothing else is shared; no genotypes go through the
scheduler.

    python examples/distributed_gwas.py --simulate 2000,50000 --workers 4 --out gwas.tsv
    python examples/distributed_gwas.py --prefix /shared/cohort --scheduler tcp://head:8786 \\
        --block 20000 --out /shared/cohort.gwas.tsv.gz

Without --scheduler a LocalCluster of --workers processes is started on this machine.
"""
import argparse
import gzip
import logging
import os
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

# numpy's own BLAS threads only slow the client's small dense steps (the kinship's
# eigendecomposition) on a busy machine; the scans run on the module's own pools.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import veskar

COLUMNS = {"glm": ("GLM_BETA", "GLM_SE", "GLM_P"),
           "lmm": ("LMM_BETA", "LMM_SE", "LMM_P", "LMM_P_LRT"),
           "lowrank": ("FASTLMM_BETA", "FASTLMM_SE", "FASTLMM_P", "FASTLMM_P_LRT")}
# Packed bytes a task holds at a time (16 times that decoded for the mixed model): a task's
# memory does not grow with its block, and its results do not depend on either.
CHUNK_BYTES = 16 << 20


@dataclass
class NullModel:
    """Everything a task needs besides its markers; built once and scattered to the workers."""
    models: tuple          # of "glm", "lmm" and "lowrank", in that order
    n_samples: int         # samples in the .fam (the width of a .bed row)
    keep: np.ndarray       # the samples with a phenotype, as indices into the .fam; None: all
    y: np.ndarray
    x: np.ndarray          # intercept and principal components
    ixx: np.ndarray        # (X'X)^-1
    # The mixed model's part: the kinship's eigenvalues and eigenvectors (U', float32, n x n),
    # U'X, U'y, and the null fit's variance ratio (log10) and ML log-likelihood.
    s: np.ndarray = None
    u_t: np.ndarray = None
    xcov: np.ndarray = None
    y_rot: np.ndarray = None
    log10_lbd: float = None
    nullml: float = None
    # The low-rank mixed model's: the leading eigenvectors of a kinship of a few markers
    # (float32, a row per sample of the .fam) and their eigenvalues.
    u1: np.ndarray = None
    s1: np.ndarray = None

    def columns(self):
        return sum((COLUMNS[name] for name in COLUMNS if name in self.models), ())


def read_fam(prefix):
    """Sample IDs and phenotypes of the .fam; a missing phenotype (-9 or not a number) is NaN."""
    ids, pheno = [], []
    for line in Path(f"{prefix}.fam").read_text().splitlines():
        fields = line.split()
        ids.append(fields[1])
        try:
            value = float(fields[5])
        except ValueError:
            value = float("nan")
        pheno.append(np.nan if value == -9 else value)
    return ids, np.array(pheno)


def read_bim(prefix):
    """(chrom, id, position, allele 1, allele 2) of each marker in turn; the .bed counts allele 2."""
    with open(f"{prefix}.bim") as f:
        for line in f:
            chrom, snp, _, bp, a1, a2 = line.split()
            yield chrom, snp, bp, a1, a2


def check_bed(prefix, n_samples, n_markers):
    """The .bed must be SNP-major and exactly as long as its .fam and .bim say: tasks seek into it."""
    with open(f"{prefix}.bed", "rb") as f:
        magic = f.read(3)
    size = os.path.getsize(f"{prefix}.bed")
    expected = 3 + n_markers * ((n_samples + 3) // 4)
    if magic != b"\x6c\x1b\x01" or size != expected:
        raise ValueError(f"{prefix}.bed: {size} bytes, expected {expected} for {n_markers} markers x "
                         f"{n_samples} samples in SNP-major order")


def fit_null(prefix, models=("glm", "lmm"), n_pcs=4, null_prefix=None, kinship_stride=4, lowrank_markers=1000):
    """The null model, fitted once. PCs and kinships come from the markers of `null_prefix`
    (the same samples, typically a pruned subset; the scanned set itself by default)."""
    ids, pheno = read_fam(prefix)
    # With every phenotype present no index is passed: the packed scans run faster without one.
    keep = None if np.isfinite(pheno).all() else np.flatnonzero(np.isfinite(pheno))
    y = pheno if keep is None else pheno[keep]
    if null_prefix and read_fam(null_prefix)[0] != ids:
        raise ValueError(f"{null_prefix}.fam and {prefix}.fam list different samples")
    packed, _, maf, _, n = veskar.load_bed_2bit_packed(null_prefix or prefix)
    _, pcs, _, _ = veskar.rsvd_packed_subset(packed, n, n_pcs, sample_indices=keep)
    x = np.column_stack([np.ones(len(y)), pcs])
    null = NullModel(tuple(name for name in COLUMNS if name in models), n, keep, y, x, np.linalg.inv(x.T @ x))
    flip = veskar.bed_packed_row_flip_mask(packed, n)
    if "lowrank" in models:
        # As the demo's low-rank model: standardised dosages of a few markers spread over the set,
        # their SVD giving the kinship's leading eigenpairs; nothing n x n is formed.
        picks = np.linspace(0, packed.shape[0] - 1, lowrank_markers).astype(np.int64)
        z = veskar.bed_packed_decode_rows_f32(packed, n, picks, flip, maf, sample_indices=keep).astype(np.float64).T
        z = z[:, z.std(0) > 0]
        z = (z - z.mean(0)) / z.std(0)
        u1, sv, _ = np.linalg.svd(z / np.sqrt(z.shape[1]), full_matrices=False)
        null.u1 = np.zeros((n, u1.shape[1]), np.float32)  # rows of samples left out are not read
        null.u1[slice(None) if keep is None else keep] = u1
        null.s1 = (sv * sv).astype(np.float32)
    if "lmm" not in models:
        return null
    # The kinship of the kept samples from every kinship_stride-th marker, as the demo builds it.
    rows = np.arange(0, packed.shape[0], kinship_stride, dtype=np.int64)
    z = veskar.bed_packed_decode_rows_f32(packed, n, rows, flip, maf, sample_indices=keep)
    z -= z.mean(axis=1, keepdims=True)
    s, u = np.linalg.eigh((z.T @ z / z.shape[0]).astype(np.float64))
    u_t = np.ascontiguousarray(u.T)
    null.s, null.u_t, null.xcov, null.y_rot = s, u_t.astype(np.float32), u_t @ x, u_t @ y
    lbd, null.nullml, _ = veskar.lmm_reml_null_f32(s, null.xcov, null.y_rot, -5.0, 5.0)
    null.log10_lbd = float(np.log10(lbd))
    return null


def read_rows(prefix, n_samples, start, stop):
    """Packed .bed rows start..stop-1, read straight from the file: a task reads only its bytes."""
    width = (n_samples + 3) // 4
    rows = np.fromfile(f"{prefix}.bed", np.uint8, count=(stop - start) * width, offset=3 + start * width)
    return rows.reshape(stop - start, width)


_LOW_BITS = np.uint64(0x5555555555555555)


def minor_allele_frequencies(rows, n_samples):
    """Per-row minor-allele frequency of packed rows: the float32 value load_bed_2bit_packed gives,
    which the scans' mean fill of missing calls takes. That loader reads the whole .bed, so a task
    counts its own rows. Codes: 00 and 11 homozygous, 10 heterozygous, 01 missing; the copies of
    allele 2 are the high bits plus the 11 pairs."""
    m, width = rows.shape
    words = np.zeros((m, -(-width // 8) * 8), np.uint8)  # whole 64-bit words, padded with 00
    words[:, :width] = rows
    if n_samples % 4:
        words[:, width - 1] &= (1 << 2 * (n_samples % 4)) - 1  # the padding pairs of the last byte
    words = words.view(np.uint64)
    low, high = words & _LOW_BITS, (words >> np.uint64(1)) & _LOW_BITS
    copies = np.bitwise_count(high).sum(1, dtype=np.int64) + np.bitwise_count(low & high).sum(1, dtype=np.int64)
    called = (n_samples - np.bitwise_count(low & ~high).sum(1, dtype=np.int64)).astype(np.float32)
    with np.errstate(invalid="ignore", divide="ignore"):
        q = copies.astype(np.float32) / (called + called)
    return np.where(called > 0, np.minimum(q, np.float32(1) - q), np.float32(0))


def scan_block(prefix, start, stop, null, chunk=None, threads=1):
    """The task: markers start..stop-1 read from the .bed and scanned, `chunk` at a time.
    Returns (flip, results): whether allele 1 is the one counted, and one row per marker."""
    n = null.n_samples
    chunk = chunk or max(1, CHUNK_BYTES // ((n + 3) // 4))
    flips, results = [], []
    for a in range(start, stop, chunk):
        b = min(stop, a + chunk)
        rows = read_rows(prefix, n, a, b)
        maf, flip = minor_allele_frequencies(rows, n), veskar.bed_packed_row_flip_mask(rows, n)
        parts = []
        if "glm" in null.models:
            glm = veskar.glmf32_packed(null.y, null.x, null.ixx, rows, n, flip, maf, sample_indices=null.keep,
                                       threads=threads)
            parts.append(glm[:, [0, 1, -1]])  # the marker's beta, se and p
        if "lmm" in null.models:
            dosages = veskar.bed_packed_decode_rows_f32(rows, n, np.arange(b - a, dtype=np.int64), flip, maf,
                                                        sample_indices=null.keep)
            parts.append(veskar.lmm_assoc_chunk_from_snp_f32(null.s, null.xcov, null.y_rot, null.log10_lbd, dosages,
                                                             null.u_t, threads=threads, nullml=null.nullml))
        if "lowrank" in null.models:
            # Each call fits the null ratio again: the same bits every time (it does not depend on
            # the markers), at the cost of n x rank x covariates multiply-adds. The scan adds the
            # intercept to the covariates itself.
            pcs = np.ascontiguousarray(null.x[:, 1:])
            *_, out = veskar.fastlmm_assoc_packed_f32(rows, n, flip, maf, null.u1, null.s1, null.y, pcs,
                                                      sample_indices=null.keep, threads=threads)
            parts.append(out)
        flips.append(flip)
        results.append(np.hstack(parts))
    return np.concatenate(flips), np.vstack(results)


def scan(client, prefix, null, n_markers, block, chunk=None, threads=1):
    """Scatters the null model, submits one task per block of markers and gathers the blocks
    in marker order: (flip, results) of the whole set."""
    # One copy per worker, sent once, instead of U' with every task.
    null_on_workers = client.scatter(null, broadcast=True)
    futures = [client.submit(scan_block, prefix, a, min(n_markers, a + block), null_on_workers, chunk, threads,
                             pure=False)
               for a in range(0, n_markers, block)]
    blocks = client.gather(futures)
    return np.concatenate([f for f, _ in blocks]), np.vstack([r for _, r in blocks])


def write_table(path, prefix, null, flip, results):
    """The results as a TSV (gzip for .gz), one line per marker in .bim order. A1 is the allele
    counted (the minor one), A2 the other; numbers are written so that they read back to the bit."""
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "wt") as f:
        f.write("\t".join(("CHR", "SNP", "BP", "A1", "A2", *null.columns())) + "\n")
        for (chrom, snp, bp, a1, a2), turned, values in zip(read_bim(prefix), flip, results.tolist()):
            counted, other = (a1, a2) if turned else (a2, a1)
            f.write("\t".join((chrom, snp, bp, counted, other, *map(repr, values))) + "\n")


def worker_env(threads):
    """Each worker process runs one task at a time, on `threads` cores: the module's global pool
    (which decodes rows) is sized to match the scans' own."""
    return {"VESKAR_NUM_THREADS": str(threads)}


@contextmanager
def cluster_client(scheduler=None, workers=2, threads=1):
    """A client of the cluster at `scheduler`, or of a LocalCluster of `workers` processes."""
    from dask.distributed import Client, LocalCluster

    if scheduler:
        with Client(scheduler) as client:
            yield client
        return
    # Quiet workers: a task's error reaches the client as its exception; their own log would add
    # little but the heartbeats that can fail while the cluster shuts down.
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.CRITICAL, env=worker_env(threads)) as cluster, Client(cluster) as client:
        yield client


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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--prefix", help="PLINK set to scan (.bed/.bim/.fam); with --simulate, where to write it")
    ap.add_argument("--simulate", metavar="N,M", help="simulate N samples x M markers first (in a temporary "
                    "directory without --prefix, which only a LocalCluster sees)")
    ap.add_argument("--scheduler", help="address of a running scheduler (tcp://host:8786); default: a LocalCluster")
    ap.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster (default 2)")
    ap.add_argument("--threads", type=int, default=1, help="module threads per task (default 1)")
    ap.add_argument("--block", type=int, default=20_000, help="markers per task (default 20000)")
    ap.add_argument("--chunk", type=int, help="markers a task holds at a time (default: 16 MiB of packed rows)")
    ap.add_argument("--models", default="glm,lmm", help="any of glm, lmm (full-rank kinship) and lowrank "
                    "(FaST-LMM), comma-separated (default glm,lmm)")
    ap.add_argument("--pcs", type=int, default=4, help="principal components as covariates (default 4)")
    ap.add_argument("--null-prefix", help="PLINK set of the same samples for the PCs and the kinship "
                    "(e.g. LD-pruned markers); default: the scanned set")
    ap.add_argument("--out", default="gwas.tsv", help="results table (.tsv or .tsv.gz; default gwas.tsv)")
    args = ap.parse_args()
    if not (args.prefix or args.simulate):
        ap.error("give --prefix, --simulate N,M or both")
    models = tuple(args.models.split(","))
    with tempfile.TemporaryDirectory() as tmp:
        prefix = args.prefix or f"{tmp}/cohort"
        if args.simulate:
            n, m = (int(v) for v in args.simulate.split(","))
            causal = simulate(prefix, n, m)
            print(f"simulated {n} samples x {m} markers at {prefix} (causal markers {causal.tolist()})")
        ids, _ = read_fam(prefix)
        n_markers = sum(1 for _ in read_bim(prefix))
        check_bed(prefix, len(ids), n_markers)

        t0 = time.perf_counter()
        null = fit_null(prefix, models, args.pcs, args.null_prefix)
        lmm = f", mixed-model variance ratio {10 ** null.log10_lbd:.3g}" if "lmm" in models else ""
        print(f"null model: {len(null.y)} of {len(ids)} samples with a phenotype, {args.pcs} PCs{lmm} "
              f"({time.perf_counter() - t0:.1f} s)")
        with cluster_client(args.scheduler, args.workers, args.threads) as client:
            workers = len(client.scheduler_info()["workers"])
            t0 = time.perf_counter()
            flip, results = scan(client, prefix, null, n_markers, args.block, args.chunk, args.threads)
            took = time.perf_counter() - t0
        print(f"scan: {n_markers} markers in {-(-n_markers // args.block)} tasks on {workers} workers, "
              f"{took:.1f} s ({n_markers / took:,.0f} markers/s)")
        write_table(args.out, prefix, null, flip, results)
        columns = null.columns()
        for name in ("GLM_P", "LMM_P", "FASTLMM_P"):
            if name in columns:
                top = np.argsort(results[:, columns.index(name)], kind="stable")[:3]
                print(f"  smallest {name}: " + ", ".join(f"marker {r} ({results[r, columns.index(name)]:.2e})"
                                                       for r in top))
        print(f"table: {args.out}")


if __name__ == "__main__":
    main()
