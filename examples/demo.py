"""The veskar demo pipeline: runs on data it generates itself.

Steps, each on a simulated cohort:
  1. genotype files: write a cohort as PLINK and VCF with the stream writers, read it back in
     quality-controlled chunks, count it, load it as packed 2-bit and uint8 matrices, merge
     the VCF with the PLINK set into one file, convert the PLINK set to VCF.gz and back, and
     read it as a text matrix (through its NPY cache);
  2. GWAS: GLM scans of a cohort of three populations read from its .bed (float32 chunks and
     packed rows), its principal components by randomised SVD, the scan with them as
     covariates, and its results as a gzip summary table loaded back;
  3. mixed model: the same cohort with a kinship, null REML fit and per-marker scans, then the
     low-rank (FaST-LMM) scan of its packed rows with a kinship of a few hundred markers, and
     FarmCPU (examples/farmcpu.py) on it: pseudo-QTNs by REM and SUPER between GLM scans;
  4. ancestry: an ADMIXTURE fit of an admixed cohort loaded with load_bed_u8_matrix;
  5. genomic prediction with BayesCpi;
  6. bulk-segregant preprocessing of two pooled bulks' read depths;
  7. the best AND/NOT rule over binary markers;
  8. trees: neighbour joining and a maximum-likelihood tree with bootstrap supports.

The GWAS's Manhattan and QQ plots, its principal components by population, the ancestry bar
plot and the bulk-segregant track are written as PNG files (veskar.plot) into the output
folder (examples/out, or --out DIR), and their paths printed.
"""
import argparse
import gzip
import os
import re
import statistics
import tempfile
import time
from pathlib import Path

# numpy's own BLAS threads only slow its small dense steps here (the kinship's
# eigendecomposition) when the machine is busy; veskar's scans run on veskar's own pools.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import veskar
from farmcpu import farmcpu

N_SAMPLES, N_MARKERS, CHUNK = 1_000, 10_000, 2_048
CAUSAL = (1234, 7777, 15000)  # markers of the GWAS cohort that drive its phenotype
GWAS_POS = 1000 + 100 * np.arange(20000, dtype=np.int64)  # their positions on chromosome 1


