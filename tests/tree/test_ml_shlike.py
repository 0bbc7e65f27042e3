"""SH-like local supports: every search mode, worker-count invariance, separation of true and
false splits, an independent computation of a quartet's support (replicate table, weights, RELL
counting, winsorisation, adaptive counts, recheck), refused settings and Ctrl+C."""
import math
import re
import signal
import subprocess
import time

import numpy as np
import pytest

import veskar
from helpers.processes import python_command, python_env
from helpers.stream_reference import Stream
from helpers.trees import auc, parse_newick, simulate_jc, split_lengths, split_supports, tip_matrix

ml = veskar.ml_newick_from_alignment_u8
M64 = (1 << 64) - 1


def supports_of(newick):
    return [float(x) for x in re.findall(r"\)([0-9]+\.[0-9]+)", newick)]


@pytest.mark.parametrize("mode", ["exact", "approx", "compat"])
def test_supports_for_every_mode(mode):
    aln, names, _ = simulate_jc(40, 400, np.random.default_rng(4), mean_len=0.06, gamma_shape=0.8)
    out = ml(aln, names, ml_mode=mode, bootstrap_niter=100, support_mode="shlike", threads=1)
    assert ml(aln, names, ml_mode=mode, bootstrap_niter=100, support_mode="shlike", threads=2) == out
    assert ml(aln, names, ml_mode=mode, bootstrap_niter=100, support_mode="Local", threads=8) == out
    # Supports never move the tree; they follow the Newick rules: 3 decimals after non-root
    # internal nodes, none on the root.
    assert re.sub(r"\)[0-9.]+", ")", out) == ml(aln, names, ml_mode=mode)
    labels = re.findall(r"\)([0-9.]*)", out)
    assert labels[-1] == ""
    values = supports_of(out)
    assert len(values) >= len(names) - 3 and all(0.0 <= v <= 1.0 for v in values)
    assert all(len(x.split(".")[1]) == 3 for x in labels if x)


def test_supports_over_many_edges_and_replicate_steps_do_not_depend_on_threads():
    # 147 edges in three batches, each batch counted a few thousand replicates at a time.
    aln, names, _ = simulate_jc(150, 300, np.random.default_rng(2))
    base = ml(aln, names, bootstrap_niter=3000, support_mode="shlike", threads=1)
    assert len(supports_of(base)) >= 140
    for t in (2, 5):
        assert ml(aln, names, bootstrap_niter=3000, support_mode="shlike", threads=t) == base


def test_seed_moves_supports_not_the_tree(monkeypatch):
    aln, names, _ = simulate_jc(30, 300, np.random.default_rng(6), mean_len=0.08)
    a = ml(aln, names, bootstrap_niter=40, support_mode="shlike")
    assert ml(aln, names, bootstrap_niter=40, support_mode="shlike") == a
    monkeypatch.setenv("VESKAR_ML_BOOTSTRAP_SEED", "12345")
    b = ml(aln, names, bootstrap_niter=40, support_mode="shlike")
    assert re.sub(r"\)[0-9.]+", ")", a) == re.sub(r"\)[0-9.]+", ")", b)
    assert supports_of(a) != supports_of(b)


def test_true_splits_get_high_support():
    aln, names, truth = simulate_jc(200, 1000, np.random.default_rng(5), mean_len=0.03, gamma_shape=0.6)
    out = ml(aln, names, ml_mode="exact", bootstrap_niter=200, support_mode="shlike")
    true_splits = set(split_lengths(truth, names))
    supports = split_supports(out, names)
    pos = [v for s, v in supports.items() if s in true_splits]
    neg = [v for s, v in supports.items() if s not in true_splits]
    assert None not in pos + neg
    assert len(neg) >= 10 and len(pos) >= 150
    assert np.mean(pos) > np.mean(neg) + 0.5
    assert auc(pos, neg) > 0.9


# ---- an independent computation of the support of a four-taxon tree's one internal edge ----

TIPS = {"A": "A", "C": "C", "G": "G", "T": "T", "R": "AG", "Y": "CT"}


def tip(letter):
    states = TIPS.get(letter, "ACGT")
    return [float(s in states) for s in "ACGT"]


