"""What the default ML call gives a user, against FastTree 2, IQ-TREE and JC69 NJ: the tree and its
SH-like supports.

    scripts/bench bench/ml_defaults.py [case ...]   (case = taxa:sites:alpha; default
                                                     500:1000:1 2000:1000:1 2000:500:0.5)

Alignments evolve under JC69 with gamma(alpha) site rates on random trees. Our calls run one
thread in a child process (VESKAR_NUM_THREADS=1), as FastTree does, and are timed in CPU seconds.
Trees: the default call (`ml_newick_from_alignment_u8(aln, names)`), the former default (exact mode
from NJ on mismatch fractions: ml_mode="exact", VESKAR_ML_EXACT_JC_INIT=0), our NJ on JC69
distances, FastTree (-nt) and IQ-TREE's own fast search (-m JC -fast). Each topology is scored by
IQ-TREE under JC with its own branch lengths (-te) and compared with the true tree (RF).
Supports (1,000 replicates): ours by default and with the former settings (weights, winsorised
differences, a 112 MiB cache of at most 2,048 sites, the tree's internal length for all three
arrangements, the uncentred count, no site rates), and FastTree's on our topology (-intree -nome
-mllen); AUC = chance that a true split outranks a false one. The SH step is the call with
supports minus the call without (CPU), FastTree's is -nt minus -nt -nosupport (CPU), and on our
topology -intree -nome -mllen minus the same with -nosupport.
"""
import json
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import veskar
from common import out_dir, report
from helpers.trees import auc, iqtree_score, rf_distance, simulate_jc, split_lengths, split_supports, write_fasta
from ml_peers import ensure, run_cpu

NITER = 1000
FORMER_TREE = {"VESKAR_ML_EXACT_JC_INIT": "0"}
FORMER_SH = {"VESKAR_ML_SHLIKE_WINSOR": "1", "VESKAR_ML_SHLIKE_WEIGHTED": "1", "VESKAR_ML_SHLIKE_CACHE_MB": "112",
             "VESKAR_ML_SHLIKE_CACHE_SITES": "2048", "VESKAR_ML_SHLIKE_OPT_T": "0",
             "VESKAR_ML_SHLIKE_FASTTREE_FORMULA": "0", "VESKAR_ML_SHLIKE_SITE_RATES": "0"}

CHILD = r"""
import json, sys, time
import veskar
import numpy as np
from helpers.trees import simulate_jc
n, sites, alpha, niter = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
kw = json.loads(sys.argv[5])
aln, names, _ = simulate_jc(n, sites, np.random.default_rng(int(20 + n + 1000 * alpha)), mean_len=0.05,
                            gamma_shape=alpha)
c0 = time.process_time()
out = veskar.ml_newick_from_alignment_u8(aln, names, max_taxa=n, bootstrap_niter=niter, support_mode="shlike", **kw)
print(json.dumps({"newick": out, "cpu": time.process_time() - c0}))
"""


def ours(n, sites, alpha, niter=0, env=None, **kw):
    """(Newick, CPU seconds) of one call on one thread in a child process."""
    child = subprocess.run([sys.executable, "-c", CHILD, str(n), str(sites), str(alpha), str(niter), json.dumps(kw)],
                           env=dict(os.environ, VESKAR_NUM_THREADS="1", **(env or {})), capture_output=True,
                           text=True, check=True)
    r = json.loads(child.stdout)
    return r["newick"], r["cpu"]


def fasttree(args, fasta):
    out, _, cpu = run_cpu(["fasttree", "-nt", "-quiet", *args, str(fasta)], dict(os.environ, OMP_NUM_THREADS="1"))
    return out.strip(), cpu


def iqtree_fast(fasta, tag, d):
    """(IQ-TREE's tree, its JC log-likelihood, CPU seconds) of `-m JC -fast`."""
    exe = shutil.which("iqtree2") or shutil.which("iqtree")
    _, _, cpu = run_cpu([exe, "-s", str(fasta), "-m", "JC", "-fast", "-pre", str(d / tag), "-nt", "1", "-quiet",
                         "-redo"])
    text = (d / f"{tag}.iqtree").read_text()
    lnl = float(re.search(r"Log-likelihood of the tree:\s+(-?[\d.]+)", text).group(1))
    return (d / f"{tag}.treefile").read_text().strip(), lnl, cpu


def split_auc(newick, names, truth):
    sp = split_supports(newick, names)
    pos = [v for s, v in sp.items() if s in truth and v is not None]
    neg = [v for s, v in sp.items() if s not in truth and v is not None]
    return auc(pos, neg), sum(v < 0.5 for v in pos), len(pos)


def gap(a, b):
    return f"{100.0 * (a - b) / abs(b):+.3f}%"


