"""Test helpers for trees: JC69 simulation on random trees, an independent NJ, split maps."""
import math

import numpy as np

BASES = np.frombuffer(b"ACGT", dtype=np.uint8)


def random_tree(n, rng, mean_len=0.08):
    """A random rooted binary tree as (children, lengths): node ids 0..n-1 are leaves."""
    active = list(range(n))
    children, lengths = {}, np.zeros(2 * n - 1)
    nxt = n
    while len(active) > 1:
        i, j = sorted(rng.choice(len(active), 2, replace=False))
        a, b = active[i], active[j]
        children[nxt] = (a, b)
        lengths[a] = rng.exponential(mean_len) + 0.005
        lengths[b] = rng.exponential(mean_len) + 0.005
        active = [x for x in active if x not in (a, b)] + [nxt]
        nxt += 1
    return children, lengths, nxt - 1


def simulate_jc(n, m, rng, mean_len=0.08, gamma_shape=None):
    """Alignment (n x m uint8) evolved under JC69 on a random tree, and the tree's Newick.

    With gamma_shape, every site runs at its own rate drawn from a gamma of mean 1."""
    children, lengths, root = random_tree(n, rng, mean_len)
    rates = np.ones(m) if gamma_shape is None else rng.gamma(gamma_shape, 1.0 / gamma_shape, m)
    seq = {root: rng.integers(0, 4, m)}
    order = [root]
    for v in order:
        for c in children.get(v, ()):
            t = lengths[c] * rates
            change = rng.random(m) < 1.0 - np.exp(-4.0 / 3.0 * t)
            s = seq[v].copy()
            s[change] = rng.integers(0, 4, int(change.sum()))
            seq[c] = s
            order.append(c)
    aln = np.stack([BASES[seq[i]] for i in range(n)])
    names = [f"t{i}" for i in range(n)]

    def newick(v):
        if v < n:
            return names[v]
        a, b = children[v]
        return f"({newick(a)}:{lengths[a]:.6f},{newick(b)}:{lengths[b]:.6f})"

    return aln, names, newick(root) + ";"


def pair_counts(aln):
    """Comparable sites and mismatches of every pair, from the letters (case-insensitive)."""
    up = np.where((aln >= 97) & (aln <= 122), aln - 32, aln)
    called = np.isin(up, BASES)
    n = aln.shape[0]
    comparable = np.zeros((n, n), dtype=np.int64)
    mismatched = np.zeros((n, n), dtype=np.int64)
    for i in range(n):
        for j in range(i + 1, n):
            both = called[i] & called[j]
            comparable[i, j] = comparable[j, i] = int(both.sum())
            mismatched[i, j] = mismatched[j, i] = int((up[i][both] != up[j][both]).sum())
    return comparable, mismatched


def jc_matrix(aln, min_overlap=1):
    """JC69 distances computed directly from the letters (1.0 without enough overlap)."""
    comparable, mismatched = pair_counts(aln)
    n = aln.shape[0]
    D = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            k = comparable[i, j]
            if k == 0 or k < min_overlap:
                d = 1.0
            else:
                q = min(max(mismatched[i, j] / k, 0.0), 0.749999999999)
                d = max(-0.75 * np.log(max(1.0 - 4.0 * q / 3.0, 1e-12)), 0.0)
            D[i, j] = D[j, i] = d
    return D


def numpy_nj(D, names):
    """Textbook neighbour joining; returns Newick with full-precision lengths."""
    D = D.astype(float).copy()
    labels = list(names)
    while len(labels) > 2:
        m = len(labels)
        r = D.sum(axis=1)
        Q = (m - 2) * D - r[:, None] - r[None, :]
        np.fill_diagonal(Q, np.inf)
        i, j = np.unravel_index(np.argmin(Q), Q.shape)
        i, j = min(i, j), max(i, j)
        d = D[i, j]
        li = max(0.5 * (d + (r[i] - r[j]) / (m - 2)), 0.0)
        lj = max(d - 0.5 * (d + (r[i] - r[j]) / (m - 2)), 0.0)
        new = np.maximum(0.5 * (D[i] + D[j] - d), 0.0)
        keep = [k for k in range(m) if k not in (i, j)]
        node = f"({labels[i]}:{float(li)!r},{labels[j]}:{float(lj)!r})"
        D2 = np.zeros((m - 1, m - 1))
        D2[:-1, :-1] = D[np.ix_(keep, keep)]
        D2[-1, :-1] = D2[:-1, -1] = new[keep]
        D = D2
        labels = [labels[k] for k in keep] + [node]
    h = max(D[0, 1], 0.0) / 2
    return f"({labels[0]}:{float(h)!r},{labels[1]}:{float(h)!r});"


def split_lengths(newick, names):
    """{unrooted split: length}; the split is the leaf set on the side without names[0]."""
    import dendropy

    tree = dendropy.Tree.get(data=newick, schema="newick", preserve_underscores=True)
    full = frozenset(names)
    out = {}
    leafsets = {}
    for node in tree.postorder_node_iter():
        if node.is_leaf():
            leafsets[node] = frozenset([node.taxon.label])
        else:
            leafsets[node] = frozenset().union(*(leafsets[c] for c in node.child_nodes()))
        if node.parent_node is None:
            continue
        s = leafsets[node]
        if names[0] in s:
            s = full - s
        if not s or s == full:
            continue
        out[s] = out.get(s, 0.0) + (node.edge.length or 0.0)
    return out