def simulate_file_cohort(rng):
    freq = rng.beta(0.6, 0.6, size=N_MARKERS).clip(0.01, 0.99)
    geno = rng.binomial(2, freq[:, None], size=(N_MARKERS, N_SAMPLES)).astype(np.int8)
    geno[rng.random(geno.shape) < 0.02] = -9
    sites = [veskar.SiteInfo(str(1 + i * 22 // N_MARKERS), 10_000 + 150 * i, "A", "G") for i in range(N_MARKERS)]
    return geno, sites


def write_cohort(prefix, geno, sites):
    ids = [f"ind{j}" for j in range(N_SAMPLES)]
    phenotype = np.random.default_rng(7).normal(size=N_SAMPLES).round(3).tolist()
    # Each block closes its writers; an exception in it would leave no half-written file.
    with veskar.PlinkStreamWriter(prefix, ids, phenotype) as plink, \
            veskar.VcfStreamWriter(f"{prefix}.vcf.gz", ids) as vcf:
        for start in range(0, N_MARKERS, CHUNK):
            chunk, chunk_sites = geno[start:start + CHUNK], sites[start:start + CHUNK]
            plink.write_chunk(chunk, chunk_sites)
            vcf.write_chunk(chunk, chunk_sites)
    del plink  # releases the PLINK files


def read_chunks(reader):
    kept = turned = 0
    dosage_sum = 0.0
    reader.chunk_size = CHUNK
    for g, chunk_sites in reader:
        kept += g.shape[0]
        turned += sum(s.alt_allele == "A" for s in chunk_sites)
        dosage_sum += float(g.sum(dtype=np.float64))
    return kept, turned, dosage_sum / max(kept * len(reader.sample_ids), 1)


def genotype_files() -> None:
    print()
    rng = np.random.default_rng(2026)
    geno, sites = simulate_file_cohort(rng)
    with tempfile.TemporaryDirectory() as tmp:
        prefix = f"{tmp}/cohort"
        t0 = time.perf_counter()
        write_cohort(prefix, geno, sites)
        print(f"cohort: {N_SAMPLES} samples x {N_MARKERS} markers written by PlinkStreamWriter "
              f"({Path(prefix + '.bed').stat().st_size / 1e6:.1f} MB .bed) and VcfStreamWriter "
              f"({Path(prefix + '.vcf.gz').stat().st_size / 1e6:.1f} MB .vcf.gz) in {time.perf_counter() - t0:.2f} s")

        qc = dict(maf_threshold=0.05, max_missing_rate=0.05)
        for name, reader in [("BedChunkReader", lambda: veskar.BedChunkReader(prefix, **qc)),
                             ("VcfChunkReader", lambda: veskar.VcfChunkReader(prefix + ".vcf.gz", **qc))]:
            t0 = time.perf_counter()
            kept, turned, mean = read_chunks(reader())
            print(f"{name}: {kept} of {N_MARKERS} markers pass maf >= 0.05 and missing <= 5% "
                  f"({turned} turned to the minor allele), mean minor-allele dosage {mean:.4f}, "
                  f"{(time.perf_counter() - t0) * 1e3:.0f} ms")
        print(f"count_vcf_snps: {veskar.count_vcf_snps(prefix + '.vcf.gz')} records")

        packed, missing_rate, maf, std, n = veskar.load_bed_2bit_packed(prefix)
        print(f"load_bed_2bit_packed: packed {packed.shape} uint8 for {n} samples, "
              f"mean missing rate {missing_rate.mean():.4f}, mean maf {maf.mean():.4f}, mean std {std.mean():.4f}")
        u8 = veskar.load_bed_u8_matrix(prefix, maf_threshold=0.05, fill_missing=True)
        print(f"load_bed_u8_matrix: {u8.shape} uint8, calls per value {np.bincount(u8.ravel(), minlength=4)}")
        merge_files(prefix, f"{tmp}/merged")
        convert_files(prefix, tmp)
        text_matrix(geno, sites, f"{tmp}/cohort_matrix")


def merge_files(prefix: str, out: str) -> None:
    """Merges the cohort's VCF with its own PLINK set: the same samples twice, side by side."""
    t0 = time.perf_counter()
    stats = veskar.merge_genotypes([prefix + ".vcf.gz", prefix], out, sample_prefix=True)
    took = time.perf_counter() - t0
    s = stats.as_dict()
    print(f"merge_genotypes: {s['sample_counts']} samples -> {s['n_samples_total']} in {out.split('/')[-1]}.bed, "
          f"{s['n_sites_written']} of {s['n_sites_union_seen']} markers written, "
          f"absent per input {s['per_input_absent_sites']}, {took * 1e3:.0f} ms")
    merged = veskar.load_bed_u8_matrix(out)
    first, second = merged[:, :N_SAMPLES], merged[:, N_SAMPLES:]
    print(f"  both copies of each sample agree at every marker: {bool(np.array_equal(first, second))}")


def convert_files(prefix: str, tmp: str) -> None:
    """Converts the PLINK cohort to VCF.gz (PLINK blocks on 4 threads) and back to PLINK."""
    reports = []
    t0 = time.perf_counter()
    to_vcf = veskar.convert_genotypes(prefix, f"{tmp}/converted.vcf.gz", threads=4, progress_every=2_500,
                                      progress_callback=lambda done, total: reports.append(done))
    t1 = time.perf_counter()
    back = veskar.convert_genotypes(f"{tmp}/converted.vcf.gz", f"{tmp}/back")
    t2 = time.perf_counter()
    print(f"convert_genotypes: PLINK -> VCF.gz, {to_vcf.n_sites_written} of {to_vcf.n_sites_seen} markers "
          f"({Path(tmp, 'converted.vcf.gz').stat().st_size / 1e6:.1f} MB, progress at {reports}), "
          f"{(t1 - t0) * 1e3:.0f} ms; VCF.gz -> PLINK, {back.n_sites_written} markers, {(t2 - t1) * 1e3:.0f} ms")
    same = all(Path(f"{prefix}{ext}").read_bytes() == Path(f"{tmp}/back{ext}").read_bytes() for ext in (".bed", ".bim"))
    print(f"  .bed and .bim after the round trip identical to the cohort's: {same}")


def text_matrix(geno, sites, base: str) -> None:
    """The cohort as a plain numeric matrix (markers x samples; "-" is one of the missing codes,
    read as -9) with its sample and site side files, read back through TxtChunkReader: the
    first open converts the text into an NPY cache beside it, later opens read the cache."""
    t0 = time.perf_counter()
    text = np.full((geno.shape[0], 2 * geno.shape[1]), ord(" "), np.uint8)
    text[:, 0::2] = np.frombuffer(b"-012", np.uint8)[np.where(geno < 0, 0, geno + 1)]
    text[:, -1] = ord("\n")
    Path(f"{base}.txt").write_bytes(text.tobytes())
    Path(f"{base}.id").write_text("".join(f"ind{j}\n" for j in range(geno.shape[1])))
    Path(f"{base}.site").write_text("chrom\tpos\tref\talt\n" + "".join(
        f"{s.chrom}\t{s.pos}\t{s.ref_allele}\t{s.alt_allele}\n" for s in sites))
    wrote = time.perf_counter() - t0
    for label in ("first open (converts)", "second open (cached)"):
        t0 = time.perf_counter()
        reader = veskar.TxtChunkReader(f"{base}.txt")
        rows, same = 0, True
        reader.chunk_size = CHUNK
        for g, chunk_sites in reader:
            same &= bool(np.array_equal(g, geno[rows:rows + g.shape[0]]))
            same &= all(a.pos == b.pos for a, b in zip(chunk_sites, sites[rows:rows + g.shape[0]]))
            rows += g.shape[0]
        took = time.perf_counter() - t0
        print(f"TxtChunkReader, {label}: {rows} markers x {reader.n_samples} samples in {took * 1e3:.0f} ms, "
              f"values and sites as written: {same}")
    cache = Path(base).with_name("~" + Path(base).name + ".npy")
    print(f"  text matrix {Path(base + '.txt').stat().st_size / 1e6:.1f} MB written in {wrote:.2f} s; "
          f"cache {cache.name} ({cache.stat().st_size / 1e6:.1f} MB) loads in numpy as {np.load(cache).shape}")


def show_module() -> None:
    classes = [n for n in veskar.__all__ if isinstance(getattr(veskar, n), type)]
    print(f"veskar: {len(classes)} classes and {len(veskar.__all__) - len(classes)} functions "
          f"(veskar.__all__ lists them; inspect.signature gives each one's parameters)")


def show_plot(path: Path, draw, *data, **options) -> None:
    """Draws one of veskar.plot's figures into `path` (PNG) and names it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    draw(*data, path=path, **options)
    print(f"  plot: {path}")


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


POPULATIONS = ("north", "east", "south")


def simulate_cohort(rng, n=2000, m=20000, causal=CAUSAL, fst=0.05):
    """Dosages of the second allele (0/1/2, 1% missing as -9) of a cohort of three populations
    drifted from one ancestral frequency (Balding-Nichols, Fst 0.05), three covariates and a
    phenotype driven by a few causal markers and shifted by population (stratification)."""
    anc = rng.uniform(0.05, 0.95, size=m)
    a, b = anc * (1 - fst) / fst, (1 - anc) * (1 - fst) / fst
    freq = rng.beta(a[:, None], b[:, None], size=(m, len(POPULATIONS)))
    pop = np.arange(n) % len(POPULATIONS)
    dosage = rng.binomial(2, freq[:, pop]).astype(np.int8)
    dosage[rng.random((m, n)) < 0.01] = -9
    covar = np.column_stack([rng.normal(size=n), rng.integers(0, 2, size=n), rng.uniform(20, 70, size=n)])
    g = np.where(dosage < 0, 0, dosage).astype(np.float64)
    y = covar @ np.array([0.3, -0.5, 0.01]) + rng.normal(size=n) + np.array([0.0, 0.5, -0.5])[pop]
    for k, r in enumerate(causal):
        y += (0.25 + 0.05 * k) * (g[r] - g[r].mean())
    return dosage, covar, y, pop


def inflation(p):
    """Genomic control: median chi-square (1 df) of the p-values over its expected 0.4549."""
    z = statistics.NormalDist()
    chi2 = np.array([z.inv_cdf(v / 2) ** 2 for v in np.clip(p[np.isfinite(p)], 1e-300, 1)])
    return float(np.median(chi2) / 0.454936)


def principal_components(prefix, packed, n_samples, pop, k=4):
    """PCA of the cohort: rsvd_packed_subset on the packed rows, and the streaming SVD straight
    from the .bed for comparison. Returns the sample components."""
    t0 = time.perf_counter()
    eigvals, pcs, _, _ = veskar.rsvd_packed_subset(packed, n_samples, k)
    t_packed = time.perf_counter() - t0
    t0 = time.perf_counter()
    stream_vals, _ = veskar.admx_rsvd_stream_sample(prefix, k, maf=0.0, missing_rate=1.0)
    t_stream = time.perf_counter() - t0
    agree = np.max(np.abs(stream_vals[:2] / eigvals[:2] - 1))
    print(f"  PCA by randomised SVD: rsvd_packed_subset {t_packed * 1e3:.0f} ms, admx_rsvd_stream_sample from "
          f"the .bed {t_stream * 1e3:.0f} ms (leading eigenvalues differ by {agree:.1e})")
    print("  eigenvalues " + ", ".join(f"{v:.2f}" for v in eigvals) + " (two axes of structure, then noise)")
    means = [f"{name} {pcs[pop == i, 0].mean():+.4f} / {pcs[pop == i, 1].mean():+.4f}"
             for i, name in enumerate(POPULATIONS)]
    print("  mean PC1 / PC2 per population: " + "; ".join(means))
    return pcs, veskar.pca(prefix, k=k)


def gwas(rng, out: Path):
    """GLM scans of a simulated cohort written as a PLINK .bed: on the float32 chunks of
    BedChunkReader (minor allele, missing calls mean-filled) and on the packed rows of
    load_bed_2bit_packed with the same flip and fill; then principal components of the cohort
    as covariates against its population stratification, and the plots of both scans and of
    the components. Returns the cohort (packed rows, flip, maf, covariates with intercept,
    phenotype), the GLM table for the steps that follow and the covariates with PC1 and PC2."""
    dosage, covar, y, pop = simulate_cohort(rng)
    m, n = dosage.shape
    print(f"\nGWAS on a simulated cohort: {n} samples of {len(POPULATIONS)} populations, {m} markers, "
          f"{covar.shape[1]} covariates")
    x = np.column_stack([np.ones(n), covar])
    ixx = np.linalg.inv(x.T @ x)
    with tempfile.TemporaryDirectory() as tmp:
        prefix = f"{tmp}/gwas"
        sites = [veskar.SiteInfo("1", int(GWAS_POS[r]), "A", "G") for r in range(m)]
        with veskar.PlinkStreamWriter(prefix, [f"s{j}" for j in range(n)], y.round(6).tolist()) as writer:
            for start in range(0, m, 5000):
                writer.write_chunk(dosage[start:start + 5000], sites[start:start + 5000])
        del writer

        t0 = time.perf_counter()
        reader = veskar.BedChunkReader(prefix, fill_missing=True)
        reader.chunk_size = 5000
        res_dense = np.vstack([veskar.glmf32(y, x, ixx, g) for g, _ in reader])
        t_dense = time.perf_counter() - t0

        t0 = time.perf_counter()
        packed, _, maf, _, n_samples = veskar.load_bed_2bit_packed(prefix)
        flip = veskar.bed_packed_row_flip_mask(packed, n_samples)
        res_plain = veskar.glmf32_packed(y, x, ixx, packed, n_samples, flip, maf)
        t_packed = time.perf_counter() - t0
        pcs, pca_result = principal_components(prefix, packed, n_samples, pop)
        one_call = one_call_gwas(prefix, tmp, y, covar)

    # The reader's mean fill and the loader's allele frequency may differ in their last bit.
    diff = np.nanmax(np.abs(res_dense[:, -1] / res_plain[:, -1] - 1))
    print(f"  BedChunkReader + glmf32: {t_dense * 1e3:.0f} ms; load_bed_2bit_packed + glmf32_packed: "
          f"{t_packed * 1e3:.0f} ms; marker p-values agree to {diff:.1e} (relative)")
    x_pc = np.column_stack([x, pcs[:, :2]])
    res_packed = veskar.glmf32_packed(y, x_pc, np.linalg.inv(x_pc.T @ x_pc), packed, n_samples, flip, maf)
    p = res_packed[:, -1]
    print(f"  genomic inflation: {inflation(res_plain[:, -1]):.2f} with the covariates alone, "
          f"{inflation(p):.2f} with PC1 and PC2 as covariates")
    top = np.argsort(p)[:5]
    print("  top markers with the PCs (causal: 1234, 7777, 15000; effects of the minor allele):")
    print("    marker      beta        se         p")
    for r in top:
        print(f"    {r:6d}  {res_packed[r, 0]:8.4f}  {res_packed[r, 1]:8.4f}  {p[r]:.3e}")
    print(f"  markers below 5e-8: {int((p < 5e-8).sum())} with the PCs, "
          f"{int((res_plain[:, -1] < 5e-8).sum())} without")
    # The QQ plot's legend gives each scan's inflation itself.
    scans = {"covariates only": res_plain[:, -1], "covariates, PC1 and PC2": p}
    # The one call left two samples out and computed its own two components: its top markers are
    # the manual scan's all the same.
    same = set(one_call.nsmallest(3, "P").index) == set(np.argsort(p)[:3])
    print(f"  the one call's three best markers are this scan's three best: {same}")
    import pandas as pd

    ids = [f"m{i}" for i in range(m)]
    tables = {label: pd.DataFrame({"#CHROM": "1", "POS": GWAS_POS[:m], "ID": ids, "P": pv})
              for label, pv in scans.items()}
    show_plot(out / "gwas_manhattan.png", veskar.plot.manhattan, tables, highlight=[ids[i] for i in CAUSAL])
    show_plot(out / "gwas_qq.png", veskar.plot.qq, tables)
    show_plot(out / "gwas_pcs.png", veskar.plot.principal_components, pca_result,
              groups=[POPULATIONS[i] for i in pop])
    gwas_table_round_trip(sites, res_packed)
    return (packed, flip, maf, x, y), res_packed, x_pc


def one_call_gwas(prefix, tmp, y, covar):
    """The same scan from files in one call: phenotype and covariates written as plink-style files
    (in another sample order, two phenotypes missing), matched to the .fam by ID, PC1 and PC2 added,
    a plink2-style table back."""
    n = len(y)
    order = np.random.default_rng(7).permutation(n)
    with open(f"{tmp}/pheno.txt", "w") as f:
        f.write("FID IID height\n")
        for j in order:
            f.write(f"s{j} s{j} {'NA' if j in (3, 11) else repr(float(y[j]))}\n")
    with open(f"{tmp}/covar.txt", "w") as f:
        f.write("#FID IID " + " ".join(f"c{i + 1}" for i in range(covar.shape[1])) + "\n")
        for j in order:
            f.write(f"s{j} s{j} " + " ".join(repr(float(v)) for v in covar[j]) + "\n")
    # The .fam has FID f<j>: match by IID alone (pandas objects indexed by IID do the same).
    import pandas as pd

    pheno = pd.read_csv(f"{tmp}/pheno.txt", sep=" ").set_index("IID")["height"]
    t0 = time.perf_counter()
    table = veskar.gwas(prefix, pheno, covar=f"{tmp}/covar.txt", pcs=2, out=f"{tmp}/gwas.glm.tsv.gz")
    dt = time.perf_counter() - t0
    print(f"  one call, veskar.gwas(prefix, pheno, covar=..., pcs=2): {dt * 1e3:.0f} ms, {table.attrs['n_samples']} "
          f"samples used of {n}, {len(table)} rows with plink2's columns:")
    print("    " + " ".join(table.columns))
    best = table.nsmallest(1, "P").iloc[0]
    print(f"    best: {best['ID']} A1={best['A1']} BETA={best['BETA']:.4f} P={best['P']:.3e}")
    return table


def gwas_table_round_trip(sites, res) -> None:
    """The scan's results written as a gzip summary table (PLINK-like header, a "##" preamble),
    then loaded back by their chromosome, position and p-value columns."""
    with tempfile.TemporaryDirectory() as tmp:
        path = f"{tmp}/gwas.assoc.txt.gz"
        with gzip.open(path, "wt") as f:
            f.write("## GLM scan of the demo cohort\nCHR\tSNP\tBP\tBETA\tSE\tP\n")
            for s, (beta, se, pv) in zip(sites, res[:, [0, 1, -1]]):
                f.write(f"{s.chrom}\t{s.chrom}_{s.pos}\t{s.pos}\t{beta:.6g}\t{se:.6g}\t{pv:.6g}\n")
        t0 = time.perf_counter()
        chrom, pos, pval, *names = veskar.load_gwas_triplet_fast(path, ["chr", "chrom"], ["bp", "pos"], ["p", "pval"])
        dt = time.perf_counter() - t0
    best = int(np.argmin(pval))
    print(f"  load_gwas_triplet_fast: {len(pval)} rows of columns {names} in {dt * 1e3:.0f} ms; "
          f"smallest p {pval[best]:.3e} at {chrom[best]}:{pos[best]:.0f}")


def mixed_model(cohort, glm, chunk=5000, top=5) -> None:
    """The same cohort under a linear mixed model: kinship from its markers, eigendecomposition in
    numpy, the null REML fit, the fixed-ratio Wald scan of every marker (rotated inside the scan)
    and a per-marker REML re-fit of its best hits, side by side with the GLM's top markers."""
    packed, flip, maf, x, y = cohort
    m, n = packed.shape[0], len(y)

    def rows(idx):
        return veskar.bed_packed_decode_rows_f32(packed, n, np.asarray(idx, dtype=np.int64), flip, maf)

    t0 = time.perf_counter()
    sub = rows(np.arange(0, m, 4))  # every fourth marker is plenty for the kinship
    sub -= sub.mean(axis=1, keepdims=True)
    kinship = (sub.T @ sub / sub.shape[0]).astype(np.float64)
    s, u = np.linalg.eigh(kinship)
    u_t = np.ascontiguousarray(u.T)
    u_t32 = u_t.astype(np.float32)
    xcov, y_rot = u_t @ x, u_t @ y
    t_eig = time.perf_counter() - t0

    t0 = time.perf_counter()
    lbd, ml, reml = veskar.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0)
    wald = np.vstack([veskar.lmm_assoc_chunk_from_snp_f32(s, xcov, y_rot, np.log10(lbd),
                                                          rows(np.arange(b, min(m, b + chunk))), u_t32, nullml=ml)
                      for b in range(0, m, chunk)])
    t_scan = time.perf_counter() - t0
    hits = np.argsort(wald[:, 2], kind="stable")[:top]
    refit = veskar.lmm_reml_chunk_from_snp_f32(s, xcov, y_rot, -5.0, 5.0, rows(hits), u_t32, nullml=ml)
    print(f"\nMixed model on the same cohort: kinship and eigendecomposition {t_eig * 1e3:.0f} ms; "
          f"null REML fit lambda = {lbd:.3g} (residual/genetic variance), ML = {ml:.2f}")
    print(f"  fixed-ratio Wald scan of {m} markers (rotated in the scan): {t_scan * 1e3:.0f} ms")
    print("  top markers:        GLM                  |      mixed model (Wald at the null ratio; REML re-fit)")
    print("    marker      beta         p   | marker      beta    Wald p   REML beta    REML p     LRT p")
    glm_top = np.argsort(glm[:, -1], kind="stable")[:top]
    for k in range(top):
        g, h = glm_top[k], hits[k]
        print(f"    {g:6d}  {glm[g, 0]:8.4f} {glm[g, -1]:9.3e}   | {h:6d}  {wald[h, 0]:8.4f} {wald[h, 2]:9.3e}"
              f"    {refit[k, 0]:8.4f} {refit[k, 2]:9.3e} {refit[k, 3]:9.3e}")
    return wald


def low_rank_mixed_model(cohort, full, kinship_markers=400, top=5) -> None:
    """The same cohort under the low-rank (FaST-LMM) model: a kinship of a few hundred markers
    is all the eigendecomposition it needs (an SVD of n x k), and the scan runs straight from
    the packed rows, side by side with the full-rank mixed model's top markers."""
    packed, flip, maf, x, y = cohort
    m, n = packed.shape[0], len(y)
    t0 = time.perf_counter()
    picks = np.linspace(0, m - 1, kinship_markers).astype(np.int64)
    z = veskar.bed_packed_decode_rows_f32(packed, n, picks, flip, maf).astype(np.float64).T
    z = z[:, z.std(0) > 0]  # a marker without variation adds nothing to the kinship
    z = (z - z.mean(0)) / z.std(0)
    u1, sv, _ = np.linalg.svd(z / np.sqrt(z.shape[1]), full_matrices=False)
    t_svd = time.perf_counter() - t0
    t0 = time.perf_counter()
    u32, s32 = np.ascontiguousarray(u1, np.float32), (sv * sv).astype(np.float32)
    covar = np.ascontiguousarray(x[:, 1:])
    lbd, ml, reml, out = veskar.fastlmm_assoc_packed_f32(packed, n, flip, maf, u32, s32, y, covar, progress_every=5000)
    t_scan = time.perf_counter() - t0
    print(f"\nLow-rank mixed model (kinship of {kinship_markers} markers, SVD {t_svd * 1e3:.0f} ms): null REML fit "
          f"lambda = {lbd:.3g}, ML = {ml:.2f}; scan of {m} packed rows {t_scan * 1e3:.0f} ms")
    print("  top markers:    full-rank mixed model (Wald)   |   low-rank mixed model (Wald, LRT)")
    print("    marker      beta         p   | marker      beta         p     LRT p")
    full_top = np.argsort(full[:, 2], kind="stable")[:top]
    low_top = np.argsort(out[:, 2], kind="stable")[:top]
    for f, h in zip(full_top, low_top):
        print(f"    {f:6d}  {full[f, 0]:8.4f} {full[f, 2]:9.3e}   | {h:6d}  {out[h, 0]:8.4f} {out[h, 2]:9.3e} "
              f"{out[h, 3]:9.3e}")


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



def trees(seed: int = 2026) -> None:
    """Distance and maximum-likelihood trees of a cohort of drifted populations."""
    print()
    geno, sites, ids = simulate_tree_cohort(np.random.default_rng(seed))
    aln, names, _ = nj_tree_step(geno, sites, ids)
    ml_tree_step(aln, names)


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


def ancestry_fit(out: Path, seed: int = 2026) -> None:
    """ADMIXTURE fit of a simulated cohort: mean ancestry per simulated population."""
    rng = np.random.default_rng(seed)
    g, labels, pops = simulate_admixed_cohort(rng)
    k = len(pops)  # the demo knows its cohort has three sources
    # Through the files, as a user would: write a PLINK set, load it back as uint8.
    with tempfile.TemporaryDirectory() as tmp:
        prefix = f"{tmp}/admixed"
        writer = veskar.PlinkStreamWriter(prefix, [f"{pops[lab]}{j}" for j, lab in enumerate(labels)],
                                          [0.0] * g.shape[1])
        calls = np.where(g == 3, np.int8(-9), g.astype(np.int8))
        writer.write_chunk(calls, [veskar.SiteInfo("1", 100 + 10 * i, "A", "G") for i in range(g.shape[0])])
        writer.close()
        del writer
        g = veskar.load_bed_u8_matrix(prefix)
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
    import pandas as pd

    shares = pd.DataFrame(q[:, order], columns=[f"K{c + 1}" for c in range(k)])
    show_plot(out / "ancestry.png", veskar.plot.ancestry, shares, groups=[pops[lab] for lab in labels])


def farmcpu_step(cohort, x_pc) -> None:
    """FarmCPU on the same cohort, with PC1 and PC2 among the covariates against its
    stratification: GLM scans with pseudo-QTNs as covariates, chosen by REM and thinned by SUPER
    until they settle."""
    packed, flip, maf, _, y = cohort
    x = x_pc
    t0 = time.perf_counter()
    p, qtns, rounds, converged = farmcpu(packed, len(y), flip, maf, y, x, GWAS_POS[: packed.shape[0]])
    found = [c for c in CAUSAL if c in qtns]
    settled = "converged" if converged else "did not converge"
    print(f"\nFarmCPU on the same cohort: {rounds} rounds ({settled}) in {time.perf_counter() - t0:.2f} s; "
          f"pseudo-QTNs {qtns}; causal markers recovered: {len(found)} of {len(CAUSAL)}")
    print("  top markers:  " + ", ".join(f"{r} (p {p[r]:.2e})" for r in np.argsort(p, kind="stable")[:5]))


def bulk_segregant(out: Path, seed: int = 2026) -> None:
    """Two pooled bulks' read depths over three chromosomes, with the bulks' allele frequencies
    pulled apart around a trait locus on chromosome 2: the smoothed delta SNP index peaks there."""
    rng = np.random.default_rng(seed)
    qtl = 6_000_000
    lines = ["CHROM\tPOS\tREF\tALT\thigh.DP\thigh.AD\thigh.GQ\tlow.DP\tlow.AD\tlow.GQ"]
    for c, length in ((1, 9_000_000), (2, 12_000_000), (3, 7_000_000)):
        for p in np.sort(rng.choice(np.arange(1, length), size=length // 4000, replace=False)):
            shift = 0.4 * np.exp(-(((p - qtl) / 1.5e6) ** 2)) if c == 2 else 0.0
            d1, d2 = rng.integers(10, 60, size=2)
            a1, a2 = rng.binomial(d1, 0.5 + shift), rng.binomial(d2, 0.5 - shift)
            lines.append(f"chr{c}\t{p}\tA\tG\t{d1}\t{d1 - a1},{a1}\t60\t{d2}\t{d2 - a2},{a2}\t60")
    with tempfile.TemporaryDirectory() as tmp:
        table = Path(tmp) / "depths.tsv"
        table.write_text("\n".join(lines) + "\n")
        t0 = time.perf_counter()
        raw, smooth, funnel = veskar.preprocess_bsa(str(table), "high", "low", f"{tmp}/qtlseq", min_dp=5, min_gq=20,
                                                    total_dp_min=20, total_dp_max=200, ref_allele_freq=0.1,
                                                    depth_difference=60, window_mb=2.0, step_mb=0.25)
        dt = time.perf_counter() - t0
        rows = [line.split("\t") for line in open(smooth).read().splitlines()[1:]]
        import pandas as pd

        raw_table, smooth_table = pd.read_csv(raw, sep="\t"), pd.read_csv(smooth, sep="\t")
    peak = max(rows, key=lambda r: abs(float(r[5])))
    print(f"\nBulk-segregant preprocessing: {funnel[0][1]} variants, {funnel[-1][1]} kept, "
          f"{len(rows)} smoothed windows in {dt * 1e3:.0f} ms")
    print(f"  smoothed delta SNP index peaks on chromosome {peak[0]} at {float(peak[2]) / 1e6:.2f} Mb "
          f"(delta {float(peak[5]):+.3f}; planted locus: chromosome 2 at {qtl / 1e6:.2f} Mb)")

    show_plot(out / "bsa_delta_snp_index.png", veskar.plot.bsa_track, raw_table, smooth_table, planted=("2", qtl))


def rule_fit(seed: int = 2026) -> None:
    """A binary trait carried by marker A unless marker B is present: the exhaustive AND/NOT
    search should name exactly that rule."""
    rng = np.random.default_rng(seed)
    n, p, a, b = 2000, 10, 3, 7
    x = (rng.random((n, p)) < 0.4).astype(np.uint8)
    risk = (x[:, a] == 1) & (x[:, b] == 0)
    y = (rng.random(n) < np.where(risk, 0.85, 0.1)).astype(float)
    t0 = time.perf_counter()
    fit = veskar.fit_best_and_not(x, y)
    dt = time.perf_counter() - t0
    print(f"\nBest AND/NOT rule over {p} binary markers, {n} samples (planted: X{a + 1} & !X{b + 1}): "
          f"{fit['expression']}  (score {fit['score']:.2f}, {dt * 1e3:.0f} ms)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "out",
                        help="folder of the plots (default: examples/out)")
    out = parser.parse_args().out
    show_module()
    genotype_files()
    cohort, glm, x_pc = gwas(np.random.default_rng(2026), out)
    full = mixed_model(cohort, glm)
    low_rank_mixed_model(cohort, full)
    farmcpu_step(cohort, x_pc)
    ancestry_fit(out)
    print()
    genomic_prediction()
    bulk_segregant(out)
    rule_fit()
    trees()


if __name__ == "__main__":
    main()
