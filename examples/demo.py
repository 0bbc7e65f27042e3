"""The veskar demo pipeline: runs on data it generates itself.

1. simulates a small cohort (samples x markers with a few missing calls),
2. writes it with the stream writers as a PLINK .bed/.bim/.fam set and a bgzip-style VCF,
3. reads both back in quality-controlled chunks, and the PLINK set as packed / uint8 matrices,
4. prints a summary.
Each capability joins the pipeline as it lands.
"""
import tempfile
import time
from pathlib import Path

import numpy as np

import veskar

N_SAMPLES, N_MARKERS, CHUNK = 1_000, 10_000, 2_048


def simulate(rng):
    freq = rng.beta(0.6, 0.6, size=N_MARKERS).clip(0.01, 0.99)
    geno = rng.binomial(2, freq[:, None], size=(N_MARKERS, N_SAMPLES)).astype(np.int8)
    geno[rng.random(geno.shape) < 0.02] = -9
    sites = [veskar.SiteInfo(str(1 + i * 22 // N_MARKERS), 10_000 + 150 * i, "A", "G") for i in range(N_MARKERS)]
    return geno, sites


def write(prefix, geno, sites):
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


def main() -> None:
    print(f"veskar: {len(veskar.__all__)} registered names")
    rng = np.random.default_rng(2026)
    geno, sites = simulate(rng)
    with tempfile.TemporaryDirectory() as tmp:
        prefix = f"{tmp}/cohort"
        t0 = time.perf_counter()
        write(prefix, geno, sites)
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


if __name__ == "__main__":
    main()
