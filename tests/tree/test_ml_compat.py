"""Maximum-likelihood trees in the compatibility mode: quality against the NJ start and the exact
mode (scored by IQ-TREE on each fixed topology), worker-count invariance, ambiguity handling."""
import re
import shutil

import numpy as np
import pytest

import veskar
from helpers.trees import (
    evolve_jc,
    iqtree_score,
    jc_fitted_loglik,
    jc_loglik,
    jc_loglik_of_tree,
    jc_matrix,
    numpy_nj,
    p_matrix,
    parse_newick,
    rf_distance,
    simulate_jc,
    split_lengths,
    write_fasta,
)

ml = veskar.ml_newick_from_alignment_u8
needs_iqtree = pytest.mark.skipif(shutil.which("iqtree") is None and shutil.which("iqtree2") is None,
                                  reason="IQ-TREE missing")


def nj_start(aln, names, monkeypatch):
    """The compatibility search's starting tree: no quartet move can pass an infinite bar, and no
    subtree move is tried."""
    with monkeypatch.context() as mp:
        mp.setenv("VESKAR_ML_COMPAT_QUARTET_DELTA_MIN", "1e300")
        mp.setenv("VESKAR_ML_COMPAT_ML_SPR_ROUNDS", "0")
        return ml(aln, names, ml_mode="compat", max_taxa=len(names))


@needs_iqtree
@pytest.mark.parametrize("n, seed", [(100, 1), (100, 2), (300, 3)])
def test_compat_beats_the_nj_start_and_the_exact_mode(n, seed, tmp_path, monkeypatch):
    # Sites at gamma-distributed rates.
    aln, names, true = simulate_jc(n, 1000, np.random.default_rng(seed), mean_len=0.05, gamma_shape=0.7)
    start = nj_start(aln, names, monkeypatch)
    compat = ml(aln, names, ml_mode="compat", max_taxa=n)
    with monkeypatch.context() as mp:  # the exact mode as first specified: NJ on mismatch fractions
        mp.setenv("VESKAR_ML_EXACT_JC_INIT", "0")
        exact = ml(aln, names, ml_mode="exact", max_taxa=n)
    fasta = tmp_path / "aln.fa"
    write_fasta(fasta, aln, names)
    for model in ("JC", "JC+G4"):
        tag = model.replace("+", "")
        s, c, e = (iqtree_score(fasta, t, k + tag, tmp_path, model) for t, k in
                   ((start, "start"), (compat, "compat"), (exact, "exact")))
        assert c > s + 10.0, model
        assert c >= e, model
    assert rf_distance(compat, true, names) <= rf_distance(exact, true, names)
    assert rf_distance(compat, true, names) < rf_distance(start, true, names)


@pytest.fixture(scope="module")
def sim300():
    aln, names, _ = simulate_jc(300, 300, np.random.default_rng(31), mean_len=0.1, gamma_shape=1.0)
    return aln, names, numpy_nj(jc_matrix(aln), names), numpy_nj(p_matrix(aln), names)


@pytest.mark.parametrize("env, corrected", [
    ({}, True),
    ({"VESKAR_ML_COMPAT_JC_INIT_SMALL_TAXA": "300"}, True),
    ({"VESKAR_ML_COMPAT_JC_INIT": "0"}, False),
    ({"VESKAR_ML_COMPAT_JC_INIT_SMALL_TAXA": "256"}, False),
])
def test_start_is_nj_on_jc69_distances_above_256_taxa(sim300, env, corrected, monkeypatch):
    # The mismatch-fraction start stays reachable by either setting.
    aln, names, jc, p = sim300
    assert rf_distance(jc, p, names) > 50  # the two starts differ here
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert rf_distance(nj_start(aln, names, monkeypatch), jc if corrected else p, names) == 0


@pytest.mark.parametrize("n, seed", [(60, 5), (200, 6), (400, 7)])
def test_start_joins_equal_nj_with_row_sums_updated_or_recomputed(n, seed, monkeypatch):
    # The start updates its row sums join by join instead of recomputing them: the same joins as
    # textbook NJ (no Q ties here), and the recomputed sums stay one setting away.
    aln, names, _ = simulate_jc(n, 300, np.random.default_rng(seed), mean_len=0.07, gamma_shape=1.0)
    ref = numpy_nj(jc_matrix(aln), names)
    assert rf_distance(nj_start(aln, names, monkeypatch), ref, names) == 0
    monkeypatch.setenv("VESKAR_ML_COMPAT_NJ_UPDATE_SUMS", "0")
    assert rf_distance(nj_start(aln, names, monkeypatch), ref, names) == 0


