"""The veskar demo pipeline: runs on data it generates itself.

1. simulates a small cohort (samples x markers with a few missing calls),
2. writes it as a PLINK .bed/.bim/.fam set,
3. reads it back in quality-controlled chunks and as whole packed / uint8 matrices,
4. prints a summary.
Each capability joins the pipeline as it lands.
"""
import tempfile
import time
from pathlib import Path

import numpy as np

import veskar

N_SAMPLES, N_MARKERS, CHUNK = 2_000, 20_000, 4_096


def simulate(rng):
    freq = rng.beta(0.6, 0.6, size=N_MARKERS).clip(0.01, 0.99)
    geno = rng.binomial(2, freq[:, None], size=(N_MARKERS, N_SAMPLES)).astype(np.int8)
    geno[rng.random(geno.shape) < 0.02] = -9
    sites = [(str(1 + i * 22 // N_MARKERS), 10_000 + 150 * i, "A", "G") for i in range(N_MARKERS)]
    return geno, sites


def write_plink(prefix, geno, sites):
    # 2-bit codes, four samples a byte, lowest pair first: 0 -> 00, 1 -> 10, 2 -> 11, missing -> 01.
    m, n = geno.shape
    codes = np.zeros((m, (n + 3) // 4 * 4), np.uint8)
    codes[:, :n] = np.select([geno < 0, geno == 1, geno == 2], [1, 2, 3], 0)
    c = codes.reshape(m, -1, 4)
    packed = c[..., 0] | c[..., 1] << 2 | c[..., 2] << 4 | c[..., 3] << 6
    Path(f"{prefix}.bed").write_bytes(bytes([0x6C, 0x1B, 0x01]) + packed.tobytes())
    Path(f"{prefix}.fam").write_text("".join(f"fam{j} ind{j} 0 0 0 -9\n" for j in range(n)))
    Path(f"{prefix}.bim").write_text("".join(f"{c}\tsnp{i}\t0\t{p}\t{a}\t{b}\n" for i, (c, p, a, b) in enumerate(sites)))


def main() -> None:
    print(f"veskar: {len(veskar.__all__)} registered names")
    rng = np.random.default_rng(2026)
    geno, sites = simulate(rng)
    with tempfile.TemporaryDirectory() as tmp:
        prefix = f"{tmp}/cohort"
        write_plink(prefix, geno, sites)
        print(f"cohort: {N_SAMPLES} samples x {N_MARKERS} markers written to a PLINK set "
              f"({Path(prefix + '.bed').stat().st_size / 1e6:.1f} MB .bed)")

        t0 = time.perf_counter()
        reader = veskar.BedChunkReader(prefix, maf_threshold=0.05, max_missing_rate=0.05)
        kept = flipped = chunks = 0
        dosage_sum = 0.0
        while (chunk := reader.next_chunk(CHUNK)) is not None:
            g, chunk_sites = chunk
            chunks += 1
            kept += g.shape[0]
            flipped += sum(s.alt_allele == "A" for s in chunk_sites)
            dosage_sum += float(g.sum(dtype=np.float64))
        dt = time.perf_counter() - t0
        print(f"BedChunkReader: {chunks} chunks, {kept} of {reader.n_snps} markers pass maf >= 0.05 and "
              f"missing <= 5% ({flipped} turned to the minor allele), mean minor-allele dosage "
              f"{dosage_sum / (kept * reader.n_samples):.4f}, {dt * 1e3:.0f} ms")

        packed, missing_rate, maf, std, n = veskar.load_bed_2bit_packed(prefix)
        print(f"load_bed_2bit_packed: packed {packed.shape} uint8 for {n} samples, "
              f"mean missing rate {missing_rate.mean():.4f}, mean maf {maf.mean():.4f}, mean std {std.mean():.4f}")

        u8 = veskar.load_bed_u8_matrix(prefix, maf_threshold=0.05, fill_missing=True)
        print(f"load_bed_u8_matrix: {u8.shape} uint8, calls per value {np.bincount(u8.ravel(), minlength=4)}")

    site = veskar.SiteInfo("1", 12345, "A", "G")
    print(f"SiteInfo example: chrom={site.chrom} pos={site.pos} ref={site.ref_allele} alt={site.alt_allele}")


if __name__ == "__main__":
    main()
