"""Independent neighbour-joining references: BIONJ in plain Python, and R ape's nj/bionj."""
import math
import shutil
import subprocess

import numpy as np

BASES = np.frombuffer(b"ACGT", dtype=np.uint8)
JC_CAP = 0.749999999999


def pair_stats(aln):
    """{(i, j): (mismatch fraction, comparable sites)} for i < j; None without a comparable site."""
    up = np.where((aln >= 97) & (aln <= 122), aln - 32, aln)
    called = np.isin(up, BASES)
    out = {}
    for i in range(len(aln)):
        for j in range(i + 1, len(aln)):
            both = called[i] & called[j]
            c = int(both.sum())
            out[i, j] = None if c == 0 else (min(int((up[i][both] != up[j][both]).sum()) / c, 1.0), c)
    return out


def jc69(p):
    q = min(max(p, 0.0), JC_CAP)
    d = math.log(max(((q * -4.0) / 3.0) + 1.0, 1e-12)) * -0.75
    return (d if d > 0 else 0.0) if math.isfinite(d) else 1.0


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
    stats = pair_stats(aln)
    D, V = {}, {}
    for (i, j), s in stats.items():
        if s is None:
            d = v = 1.0
        else:
            d = jc69(s[0])
            v = variance(mode, s[0], s[1], d)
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
