"""Approximate neighbour joining and BIONJ against quicktree and R ape, with peak memory and RF.

    scripts/bench bench/nj_approx.py [--sizes 500 1000 2000 5000 10000 20000] [--threads 1 8]

10,000 sites per taxon (JC69 on a random tree). Each of our builds runs in a fresh process that
reports its own wall time and peak resident memory above the loaded alignment. quicktree reads
the PHYLIP matrix of the same JC69 distances (its parse is part of its time); ape's bionj is timed
inside R on the same matrix (reading it is not). Ours always start from the alignment.

Tables: time per builder and size, ratios to the peers, growth exponents between sizes, peak
memory against the n^2/2 doubles of a lower triangle, and Robinson-Foulds distances of the default
settings to the exact tree.
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import time

import numpy as np

from common import out_dir, report
from helpers.trees import jc_matrix, rf_distance, simulate_jc, write_phylip

SITES = 10_000

# builder -> sizes it runs at (the exact and BIONJ builders are cubic: not at 20,000)
PLAN = {
    "exact": (500, 1000, 2000, 5000, 10000),
    "top-hits": (500, 1000, 2000, 5000, 10000),
    "rapidnj": (500, 1000, 2000, 5000, 10000, 20000),
    "bionj": (2000,),
    "lt-lazyq": (500, 1000, 5000, 10000, 20000),
    "rapid-core": (500, 1000, 2000, 5000, 10000, 20000),
}

CHILD = r"""
import sys, time
import numpy as np
import veskar
aln = np.load(sys.argv[1])
names = [f"t{i}" for i in range(aln.shape[0])]
def status(key):
    # VmHWM/VmRSS of this process image (ru_maxrss would carry the forking parent's size)
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
base = status("VmRSS:")
t0 = time.perf_counter()
text = veskar.nj_newick_from_alignment_u8(aln, names, max_taxa=len(names), threads=int(sys.argv[3]),
                                          nj_approx=sys.argv[2])
dt = time.perf_counter() - t0
peak = status("VmHWM:")
with open(sys.argv[4], "w") as f:
    f.write(text)
print(dt, max(peak - base, 0))
"""


def run_ours(aln_path, approx, threads, tree_path):
    out = subprocess.run([sys.executable, "-c", CHILD, str(aln_path), approx, str(threads), str(tree_path)],
                         capture_output=True, text=True, check=True)
    t, mem = out.stdout.split()
    return float(t), int(mem)


def run_timed(cmd):
    """Wall time and peak resident memory of one child process (through GNU time, whose own child
    starts small: a child forked from this process would report this process's size)."""
    t0 = time.perf_counter()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, check=True)
    dt = time.perf_counter() - t0
    return dt, int(out.stderr.strip().splitlines()[-1]) * 1024


def ape_bionj_time(phy_path, n):
    script = (
        "suppressMessages(library(ape));"
        f"x <- read.table('{phy_path}', skip=1, row.names=1);"
        "d <- as.dist(as.matrix(x));"
        "cat(system.time(tr <- bionj(d))[['elapsed']])"
    )
    out = subprocess.run(["Rscript", "-e", script], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().split()[-1])


def ensure_peers():
    if shutil.which("quicktree") is None:
        subprocess.run(["apt-get", "install", "-y", "-q", "quicktree"], check=True, capture_output=True)
    have_ape = shutil.which("Rscript") is not None and subprocess.run(
        ["Rscript", "-e", "library(ape)"], capture_output=True).returncode == 0
    if not have_ape:
        subprocess.run(["apt-get", "install", "-y", "-q", "r-cran-ape"], check=True, capture_output=True)