def stratified(N, n, seed):
    if n >= N:
        return list(range(N))
    st, out = Stream(seed), []
    for j in range(n):
        lo, hi = j * N // n, (j + 1) * N // n
        out.append(min(st.uniform_int(lo, hi) if hi - lo >= 2 else lo, N - 1))
    return sorted(set(out))


def uniform_real(st, lo, hi):
    x = lo + (hi - lo) * ((st.next_u64() >> 11) * 2.0 ** -53)
    return x if x < hi else math.nextafter(hi, lo)


def site_weights(cols, n_taxa):
    out = []
    for col in cols:
        counts = [sum(1 for c in col if c == b or (b == "T" and c == "U")) for b in "ACGT"]
        c = sum(counts)
        if c <= 1:
            out.append(1e-8)
            continue
        h = 1.0 - sum((k / c) ** 2 for k in counts)
        f = 1.25 if sum(k >= 2 for k in counts) >= 2 else 1.0
        out.append(max(f * max(c / n_taxa, 0.05) * max(h, 0.0), 1e-8))
    w = np.maximum(np.array(out), 1e-12) ** 0.8
    return 0.15 * max(w.mean(), 1e-12) + 0.85 * w


def u_of(x):
    return math.exp(-4.0 / 3.0 * min(max(x, 1e-8), 10.0))


def carry(v, length):
    u = u_of(length)
    out = np.array([u * x + (1 - u) / 4 * sum(v) for x in v])
    return out / out.max()


def up_through(leaf_vec, leaf_len, own_len):
    """The up vector of a root child whose sibling is a leaf, as the float cache stores it."""
    def trans(length):
        e = u_of(length)
        pd = 0.25 - 0.25 * e
        return pd, (0.25 + 0.75 * e) - pd

    pd, ps = trans(leaf_len)
    s = sum(leaf_vec)
    q = [0.25 * (pd * s + ps * x) for x in leaf_vec]
    pd, ps = trans(own_len)
    sq = sum(q)
    o = [pd * sq + ps * x for x in q]
    return np.array([float(np.float32(x / max(o))) for x in o])


def quartet_terms(aln, names, newick, sites, eps=1e-300):
    """ll0, d1, d2 per cached site, from the printed tree."""
    tree = parse_newick(newick)
    row = {n: i for i, n in enumerate(names)}
    kids = tree.seed_node.child_nodes()
    vec = lambda leaf, k: tip(chr(aln[row[leaf.taxon.label], k]))  # noqa: E731
    if all(not k.is_leaf() for k in kids):  # the root's two children are the edge
        x, h = kids
        a, b = x.child_nodes()
        c, d = h.child_nodes()
        t = x.edge.length + h.edge.length
        quads = [(carry(vec(a, k), a.edge.length), carry(vec(b, k), b.edge.length), carry(vec(c, k), c.edge.length),
                  carry(vec(d, k), d.edge.length)) for k in sites]
    else:
        w = next(k for k in kids if not k.is_leaf())
        leaf = next(k for k in kids if k.is_leaf())
        u = next(k for k in w.child_nodes() if not k.is_leaf())
        c = next(k for k in w.child_nodes() if k is not u)
        a, b = u.child_nodes()
        t = u.edge.length
        quads = []
        for k in sites:
            dv = up_through(vec(leaf, k), leaf.edge.length, w.edge.length)
            quads.append((carry(vec(a, k), a.edge.length), carry(vec(b, k), b.edge.length),
                          carry(vec(c, k), c.edge.length), dv / dv.max()))
    ut = u_of(t)
    ll = []
    for pairs in ((0, 1, 2, 3), (0, 2, 1, 3), (0, 3, 1, 2)):
        col = []
        for q in quads:
            X, Y = q[pairs[0]] * q[pairs[1]], q[pairs[2]] * q[pairs[3]]
            col.append(math.log(max(0.25 * float(np.sum(X * (ut * Y + (1 - ut) / 4 * Y.sum()))), eps)))
        ll.append(np.array(col))
    return ll[0], ll[0] - ll[1], ll[0] - ll[2]


def winsorize(v, low, high):
    v = v.copy()
    L = len(v)
    if L <= 7:
        return v
    lo = min(max(low, 0.0), 0.49) if math.isfinite(low) else 0.0
    hi = min(max(high, 0.51), 1.0) if math.isfinite(high) else 1.0
    if lo <= 0 and hi >= 1:
        return v
    s = np.sort(v)
    ilo = min(math.floor(lo * (L - 1)), L - 1)
    ihi = max(min(math.ceil(hi * (L - 1)), L - 1), ilo)
    return np.clip(v, s[ilo], s[ihi])