def perturbed_gains(newick, aln, names, rel=0.01):
    """The largest rise of the JC69 log-likelihood when one branch length is scaled by 1 +/- rel."""
    tree = parse_newick(newick)
    base = jc_loglik_of_tree(tree, aln, names)
    best = -np.inf
    for edge in tree.postorder_edge_iter():
        if edge.length is None or edge.tail_node is None:
            continue
        length = edge.length
        for f in (1.0 - rel, 1.0 + rel):
            edge.length = length * f
            best = max(best, jc_loglik_of_tree(tree, aln, names) - base)
        edge.length = length
    return best


@pytest.mark.parametrize("n, sites, seed", [(30, 400, 8), (50, 300, 9)])
def test_printed_lengths_are_at_the_likelihood_maximum(n, sites, seed, monkeypatch):
    # Without rate categories the search's likelihood is plain JC69: every printed length must
    # sit at its maximum (a single grid pass left branches whose 1 % change gained log units).
    aln, names, _ = simulate_jc(n, sites, np.random.default_rng(seed), mean_len=0.08)
    monkeypatch.setenv("VESKAR_ML_COMPAT_CAT", "0")
    out = ml(aln, names, ml_mode="compat", max_taxa=n)
    assert perturbed_gains(out, aln, names) < 1e-3
    monkeypatch.setenv("VESKAR_ML_COMPAT_FINAL_NEWTON_PASSES", "0")
    grid = ml(aln, names, ml_mode="compat", max_taxa=n)
    assert rf_distance(grid, out, names) == 0  # the closing fit changes lengths only
    assert perturbed_gains(grid, aln, names) > 1e-2  # the former closing fit stays reachable
    assert jc_loglik(out, aln, names) > jc_loglik(grid, aln, names)


@pytest.fixture(scope="module")
def scored1000(tmp_path_factory):
    """1,000 taxa x 400 sites: IQ-TREE's JC+G4 scores (lengths optimised on each topology) of the
    compat tree, the true tree and textbook NJ on JC69 distances."""
    aln, names, true = simulate_jc(1000, 400, np.random.default_rng(4), mean_len=0.05, gamma_shape=1.0)
    d = tmp_path_factory.mktemp("ml1000")
    fasta = d / "aln.fa"
    write_fasta(fasta, aln, names)
    trees = {"compat": ml(aln, names, ml_mode="compat", max_taxa=1000, threads=2),
             "true": true, "nj": numpy_nj(jc_matrix(aln), names)}
    return {k: iqtree_score(fasta, t, k, d, "JC+G4") for k, t in trees.items()}


@needs_iqtree
def test_compat_ends_above_jc69_nj_on_1000_taxa(scored1000):
    # From mismatch fractions the search ended 182 log units below the JC69 NJ tree here.
    assert scored1000["compat"] > scored1000["nj"]


@needs_iqtree
def test_compat_reaches_the_true_trees_likelihood_on_1000_taxa(scored1000):
    # Batches of 8 moves over the 512 shortest edges stopped 492 log units short of the true tree.
    assert scored1000["compat"] > scored1000["true"] - 1e-3 * abs(scored1000["true"])


@needs_iqtree
def test_compat_branch_lengths_are_fitted_in_substitutions_per_site(tmp_path):
    aln, names, true = simulate_jc(200, 1000, np.random.default_rng(1), mean_len=0.05, gamma_shape=1.0)
    out = ml(aln, names, ml_mode="compat")
    # Against the simulated lengths, on the splits both trees have: NJ lengths under rates whose
    # mean had drifted above 1 came out 11 % short in total.
    ours, sim = split_lengths(out, names), split_lengths(true, names)
    shared = [s for s in ours if s in sim]
    assert len(shared) > 0.9 * len(sim)
    total = sum(ours[s] for s in shared) / sum(sim[s] for s in shared)
    assert abs(total - 1.0) < 0.06
    # Fitted lengths: IQ-TREE's score with the printed lengths comes close to its score with
    # lengths of its own on the same topology (1.05 % below it when most lengths were NJ's).
    fasta = tmp_path / "aln.fa"
    write_fasta(fasta, aln, names)
    fixed = iqtree_score(fasta, out, "fixed", tmp_path, "JC+G4", fixed_lengths=True)
    free = iqtree_score(fasta, out, "free", tmp_path, "JC+G4")
    assert fixed > free - 0.004 * abs(free)