def rf_distance(nwk_a, nwk_b, names):
    """Robinson-Foulds distance over non-trivial splits."""
    a = {s for s in split_lengths(nwk_a, names) if 1 < len(s) < len(names) - 1}
    b = {s for s in split_lengths(nwk_b, names) if 1 < len(s) < len(names) - 1}
    return len(a ^ b)


IUPAC = {
    "A": "A", "C": "C", "G": "G", "T": "T", "U": "T", "M": "AC", "R": "AG", "W": "AT", "S": "CG", "Y": "CT",
    "K": "GT", "B": "CGT", "D": "AGT", "H": "ACT", "V": "ACG",
}


def tip_matrix(aln):
    """(n, m, 4) state weights of the letters (anything unknown: all four states)."""
    table = np.ones((256, 4))
    for letter, states in IUPAC.items():
        row = np.array([float(b in states) for b in "ACGT"])
        table[ord(letter)] = row
        table[ord(letter.lower())] = row
    return table[aln]


def jc_loglik(newick, aln, names):
    """Felsenstein pruning under JC69 with lengths clamped to [1e-8, 10], from a Newick string."""
    import dendropy

    tree = dendropy.Tree.get(data=newick, schema="newick", preserve_underscores=True)
    tips = tip_matrix(aln)
    row = {name: i for i, name in enumerate(names)}
    partial = {}
    for node in tree.postorder_node_iter():
        if node.is_leaf():
            partial[node] = tips[row[node.taxon.label]]
            continue
        acc = np.ones((aln.shape[1], 4))
        for child in node.child_nodes():
            t = min(max(child.edge.length or 0.0, 1e-8), 10.0)
            e = np.exp(-4.0 / 3.0 * t)
            P = np.full((4, 4), 0.25 - 0.25 * e)
            np.fill_diagonal(P, 0.25 + 0.75 * e)
            acc = acc * (partial[child] @ P.T)
        partial[node] = acc
    root = partial[tree.seed_node]
    return float(np.log(0.25 * root.sum(axis=1)).sum())


def p_matrix(aln):
    """Uncorrected mismatch fractions (1.0 without a comparable site)."""
    comparable, mismatched = pair_counts(aln)
    D = np.where(comparable > 0, mismatched / np.maximum(comparable, 1), 1.0)
    np.fill_diagonal(D, 0.0)
    return D


def plain_distances(aln, corrected):
    """{(i, j): distance} in plain Python floats: JC69 (corrected) or the mismatch fraction; 1.0 without overlap."""
    comparable, mismatched = pair_counts(aln)
    D = {}
    for i in range(len(aln)):
        for j in range(i + 1, len(aln)):
            k = int(comparable[i, j])
            if k == 0:
                d = 1.0
            else:
                d = min(int(mismatched[i, j]) / k, 1.0)
                if corrected:
                    q = min(max(d, 0.0), 0.749999999999)
                    d = math.log(max(((q * -4.0) / 3.0) + 1.0, 1e-12)) * -0.75
                    d = 1.0 if not math.isfinite(d) else (d if d > 0 else 0.0)
            D[i, j] = D[j, i] = d
    return D


def plain_nj_text(D, names, split, root_half):
    """Neighbour joining in list order (sequential row sums, first smallest Q) as Newick text.

    split(d, r_a, r_b, m) gives the two printed lengths of a join; root_half(d) the root's."""
    n = len(names)
    nonneg = lambda v: v if v > 0 and math.isfinite(v) else 0.0  # noqa: E731
    text = {i: names[i] for i in range(n)}
    active, nxt = list(range(n)), n
    while len(active) > 2:
        m = len(active)
        r = {}
        for a in active:
            s = 0.0
            for k in active:
                if k != a:
                    s += D[a, k]
            r[a] = s
        best, pair = math.inf, (active[0], active[1])
        for x in range(m):
            for y in range(x + 1, m):
                a, b = active[x], active[y]
                q = (m - 2) * D[a, b] - r[a] - r[b]
                if q < best:
                    best, pair = q, (a, b)
        a, b = pair
        d = D[a, b]
        la, lb = split(d, r[a], r[b], m)
        text[nxt] = f"({text.pop(a)}:{la:.10f},{text.pop(b)}:{lb:.10f})"
        for k in active:
            if k not in (a, b):
                D[nxt, k] = D[k, nxt] = nonneg(((D[a, k] + D[b, k]) - d) * 0.5)
        active = [k for k in active if k not in (a, b)] + [nxt]
        nxt += 1
    a, b = active
    h = root_half(D[a, b])
    return f"({text[a]}:{h:.10f},{text[b]}:{h:.10f});"


def iqtree_loglik(newick, aln, names, model, workdir, tag="t"):
    """IQ-TREE's log-likelihood of the topology with its own branch lengths (-te), or None
    when IQ-TREE is not installed."""
    import re
    import shutil
    import subprocess

    exe = shutil.which("iqtree2") or shutil.which("iqtree")
    if exe is None:
        return None
    fasta = workdir / "aln.fa"
    if not fasta.exists():
        fasta.write_text("".join(f">{n}\n{r.tobytes().decode()}\n" for n, r in zip(names, aln)))
    tree = workdir / f"{tag}.nwk"
    tree.write_text(newick)
    subprocess.run([exe, "-s", str(fasta), "-m", model, "-te", str(tree), "-pre", str(workdir / tag), "-nt", "1",
                    "-quiet", "-redo"], check=True, capture_output=True)
    text = (workdir / f"{tag}.iqtree").read_text()
    return float(re.search(r"Log-likelihood of the tree:\s+(-?[\d.]+)", text).group(1))