def edge_support(terms, niter, table, env):
    ll0, d1, d2 = (x.copy() for x in terms)
    n = max(len(d1), 1)
    margin = lambda: (abs(d1.sum()) / n + abs(d2.sum()) / n) / 2  # noqa: E731
    if env.get("WINSOR", "0") == "1":
        m = margin()
        low, high, apply = 0.01, 0.99, True
        if env.get("WINSOR_CONTINUOUS") == "1":
            X = min(max((0.05 - m) / (0.05 - 0.005), 0.0), 1.0)
            low, high = min(max(0.01 * X, 0.0), 0.49), min(max(1 - 0.01 * X, 0.51), 1.0)
            apply = low > 1e-12 or high < 0.999999999999
        elif env.get("WINSOR_LOWCONF_ONLY") == "1" and m > 0.005:
            apply = False
        if apply:
            d1, d2 = winsorize(d1, low, high), winsorize(d2, low, high)
    margin_test = env.get("FASTTREE_FORMULA") == "1"

    def count(first, end):
        hits = 0
        S0, S1, S2 = ll0.sum(), (ll0 - d1).sum(), (ll0 - d2).sum()
        for r in range(first, end):
            p = table[r]
            if not margin_test:
                hits += d1[p].sum() >= 0 and d2[p].sum() >= 0
            else:
                v = sorted([ll0[p].sum() - S0, (ll0[p] - d1[p]).sum() - S1, (ll0[p] - d2[p]).sum() - S2])
                hits += min(S0 - S1, S0 - S2) > v[2] - v[1]
        return hits

    if niter < 32:
        return count(0, niter) / niter
    pilot = min(niter, max(max(niter // 6, 12), 8))
    n_max = max(math.floor(1.35 * niter + 0.5), pilot)
    hits = count(0, pilot)
    p = hits / pilot
    Y = min(max(4 * p * (1 - p), 0.0), 1.0)
    a = min(max(1 / (8 * margin() + 1), 0.0), 1.0)
    Y = min(max(0.65 * Y + 0.35 * a, 0.0), 1.0)
    target = math.floor((0.5 + 0.85 * Y) * niter + 0.5)
    total = min(n_max, max(min(niter // 4 if niter > 35 else 8, n_max), target, pilot))
    if total > pilot:
        hits += count(pilot, total)
    return hits / total


def reference_support(aln, names, newick, niter, env, seed=20260321):
    n_sites = aln.shape[1]
    cache_sites = min(max(int(env.get("CACHE_SITES", n_sites)), 64), n_sites)

    def one_sample(sample_seed, table_seed, reps, draws):
        sites = stratified(n_sites, cache_sites, sample_seed)
        terms = quartet_terms(aln, names, newick, sites)
        d = min(max(draws, 1), len(sites))
        pilot_n = reps if reps < 32 else max(math.floor(1.35 * reps + 0.5), min(reps, max(reps // 6, 12)))
        st = Stream(table_seed)
        if env.get("WEIGHTED", "0") == "1":
            cols = [[chr(c) for c in aln[:, k]] for k in sites]
            cum = np.cumsum(site_weights(cols, aln.shape[0]))
            pos = [min(int(np.searchsorted(cum, uniform_real(st, 0.0, cum[-1]), side="right")), len(sites) - 1)
                   for _ in range(pilot_n * d)]
        else:
            pos = [st.uniform_int(0, len(sites)) for _ in range(pilot_n * d)]
        table = np.array(pos, dtype=np.int64).reshape(pilot_n, d)
        return edge_support(terms, reps, table, env)

    draws = int(env.get("DRAW_SITES", cache_sites))
    s1 = one_sample(seed ^ 0x9E3779B97F4A7C15, seed, niter, draws)
    if niter < 50 or not (0.2 <= s1 <= 0.95):
        return s1
    r2 = max(niter // 2, 1)
    seed2 = (seed + 0xD1B54A32D192ED03) & M64
    s2 = one_sample(seed2 ^ 0xA5A5A5A5A5A5A5A5, seed2, r2, draws)
    return (s2 * r2 + s1 * niter) / (niter + r2)


CLEAR, STAR = (0.05, 0.12, 0.3, 0.35), (0.22, 0.25, 0.25, 0.28)
FORMER = {"WINSOR": "1", "WEIGHTED": "1", "CACHE_SITES": "2048", "CACHE_MB": "112"}
CASES = [
    (10, CLEAR, {}),
    (40, CLEAR, {}),
    (40, CLEAR, FORMER),
    (40, CLEAR, {"WEIGHTED": "1", "FASTTREE_FORMULA": "1"}),
    (36, CLEAR, {"WINSOR_CONTINUOUS": "1", "CACHE_SITES": "64", "DRAW_SITES": "50"}),
    (33, CLEAR, {"WINSOR_LOWCONF_ONLY": "1"}),
    (34, CLEAR, {"WINSOR": "0", "CACHE_SITES": "80"}),
    (64, CLEAR, {}),
    (60, STAR, {}),  # borderline supports: a second sample of sites (the recheck)
    (60, STAR, FORMER),
    (31, STAR, {"WEIGHTED": "1"}),
    (80, STAR, {"FASTTREE_FORMULA": "1", "CACHE_SITES": "100"}),
]
CASE_IDS = [f"{n}-{'clear' if r is CLEAR else 'star'}-{('former' if e is FORMER else '-'.join(e)) or 'default'}"
            for n, r, e in CASES]


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("niter, rates, env", CASES, ids=CASE_IDS)
def test_quartet_support_matches_an_independent_computation(seed, niter, rates, env, monkeypatch):
    rng = np.random.default_rng(seed)
    # Four taxa from one sequence: two close ones (a clear edge) or all alike (a star).
    base = rng.choice(np.frombuffer(b"ACGT", dtype=np.uint8), 150)
    aln = np.tile(base, (4, 1))
    for i, rate in enumerate(rates):
        flip = rng.random(150) < rate
        aln[i, flip] = rng.choice(np.frombuffer(b"ACGT", dtype=np.uint8), int(flip.sum()))
    aln[rng.random(aln.shape) < 0.03] = ord("N")
    aln[rng.random(aln.shape) < 0.02] = ord("R")
    names = ["a", "b", "c", "d"]
    monkeypatch.setenv("VESKAR_ML_EXACT_MIN_IMPROVE", "1e300")  # the NJ tree as it is
    monkeypatch.setenv("VESKAR_ML_BOOTSTRAP_SEED", str(100 + seed))
    env = {"OPT_T": "0", "FASTTREE_FORMULA": "0"} | env  # the reference keeps the internal length
    for k, v in env.items():
        monkeypatch.setenv("VESKAR_ML_SHLIKE_" + k, v)
    out = ml(aln, names, ml_mode="exact", bootstrap_niter=niter, support_mode="shlike")
    got = supports_of(out)
    assert len(set(got)) == 1  # one internal edge (shown once or on both root children)
    want = reference_support(aln, names, re.sub(r"\)[0-9.]+", ")", out), niter, env, seed=100 + seed)
    assert got[0] == float(f"{want:.3f}")


# ---- RELL on a whole tree: every site, no weights, no winsorising ----


def clamp_len(x):
    return min(max(x, 1e-8), 10.0)


def nni_pairings(newick, aln, names):
    """{split: (internal length, [(P, Q) per pairing])} per internal edge of the unrooted tree:
    the tree's pairing first, then its two NNI neighbours; P and Q are the per-site products of
    the two subtree vectors on each side, every branch but the internal one as printed (JC69)."""
    tree = parse_newick(newick)
    tips = tip_matrix(aln)
    row = {n: i for i, n in enumerate(names)}
    adj = {}
    root = tree.seed_node
    a, b = root.child_nodes()
    for nd in tree.preorder_node_iter():
        if nd is not root and nd.parent_node is not root:
            adj.setdefault(nd, []).append((nd.parent_node, nd.edge.length))
            adj.setdefault(nd.parent_node, []).append((nd, nd.edge.length))
    adj.setdefault(a, []).append((b, a.edge.length + b.edge.length))
    adj.setdefault(b, []).append((a, a.edge.length + b.edge.length))
    memo = {}

    def carry(v, t):
        u = math.exp(-4.0 / 3.0 * clamp_len(t))
        out = u * v + (1 - u) / 4 * v.sum(axis=1, keepdims=True)
        return out / out.max(axis=1, keepdims=True)

    def toward(v, u):
        """(vector at v of the side of v without u, its leaves)."""
        if (v, u) not in memo:
            if v.is_leaf():
                memo[v, u] = tips[row[v.taxon.label]], frozenset([v.taxon.label])
            else:
                vec, leaves = 1.0, frozenset()
                for w, t in adj[v]:
                    if w is not u:
                        x, lw = toward(w, v)
                        vec, leaves = vec * carry(x, t), leaves | lw
                memo[v, u] = vec / vec.max(axis=1, keepdims=True), leaves
        return memo[v, u]

    out = {}
    for u in adj:
        for v, t in adj[u]:
            if u.is_leaf() or v.is_leaf() or id(u) > id(v):
                continue
            A, B = (carry(toward(w, u)[0], s) for w, s in adj[u] if w is not v)
            C, D = (carry(toward(w, v)[0], s) for w, s in adj[v] if w is not u)
            side = toward(v, u)[1]
            split = side if names[0] not in side else frozenset(names) - side
            out[split] = (t, [(A * B, C * D), (A * C, B * D), (A * D, B * C)])
    return out


def site_logliks(P, Q, x):
    u = math.exp(-4.0 / 3.0 * clamp_len(x))
    return np.log(0.25 * (P * (u * Q + (1 - u) / 4 * Q.sum(axis=1, keepdims=True))).sum(axis=1))


def best_length(P, Q, t):
    """A grid around the tree's length, then two rounds of steps around the best point."""
    t0 = clamp_len(t)
    grid = [0.25 * t0, 0.5 * t0, 0.75 * t0, t0, 1.25 * t0, 1.5 * t0, 2.0 * t0, t0 + 0.01, t0 + 0.05, t0 - 0.01,
            t0 - 0.05, 1e-6, 1e-4, 0.01]
    best_x, best = t0, -math.inf
    for k, x in enumerate(grid):
        f = site_logliks(P, Q, x).sum()
        if k == 0 or f > best:
            best_x, best = clamp_len(x), f
    N = max(0.35 * best_x, 0.01)
    for step in (N, N / 2):
        for off in (-step, -step / 2, step / 2, step):
            x = clamp_len(best_x + off)
            f = site_logliks(P, Q, x).sum()
            if f > best:
                best_x, best = x, f
    return best_x


def rell_counts(pairings, table, opt_t, centred, band):
    """(sure, possible) counts of replicates that keep the tree's pairing, by plain RELL (the tree
    wins on both differences) or centred (the SH-like test); values within `band` of the
    threshold may fall either way."""
    t, pairs = pairings
    ll = [site_logliks(P, Q, best_length(P, Q, t) if opt_t else t) for P, Q in pairs]
    if not centred:
        s1, s2 = (ll[0] - ll[1])[table].sum(axis=1), (ll[0] - ll[2])[table].sum(axis=1)
        return ((s1 > band) & (s2 > band)).sum(), ((s1 > -band) & (s2 > -band)).sum()
    S = [x.sum() for x in ll]
    delta = min(S[0] - S[1], S[0] - S[2])
    v = np.sort(np.stack([x[table].sum(axis=1) - Sx for x, Sx in zip(ll, S)]), axis=0)
    gap = delta - (v[2] - v[1])
    return (gap > band).sum(), (gap > -band).sum()


@pytest.mark.parametrize("opt_t, centred, band", [(False, False, 1e-4), (True, True, 2e-2)],
                         ids=["plain", "default"])
@pytest.mark.parametrize("n, m, mean_len, seed", [(36, 300, 0.08, 1), (50, 240, 0.03, 2)])
def test_supports_are_rell_over_every_site(n, m, mean_len, seed, opt_t, centred, band, monkeypatch):
    # 31 replicates: below the adaptive counts and the second sample, so every edge counts the
    # same replicate table of the seeded stream, redrawn here. "plain": the internal length as in
    # the tree and a win over both neighbours; "default": each pairing at its best internal
    # length, and the centred SH-like test.
    aln, names, _ = simulate_jc(n, m, np.random.default_rng(seed), mean_len=mean_len, gamma_shape=1.0)
    niter = 31
    if not opt_t:
        monkeypatch.setenv("VESKAR_ML_SHLIKE_OPT_T", "0")
        monkeypatch.setenv("VESKAR_ML_SHLIKE_FASTTREE_FORMULA", "0")
    out = ml(aln, names, ml_mode="exact", bootstrap_niter=niter, support_mode="shlike")
    got = split_supports(out, names)
    edges = nni_pairings(re.sub(r"\)[0-9.]+", ")", out), aln, names)
    assert set(got) == set(edges) and len(got) == n - 3
    st = Stream(20260321)
    table = np.array([st.uniform_int(0, m) for _ in range(niter * m)]).reshape(niter, m)
    spread = set()
    for split, pairings in edges.items():
        sure, maybe = rell_counts(pairings, table, opt_t, centred, band)
        assert float(f"{sure / niter:.3f}") <= got[split] <= float(f"{maybe / niter:.3f}"), split
        spread.add(got[split])
    assert len(spread) >= 3  # supports between 0 and 1, not only the extremes
    # The former settings (weighted draws, winsorised differences) move some supports away.
    for k, v in {"WINSOR": "1", "WEIGHTED": "1", "CACHE_SITES": "2048", "CACHE_MB": "112"}.items():
        monkeypatch.setenv("VESKAR_ML_SHLIKE_" + k, v)
    assert split_supports(ml(aln, names, ml_mode="exact", bootstrap_niter=niter, support_mode="shlike"), names) != got


@pytest.mark.parametrize("value, shown", [("0", "0"), ("-1e-300", "-1e-300"), ("nan", "NaN"), ("inf", "inf")])
def test_site_floor_must_be_positive(value, shown, monkeypatch):
    aln, names, _ = simulate_jc(8, 60, np.random.default_rng(1))
    monkeypatch.setenv("VESKAR_ML_SHLIKE_EPS", value)
    with pytest.raises(ValueError, match=f"^VESKAR_ML_SHLIKE_EPS must be a positive finite number, got {shown}$"):
        ml(aln, names, bootstrap_niter=10, support_mode="shlike")
    ml(aln, names, bootstrap_niter=10)  # the bootstrap does not use it


@pytest.mark.parametrize("niter", [2**64 - 1, 10**15])
def test_replicate_tables_that_cannot_exist_are_refused(niter):
    aln, names, _ = simulate_jc(8, 60, np.random.default_rng(1))
    with pytest.raises(ValueError, match=rf"^bootstrap_niter={niter} is too large for SH-like supports: "):
        ml(aln, names, bootstrap_niter=niter, support_mode="shlike")


@pytest.mark.parametrize("support, niter", [("shlike", 50000), ("bootstrap", 100000)])
def test_long_support_runs_stop_on_ctrl_c(support, niter):
    # Both runs would take minutes; the pending Ctrl+C ends them at the next check.
    aln, names, _ = simulate_jc(150, 300, np.random.default_rng(2))

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        with pytest.raises(KeyboardInterrupt):
            ml(aln, names, bootstrap_niter=niter, support_mode=support, threads=1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert ml(aln[:5], names[:5], bootstrap_niter=3, support_mode=support).endswith(";")  # still usable


CTRL_C_CHILD = """
import sys, time
import numpy as np
import veskar
from helpers.trees import simulate_jc
aln, names, _ = simulate_jc(120, 300, np.random.default_rng(2))
threads = int(sys.argv[1])
veskar.ml_newick_from_alignment_u8(aln, names, threads=threads)  # the tree alone takes well under a second
print("ready", flush=True)
try:
    veskar.ml_newick_from_alignment_u8(aln, names, bootstrap_niter=100000, support_mode="shlike", threads=threads)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_sh_like_supports_within_a_few_replicates(threads):
    # 117 edges of up to 135,000 replicates of 300 sites each: many seconds of counting. The signal
    # lands while the replicate table is drawn or its first edges are counted; checks after
    # the draw and every few thousand replicates answer it at once.
    child = subprocess.Popen(python_command(CTRL_C_CHILD) + [str(threads)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=python_env())
    try:
        assert child.stdout.readline().strip() == "ready", child.communicate()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        answered = time.monotonic() - sent
        child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert line == "interrupted"
    assert answered < 2.0, f"KeyboardInterrupt came {answered:.1f} s after the signal"
