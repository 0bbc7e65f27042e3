"""Maximum-likelihood trees, "compat" mode, against FastTree (-nt -nosupport: its default JC+CAT
search without the support step, which does not change its tree) and our own NJ on JC69 distances.

    scripts/bench bench/ml_compat.py [n[:sites[:shape]] ...]    (default: 2000 5000, 1,000 sites, shape 1)

Alignments evolve under JC69 with gamma-distributed site rates on random trees. "1 thread" runs in
a child process with VESKAR_NUM_THREADS=1 (no pool of any kind) and, like FastTree (one thread), is
reported in CPU seconds, which a shared, loaded machine distorts least, and in wall seconds;
"8 threads" is wall time. FastTree's runs are kept under bench/out/ml_compat/ beside their
alignments and reused while an alignment is unchanged (at 10,000 taxa one run takes minutes).
Topologies are compared by IQ-TREE's JC+G4 score of each one with branch lengths of IQ-TREE's own
(-te) and by Robinson-Foulds distance to the true tree. The "former defaults" rows rerun compat
with VESKAR_ML_COMPAT_NJ_UPDATE_SUMS=0 (NJ start recomputing every row sum at every join),
VESKAR_ML_COMPAT_FINAL_NEWTON_PASSES=0 (one grid pass as the closing fit of the lengths),
VESKAR_ML_COMPAT_CAT_UPDATE_SITES set to the site count (every site's rate re-assigned each round),
VESKAR_ML_COMPAT_QUARTET_DELTA_MIN=0.01 (NNI moves gaining less were turned down),
VESKAR_ML_COMPAT_ML_SPR_ROUNDS=0 (no subtree moves scored by likelihood),
VESKAR_ML_COMPAT_UNIFORM_ROUNDS=0 (rate categories from the start, no first round at rate 1),
VESKAR_ML_COMPAT_CAT_CLOSING_ROUND=0 (no closing round re-assigning every site) and
VESKAR_ML_COMPAT_QUARTET_SITES=2048 (the quartet sample of any taxon count). The
printed branch lengths are judged by IQ-TREE's score with them kept (-blfix) below its score with
its own, and against the simulated lengths on the splits a tree shares with the true one (total
and mean absolute error per branch). Ratios: time = FastTree / ours (above 1: we are faster);
lnL = relative gap to the peer.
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
from ml_peers import ensure, fasttree_cached, timed

FORMER = {"VESKAR_ML_COMPAT_NJ_UPDATE_SUMS": "0", "VESKAR_ML_COMPAT_FINAL_NEWTON_PASSES": "0",
          "VESKAR_ML_COMPAT_QUARTET_DELTA_MIN": "0.01", "VESKAR_ML_COMPAT_ML_SPR_ROUNDS": "0",
          "VESKAR_ML_COMPAT_UNIFORM_ROUNDS": "0", "VESKAR_ML_COMPAT_CAT_CLOSING_ROUND": "0",
          "VESKAR_ML_COMPAT_QUARTET_SITES": "2048"}


CHILD = r"""
import json, os, sys, time
import veskar
import numpy as np
from helpers.trees import simulate_jc
n, sites, shape = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
aln, names, _ = simulate_jc(n, sites, np.random.default_rng(20 + n + sites), mean_len=0.05, gamma_shape=shape)
t0, c0 = time.perf_counter(), time.process_time()
out = veskar.ml_newick_from_alignment_u8(aln, names, ml_mode="compat", threads=1, max_taxa=n)
print(json.dumps({"newick": out, "wall": time.perf_counter() - t0, "cpu": time.process_time() - c0}))
"""


def compat_one_core(n, sites, shape, **env):
    """(Newick, wall, CPU) of a one-thread run in a child process with a one-worker global pool."""
    child = subprocess.run([sys.executable, "-c", CHILD, str(n), str(sites), str(shape)],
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
    cases = []
    for arg in sys.argv[1:] or ["2000", "5000"]:
        parts = arg.split(":")
        cases.append((int(parts[0]), int(parts[1]) if len(parts) > 1 else 1000,
                      float(parts[2]) if len(parts) > 2 else 1.0))
    ensure("iqtree2", "iqtree")
    d = out_dir("ml_compat")
    rows = []
    for n, sites, shape in cases:
        tag = f"{n}x{sites}a{shape:g}"
        print(f"{tag} load before: {os.getloadavg()}", flush=True)
        aln, names, true = simulate_jc(n, sites, np.random.default_rng(20 + n + sites), mean_len=0.05,
                                       gamma_shape=shape)
        fasta = d / f"aln_{tag}.fa"
        write_fasta(fasta, aln, names)
        ours1, t1, c1 = compat_one_core(n, sites, shape)
        ours8, t8 = timed(lambda: veskar.ml_newick_from_alignment_u8(aln, names, ml_mode="compat", threads=8,
                                                                     max_taxa=n))
        assert ours1 == ours8, "worker count changed the tree"
        former, tp, cp = compat_one_core(n, sites, shape, **FORMER, VESKAR_ML_COMPAT_CAT_UPDATE_SITES=str(sites))
        nj, tn = timed(lambda: veskar.nj_newick_from_alignment_u8(aln, names, threads=8, max_taxa=n))
        ft, tf, cf = fasttree_cached(fasta, tag, d, "-nosupport")
        label = f"{n} ({sites} sites, shape {shape:g})"
        print(f"{tag} trees done, load {os.getloadavg()}", flush=True)
        (d / f"ours_{tag}.nwk").write_text(ours1)
        trees = {"ours": ours1, "former": former, "nj": nj, "ft": ft}
        jobs = [(key, False) for key in trees] + [("ours", True), ("ft", True), ("former", True)]
        with ThreadPoolExecutor(4) as ex:
            scores = dict(zip(jobs, ex.map(lambda j: iqtree_score(
                fasta, trees[j[0]], f"{j[0]}{'_fixed' if j[1] else ''}_{tag}", d, "JC+G4", fixed_lengths=j[1]), jobs)))
        rf = {key: rf_distance(tree, true, names) for key, tree in trees.items()}
        rows.append((f"n={label} CPU threads=1 vs FastTree", f"{c1:.2f} s", f"{cf:.2f} s", f"{cf / c1:.2f}"))
        rows.append((f"n={label} wall threads=1 vs FastTree", f"{t1:.2f} s", f"{tf:.2f} s", f"{tf / t1:.2f}"))
        rows.append((f"n={label} wall threads=8 vs FastTree", f"{t8:.2f} s", f"{tf:.2f} s", f"{tf / t8:.2f}"))
        rows.append((f"n={label} former defaults: CPU threads=1 vs FastTree", f"{cp:.2f} s", f"{cf:.2f} s",
                     f"{cf / cp:.2f}"))
        rows.append((f"n={label} JC69 NJ: wall threads=8 vs FastTree", f"{tn:.2f} s", f"{tf:.2f} s", f"{tf / tn:.2f}"))
        o, f = scores[("ours", False)], scores[("ft", False)]
        rows.append((f"n={label} lnL JC+G4 (IQ-TREE -te): ours vs FastTree", f"{o:.1f}", f"{f:.1f}", gap(o, f)))
        for key, what in (("nj", "JC69 NJ"), ("former", "former defaults")):
            p = scores[(key, False)]
            rows.append((f"n={label} lnL JC+G4: ours vs {what}", f"{o:.1f}", f"{p:.1f}", gap(o, p)))
        p = scores[("former", False)]
        rows.append((f"n={label} lnL JC+G4: former defaults vs FastTree", f"{p:.1f}", f"{f:.1f}", gap(p, f)))
        rows.append((f"n={label} RF to true tree ({n - 3} splits): ours vs FastTree", f"{rf['ours']}", f"{rf['ft']}",
                     f"JC69 NJ {rf['nj']}, former defaults {rf['former']}"))
        below = {key: scores[(key, False)] - scores[(key, True)] for key in ("ours", "ft", "former")}
        rows.append((f"n={label} printed lengths: lnL below IQ-TREE's own lengths", f"{below['ours']:.1f}",
                     f"{below['ft']:.1f}", f"former defaults {below['former']:.1f}"))
        (bo, eo), (bf, ef) = length_errors(ours1, true, names), length_errors(ft, true, names)
        rows.append((f"n={label} printed lengths vs true: total, mean |error|", f"{bo:+.1%}, {eo:.4f}",
                     f"{bf:+.1%}, {ef:.4f}", ""))
        print(f"{tag} done, load {os.getloadavg()}", flush=True)
    report("ML tree, compat mode, gamma site rates", rows)
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
