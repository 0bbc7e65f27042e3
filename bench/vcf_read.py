"""VCF reading: VcfChunkReader vs cyvcf2 producing the same mean-filled float32 dosage matrix
(one thread each), the packed reader of the package's sources beside VcfChunkReader, and the
inflate rate of our text input beside zcat.

    scripts/bench bench/vcf_read.py [--samples 2000] [--records 20000] [--chunk 1000]

The file is written once under bench/out/vcf_read/ by VcfStreamWriter and compressed by bgzip
(BGZF: many gzip members), as real VCFs are; everything is read warm from the page cache.
"""
import argparse
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np

from common import best_time, out_dir, report


def make_vcf(path: Path, n: int, m: int) -> None:
    if path.exists():
        return
    import veskar

    rng = np.random.default_rng(5)
    plain = path.with_suffix("")
    w = veskar.VcfStreamWriter(str(plain), [f"s{j}" for j in range(n)])
    for start in range(0, m, 1000):
        k = min(1000, m - start)
        p = rng.beta(0.5, 0.5, size=(k, 1)).clip(0.005, 0.995)
        g = rng.binomial(2, p, size=(k, n)).astype(np.int8)
        g[rng.random((k, n)) < 0.01] = -9
        w.write_chunk(g, [veskar.SiteInfo("1", 1000 + 10 * (start + i), "A", "G") for i in range(k)])
    w.close()
    del w
    subprocess.run(["bgzip", "-f", str(plain)], check=True)


def ours(path: str, chunk: int):
    import veskar

    r = veskar.VcfChunkReader(path)  # defaults: fill_missing on, maf 0, missing rate 1
    parts = []
    while (c := r.next_chunk(chunk)) is not None:
        parts.append(c[0])
    return np.concatenate(parts)


def packed(path: str, chunk: int) -> int:
    """VcfPackedReader's blocks of packed rows with their sites; the rows read."""
    import veskar

    r = veskar.VcfPackedReader(path)
    rows = 0
    while (b := r.next_block(chunk)) is not None:
        rows += b[0].shape[0]
    return rows


def peer(path: str, m: int, n: int) -> np.ndarray:
    """cyvcf2 genotype codes, then the same per-marker turn and mean fill in numpy."""
    from cyvcf2 import VCF

    codes = np.empty((m, n), np.int8)
    i = 0
    for v in VCF(path, threads=1):
        codes[i] = v.gt_types  # 0 hom-ref, 1 het, 2 unknown, 3 hom-alt
        i += 1
    dosage = np.array([0, 1, -9, 2], np.float32)[codes[:i]]
    obs = dosage >= 0
    n_obs = obs.sum(axis=1)
    s = np.where(obs, dosage, 0).sum(axis=1, dtype=np.float64)
    flip = s / (2 * np.maximum(n_obs, 1)) > 0.5
    dosage = np.where(flip[:, None] & obs, 2 - dosage, dosage)
    s = np.where(flip, 2 * n_obs - s, s)
    mean = np.where(n_obs > 0, s / np.maximum(n_obs, 1), 0).astype(np.float32)
    return np.where(obs, dosage, mean[:, None]).astype(np.float32)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--records", type=int, default=20000)
    ap.add_argument("--chunk", type=int, default=1000)
    a = ap.parse_args()
    if shutil.which("bgzip") is None:
        raise SystemExit("bgzip (Debian package tabix) is needed")
    path = out_dir("vcf_read") / f"set_{a.samples}x{a.records}.vcf.gz"
    make_vcf(path, a.samples, a.records)
    import veskar

    np.testing.assert_array_equal(ours(str(path), a.chunk), peer(str(path), a.records, a.samples))
    raw_mb = int(subprocess.run(f"zcat {path} | wc -c", shell=True, check=True, capture_output=True,
                                text=True).stdout) / 1e6
    t_ours = best_time(lambda: ours(str(path), a.chunk))
    t_peer = best_time(lambda: peer(str(path), a.records, a.samples))
    assert packed(str(path), a.chunk) == a.records
    t_packed = best_time(lambda: packed(str(path), a.chunk))
    t_count = best_time(lambda: veskar.count_vcf_snps(str(path)))
    t_zcat = best_time(lambda: subprocess.run(f"zcat {path} > /dev/null", shell=True, check=True))
    cells = a.samples * a.records
    rate = lambda s: f"{cells / s / 1e6:.0f} Mcalls/s"  # noqa: E731
    mbs = lambda s: f"{raw_mb / s:.0f} MB/s"  # noqa: E731
    report(f"VCF reading, {a.samples} samples x {a.records} records, {path.stat().st_size / 1e6:.1f} MB bgzip "
           f"({raw_mb:.0f} MB text), 1 thread", [
               ("VcfChunkReader vs cyvcf2 (same float32 matrix)", rate(t_ours), rate(t_peer), f"{t_peer / t_ours:.2f}"),
               ("VcfPackedReader (packed rows) vs VcfChunkReader", rate(t_packed), rate(t_ours),
                f"{t_ours / t_packed:.2f}"),
               ("inflate + lines: count_vcf_snps vs zcat", mbs(t_count), mbs(t_zcat), f"{t_zcat / t_count:.2f}"),
               ("VcfChunkReader text rate vs zcat", mbs(t_ours), mbs(t_zcat), f"{t_zcat / t_ours:.2f}"),
           ])


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    main()
