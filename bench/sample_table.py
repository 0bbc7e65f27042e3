"""read_table on a kinship table against pandas.read_csv(engine="c"), one thread each; the
target rate (150 MB/s) as the bound, and the peak memory of our read against its values.

    scripts/bench bench/sample_table.py [--n 10000] [--runs 3]

The table is an n x n kinship as the package writes it: an "#IID" header, an ID column, values
as format_tsv_rows writes them (shortest round-trip text, up to 17 significant digits), TABs;
about 1.9 GB at the default size, written once under bench/out/sample_table/ and read warm from
the page cache. The values read must equal the matrix written, bit for bit.
"""
import argparse
import os
import resource
import time
from pathlib import Path

import numpy as np

from common import out_dir, report
from helpers.memory import peak, reset_peak

TARGET = 150e6  # bytes per second


def make_kinship(d: Path, n: int) -> tuple[Path, np.ndarray]:
    import veskar

    path = d / f"kinship_{n}.txt"
    rng = np.random.default_rng(4)
    a = rng.standard_normal((n, 64))
    k = a @ a.T / 64 + rng.standard_normal((n, n)) * 1e-3
    if not path.exists():
        ids = [f"s{i}" for i in range(n)]
        tmp = path.with_suffix(".tmp")
        with open(tmp, "wb") as f:
            f.write(("#IID\t" + "\t".join(ids) + "\n").encode())
            for start in range(0, n, 500):
                block = k[start:start + 500]
                f.write(veskar.format_tsv_rows([ids[start:start + 500]] + [block[:, j].copy() for j in range(n)]))
        tmp.rename(path)
    return path, k


def timed(fn, runs: int):
    """(best wall seconds, best CPU seconds of this process, last result)."""
    wall = cpu = float("inf")
    out = None
    for _ in range(runs):
        out = None
        t0, c0 = time.perf_counter(), time.process_time()
        out = fn()
        wall = min(wall, time.perf_counter() - t0)
        cpu = min(cpu, time.process_time() - c0)
    return wall, cpu, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    import pandas as pd

    import veskar

    path, k = make_kinship(out_dir("sample_table"), args.n)
    size = path.stat().st_size
    # Memory first: a later read may reuse pages the earlier ones left resident.
    base = reset_peak()
    values = veskar.read_table(path)[2]
    grown, nbytes = peak() - base, values.nbytes
    assert np.array_equal(values, k), "values differ from the matrix written"
    del values
    wall, cpu, _ = timed(lambda: veskar.read_table(path), args.runs)
    p_wall, _, frame = timed(lambda: pd.read_csv(path, sep="\t", engine="c", index_col=0), 1)
    assert frame.shape == (args.n, args.n)
    del frame
    mb = 1e6
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    report(f"sample table {args.n} x {args.n}, {size / mb:.0f} MB, 1 thread, load {load}", [
        ("read_table MB/s (wall)", f"{size / wall / mb:.0f}", f"pandas {size / p_wall / mb:.0f}",
         f"{p_wall / wall:.2f}"),
        ("read_table MB/s (CPU)", f"{size / cpu / mb:.0f}", f"target {TARGET / mb:.0f}", f"{size / cpu / TARGET:.2f}"),
        ("read_table MB/s (wall)", f"{size / wall / mb:.0f}", f"target {TARGET / mb:.0f}",
         f"{size / wall / TARGET:.2f}"),
        ("peak memory MB", f"{grown / mb:.0f}", f"values {nbytes / mb:.0f}", f"{nbytes / max(grown, 1):.2f}"),
    ])
    print(f"# max RSS of the process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