SETTINGS = [
    {},
    {"VESKAR_ML_COMPAT_ME_ROUNDS": "3", "VESKAR_ML_COMPAT_SPR_ROUNDS": "3",
     "VESKAR_ML_COMPAT_SPR_LOWCONF_FALLBACK": "1", "VESKAR_ML_COMPAT_EDGE_BUDGET": "20",
     "VESKAR_ML_COMPAT_EDGE_SELECT": "sweep"},
    {"VESKAR_ML_COMPAT_EDGE_BUDGET": "30", "VESKAR_ML_COMPAT_EDGE_SELECT": "mixed", "VESKAR_ML_COMPAT_BATCH": "64",
     "VESKAR_ML_COMPAT_PASSES_PER_ROUND": "3", "VESKAR_ML_COMPAT_LOCAL_BLEN_REUSE": "0"},
    {"VESKAR_ML_COMPAT_CAT_SOFT_RATE": "1", "VESKAR_ML_COMPAT_AUDIT_EVERY": "2",
     "VESKAR_ML_COMPAT_QUARTET_SITES": "100", "VESKAR_ML_COMPAT_CAT_PAR_MIN_SITES": "1",
     "VESKAR_ML_CACHE_PAR_MIN_SITES": "1"},
    {"VESKAR_ML_COMPAT_CAT": "0", "VESKAR_ML_COMPAT_STRICT_RECHECK": "1"},
]


@pytest.mark.parametrize("settings", SETTINGS, ids=range(len(SETTINGS)))
def test_same_tree_for_every_worker_count(settings, monkeypatch):
    aln, names, _ = simulate_jc(70, 400, np.random.default_rng(11), mean_len=0.06, gamma_shape=0.5)
    for k, v in settings.items():
        monkeypatch.setenv(k, v)
    out = ml(aln, names, ml_mode="compat", threads=1)
    assert ml(aln, names, ml_mode="compat", threads=2) == out
    assert ml(aln, names, ml_mode="compat", threads=8) == out
    assert ml(aln, names, ml_mode="COMPAT", threads=3) == out
    assert out.endswith(";") and "\n" not in out and "-0.0" not in out
    assert sorted(re.findall(r"[(,]([^(),:]+):", out)) == sorted(names)


def test_rounds_that_are_off_by_default_move_the_tree(monkeypatch):
    """From a start that the NNI rounds leave alone, ME and SPR rounds switched on change the
    topology (how much they gain is checked round by round in the C++ units)."""
    aln, names, _ = simulate_jc(150, 600, np.random.default_rng(7), mean_len=0.05)
    start = nj_start(aln, names, monkeypatch)
    monkeypatch.setenv("VESKAR_ML_COMPAT_QUARTET_DELTA_MIN", "1e300")
    monkeypatch.setenv("VESKAR_ML_COMPAT_ML_SPR_ROUNDS", "0")
    for var in ("VESKAR_ML_COMPAT_ME_ROUNDS", "VESKAR_ML_COMPAT_SPR_ROUNDS"):
        with monkeypatch.context() as mp:
            mp.setenv(var, "4")
            mp.setenv("VESKAR_ML_COMPAT_SPR_LOWCONF_ONLY", "0")
            out = ml(aln, names, ml_mode="compat")
        assert rf_distance(out, start, names) > 0, var


def test_ambiguity_codes_read_as_missing_unless_switched_off(monkeypatch):
    aln, names, _ = simulate_jc(24, 300, np.random.default_rng(8), mean_len=0.1)
    rng = np.random.default_rng(1)
    messy = aln.copy()
    cells = rng.random(aln.shape) < 0.15
    messy[cells] = np.frombuffer(b"RYKMSWN-?", dtype=np.uint8)[rng.integers(0, 9, int(cells.sum()))]
    messy[0, :40] = np.frombuffer(b"acgtu" * 8, dtype=np.uint8)  # lower case and U stay letters
    as_n = messy.copy()
    as_n[~np.isin(messy, np.frombuffer(b"ACGTUacgtu", dtype=np.uint8))] = ord("N")
    kept = messy.copy()
    out = ml(messy, names, ml_mode="compat")
    assert np.array_equal(messy, kept)  # the caller's array is never changed
    assert out == ml(as_n, names, ml_mode="compat")
    # A strided view reads the same.
    wide = np.zeros((messy.shape[0], 2 * messy.shape[1]), dtype=np.uint8)
    wide[:, ::2] = messy
    assert ml(wide[:, ::2], names, ml_mode="compat") == out
    monkeypatch.setenv("VESKAR_ML_COMPAT_STRICT_AMBIG", "0")
    assert ml(messy, names, ml_mode="compat") != out


