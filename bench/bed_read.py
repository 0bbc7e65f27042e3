"""PLINK reading: BedChunkReader (mean-filled float32 chunks) vs bed-reader (float32), and the
packed loader's payload rate against the page-cache read bandwidth of the same file.

    scripts/bench bench/bed_read.py [--samples 10000] [--markers 50000] [--threads 1 8] [--chunks 256 2048]

Our chunks are read twice: each into a new array, and all into one caller buffer (next_chunk's
out=), which spares the kernel clearing the fresh pages of every new array.

The .bed is written once under bench/out/bed_read/ and read warm (page cache). Each thread count
runs in its own process, since the global pool is sized once per process (VESKAR_NUM_THREADS).
load_bed_2bit_packed is measured on one core beside two reads of the same .bed on that core:
into one reused 1 MiB buffer (the page-cache read bandwidth: nothing is kept, so no memory is
written) and into a new buffer of the file's size (np.fromfile: what keeping the bytes costs).
Its first call in the process is shown apart: later calls of the same size reuse the module's
released output mappings (up to 256 MB), the first one has the kernel zero fresh pages.
"""
import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

from common import best_time, out_dir, report
from helpers.plink import random_geno, write_bed, write_bim, write_fam


def write_set(prefix: Path, n: int, m: int) -> None:
    if Path(f"{prefix}.bed").exists() and Path(f"{prefix}.bed").stat().st_size == 3 + m * ((n + 3) // 4):
        return
    rng = np.random.default_rng(1)
    # In blocks of 2000 markers: a whole biobank-sized matrix of draws would not fit.
    write_bed(prefix, (random_geno(rng, min(2000, m - s), n, missing=0.01) for s in range(0, m, 2000)))
    write_fam(prefix, [f"s{j}" for j in range(n)])
    write_bim(prefix, [("1", i + 1, "A", "G") for i in range(m)])


def measure(prefix: str, threads: int, chunks: list) -> dict:
    """Runs in a child process whose VESKAR_NUM_THREADS is `threads`."""
    import veskar
    try:
        from bed_reader import open_bed
    except ImportError:  # the peer, installed into the venv on first use
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "bed-reader"], check=True)
        from bed_reader import open_bed

    def ours(chunk):
        r = veskar.BedChunkReader(prefix)  # defaults: fill_missing on, maf 0, missing rate 1
        rows = 0
        while (c := r.next_chunk(chunk)) is not None:
            rows += c[0].shape[0]
        assert rows == r.n_snps

    def ours_out(chunk):
        r = veskar.BedChunkReader(prefix)
        buf = np.empty((chunk, r.n_samples), np.float32)  # one buffer for every chunk
        rows = 0
        while (c := r.next_chunk(chunk, out=buf)) is not None:
            rows += c[0].shape[0]
        assert rows == r.n_snps

    def peer():
        with open_bed(prefix + ".bed", num_threads=threads) as b:
            x = b.read(dtype="float32")
        assert x.shape[1] > 0

    def peer_chunked(chunk):
        with open_bed(prefix + ".bed", num_threads=threads) as b:
            for s in range(0, b.sid_count, chunk):
                b.read(index=np.s_[:, s:s + chunk], dtype="float32")

    def packed():
        veskar.load_bed_2bit_packed(prefix)

    def read_reused():
        buf = bytearray(1 << 20)
        with open(prefix + ".bed", "rb", buffering=0) as f:
            while f.readinto(buf):
                pass

    def read_fresh():
        np.fromfile(prefix + ".bed", np.uint8)

    res = {}
    if threads == 1:
        cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {sorted(cpus)[-1]})  # one core
        res["packed_first"] = best_time(packed, repeat=1)
        res["packed"] = best_time(packed, repeat=5)
        res["read_reused"] = best_time(read_reused, repeat=5)
        res["read_fresh"] = best_time(read_fresh, repeat=5)
        os.sched_setaffinity(0, cpus)
    res["peer"] = best_time(peer)
    for c in chunks:
        res[f"ours_{c}"] = best_time(lambda: ours(c))
        res[f"ours_out_{c}"] = best_time(lambda: ours_out(c))
        res[f"peer_{c}"] = best_time(lambda: peer_chunked(c))
    return res


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=10_000)
    ap.add_argument("--markers", type=int, default=50_000)
    ap.add_argument("--chunks", type=int, nargs="+", default=[256, 2048])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--child", type=int, help=argparse.SUPPRESS)
    a = ap.parse_args()
    prefix = out_dir("bed_read") / f"set_{a.samples}x{a.markers}"
    if a.child is not None:
        print(json.dumps(measure(str(prefix), a.child, a.chunks)))
        return
    write_set(prefix, a.samples, a.markers)
    cells = a.samples * a.markers
    payload = a.markers * ((a.samples + 3) // 4)
    rows = []
    for t in a.threads:
        # Numpy's BLAS threads are not used by either side; keep them from spinning.
        env = dict(os.environ, VESKAR_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS="1")
        out = subprocess.run([sys.executable, __file__, "--samples", str(a.samples), "--markers", str(a.markers),
                              "--chunks", *map(str, a.chunks), "--child", str(t)], env=env, check=True,
                             capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        rate = lambda s: f"{cells / s / 1e9:.2f} Gcalls/s"  # noqa: E731
        for c in a.chunks:
            ours = r[f"ours_{c}"]
            rows.append((f"chunks of {c}, {t} thr vs bed-reader whole read", rate(ours), rate(r["peer"]),
                         f"{r['peer'] / ours:.2f}"))
            rows.append((f"chunks of {c}, {t} thr vs bed-reader same chunks", rate(ours), rate(r[f"peer_{c}"]),
                         f"{r[f'peer_{c}'] / ours:.2f}"))
            into = r[f"ours_out_{c}"]
            rows.append((f"chunks of {c} into one out=, {t} thr vs bed-reader same chunks", rate(into),
                         rate(r[f"peer_{c}"]), f"{r[f'peer_{c}'] / into:.2f}"))
        if "packed" in r:
            gbs = lambda s: payload / s / 1e9  # noqa: E731
            for case, ours in (("load_bed_2bit_packed, 1 core", r["packed"]),
                               ("  its first call in the process", r["packed_first"])):
                rows.append((f"{case} vs page-cache read (1 MiB buffer)", f"{gbs(ours):.2f} GB/s",
                             f"{gbs(r['read_reused']):.2f} GB/s", f"{r['read_reused'] / ours:.2f}"))
                rows.append((f"{case} vs read into a new buffer", f"{gbs(ours):.2f} GB/s",
                             f"{gbs(r['read_fresh']):.2f} GB/s", f"{r['read_fresh'] / ours:.2f}"))
    report(f"PLINK reading to mean-filled float32, {a.samples} samples x {a.markers} markers", rows)


if __name__ == "__main__":
    main()
