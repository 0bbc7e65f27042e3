"""Maximum-likelihood trees, "compat" mode, against FastTree (-nt: its default JC+CAT search).

    scripts/bench bench/ml_compat.py [n ...]      (default: 500 2000 taxa, 1,000 sites)

Alignments evolve under JC69 with gamma-distributed site rates (shape 0.7) on random trees. "1
thread" runs in a child process with VESKAR_NUM_THREADS=1 (no pool of any kind) and, like FastTree
(one thread), is reported in CPU seconds, which a shared, loaded machine distorts least, and in wall
seconds; "8 threads" is wall time. Log-likelihoods
are IQ-TREE's scores of each fixed topology with its own branch lengths (-te), under JC+G4 and JC:
one scorer for our tree, FastTree's, our NJ start and the exact mode's tree. The "JC69 start" rows
rerun the search with VESKAR_ML_COMPAT_JC_INIT=1 (above 256 taxa the default NJ start uses mismatch
fractions); the "wide" rows add VESKAR_ML_COMPAT_EDGE_BUDGET=0 and VESKAR_ML_COMPAT_BATCH=100000
(every edge in every pass, every non-conflicting move in a batch). Ratios: time = FastTree / ours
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
from helpers.trees import iqtree_score, rf_distance, simulate_jc, write_fasta
from ml_peers import ensure, run_cpu, timed

SITES = 1000
SHAPE = 0.7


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


def compat(aln, names, n, threads, **env):
    old = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    try:
        return timed(lambda: veskar.ml_newick_from_alignment_u8(aln, names, ml_mode="compat", threads=threads,
                                                                max_taxa=n))
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k)
            else:
                os.environ[k] = v


def gap(ours, peer):
    g = 100.0 * (ours - peer) / abs(peer)
    return "0.000%" if abs(g) < 5e-4 else f"{g:+.3f}%"


def main():
    sizes = [int(x) for x in sys.argv[1:]] or [500, 2000]
    ensure("fasttree", "fasttree")
    ensure("iqtree2", "iqtree")
    d = out_dir("ml_compat")
    rows = []
    print(f"load before: {os.getloadavg()}", flush=True)
    for n in sizes:
        aln, names, true = simulate_jc(n, SITES, np.random.default_rng(20 + n), mean_len=0.05, gamma_shape=SHAPE)
        fasta = d / f"aln_{n}.fa"
        write_fasta(fasta, aln, names)
        ours1, t1, c1 = compat_one_core(n)
        ours8, t8 = compat(aln, names, n, 8)
        assert ours1 == ours8, "worker count changed the tree"
        jc1, tj, cj = compat_one_core(n, VESKAR_ML_COMPAT_JC_INIT="1")
        wide1, tw, cw = compat_one_core(n, VESKAR_ML_COMPAT_JC_INIT="1", VESKAR_ML_COMPAT_EDGE_BUDGET="0",
                                        VESKAR_ML_COMPAT_BATCH="100000")
        start, _ = compat(aln, names, n, 8, VESKAR_ML_COMPAT_QUARTET_DELTA_MIN="1e300")
        exact, te = timed(lambda: veskar.ml_newick_from_alignment_u8(aln, names, ml_mode="exact", threads=8,
                                                                     max_taxa=n))
        ft, tf, cf = run_cpu(["fasttree", "-nt", "-quiet", str(fasta)], dict(os.environ, OMP_NUM_THREADS="1"))
        ft = ft.strip()
        (d / f"ours_{n}.nwk").write_text(ours1)
        (d / f"fasttree_{n}.nwk").write_text(ft)
        trees = {"ours": ours1, "jc": jc1, "wide": wide1, "start": start, "exact": exact, "ft": ft}
        jobs = [(tag, model) for tag in trees for model in ("JC+G4", "JC")]
        with ThreadPoolExecutor(4) as ex:
            scores = dict(zip(jobs, ex.map(lambda j: iqtree_score(fasta, trees[j[0]], f"{j[0]}_{j[1]}_{n}".replace(
                "+", ""), d, j[1]), jobs)))
        rows.append((f"n={n} CPU threads=1 vs FastTree", f"{c1:.2f} s", f"{cf:.2f} s", f"{cf / c1:.2f}"))
        rows.append((f"n={n} wall threads=1 vs FastTree", f"{t1:.2f} s", f"{tf:.2f} s", f"{tf / t1:.2f}"))
        rows.append((f"n={n} wall threads=8 vs FastTree", f"{t8:.2f} s", f"{tf:.2f} s", f"{tf / t8:.2f}"))
        for model in ("JC+G4", "JC"):
            o, f = scores[("ours", model)], scores[("ft", model)]
            rows.append((f"n={n} lnL {model} (IQ-TREE -te): ours vs FastTree", f"{o:.1f}", f"{f:.1f}", gap(o, f)))
        o = scores[("ours", "JC+G4")]
        for tag, what in (("start", "NJ start"), ("exact", "exact mode")):
            p = scores[(tag, "JC+G4")]
            rows.append((f"n={n} lnL JC+G4: ours vs {what}", f"{o:.1f}", f"{p:.1f}", gap(o, p)))
        rf = {tag: rf_distance(tree, true, names) for tag, tree in trees.items()}
        rows.append((f"n={n} RF to true tree: ours vs FastTree", f"{rf['ours']}", f"{rf['ft']}",
                     f"exact mode {rf['exact']}, NJ start {rf['start']}"))
        rows.append((f"n={n} exact mode time (8 threads) vs FastTree", f"{te:.2f} s", f"{tf:.2f} s", f"{tf / te:.2f}"))
        for tag, what, cpu in (("jc", "JC69 start", cj), ("wide", "wide", cw)):
            rows.append((f"n={n} {what}: CPU threads=1 vs FastTree", f"{cpu:.2f} s", f"{cf:.2f} s", f"{cf / cpu:.2f}"))
            for model in ("JC+G4", "JC"):
                o, f = scores[(tag, model)], scores[("ft", model)]
                rows.append((f"n={n} {what}: lnL {model} vs FastTree", f"{o:.1f}", f"{f:.1f}", gap(o, f)))
            rows.append((f"n={n} {what}: RF to true tree", f"{rf[tag]}", f"{rf['ft']}", ""))
        print(f"n={n} done, load {os.getloadavg()}", flush=True)
    report(f"ML tree, compat mode, {SITES} sites, gamma({SHAPE}) site rates", rows)
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
