"""preprocess_bsa on a large two-bulk depth table (default 10 million rows), at 1 and 8 workers,
beside a vectorised pandas/NumPy transcription of the same pipeline (same filters, statistics,
files). Peak memory of each run is reported too.

    scripts/bench bench/bsa.py [--rows 10000000]
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np

from common import out_dir, report

OURS = """
import resource, sys, time, veskar
t = time.perf_counter()
veskar.preprocess_bsa(sys.argv[1], "hi", "lo", sys.argv[2], 5, 10, 20, 400, 0.2, 100, 1.0, 0.25)
print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
"""

PANDAS = r"""
import math, resource, sys, time
import numpy as np, pandas as pd
t0 = time.perf_counter()
src, prefix = sys.argv[1], sys.argv[2]
df = pd.read_csv(src, sep="\t", usecols=["CHROM", "POS", "hi.DP", "hi.AD", "hi.GQ", "lo.DP", "lo.AD", "lo.GQ"],
                 dtype=str, keep_default_na=False)
num = lambda s: pd.to_numeric(s.str.strip(), errors="coerce").fillna(0).astype(np.int64)
dp1, dp2, gq1, gq2 = num(df["hi.DP"]), num(df["lo.DP"]), num(df["hi.GQ"]), num(df["lo.GQ"])
keep = (dp1 >= 5) & (dp2 >= 5) & (gq1 >= 10) & (gq2 >= 10) & (dp1 + dp2 >= 20) & (dp1 + dp2 <= 400)
keep &= (dp1 - dp2).abs() <= 100
alt = lambda s: num(s.str.rsplit(",", n=1).str[-1])
a1, a2 = alt(df["hi.AD"]), alt(df["lo.AD"])
i1, i2 = a1 / dp1, a2 / dp2
keep &= ~(((i1 < 0.2) & (i2 < 0.2)) | ((i1 > 0.8) & (i2 > 0.8)))
chrom = df["CHROM"].str.strip().str.upper().str.replace(r"^CHR", "", regex=True).str.strip()
as_num = pd.to_numeric(chrom, errors="coerce")
chrom = chrom.where(as_num.isna(), as_num.fillna(0).astype(np.int64).astype(str))
keep &= ~chrom.isin(["", "NA", "NAN", "NULL"])
pos = pd.to_numeric(df["POS"].str.strip(), errors="coerce")
keep &= np.isfinite(pos)
d = pd.DataFrame({"chr": chrom, "pos": pos, "i1": i1, "i2": i2})[keep]
d["delta"] = d.i2 - d.i1
d["ED"] = np.sqrt(d.delta * 2 * d.delta)
r1, r2 = (dp1 - a1).clip(lower=0)[keep], (dp2 - a2).clip(lower=0)[keep]
aa1, aa2 = a1[keep], a2[keep]
t1, t2 = aa1 + r1, aa2 + r2
n = (t1 + r2 + aa2) + 1e-10
R, A = r1 + r2, aa1 + aa2
term = lambda o, e: np.maximum(o, 1e-10) * np.log(np.maximum(o, 1e-10) / np.maximum(e, 1e-10))
d["G"] = 2 * (term(r1, t1 * R / n) + term(aa1, t1 * A / n) + term(r2, R * t2 / n) + term(aa2, A * t2 / n))
names = sorted(d.chr.unique(), key=lambda c: (0, float(c), "") if c.lstrip("-").isdigit() else (1, 0, c))
last = d.groupby("chr", sort=False).pos.last()
gap = math.floor(0.02 * sum(last[c] for c in names))
off, offs = 0.0, {}
for k, c in enumerate(names):
    if k:
        off += gap + last[names[k - 1]]
    offs[c] = off
d["chr"] = pd.Categorical(d.chr, categories=names, ordered=True)
d = d.sort_values("chr", kind="stable")
d.insert(1, "cum", d.pos + d.chr.map(offs).astype(float))
d.to_csv(prefix + "_raw.tsv", sep="\t", index=False, float_format="%.6f")
rows = []
for c in names:
    g = d[d.chr == c]
    p = g.pos.to_numpy()
    if p[-1] - p[0] < 1e6:
        continue
    pre = [np.concatenate([[0], np.cumsum(g[k].to_numpy())]) for k in ("i1", "i2", "delta")]
    pre.append(np.concatenate([[0], np.cumsum(g.ED.to_numpy() ** 4)]))
    G = g.G.to_numpy()
    cs = p[0] + 0.25e6 * np.arange(1, int((p[-1] - p[0]) / 0.25e6) + 2)
    cs = cs[cs < p[-1]]
    lo, hi = np.searchsorted(p, cs - 5e5, "left"), np.searchsorted(p, cs + 5e5, "right")
    for c_, l, h in zip(cs, lo, hi):
        if h - l < 100:
            continue
        r = np.abs(p[l:h] - c_) / 5e5
        w = (1 - r ** 3) ** 3
        rows.append((c, offs[c] + c_, c_, *[(q[h] - q[l]) / (h - l) for q in pre], (w * G[l:h]).sum() / w.sum()))
pd.DataFrame(rows).to_csv(prefix + "_smooth.tsv", sep="\t", index=False, float_format="%.6f")
print(time.perf_counter() - t0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
"""


def make_table(path, rows, seed=1):
    rng = np.random.default_rng(seed)
    chroms = 10
    per = rows // chroms
    with open(path, "w") as f:
        f.write("CHROM\tPOS\tREF\tALT\thi.DP\thi.AD\thi.GQ\tlo.DP\tlo.AD\tlo.GQ\n")
        for c in range(chroms):
            pos = np.sort(rng.integers(1, 300_000_000, size=per))
            dp = rng.integers(3, 120, size=(per, 2))
            alt = rng.binomial(dp, 0.5)
            gq = rng.integers(0, 99, size=(per, 2))
            lines = [f"chr{c + 1:02d}\t{p}\tA\tG\t{d1}\t{d1 - x1},{x1}\t{g1}\t{d2}\t{d2 - x2},{x2}\t{g2}\n"
                     for p, d1, d2, x1, x2, g1, g2 in zip(pos, dp[:, 0], dp[:, 1], alt[:, 0], alt[:, 1], gq[:, 0],
                                                          gq[:, 1])]
            f.write("".join(lines))


def run(code, args, env=None):
    out = subprocess.run([sys.executable, "-c", code, *args], check=True, capture_output=True, text=True,
                         env=dict(os.environ, **(env or {})))
    t, rss = out.stdout.split()
    return float(t), float(rss)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000)
    a = ap.parse_args()
    try:
        import pandas  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "pandas"], check=True)
    d = out_dir("bsa")
    table = d / f"table_{a.rows}.tsv"
    if not table.exists():
        make_table(table, a.rows)
    size_mb = table.stat().st_size / 1e6
    tp, mp = run(PANDAS, [str(table), str(d / "pandas")])
    rows = []
    for threads in (1, 8):
        t, m = run(OURS, [str(table), str(d / f"ours{threads}")], {"VESKAR_NUM_THREADS": str(threads)})
        rows.append((f"{a.rows:,} rows ({size_mb:.0f} MB), {threads} worker(s)", f"{t:.2f} s, peak {m:.0f} MiB",
                     f"pandas {tp:.2f} s, peak {mp:.0f} MiB", f"{tp / t:.1f}x"))
    report(f"preprocess_bsa (load {os.getloadavg()[0]:.1f})", rows)


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
