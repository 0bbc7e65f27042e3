"""Trees without veskar: JC69 simulation on random trees, distances, a textbook NJ, split maps,
the JC69 likelihood by pruning, and the files and scores of the peer tree tools."""
import math
import re
import shutil
import subprocess
from collections import deque

import numpy as np

BASES = np.frombuffer(b"ACGT", dtype=np.uint8)


def rows(*seqs):
    """An alignment (samples x sites uint8) from one text per sample."""
    return np.array([list(s.encode()) for s in seqs], dtype=np.uint8)


def random_tree(n, rng, mean_len=0.08):
    """A random rooted binary tree as (children, lengths, root): node ids 0..n-1 are leaves."""
    active = list(range(n))
    children, lengths = {}, np.zeros(2 * n - 1)
    nxt = n
    while len(active) > 1:
        i, j = sorted(rng.choice(len(active), 2, replace=False))
        a, b = active[i], active[j]
        children[nxt] = (a, b)
        lengths[a] = rng.exponential(mean_len) + 0.005
        lengths[b] = rng.exponential(mean_len) + 0.005
        del active[j], active[i]
        active.append(nxt)
        nxt += 1
    return children, lengths, nxt - 1


def simulate_jc(n, m, rng, mean_len=0.08, gamma_shape=None):
    """(alignment n x m uint8 of ACGT, names t0.., the tree's Newick) evolved under JC69 on a random tree.

    With gamma_shape, every site runs at its own rate drawn from a gamma of mean 1."""
    children, lengths, root = random_tree(n, rng, mean_len)
    rates = np.ones(m) if gamma_shape is None else rng.gamma(gamma_shape, 1.0 / gamma_shape, m)
    aln = np.empty((n, m), dtype=np.uint8)
    seq = {root: rng.integers(0, 4, m).astype(np.uint8)}
    queue = deque([root])  # breadth first; a sequence is dropped once its children have theirs
    while queue:
        v = queue.popleft()
        s = seq.pop(v)
        if v < n:
            aln[v] = BASES[s]
            continue
        for c in children[v]:
            change = rng.random(m) < 1.0 - np.exp(-4.0 / 3.0 * lengths[c] * rates)
            t = s.copy()
            t[change] = rng.integers(0, 4, int(change.sum()))
            seq[c] = t
            queue.append(c)
    names = [f"t{i}" for i in range(n)]

    def newick(v):
        if v < n:
            return names[v]
        a, b = children[v]
        return f"({newick(a)}:{lengths[a]:.6f},{newick(b)}:{lengths[b]:.6f})"

    return aln, names, newick(root) + ";"


def evolve_jc(newick, m, rng, gamma_shape=None):
    """(alignment of the tree's leaves x m sites, their names in leaf order) evolved under JC69 along
    the tree of a Newick text; with gamma_shape, each site at its own rate from a gamma of mean 1."""
    tree = parse_newick(newick)
    rates = np.ones(m) if gamma_shape is None else rng.gamma(gamma_shape, 1.0 / gamma_shape, m)
    seq = {tree.seed_node: rng.integers(0, 4, m).astype(np.uint8)}
    for node in tree.preorder_node_iter():
        for child in node.child_nodes():
            change = rng.random(m) < 1.0 - np.exp(-4.0 / 3.0 * (child.edge.length or 0.0) * rates)
            s = seq[node].copy()
            s[change] = rng.integers(0, 4, int(change.sum()))
            seq[child] = s
    leaves = list(tree.leaf_node_iter())
    return np.stack([BASES[seq[leaf]] for leaf in leaves]), [leaf.taxon.label for leaf in leaves]


def pair_counts(aln):
    """Comparable sites and mismatches of every pair (zero diagonal), from the letters, case-insensitive."""
    n, m = aln.shape
    assert m < 2**24  # float32 products of 0/1 count exactly below this
    up = np.where((aln >= 97) & (aln <= 122), aln - 32, aln)
    called = np.zeros((n, m), np.float32)
    shared = np.zeros((n, n), np.float64)
    for b in BASES:
        onehot = (up == b).astype(np.float32)
        called += onehot
        shared += onehot @ onehot.T
    comparable = (called @ called.T).astype(np.int64)
    mismatched = comparable - shared.astype(np.int64)
    np.fill_diagonal(comparable, 0)
    np.fill_diagonal(mismatched, 0)
    return comparable, mismatched


def jc_matrix(aln, min_overlap=1):
    """JC69 distances from the letters (1.0 without enough overlap)."""
    comparable, mismatched = pair_counts(aln)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = np.clip(mismatched / comparable, 0.0, 0.749999999999)
        d = np.maximum(-0.75 * np.log(np.maximum(1.0 - 4.0 * q / 3.0, 1e-12)), 0.0)
    d[(comparable == 0) | (comparable < min_overlap)] = 1.0
    np.fill_diagonal(d, 0.0)
    return d


