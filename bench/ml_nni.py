"""Maximum-likelihood trees ("exact" mode) against FastTree (-nt -nocat, one thread).

    scripts/bench bench/ml_nni.py [n ...]      (default: 500 2000 taxa, 1,000 sites)

Log-likelihoods: "fixed" is the JC69 likelihood of the tree as printed (numpy pruning, the lengths
our engine optimised); "iqtree" is IQ-TREE's JC score of the same topology with its own branch
lengths (-te), a common scorer for our tree, our NJ start and FastTree's tree.
"""
import os
import shutil
import subprocess
import sys
import time

import numpy as np

import veskar
from common import out_dir, report
from helpers.trees import iqtree_jc_score, jc_loglik, simulate_jc, write_fasta

SITES = 1000


def ensure(tool, package):
    if shutil.which(tool) is None:
        subprocess.run(["apt-get", "install", "-y", "-q", package], check=True, capture_output=True)


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def main():
    sizes = [int(x) for x in sys.argv[1:]] or [500, 2000]
    ensure("fasttree", "fasttree")
    ensure("iqtree2", "iqtree")
    d = out_dir("ml_nni")
    rows = []
    for n in sizes:
        aln, names, _ = simulate_jc(n, SITES, np.random.default_rng(10 + n), mean_len=0.05)
        fasta = d / f"aln_{n}.fa"
        write_fasta(fasta, aln, names)
        ours1, t1 = timed(lambda: veskar.ml_newick_from_alignment_u8(aln, names, threads=1, max_taxa=n))
        ours8, t8 = timed(lambda: veskar.ml_newick_from_alignment_u8(aln, names, threads=8, max_taxa=n))
        assert ours1 == ours8
        os.environ["VESKAR_ML_EXACT_MIN_IMPROVE"] = "1e300"
        start = veskar.ml_newick_from_alignment_u8(aln, names, threads=8, max_taxa=n)
        del os.environ["VESKAR_ML_EXACT_MIN_IMPROVE"]
        env = dict(os.environ, OMP_NUM_THREADS="1")
        ft, tf = timed(lambda: subprocess.run(["fasttree", "-nt", "-nocat", "-quiet", str(fasta)], env=env,
                                              capture_output=True, text=True, check=True).stdout.strip())
        rows.append((f"n={n} time threads=1 vs FastTree", f"{t1:.2f} s", f"{tf:.2f} s", f"{tf / t1:.2f}"))
        rows.append((f"n={n} time threads=8 vs FastTree", f"{t8:.2f} s", f"{tf:.2f} s", f"{tf / t8:.2f}"))
        lo, ls, lf = jc_loglik(ours1, aln, names), jc_loglik(start, aln, names), jc_loglik(ft, aln, names)
        rows.append((f"n={n} lnL fixed lengths: ours vs NJ start", f"{lo:.1f}", f"{ls:.1f}", f"gap {lo - ls:+.1f}"))
        rows.append((f"n={n} lnL fixed lengths: ours vs FastTree", f"{lo:.1f}", f"{lf:.1f}", f"gap {lo - lf:+.1f}"))
        io, is_, if_ = (iqtree_jc_score(fasta, t, tag, d) for t, tag in ((ours1, f"ours{n}"), (start, f"nj{n}"),
                                                                          (ft, f"ft{n}")))
        rows.append((f"n={n} lnL IQ-TREE -te: ours vs NJ start", f"{io:.1f}", f"{is_:.1f}", f"gap {io - is_:+.1f}"))
        rows.append((f"n={n} lnL IQ-TREE -te: ours vs FastTree", f"{io:.1f}", f"{if_:.1f}", f"gap {io - if_:+.1f}"))
    report(f"ML tree, exact mode, {SITES} sites", rows)


if __name__ == "__main__":
    main()
