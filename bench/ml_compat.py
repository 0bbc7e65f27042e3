"""Maximum-likelihood trees, "compat" mode, against FastTree (-nt: its default JC+CAT search) and
our own NJ on JC69 distances.

    scripts/bench bench/ml_compat.py [n ...]      (default: 2000 5000 taxa, 1,000 sites)

Alignments evolve under JC69 with gamma-distributed site rates (shape 1.0) on random trees. "1
thread" runs in a child process with VESKAR_NUM_THREADS=1 (no pool of any kind) and, like FastTree
(one thread), is reported in CPU seconds, which a shared, loaded machine distorts least, and in wall
seconds; "8 threads" is wall time. Topologies are compared by IQ-TREE's JC+G4 score of each one with
branch lengths of IQ-TREE's own (-te) and by Robinson-Foulds distance to the true tree. The "former
search" rows rerun compat with VESKAR_ML_COMPAT_JC_INIT_SMALL_TAXA=256, VESKAR_ML_COMPAT_BATCH=8 and
VESKAR_ML_COMPAT_EDGE_BUDGET=512 (NJ on mismatch fractions above 256 taxa, 8 moves a round, the 512
shortest edges in every pass). The printed branch lengths are judged by IQ-TREE's score with them
kept (-blfix) below its score with its own, and against the simulated lengths on the splits a tree
shares with the true one (total and mean absolute error per branch). Ratios: time = FastTree / ours
(above 1: we are faster); lnL = relative gap to the peer.
"""
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import veskar
from common import out_dir, report
from helpers.trees import iqtree_score, rf_distance, simulate_jc, split_lengths, write_fasta
from ml_peers import ensure, run_cpu, timed

SITES = 1000
SHAPE = 1.0
FORMER = {"VESKAR_ML_COMPAT_JC_INIT_SMALL_TAXA": "256", "VESKAR_ML_COMPAT_BATCH": "8",
          "VESKAR_ML_COMPAT_EDGE_BUDGET": "512"}


CHILD = r"""
import json, os, sys, time
import veskar
import numpy as np
from helpers.trees import simulate_jc
n, sites, shape = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
aln, names, _ = simulate_jc(n, sites, np.random.default_rng(20 + n), mean_len=0.05, gamma_shape=shape)
t0, c0 = time.perf_counter(), time.process_time()
out = veskar.ml_newick_from_alignment_u8(aln, names, ml_mode="compat", threads=1, max_taxa=n)
print(json.dumps({"newick": out, "wall": time.perf_counter() - t0, "cpu": time.process_time() - c0}))
"""


def compat_one_core(n, **env):
    """(Newick, wall, CPU) of a one-thread run in a child process with a one-worker global pool."""
    child = subprocess.run([sys.executable, "-c", CHILD, str(n), str(SITES), str(SHAPE)],
                           env=dict(os.environ, VESKAR_NUM_THREADS="1", **env), capture_output=True, text=True,
                           check=True)
    r = json.loads(child.stdout)
    return r["newick"], r["wall"], r["cpu"]


def gap(ours, peer):
    g = 100.0 * (ours - peer) / abs(peer)
    return "0.000%" if abs(g) < 5e-4 else f"{g:+.3f}%"


def length_errors(newick, true, names):
    """(total / true total - 1, mean |length - true length|) over the splits both trees have."""
    ours, sim = split_lengths(newick, names), split_lengths(true, names)
    shared = [s for s in ours if s in sim]
    a = np.array([ours[s] for s in shared])
    b = np.array([sim[s] for s in shared])
    return a.sum() / b.sum() - 1.0, float(np.mean(np.abs(a - b)))