def test_bootstrap_supports_of_the_compat_tree():
    aln, names, _ = simulate_jc(14, 200, np.random.default_rng(2))
    out = ml(aln, names, ml_mode="compat", bootstrap_niter=6, threads=1)
    assert ml(aln, names, ml_mode="compat", bootstrap_niter=6, threads=4) == out
    supports = [float(x) for x in re.findall(r"\)([0-9.]+)", out)]
    assert len(supports) == len(names) - 2 and all(0.0 <= s <= 1.0 for s in supports)
    assert all(abs(s * 6 - round(s * 6)) <= 6 * 0.0005 for s in supports)  # counts out of 6, 3 decimals
    assert re.sub(r"\)[0-9.]+", ")", out) == ml(aln, names, ml_mode="compat")


@pytest.mark.parametrize("n", [2, 3])
def test_small_trees_skip_the_search(n):
    aln, names, _ = simulate_jc(n, 50, np.random.default_rng(n))
    assert ml(aln, names, ml_mode="compat").count("(") == n - 1


def test_subtree_moves_raise_the_likelihood_the_nni_rounds_stop_at(monkeypatch):
    # Plain JC69 (no rate categories), so the search's likelihood is the one scored here. The
    # subtree moves never leave the tree below the NNI rounds' optimum, and where a subtree sat
    # branches away from its place they find it (seed 104: 10 log units, RF to the true tree 12 -> 6).
    monkeypatch.setenv("VESKAR_ML_COMPAT_CAT", "0")
    gains, closer = [], 0
    for seed in range(100, 106):
        aln, names, true = simulate_jc(200, 400, np.random.default_rng(seed), mean_len=0.05)
        with_moves = ml(aln, names, ml_mode="compat")
        with monkeypatch.context() as mp:
            mp.setenv("VESKAR_ML_COMPAT_ML_SPR_ROUNDS", "0")
            without = ml(aln, names, ml_mode="compat")
        gains.append(jc_loglik(with_moves, aln, names) - jc_loglik(without, aln, names))
        closer += rf_distance(with_moves, true, names) < rf_distance(without, true, names)
    assert min(gains) > -1e-6, gains
    assert max(gains) > 5.0, gains
    assert closer >= 1


def fitted_scores(trees, aln, names):
    """The JC69 log-likelihood of each Newick text's topology at its own best branch lengths (numpy
    pruning, L-BFGS), one fit per distinct topology."""
    out = {}
    for key, newick in trees.items():
        same = next((k for k in out if rf_distance(trees[k], newick, names) == 0), None)
        out[key] = out[same] if same is not None else jc_fitted_loglik(newick, aln, names)[0]
    return out


# 8 taxa x 100,000 sites: one short internal branch (0.012) beside a long outgroup, strongly
# varying site rates. Quartet passes on 2,048 of the sites under rates fitted to the NJ start took
# the search 532 log units below that start, the outgroup beside the other clade on a 1e-8 branch.
LONG_ALIGNMENT_TREE = ("((c:0.236,(k:0.257,o:0.513):0.063):0.168,b:0.091,"
                       "(d:0.090,(m:0.085,(s:0.066,p:0.044):0.037):0.040):0.012);")


def long_alignment():
    aln, names = evolve_jc(LONG_ALIGNMENT_TREE, 100_000, np.random.default_rng(2), gamma_shape=0.7)
    return aln, names, LONG_ALIGNMENT_TREE


def many_taxa():
    # 47 taxa x 3,179 sites: re-assigning the rates of half the sites a round, with no closing
    # round over all of them, ended 35 log units under the true tree and not NNI-optimal.
    return simulate_jc(47, 3179, np.random.default_rng(8), mean_len=0.05, gamma_shape=0.3)


@pytest.mark.parametrize("make", [long_alignment, many_taxa], ids=["8x100000", "47x3179"])
def test_default_tree_ends_above_its_nj_start_and_at_the_true_trees_likelihood(make):
    aln, names, true = make()
    trees = {"ours": ml(aln, names, ml_mode="compat", threads=2),
             "nj": veskar.nj_newick_from_alignment_u8(aln, names), "true": true}
    s = fitted_scores(trees, aln, names)
    assert s["ours"] >= s["nj"] - 1e-6, s
    assert s["ours"] >= s["true"] - 5.0, s
