"""SH-like local supports of ML trees, against FastTree's own SH-like step and our bootstrap.

    scripts/bench bench/ml_shlike.py [n_time] [n_quality ...]   (defaults: 2000; 200 1000)

Timing (n_time taxa x 1,000 sites, gamma(0.7) site rates, 1,000 replicates as FastTree's default):
our support step is the time of the call with supports minus the call without them (same tree);
"1 thread" runs in a child process with VESKAR_NUM_THREADS=1, so that no pool of any kind helps,
and is measured in CPU seconds (what a shared, loaded machine distorts least), like FastTree's step:
`fasttree -nt` minus `fasttree -nt -nosupport`, CPU seconds of the child. The 8-thread figure is
wall time. The bootstrap figure extrapolates BOOT replicates of our exact mode to 100 (CPU).
Quality (n_quality taxa): mean support of the splits of the true tree and of the others, the AUC
(chance that a true split outranks a false one), and the correlation with FastTree's SH-like
supports on our topology (-intree -nome -mllen).
"""
import json
import os
import subprocess
import sys

import numpy as np

import veskar
from common import out_dir, report
from helpers.trees import auc, simulate_jc, split_supports, write_fasta
from ml_peers import ensure, run_cpu, timed

SITES = 1000
SHAPE = 0.7
NITER = 1000
BOOT = 4

CHILD = r"""
import json, sys, time
import veskar
import numpy as np
from helpers.trees import simulate_jc
n, sites, shape, niter, boot = (int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]),
                                int(sys.argv[5]))
aln, names, _ = simulate_jc(n, sites, np.random.default_rng(20 + n), mean_len=0.05, gamma_shape=shape)
def t(**kw):
    t0 = time.process_time()
    veskar.ml_newick_from_alignment_u8(aln, names, threads=1, max_taxa=n, **kw)
    return time.process_time() - t0
base = min(t(), t())
sh = min(t(bootstrap_niter=niter, support_mode="shlike"), t(bootstrap_niter=niter, support_mode="shlike"))
bs = t(bootstrap_niter=boot) if boot else 0.0
print(json.dumps({"base": base, "shlike": sh, "boot": bs}))
"""


def fasttree(args, fasta):
    """(Newick, wall seconds, CPU seconds)."""
    out, wall, cpu = run_cpu(["fasttree", "-nt", "-quiet", *args, str(fasta)], dict(os.environ, OMP_NUM_THREADS="1"))
    return out.strip(), wall, cpu


def main():
    args = [int(x) for x in sys.argv[1:]]
    n_time = args[0] if args else 2000
    quality = args[1:] or [200, 1000]
    ensure("fasttree", "fasttree")
    d = out_dir("ml_shlike")
    rows = []
    print(f"load before: {os.getloadavg()}", flush=True)

    # Timing.
    aln, names, _ = simulate_jc(n_time, SITES, np.random.default_rng(20 + n_time), mean_len=0.05, gamma_shape=SHAPE)
    fasta = d / f"aln_{n_time}.fa"
    write_fasta(fasta, aln, names)
    child = subprocess.run([sys.executable, "-c", CHILD, str(n_time), str(SITES), str(SHAPE), str(NITER), str(BOOT)],
                           env=dict(os.environ, VESKAR_NUM_THREADS="1"), capture_output=True, text=True, check=True)
    one = json.loads(child.stdout)
    sh1 = one["shlike"] - one["base"]
    _, b8 = timed(lambda: veskar.ml_newick_from_alignment_u8(aln, names, threads=8, max_taxa=n_time))
    _, s8 = timed(lambda: veskar.ml_newick_from_alignment_u8(aln, names, threads=8, max_taxa=n_time,
                                                             bootstrap_niter=NITER, support_mode="shlike"))
    sh8 = s8 - b8
    _, _, ft_sup = fasttree([], fasta)
    _, _, ft_nosup = fasttree(["-nosupport"], fasta)
    ft_step = ft_sup - ft_nosup
    boot100 = (one["boot"] - one["base"]) * 100 / BOOT
    rows.append((f"n={n_time} SH-like step ({NITER} reps), 1 thread vs FastTree's (CPU)", f"{sh1:.2f} s",
                 f"{ft_step:.2f} s", f"{ft_step / sh1:.2f}"))
    rows.append((f"n={n_time} SH-like step, 8 threads (wall) vs FastTree's (CPU)", f"{sh8:.2f} s", f"{ft_step:.2f} s",
                 f"{ft_step / sh8:.2f}"))
    rows.append((f"n={n_time} SH-like step, 1 thread vs 100 bootstraps of exact (CPU)", f"{sh1:.2f} s",
                 f"{boot100:.1f} s", f"{boot100 / sh1:.1f}"))
    rows.append((f"n={n_time} tree alone (exact): 1 thread CPU / 8 threads wall", f"{one['base']:.2f} s",
                 f"{b8:.2f} s", ""))
    rows.append((f"n={n_time} FastTree with / without supports (CPU)", f"{ft_sup:.2f} s", f"{ft_nosup:.2f} s", ""))
    print(f"timing done, load {os.getloadavg()}", flush=True)

    # Quality.
    for n in quality:
        aln, names, true = simulate_jc(n, SITES, np.random.default_rng(30 + n), mean_len=0.05, gamma_shape=SHAPE)
        fasta = d / f"aln_q{n}.fa"
        write_fasta(fasta, aln, names)
        truth = set(split_supports(true, names))
        for mode in ("exact", "compat"):
            ours = veskar.ml_newick_from_alignment_u8(aln, names, ml_mode=mode, threads=8, max_taxa=n,
                                                      bootstrap_niter=NITER, support_mode="shlike")
            sp = split_supports(ours, names)
            pos = [v for s, v in sp.items() if s in truth and v is not None]
            neg = [v for s, v in sp.items() if s not in truth and v is not None]
            rows.append((f"n={n} {mode}: mean support true / false splits", f"{np.mean(pos):.3f} ({len(pos)})",
                         f"{np.mean(neg):.3f} ({len(neg)})" if neg else "- (0)", f"AUC {auc(pos, neg):.3f}"))
            plain = veskar.ml_newick_from_alignment_u8(aln, names, ml_mode=mode, threads=8, max_taxa=n)
            tree = d / f"ours_{mode}_{n}.nwk"
            tree.write_text(plain)
            ft, _, _ = fasttree(["-intree", str(tree), "-nome", "-mllen"], fasta)
            fs = split_supports(ft, names)
            pairs = [(sp[s], fs[s]) for s in sp if s in fs and sp[s] is not None and fs[s] is not None]
            a, b = np.array(pairs).T
            from scipy.stats import spearmanr

            rows.append((f"n={n} {mode}: correlation with FastTree's SH-like ({len(pairs)} splits)",
                         f"pearson {np.corrcoef(a, b)[0, 1]:.3f}", f"spearman {spearmanr(a, b)[0]:.3f}",
                         f"mean {a.mean():.3f} vs {b.mean():.3f}"))
        print(f"n={n} done, load {os.getloadavg()}", flush=True)
    report(f"SH-like supports, {SITES} sites, gamma({SHAPE}) site rates, {NITER} replicates", rows)
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