def main():
    sizes = [int(x) for x in sys.argv[1:]] or [2000, 5000]
    ensure("fasttree", "fasttree")
    ensure("iqtree2", "iqtree")
    d = out_dir("ml_compat")
    rows = []
    for n in sizes:
        print(f"n={n} load before: {os.getloadavg()}", flush=True)
        aln, names, true = simulate_jc(n, SITES, np.random.default_rng(20 + n), mean_len=0.05, gamma_shape=SHAPE)
        fasta = d / f"aln_{n}.fa"
        write_fasta(fasta, aln, names)
        ours1, t1, c1 = compat_one_core(n)
        ours8, t8 = timed(lambda: veskar.ml_newick_from_alignment_u8(aln, names, ml_mode="compat", threads=8,
                                                                     max_taxa=n))
        assert ours1 == ours8, "worker count changed the tree"
        former, tp, cp = compat_one_core(n, **FORMER)
        nj, tn = timed(lambda: veskar.nj_newick_from_alignment_u8(aln, names, threads=8, max_taxa=n))
        ft, tf, cf = run_cpu(["fasttree", "-nt", "-quiet", str(fasta)], dict(os.environ, OMP_NUM_THREADS="1"))
        ft = ft.strip()
        print(f"n={n} trees done, load {os.getloadavg()}", flush=True)
        (d / f"ours_{n}.nwk").write_text(ours1)
        (d / f"fasttree_{n}.nwk").write_text(ft)
        trees = {"ours": ours1, "former": former, "nj": nj, "ft": ft}
        jobs = [(tag, False) for tag in trees] + [("ours", True), ("ft", True)]
        with ThreadPoolExecutor(4) as ex:
            scores = dict(zip(jobs, ex.map(lambda j: iqtree_score(
                fasta, trees[j[0]], f"{j[0]}{'_fixed' if j[1] else ''}_{n}", d, "JC+G4", fixed_lengths=j[1]), jobs)))
        rf = {tag: rf_distance(tree, true, names) for tag, tree in trees.items()}
        rows.append((f"n={n} CPU threads=1 vs FastTree", f"{c1:.2f} s", f"{cf:.2f} s", f"{cf / c1:.2f}"))
        rows.append((f"n={n} wall threads=1 vs FastTree", f"{t1:.2f} s", f"{tf:.2f} s", f"{tf / t1:.2f}"))
        rows.append((f"n={n} wall threads=8 vs FastTree", f"{t8:.2f} s", f"{tf:.2f} s", f"{tf / t8:.2f}"))
        rows.append((f"n={n} former search: CPU threads=1 vs FastTree", f"{cp:.2f} s", f"{cf:.2f} s",
                     f"{cf / cp:.2f}"))
        rows.append((f"n={n} JC69 NJ: wall threads=8 vs FastTree", f"{tn:.2f} s", f"{tf:.2f} s", f"{tf / tn:.2f}"))
        o, f = scores[("ours", False)], scores[("ft", False)]
        rows.append((f"n={n} lnL JC+G4 (IQ-TREE -te): ours vs FastTree", f"{o:.1f}", f"{f:.1f}", gap(o, f)))
        for tag, what in (("nj", "JC69 NJ"), ("former", "former search")):
            p = scores[(tag, False)]
            rows.append((f"n={n} lnL JC+G4: ours vs {what}", f"{o:.1f}", f"{p:.1f}", gap(o, p)))
        p = scores[("former", False)]
        rows.append((f"n={n} lnL JC+G4: former search vs FastTree", f"{p:.1f}", f"{f:.1f}", gap(p, f)))
        rows.append((f"n={n} RF to true tree ({n - 3} splits): ours vs FastTree", f"{rf['ours']}", f"{rf['ft']}",
                     f"JC69 NJ {rf['nj']}, former search {rf['former']}"))
        below = {tag: scores[(tag, False)] - scores[(tag, True)] for tag in ("ours", "ft")}
        rows.append((f"n={n} printed lengths: lnL below IQ-TREE's own lengths", f"{below['ours']:.1f}",
                     f"{below['ft']:.1f}", ""))
        (bo, eo), (bf, ef) = length_errors(ours1, true, names), length_errors(ft, true, names)
        rows.append((f"n={n} printed lengths vs true: total, mean |error|", f"{bo:+.1%}, {eo:.4f}",
                     f"{bf:+.1%}, {ef:.4f}", ""))
        print(f"n={n} done, load {os.getloadavg()}", flush=True)
    report(f"ML tree, compat mode, {SITES} sites, gamma({SHAPE}) site rates", rows)
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
