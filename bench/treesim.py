"""Alignments simulated under JC69 on random trees, shared by the tree benchmarks."""
import numpy as np

BASES = np.frombuffer(b"ACGT", dtype=np.uint8)


def simulate(n, m, seed, mean_len=0.05, gamma_shape=None):
    """(alignment n x m uint8, names, true tree Newick). With gamma_shape, each site evolves at
    its own rate, drawn from a gamma distribution of mean 1."""
    rng = np.random.default_rng(seed)
    active = list(range(n))
    children, length = {}, np.zeros(2 * n - 1)
    nxt = n
    while len(active) > 1:
        i, j = rng.choice(len(active), 2, replace=False)
        a, b = active[i], active[j]
        children[nxt] = (a, b)
        length[a] = rng.exponential(mean_len) + 0.002
        length[b] = rng.exponential(mean_len) + 0.002
        active[min(i, j)] = nxt
        active.pop(max(i, j))
        nxt += 1
    root = nxt - 1
    rates = np.ones(m) if gamma_shape is None else rng.gamma(gamma_shape, 1.0 / gamma_shape, m)
    seq = {root: rng.integers(0, 4, m, dtype=np.uint8)}
    stack = [root]
    out = np.empty((n, m), dtype=np.uint8)
    while stack:
        v = stack.pop()
        s = seq.pop(v)
        if v < n:
            out[v] = BASES[s]
            continue
        for c in children[v]:
            change = rng.random(m) < 1.0 - np.exp(-4.0 / 3.0 * length[c] * rates)
            t = s.copy()
            t[change] = rng.integers(0, 4, int(change.sum()), dtype=np.uint8)
            seq[c] = t
            stack.append(c)
    names = [f"t{i}" for i in range(n)]

    def newick(v):
        st = [(v, 0)]
        text = []
        while st:
            x, step = st.pop()
            if x < n:
                text.append(names[x])
                continue
            a, b = children[x]
            if step == 0:
                text.append("(")
                st.append((x, 1))
                st.append((a, 0))
            elif step == 1:
                text.append(f":{length[a]:.6f},")
                st.append((x, 2))
                st.append((b, 0))
            else:
                text.append(f":{length[b]:.6f})")
        return "".join(text) + ";"

    return out, names, newick(root)


def jc_matrix(aln):
    """JC69 distances (1.0 where two samples share no called site), by one-hot products."""
    onehot = [(aln == b).astype(np.float32) for b in BASES]
    called = sum(onehot)
    comparable = called @ called.T
    shared = sum(x @ x.T for x in onehot)
    with np.errstate(divide="ignore", invalid="ignore"):
        p = np.where(comparable > 0, (comparable - shared) / np.maximum(comparable, 1), 0.0).astype(np.float64)
    q = np.clip(p, 0.0, 0.749999999999)
    d = -0.75 * np.log(np.maximum(1.0 - 4.0 * q / 3.0, 1e-12))
    d = np.maximum(d, 0.0)
    d[comparable == 0] = 1.0
    np.fill_diagonal(d, 0.0)
    return d


def write_phylip(path, D, names):
    with open(path, "w") as f:
        f.write(f"{len(names)}\n")
        for name, row in zip(names, D):
            f.write(name.ljust(10) + " " + " ".join(np.char.mod("%.10f", row)) + "\n")
