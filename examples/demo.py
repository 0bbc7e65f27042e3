"""The veskar demo pipeline: runs on data it generates itself.

It shows what the module offers, writes a simulated cohort as PLINK and VCF files with the
stream writers, reads them back in quality-controlled chunks and as packed / uint8
matrices, merges the two files into one, fits BayesCpi and runs a GWAS on simulated
cohorts; each capability joins the pipeline as it lands.
"""
import inspect
import tempfile
import time
from pathlib import Path

import numpy as np

import veskar


N_SAMPLES, N_MARKERS, CHUNK = 1_000, 10_000, 2_048


def simulate_file_cohort(rng):
    freq = rng.beta(0.6, 0.6, size=N_MARKERS).clip(0.01, 0.99)
    geno = rng.binomial(2, freq[:, None], size=(N_MARKERS, N_SAMPLES)).astype(np.int8)
    geno[rng.random(geno.shape) < 0.02] = -9
    sites = [veskar.SiteInfo(str(1 + i * 22 // N_MARKERS), 10_000 + 150 * i, "A", "G") for i in range(N_MARKERS)]
    return geno, sites


def write_cohort(prefix, geno, sites):
    ids = [f"ind{j}" for j in range(N_SAMPLES)]
    phenotype = np.random.default_rng(7).normal(size=N_SAMPLES).round(3).tolist()
    plink = veskar.PlinkStreamWriter(prefix, ids, phenotype)
    vcf = veskar.VcfStreamWriter(f"{prefix}.vcf.gz", ids)
    for start in range(0, N_MARKERS, CHUNK):
        chunk, chunk_sites = geno[start:start + CHUNK], sites[start:start + CHUNK]
        plink.write_chunk(chunk, chunk_sites)
        vcf.write_chunk(chunk, chunk_sites)
    plink.close()
    vcf.close()
    del plink  # releases the PLINK files


def read_chunks(reader):
    kept = turned = 0
    dosage_sum = 0.0
    while (chunk := reader.next_chunk(CHUNK)) is not None:
        g, chunk_sites = chunk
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


def main() -> None:
    show_module()
    genotype_files()
    gwas(np.random.default_rng(2026))


if __name__ == "__main__":
    main()
