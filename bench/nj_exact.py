"""Distances + exact neighbour joining against quicktree (NJ from the same JC69 distance matrix).

    scripts/bench bench/nj_exact.py [n ...]      (default: 500 2000 5000 taxa, 10,000 sites)

quicktree reads the PHYLIP matrix (its parse is part of its time); ours starts from the alignment.
"""
import os
import shutil
import subprocess
import sys

import numpy as np

import veskar
from common import best_time, out_dir, report
from helpers.trees import jc_matrix, simulate_jc, write_phylip

SITES = 10_000


def ensure_quicktree():
    if shutil.which("quicktree") is None:
        subprocess.run(["apt-get", "install", "-y", "-q", "quicktree"], check=True, capture_output=True)


def main():
    sizes = [int(x) for x in sys.argv[1:]] or [500, 2000, 5000]
    ensure_quicktree()
    d = out_dir("nj_exact")
    rows = []
    for n in sizes:
        aln, names, _ = simulate_jc(n, SITES, np.random.default_rng(n), mean_len=0.05)
        phy = d / f"jc_{n}.phy"
        write_phylip(phy, jc_matrix(aln), names, decimals=10)
        repeat = 3 if n <= 2000 else 1

        def nj(t, aln=aln, names=names, n=n):
            return veskar.nj_newick_from_alignment_u8(aln, names, max_taxa=n, threads=t)
        t1 = best_time(lambda: nj(1), repeat)
        t2 = best_time(lambda: nj(2), repeat)
        t8 = best_time(lambda: nj(8), repeat)
        assert nj(1) == nj(2) == nj(8)  # the same text at every thread count
        tq = best_time(lambda: subprocess.run(["quicktree", "-in", "m", "-out", "t", str(phy)],
                                              stdout=subprocess.DEVNULL, check=True), repeat)
        rows.append((f"n={n} threads=1 vs quicktree", f"{t1:.2f} s", f"{tq:.2f} s", f"{tq / t1:.2f}"))
        rows.append((f"n={n} threads=8 vs quicktree", f"{t8:.2f} s", f"{tq:.2f} s", f"{tq / t8:.2f}"))
        rows.append((f"n={n} threads=2 vs threads=1", f"{t2:.2f} s", f"{t1:.2f} s", f"{t1 / t2:.2f}"))
        rows.append((f"n={n} threads=8 vs threads=1", f"{t8:.2f} s", f"{t1:.2f} s", f"{t1 / t8:.2f}"))
        if n == 2000:
            rows.append(("n=2000 threads=8 vs bound 1 s", f"{t8:.2f} s", "1.00 s", f"{1.0 / t8:.2f}"))
    report(f"distances + exact NJ, {SITES} sites", rows)


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "8")
    main()