def gib(b):
    return f"{b / 2**30:.3f} GiB"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="*", default=[500, 1000, 2000, 5000, 10000, 20000])
    ap.add_argument("--threads", type=int, nargs="*", default=[1, 8])
    ap.add_argument("--no-quicktree-above", type=int, default=10000)
    args = ap.parse_args()
    ensure_peers()
    d = out_dir("nj_approx")
    times, mems, trees, peers = {}, {}, {}, {}
    print(f"load before: {os.getloadavg()}", flush=True)
    for n in args.sizes:
        aln, names, _ = simulate_jc(n, SITES, np.random.default_rng(n), mean_len=0.05)
        aln_path = d / f"aln_{n}.npy"
        np.save(aln_path, aln)
        for approx, sizes in PLAN.items():
            if n not in sizes:
                continue
            for t in args.threads:
                tree_path = d / f"{approx}_{n}_{t}.nwk"
                times[approx, n, t], mems[approx, n, t] = run_ours(aln_path, approx, t, tree_path)
                trees[approx, n, t] = tree_path.read_text()
                print(f"n={n} {approx} threads={t}: {times[approx, n, t]:.2f} s, peak +{gib(mems[approx, n, t])}",
                      flush=True)
        if n <= args.no_quicktree_above:
            phy = d / f"jc_{n}.phy"
            write_phylip(phy, jc_matrix(aln), names, decimals=10)
            peers["quicktree", n] = run_timed(["quicktree", "-in", "m", "-out", "t", str(phy)])
            print(f"n={n} quicktree: {peers['quicktree', n][0]:.2f} s", flush=True)
            if n == 2000:
                peers["ape-bionj", n] = (ape_bionj_time(phy, n), 0)
                print(f"n={n} ape bionj: {peers['ape-bionj', n][0]:.2f} s", flush=True)
            phy.unlink()
        del aln
    print(f"load after: {os.getloadavg()}", flush=True)

    rows = []
    for (approx, n, t), dt in sorted(times.items(), key=lambda kv: (kv[0][1], kv[0][0], kv[0][2])):
        if ("quicktree", n) in peers and t == 1:
            q = peers["quicktree", n][0]
            rows.append((f"n={n} {approx} t={t} vs quicktree", f"{dt:.2f} s", f"{q:.2f} s", f"{q / dt:.2f}"))
        else:
            rows.append((f"n={n} {approx} t={t}", f"{dt:.2f} s", "-", "-"))
    if ("bionj", 2000, 1) in times:
        b = times["bionj", 2000, 1]
        if ("exact", 2000, 1) in times:
            rows.append(("n=2000 bionj vs exact (bound 1.5x)", f"{b:.2f} s", f"{1.5 * times['exact', 2000, 1]:.2f} s",
                         f"{1.5 * times['exact', 2000, 1] / b:.2f}"))
        if ("ape-bionj", 2000) in peers:
            a = peers["ape-bionj", 2000][0]
            rows.append(("n=2000 bionj vs ape bionj (target 3x)", f"{b:.2f} s", f"{a:.2f} s", f"{a / b:.2f}"))
    for n in args.sizes:
        for t in args.threads:
            if ("rapid-core", n, t) in times and ("rapidnj", n, t) in times:
                rc, rp = times["rapid-core", n, t], times["rapidnj", n, t]
                rows.append((f"n={n} t={t} rapid-core vs rapidnj", f"{rc:.2f} s", f"{rp:.2f} s", f"{rp / rc:.2f}"))
    report(f"approximate NJ and BIONJ, {SITES} sites, time", rows)

    rows = []
    for approx in PLAN:
        for t in args.threads:
            pts = sorted((n, dt) for (a, n, tt), dt in times.items() if a == approx and tt == t)
            if len(pts) >= 2:
                (n0, t0), (n1, t1) = pts[0], pts[-1]
                e = math.log(t1 / t0) / math.log(n1 / n0)
                rows.append((f"{approx} t={t} growth {n0}->{n1}", f"n^{e:.2f}", "n^2 .. n^3", "-"))
    pts = sorted((n, v[0]) for (p, n), v in peers.items() if p == "quicktree")
    if len(pts) >= 2:
        (n0, t0), (n1, t1) = pts[0], pts[-1]
        rows.append((f"quicktree growth {n0}->{n1}", f"n^{math.log(t1 / t0) / math.log(n1 / n0):.2f}", "-", "-"))
    report("growth of time", rows)

    rows = []
    for (approx, n, t), m in sorted(mems.items(), key=lambda kv: (kv[0][1], kv[0][0], kv[0][2])):
        if t != args.threads[0]:
            continue
        half = n * (n - 1) / 2 * 8
        rows.append((f"n={n} {approx} peak memory vs n^2/2 doubles", gib(m), gib(half), f"{half / m:.2f}"))
        if approx == "lt-lazyq" and ("exact", n, t) in mems:
            e = mems["exact", n, t]
            rows.append((f"n={n} lt-lazyq vs exact memory", gib(m), gib(e), f"{e / m:.2f}"))
    for (p, n), (_, m) in sorted(peers.items()):
        if p == "quicktree":
            rows.append((f"n={n} quicktree peak memory", gib(m), "-", "-"))
    report("peak resident memory above the alignment", rows)

    rows = []
    for (approx, n, t), text in sorted(trees.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        if t != args.threads[0] or approx in ("exact", "bionj") or ("exact", n, t) not in trees:
            continue
        names = [f"t{i}" for i in range(n)]
        r = rf_distance(text, trees["exact", n, t], names)
        most = 2 * (n - 3)
        rows.append((f"n={n} {approx} RF to exact (default settings)", str(r), str(most), f"{r / most:.4f}"))
    # Every thread count gives the same text.
    same = all(trees[a, n, t] == trees[a, n, args.threads[0]] for (a, n, t) in trees)
    rows.append(("same Newick text for every thread count", str(same), "True", "-"))
    report("Robinson-Foulds distance to the exact tree (max 2(n-3))", rows)


if __name__ == "__main__":
    main()
