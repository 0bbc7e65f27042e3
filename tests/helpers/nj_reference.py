"""Independent neighbour-joining references: BIONJ in plain Python, and R ape's nj/bionj."""
import math
import shutil
import subprocess

import numpy as np

from helpers.processes import python_command, python_env
from helpers.trees import jc69, pair_counts, plain_distances

JC_CAP = 0.749999999999


def variance(mode, p, c, d):
    e = min(max(p, 0.0), 1.0)
    if mode == "dist":
        return max(d, 1e-12)
    binom = max(e * (1.0 - e) / c, 1e-12)
    if mode == "binom":
        return binom
    f = max(((min(e, JC_CAP) * -4.0) / 3.0) + 1.0, 1e-12)
    return max(binom / (f * f), 1e-12)


def bionj_text(aln, names, mode):
    """BIONJ in list order with the variance model `mode` (dist, jc, binom); (Newick text, tree length)."""
    comparable, mismatched = pair_counts(aln)
    D, V = {}, {}
    for i in range(len(aln)):
        for j in range(i + 1, len(aln)):
            c = int(comparable[i, j])
            if c == 0:
                d = v = 1.0
            else:
                p = min(int(mismatched[i, j]) / c, 1.0)
                d = jc69(p)
                v = variance(mode, p, c, d)
            D[i, j] = D[j, i] = d
            V[i, j] = V[j, i] = v
    nonneg = lambda x: x if x > 0 and math.isfinite(x) else 0.0  # noqa: E731
    n = len(names)
    text = {i: names[i] for i in range(n)}
    active, nxt, total = list(range(n)), n, 0.0
    while len(active) > 2:
        m = len(active)
        r = {a: sum_in_order(D[a, k] for k in active if k != a) for a in active}
        # The first smallest Q in list order (min keeps the first of equal keys).
        pairs = [(active[x], active[y]) for x in range(m) for y in range(x + 1, m)]
        i, j = min(pairs, key=lambda p: (m - 2) * D[p] - r[p[0]] - r[p[1]])
        d = D[i, j]
        L = (d + (r[i] - r[j]) / (m - 2)) * 0.5
        li, lj = nonneg(L), nonneg(d - L)
        lam = 0.5
        others = [k for k in active if k not in (i, j)]
        if m >= 4:
            s = sum_in_order(V[j, k] - V[i, k] for k in others)
            w = float((m - 2) + (m - 2)) * max(V[i, j], 1e-12)
            lam = s / w + 0.5 if w > 1e-18 else 0.5
            lam = min(max(lam if math.isfinite(lam) else 0.5, 0.0), 1.0)
        for k in others:
            x = lam * (D[i, k] - li) + (1.0 - lam) * (D[j, k] - lj)
            if not math.isfinite(x) or x < 0:
                x = ((D[i, k] + D[j, k]) - d) * 0.5
            D[nxt, k] = D[k, nxt] = nonneg(x)
            y = (lam * V[i, k] + (1.0 - lam) * V[j, k]) - (lam * (1.0 - lam)) * V[i, j]
            if not math.isfinite(y) or y < 0:
                y = (V[i, k] + V[j, k]) * 0.5
            V[nxt, k] = V[k, nxt] = max(y, 1e-12) if math.isfinite(y) else 1e-12
        text[nxt] = f"({text.pop(i)}:{li:.10f},{text.pop(j)}:{lj:.10f})"
        total += li + lj
        active = others + [nxt]
        nxt += 1
    a, b = active
    h = nonneg(D[a, b]) * 0.5
    total += h + h
    return f"({text[a]}:{h:.10f},{text[b]}:{h:.10f});", total


def sum_in_order(values):
    s = 0.0
    for v in values:
        s += v
    return s


def have_ape():
    if shutil.which("Rscript") is None:
        return False
    r = subprocess.run(["Rscript", "-e", "library(ape)"], capture_output=True)
    return r.returncode == 0


def ape_tree(D, names, method, workdir):
    """Newick of R ape's `method` (nj or bionj) on the distance matrix D, lengths with 17 digits."""
    path = workdir / "d.txt"
    np.savetxt(path, D, fmt="%.17g")
    script = (
        "suppressMessages(library(ape));"
        f"D <- as.matrix(read.table('{path}'));"
        f"n <- c({','.join(repr(x) for x in names)});"
        "dimnames(D) <- list(n, n);"
        f"cat(write.tree({method}(as.dist(D)), digits=17))"
    )
    out = subprocess.run(["Rscript", "-e", script], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def lower_tri_exhaustive_text(aln, names, reuse_rows):
    """Neighbour joining that takes the exhaustive lower-triangle pair at every join.

    reuse_rows=True: the lazy-Q layout (the joined node keeps the row of the list-earlier member,
    the other leaves the list by swap-remove, ties go to smaller rows); False: the rapid-core
    layout (a new id appended to the list, pairs joined smaller id first)."""
    D = plain_distances(aln, corrected=True)
    nonneg = lambda x: x if x > 0 and math.isfinite(x) else 0.0  # noqa: E731
    n = len(names)
    text = {i: names[i] for i in range(n)}
    active, nxt = list(range(n)), n
    r = {a: sum_in_order(D[a, k] for k in active if k != a) for a in active}
    while len(active) > 2:
        m = len(active)
        best = (math.inf, active[0], active[1])
        for p in range(m):
            for q in range(p + 1, m):
                a, b = active[p], active[q]
                v = (m - 2) * D[a, b] - r[a] - r[b]
                if v < best[0] or (v == best[0] and (a, b) < best[1:]):
                    best = (v, a, b)
        _, a, b = best
        if not reuse_rows:
            a, b = min(a, b), max(a, b)
        d = D[a, b]
        la = (d + (r[a] - r[b]) / (m - 2)) * 0.5
        joined = f"({text.pop(a)}:{nonneg(la):.10f},{text.pop(b)}:{nonneg(d - la):.10f})"
        k = a if reuse_rows else nxt
        total = 0.0
        for t in active:
            if t in (a, b):
                continue
            nd = nonneg(((D[a, t] + D[b, t]) - d) * 0.5)
            r[t] = ((r[t] - D[a, t]) - D[b, t]) + nd
            D[k, t] = D[t, k] = nd
            total += nd
        r[k] = total
        text[k] = joined
        if reuse_rows:
            i = active.index(b)
            active[i] = active[-1]
            active.pop()
        else:
            active = [t for t in active if t not in (a, b)] + [k]
            nxt += 1
    u, v = active
    h = nonneg(D[u, v]) * 0.5
    return f"({text[u]}:{h:.10f},{text[v]}:{h:.10f});"


MEMORY_SCRIPT = """
import resource, sys
import numpy as np
import veskar
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
n = 60000
aln = np.full((n, 1), ord("A"), dtype=np.uint8)
try:
    names = [f"s{i}" for i in range(n)]
    veskar.nj_newick_from_alignment_u8(aln, names, max_taxa=n, nj_approx=sys.argv[1], threads=int(sys.argv[2]))
except MemoryError:
    print("MemoryError")
"""


def run_beyond_memory(approx, threads, **env):
    """A tree of 60,000 taxa in a process limited to 3 GiB of address space, with the variables
    `env`; the finished process."""
    return subprocess.run(python_command(MEMORY_SCRIPT) + [approx, str(threads)], capture_output=True, text=True,
                          env=python_env(**env))
