"""load_gwas_triplet_fast on a GWAS summary table (default 10 million rows), plain and gzip,
beside pandas.read_csv(usecols=...) with the same filters and .tolist(). Peak memory of each
(in a child process) is reported with the time.

    scripts/bench bench/gwas_table.py [--rows 10000000]
"""
import argparse
import gzip
import os
import subprocess
import sys

import numpy as np

from common import out_dir, report

OURS = """
import resource, sys, time, veskar
t = time.perf_counter()
r = veskar.load_gwas_triplet_fast(sys.argv[1], ["chr"], ["bp"], ["p"])
print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, len(r[0]))
"""

PANDAS = """
import resource, sys, time
import numpy as np, pandas as pd
t = time.perf_counter()
df = pd.read_csv(sys.argv[1], sep="\\t", usecols=["CHR", "BP", "P"], dtype={"CHR": str}, keep_default_na=False,
                 na_values=[""])
pos = pd.to_numeric(df["BP"], errors="coerce")
p = pd.to_numeric(df["P"], errors="coerce")
keep = np.isfinite(pos) & (p > 0) & (p <= 1) & df["CHR"].str.strip().ne("")
out = (df["CHR"][keep].tolist(), pos[keep].tolist(), p[keep].tolist())
print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, len(out[0]))
"""


def make_table(path, rows, seed=1):
    """A summary table as scans write it: chromosomes 1-22 in order, positions ascending."""
    rng = np.random.default_rng(seed)
    opener = gzip.open if str(path).endswith(".gz") else open
    per = -(-rows // 22)
    with opener(path, "wt") as f:
        f.write("CHR\tSNP\tBP\tA1\tBETA\tSE\tP\n")
        done = 0
        for c in range(1, 23):
            n = min(per, rows - done)
            bp = np.sort(rng.integers(1, 250_000_000, size=n))
            beta = rng.normal(0, 0.05, size=n)
            p = rng.uniform(0, 1, size=n)
            f.write("".join(f"{c}\trs{done + i}\t{b}\tA\t{e:.5f}\t0.01\t{q:.6g}\n"
                            for i, (b, e, q) in enumerate(zip(bp, beta, p))))
            done += n


def run(code, path):
    out = subprocess.run([sys.executable, "-c", code, str(path)], check=True, capture_output=True, text=True)
    t, rss, n = out.stdout.split()
    return float(t), float(rss), int(n)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000)
    a = ap.parse_args()
    try:
        import pandas  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "pandas"], check=True)
    d = out_dir("gwas_table")
    rows = []
    for suffix in (".tsv", ".tsv.gz"):
        path = d / f"gwas_sorted_{a.rows}{suffix}"
        if not path.exists():
            make_table(path, a.rows)
        t, m, n = run(OURS, path)
        tp, mp, n_p = run(PANDAS, path)
        assert n == n_p, (n, n_p)
        rows.append((f"{a.rows:,} rows, {suffix[1:]} ({path.stat().st_size / 1e6:.0f} MB)",
                     f"{t:.2f} s, peak {m:.0f} MiB", f"pandas {tp:.2f} s, peak {mp:.0f} MiB", f"{tp / t:.2f}x"))
    report(f"load_gwas_triplet_fast (load {os.getloadavg()[0]:.1f})", rows)


if __name__ == "__main__":
    main()