def main():
    cases = [tuple(float(x) for x in c.split(":")) for c in sys.argv[1:]] or [(500, 1000, 1), (2000, 1000, 1),
                                                                              (2000, 500, 0.5)]
    ensure("fasttree", "fasttree")
    ensure("iqtree2", "iqtree")
    d = out_dir("ml_defaults")
    rows = []
    for n, sites, alpha in cases:
        n, sites = int(n), int(sites)
        tag = f"{n}x{sites}a{alpha:g}"
        print(f"{tag} load before: {os.getloadavg()}", flush=True)
        aln, names, true = simulate_jc(n, sites, np.random.default_rng(int(20 + n + 1000 * alpha)), mean_len=0.05,
                                       gamma_shape=alpha)
        fasta = d / f"aln_{tag}.fa"
        write_fasta(fasta, aln, names)
        with ThreadPoolExecutor(4) as ex:
            iq_job = ex.submit(iqtree_fast, fasta, f"iqfast_{tag}", d)
            base_job = ex.submit(ours, n, sites, alpha)
            sh_job = ex.submit(ours, n, sites, alpha, NITER)
            old_job = ex.submit(ours, n, sites, alpha, 0, FORMER_TREE, ml_mode="exact")
            base, c_base = base_job.result()
            sh, c_sh = sh_job.result()
            old_sh, _ = ours(n, sites, alpha, NITER, FORMER_SH)
            former, c_former = old_job.result()
            nj = veskar.nj_newick_from_alignment_u8(aln, names, threads=1, max_taxa=n)
            ft, c_ft = fasttree([], fasta)
            _, c_ft_nosup = fasttree(["-nosupport"], fasta)
            (d / f"ours_{tag}.nwk").write_text(base)
            on_ours = ["-intree", str(d / f"ours_{tag}.nwk"), "-nome", "-mllen"]
            ft_on_ours, c_on = fasttree(on_ours, fasta)
            _, c_on_nosup = fasttree([*on_ours, "-nosupport"], fasta)
            iq_tree, iq_lnl, c_iq = iq_job.result()
            trees = {"ours": base, "former": former, "nj": nj, "ft": ft}
            scores = dict(zip(trees, ex.map(lambda t: iqtree_score(fasta, trees[t], f"{t}_{tag}", d), trees)))
        assert re.sub(r"\)[0-9.]+", ")", sh) == base
        rf = {t: rf_distance(x, true, names) for t, x in {**trees, "iq": iq_tree}.items()}
        truth = set(split_lengths(true, names))
        a_new, low_new, n_true = split_auc(sh, names, truth)
        a_old, low_old, _ = split_auc(old_sh, names, truth)
        a_ft, low_ft, _ = split_auc(ft_on_ours, names, truth)
        o = scores["ours"]
        rows.append((f"{tag} lnL JC (IQ-TREE -te): default vs IQ-TREE -m JC -fast", f"{o:.1f}", f"{iq_lnl:.1f}",
                     gap(o, iq_lnl)))
        for t, what in (("ft", "FastTree -nt"), ("nj", "JC69 NJ"), ("former", "former default (exact)")):
            rows.append((f"{tag} lnL JC: default vs {what}", f"{o:.1f}", f"{scores[t]:.1f}", gap(o, scores[t])))
        rows.append((f"{tag} RF to true ({n - 3} splits): default vs FastTree", f"{rf['ours']}", f"{rf['ft']}",
                     f"IQ-TREE -fast {rf['iq']}, JC69 NJ {rf['nj']}, former default {rf['former']}"))
        rows.append((f"{tag} CPU tree: default vs FastTree -nosupport", f"{c_base:.2f} s", f"{c_ft_nosup:.2f} s",
                     f"IQ-TREE -fast {c_iq:.1f} s, former default {c_former:.2f} s"))
        rows.append((f"{tag} SH-like AUC true/false splits: default vs FastTree (same topology)", f"{a_new:.4f}",
                     f"{a_ft:.4f}", f"former settings {a_old:.4f}"))
        rows.append((f"{tag} true splits below 0.5 (of {n_true}): default vs FastTree", f"{low_new}", f"{low_ft}",
                     f"former settings {low_old}"))
        rows.append((f"{tag} CPU SH-like step ({NITER} reps): default vs FastTree", f"{c_sh - c_base:.2f} s",
                     f"{c_ft - c_ft_nosup:.2f} s", f"FastTree's on our topology {c_on - c_on_nosup:.2f} s"))
        print(f"{tag} done, load {os.getloadavg()}", flush=True)
        report(f"default ML call, {tag}", rows[-9:])
    report("default ML call vs FastTree / IQ-TREE, JC+gamma alignments", rows)
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