def p_matrix(aln):
    """Uncorrected mismatch fractions (1.0 without a comparable site)."""
    comparable, mismatched = pair_counts(aln)
    D = np.where(comparable > 0, mismatched / np.maximum(comparable, 1), 1.0)
    np.fill_diagonal(D, 0.0)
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


def parse_newick(newick):
    import dendropy

    return dendropy.Tree.get(data=newick, schema="newick", preserve_underscores=True)


def split_lengths(newick, names):
    """{unrooted split: length}; the split is the leaf set on the side without names[0]."""
    tree = parse_newick(newick)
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


def split_supports(newick, names):
    """{non-trivial split (the leaf set without names[0]): the support printed on its node, or None}."""
    tree = parse_newick(newick)
    full, leafsets, out = frozenset(names), {}, {}
    for nd in tree.postorder_node_iter():
        leafsets[nd] = (frozenset([nd.taxon.label]) if nd.is_leaf()
                        else frozenset().union(*(leafsets[c] for c in nd.child_nodes())))
        if nd.is_leaf() or nd.parent_node is None:
            continue
        s = leafsets[nd] if names[0] not in leafsets[nd] else full - leafsets[nd]
        if 1 < len(s) < len(names) - 1:
            out[s] = float(nd.label) if nd.label not in (None, "") else None
    return out


def auc(pos, neg):
    """Probability that a score of `pos` outranks one of `neg` (ties count half; NaN if either is empty)."""
    if len(pos) == 0 or len(neg) == 0:
        return float("nan")
    p, q = np.asarray(pos)[:, None], np.asarray(neg)[None, :]
    return float(((p > q).sum() + 0.5 * (p == q).sum()) / (p.size * q.size))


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
    """Felsenstein pruning under JC69 with lengths clamped to [1e-8, 10], partials rescaled per site."""
    return jc_loglik_of_tree(parse_newick(newick), aln, names)


def jc_loglik_of_tree(tree, aln, names):
    """jc_loglik of a parsed tree (its edge lengths may have been changed in place)."""
    tips = tip_matrix(aln)
    row = {name: i for i, name in enumerate(names)}
    partial, logscale = {}, np.zeros(aln.shape[1])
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
            acc = acc * (partial.pop(child) @ P.T)
        w = acc.max(axis=1)
        logscale += np.log(w)
        partial[node] = acc / w[:, None]
    return float((np.log(0.25 * partial[tree.seed_node].sum(axis=1)) + logscale).sum())


def jc_fitted_loglik(newick, aln, names):
    """The JC69 log-likelihood of the tree's topology at its best branch lengths (the tree taken as
    unrooted), from L-BFGS on the exact gradient over the distinct site patterns; and the fitted
    lengths by node of the parsed tree, as (log-likelihood, tree)."""
    from scipy.optimize import minimize

    tree = parse_newick(newick)
    cols, counts = np.unique(aln, axis=1, return_counts=True)
    tips = tip_matrix(cols)
    row = {name: i for i, name in enumerate(names)}
    post = list(tree.postorder_node_iter())
    root = tree.seed_node
    # A root of two branches: they act as one, the first carries their sum, the other stays at 0.
    tied = root.child_nodes()[1:] if len(root.child_nodes()) == 2 else []
    free = [nd for nd in post if nd is not root and nd not in tied]
    where = {nd: i for i, nd in enumerate(free)}

    def messages(t, v):  # v carried along branches of lengths t (one per pattern row)
        e = np.exp(-4.0 / 3.0 * t)
        return e * v + (1.0 - e) / 4.0 * v.sum(axis=-1, keepdims=True)

    def value_and_grad(x):
        lens = {nd: x[where[nd]] if nd in where else 0.0 for nd in post if nd is not root}
        down, dscale, msg = {}, {}, {}
        for nd in post:
            if nd.is_leaf():
                down[nd], dscale[nd] = tips[row[nd.taxon.label]], np.zeros(cols.shape[1])
            else:
                acc, sc = 1.0, 0.0
                for c in nd.child_nodes():
                    acc, sc = acc * msg[c], sc + dscale[c]
                w = acc.max(axis=1)
                down[nd], dscale[nd] = acc / w[:, None], sc + np.log(w)
            if nd is not root:
                msg[nd] = messages(lens[nd], down[nd])
        site = np.log(0.25 * down[root].sum(axis=1)) + dscale[root]
        # Outside vectors: up[c] is everything but c's subtree, seen at c's parent.
        up, grad = {}, np.zeros(len(free))
        for nd in reversed(post):
            if nd.is_leaf():
                continue
            above = np.full((cols.shape[1], 4), 0.25) if nd is root else messages(lens[nd], up[nd])
            for c in nd.child_nodes():
                o = above
                for s in nd.child_nodes():
                    if s is not c:
                        o = o * msg[s]
                up[c] = o / o.max(axis=1, keepdims=True)
                if c in where:
                    t = lens[c]
                    e = np.exp(-4.0 / 3.0 * t)
                    v = down[c]
                    dv = -4.0 / 3.0 * e * (v - v.sum(axis=1, keepdims=True) / 4.0)
                    ratio = (up[c] * dv).sum(axis=1) / (up[c] * msg[c]).sum(axis=1)
                    grad[where[c]] = (counts * ratio).sum()
        return -(counts * site).sum(), -grad

    x0 = [min(max(nd.edge.length or 0.01, 1e-6), 1.0) for nd in free]
    r = minimize(value_and_grad, x0, jac=True, method="L-BFGS-B", bounds=[(1e-8, 10.0)] * len(free),
                 options={"maxiter": 2000, "ftol": 1e-14, "gtol": 1e-9})
    for nd in free:
        nd.edge.length = float(r.x[where[nd]])
    for nd in tied:
        nd.edge.length = 0.0
    return -float(r.fun), tree


