"""load_gwas_triplet_fast on a GWAS summary table (default 10 million rows), plain and gzip
(one gzip member), beside pandas.read_csv(usecols=...) and polars.read_csv(columns=...) with the
same filters and .tolist()/.to_list(). Each run is a child process (pinned with --cpus); the
three tools take turns, --repeat rounds, and the median time of each is reported with its peak
memory. Ours reads (and inflates) the file on a second thread while the first parses, so give
it two processors to compare like with like.

    scripts/bench bench/gwas_table.py [--rows 10000000] [--repeat 3] [--cpus 2,3]
                                      [--peer-python PATH]

--peer-python: the interpreter that runs pandas and polars (default: this one; polars is then
installed into its environment when missing).
"""
import argparse
import gzip
import os
import statistics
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


POLARS = """
import resource, sys, time
import polars as pl
t = time.perf_counter()
df = pl.read_csv(sys.argv[1], separator="\\t", columns=["CHR", "BP", "P"],
                 schema_overrides={"CHR": pl.String, "BP": pl.Float64, "P": pl.Float64}, ignore_errors=True)
df = df.filter(pl.col("BP").is_finite() & (pl.col("P") > 0) & (pl.col("P") <= 1)
               & (pl.col("CHR").str.strip_chars() != ""))
out = (df["CHR"].to_list(), df["BP"].to_list(), df["P"].to_list())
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


def run(python, code, path, cpus):
    pin = ["taskset", "-c", cpus] if cpus else []
    out = subprocess.run(pin + [python, "-c", code, str(path)], check=True, capture_output=True, text=True)
    t, rss, n = out.stdout.split()
    return float(t), float(rss), int(n)


def ensure(python, module):
    if subprocess.run([python, "-c", f"import {module}"], capture_output=True).returncode != 0:
        subprocess.run([python, "-m", "pip", "install", "-q", module], check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cpus", default="2,3", help="taskset list for every run ('' for none)")
    ap.add_argument("--peer-python", default=sys.executable)
    a = ap.parse_args()
    for module in ("pandas", "polars"):
        ensure(a.peer_python, module)
    d = out_dir("gwas_table")
    rows = []
    tools = (("ours", sys.executable, OURS), ("pandas", a.peer_python, PANDAS), ("polars", a.peer_python, POLARS))
    for suffix in (".tsv", ".tsv.gz"):
        path = d / f"gwas_sorted_{a.rows}{suffix}"
        if not path.exists():
            make_table(path, a.rows)
        times = {name: [] for name, _, _ in tools}
        peaks, counts, loads = {}, set(), []
        for _ in range(a.repeat):  # the tools take turns, so drift in the machine's load hits all alike
            for name, python, code in tools:
                loads.append(os.getloadavg()[0])
                t, m, n = run(python, code, path, a.cpus)
                times[name].append(t)
                peaks[name] = max(peaks.get(name, 0), m)
                counts.add(n)
        assert len(counts) == 1, counts
        t = {name: statistics.median(v) for name, v in times.items()}
        size = path.stat().st_size / 1e6
        case = f"{a.rows:,} rows, {suffix[1:]} ({size:.0f} MB), load {min(loads):.1f}-{max(loads):.1f}"
        ours = f"{t['ours']:.2f} s, peak {peaks['ours']:.0f} MiB"
        for peer in ("pandas", "polars"):
            rows.append((case, ours, f"{peer} {t[peer]:.2f} s, peak {peaks[peer]:.0f} MiB",
                         f"{t[peer] / t['ours']:.2f}x"))
    report(f"load_gwas_triplet_fast, median of {a.repeat}, cpus {a.cpus or 'all'}", rows)


if __name__ == "__main__":
    main()