def jc69(p):
    """The JC69 distance of a mismatch fraction in plain Python floats, with its clamps."""
    q = min(max(p, 0.0), 0.749999999999)
    d = math.log(max(((q * -4.0) / 3.0) + 1.0, 1e-12)) * -0.75
    return 1.0 if not math.isfinite(d) else (d if d > 0 else 0.0)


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
                    d = jc69(d)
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


def vector_nj_text(D, names, split, root_half):
    """plain_nj_text (same D: {(i, j): distance}) restated with numpy, fast enough for a few
    hundred samples: each row sum a running sum along the active list (np.cumsum adds left to
    right), the first smallest Q in row-major order over the pairs x < y of that list (NaN
    never wins)."""
    n = len(names)
    M = np.zeros((2 * n, 2 * n))
    for (i, j), d in D.items():  # plain_distances' {(i, j): distance}
        M[i, j] = d
    text = {i: names[i] for i in range(n)}
    active, nxt = list(range(n)), n
    while len(active) > 2:
        m = len(active)
        A = M[np.ix_(active, active)]
        off = A[~np.eye(m, dtype=bool)].reshape(m, m - 1)  # each row without its own entry
        r = np.cumsum(off, axis=1)[:, -1]
        Q = (m - 2) * A - r[:, None] - r[None, :]
        Q[np.tril_indices(m)] = np.inf
        Q[np.isnan(Q)] = np.inf
        x, y = np.unravel_index(np.argmin(Q), Q.shape) if np.isfinite(Q).any() else (0, 1)
        a, b = active[x], active[y]
        d = M[a, b]
        la, lb = split(d, r[x], r[y], m)
        text[nxt] = f"({text.pop(a)}:{la:.10f},{text.pop(b)}:{lb:.10f})"
        new = ((A[x] + A[y]) - d) * 0.5
        new = np.where((new > 0) & np.isfinite(new), new, 0.0)
        M[nxt, active] = M[active, nxt] = new
        active = [k for k in active if k not in (a, b)] + [nxt]
        nxt += 1
    a, b = active
    h = root_half(M[a, b])
    return f"({text[a]}:{h:.10f},{text[b]}:{h:.10f});"


def write_phylip(path, D, names, decimals=12):
    """A square PHYLIP distance matrix, names padded to ten characters."""
    with open(path, "w") as f:
        f.write(f"{len(names)}\n")
        for name, row in zip(names, D):
            f.write(name.ljust(10) + " " + " ".join(np.char.mod(f"%.{decimals}f", row)) + "\n")


def write_fasta(path, aln, names):
    with open(path, "w") as f:
        f.writelines(f">{name}\n{row.tobytes().decode()}\n" for name, row in zip(names, aln))


def iqtree_score(fasta, newick, tag, out_dir, model="JC", fixed_lengths=False):
    """IQ-TREE's log-likelihood under `model` of the tree's topology with its own branch lengths (-te),
    or with the lengths the tree carries (fixed_lengths: -blfix; the model's parameters are still fitted)."""
    path = out_dir / f"{tag}.nwk"
    path.write_text(newick)
    exe = shutil.which("iqtree2") or shutil.which("iqtree")
    subprocess.run([exe, "-s", str(fasta), "-m", model, "-te", str(path), "-pre", str(out_dir / tag), "-nt", "1",
                    "-quiet", "-redo"] + (["-blfix"] if fixed_lengths else []), check=True, capture_output=True)
    text = (out_dir / f"{tag}.iqtree").read_text()
    return float(re.search(r"Log-likelihood of the tree:\s+(-?[\d.]+)", text).group(1))
