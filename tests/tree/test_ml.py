"""Maximum-likelihood trees: NNI search from the NJ start, supports, Newick text, entry checks."""
import re
import shutil

import numpy as np
import pytest

import veskar
from helpers.messages import older_text
from helpers.stream_reference import Stream
from helpers.trees import (
    iqtree_score,
    jc_loglik,
    jc_matrix,
    numpy_nj,
    p_matrix,
    parse_newick,
    plain_distances,
    plain_nj_text,
    rf_distance,
    rows,
    simulate_jc,
    split_supports,
    write_fasta,
)

ml = veskar.ml_newick_from_alignment_u8


def start_tree(aln, names, monkeypatch, mode="exact", **env):
    """Our NJ starting tree of a mode: a search that can accept nothing leaves it unchanged."""
    with monkeypatch.context() as mp:
        mp.setenv(f"VESKAR_ML_{mode.upper()}_MIN_IMPROVE", "1e300")
        for k, v in env.items():
            mp.setenv(k, v)
        return ml(aln, names, ml_mode=mode)


@pytest.fixture(scope="module")
def sim100():
    return simulate_jc(100, 1000, np.random.default_rng(100), mean_len=0.05)


@pytest.mark.parametrize("mode", ["exact", "approx"])
def test_start_tree_is_nj_on_jc69_distances_or_on_mismatch_fractions_when_asked(sim100, mode, monkeypatch):
    aln, names, _ = sim100
    jc, p = numpy_nj(jc_matrix(aln), names), numpy_nj(p_matrix(aln), names)
    assert rf_distance(jc, p, names) > 0  # the two starts differ here
    assert rf_distance(start_tree(aln, names, monkeypatch, mode), jc, names) == 0
    off = {f"VESKAR_ML_{mode.upper()}_JC_INIT": "0"}
    assert rf_distance(start_tree(aln, names, monkeypatch, mode, **off), p, names) == 0


@pytest.mark.parametrize("mode", ["exact", "approx"])
def test_search_improves_likelihood_and_topology(sim100, mode, monkeypatch):
    aln, names, true = sim100
    start = start_tree(aln, names, monkeypatch, mode)
    out = ml(aln, names, ml_mode=mode)
    # A search that accepted nothing would return the start tree: both must strictly improve
    # (the gains are hundreds of log units, far above the 10-decimal printing of lengths).
    assert jc_loglik(out, aln, names) > jc_loglik(start, aln, names) + 1.0
    assert rf_distance(out, true, names) < rf_distance(start, true, names)


def test_search_improves_on_500_taxa(monkeypatch):
    aln, names, true = simulate_jc(500, 1000, np.random.default_rng(500), mean_len=0.05)
    start = start_tree(aln, names, monkeypatch)
    out = ml(aln, names)
    assert jc_loglik(out, aln, names) > jc_loglik(start, aln, names) + 1.0
    assert rf_distance(out, true, names) < rf_distance(start, true, names)


HAVE_IQTREE = shutil.which("iqtree") is not None or shutil.which("iqtree2") is not None


@pytest.mark.parametrize("n, alpha, mean_len, seed", [(60, 1.0, 0.1, 1), (100, 1.0, 0.12, 2), (100, 0.5, 0.08, 3)])
def test_default_tree_is_no_worse_than_nj_on_jc69_distances(n, alpha, mean_len, seed, tmp_path):
    # Sites at gamma-distributed rates; the reference is a textbook NJ on JC69 distances.
    aln, names, true = simulate_jc(n, 600, np.random.default_rng(seed), mean_len=mean_len, gamma_shape=alpha)
    nj = numpy_nj(jc_matrix(aln), names)
    out = ml(aln, names)
    assert rf_distance(out, true, names) <= rf_distance(nj, true, names)
    assert jc_loglik(out, aln, names) >= jc_loglik(nj, aln, names)
    if HAVE_IQTREE:  # both topologies with the lengths IQ-TREE fits
        fasta = tmp_path / "a.fa"
        write_fasta(fasta, aln, names)
        assert iqtree_score(fasta, out, "ml", tmp_path) >= iqtree_score(fasta, nj, "nj", tmp_path)


@pytest.mark.skipif(not HAVE_IQTREE, reason="IQ-TREE missing")
def test_iqtree_scores_the_ml_tree_higher(sim100, tmp_path, monkeypatch):
    aln, names, _ = sim100
    fasta = tmp_path / "a.fa"
    write_fasta(fasta, aln, names)
    ours = iqtree_score(fasta, ml(aln, names), "ml", tmp_path)
    assert ours > iqtree_score(fasta, start_tree(aln, names, monkeypatch), "nj", tmp_path) + 1.0


def test_output_parses_with_every_label_and_is_reproducible():
    aln, names, _ = simulate_jc(40, 400, np.random.default_rng(3))
    names = [f"s {i}" if i % 3 == 0 else f"s'{i}" if i % 3 == 1 else f"s_{i}" for i in range(40)]
    for mode in ("exact", "approx"):
        base = ml(aln, names, ml_mode=mode, threads=1)
        assert ml(aln, names, ml_mode=mode, threads=8) == base
        assert ml(aln, names, ml_mode=mode, threads=3) == base
        assert ml(aln, names, ml_mode=mode.upper()) == base
        labels = sorted(t.label for t in parse_newick(base).taxon_namespace)
        assert labels == sorted(names)  # a quote round-trips, doubled inside the quotes
        assert base.endswith(";") and "\n" not in base and "-0.0" not in base


def test_bootstrap_supports_are_fractions_and_reproducible(monkeypatch):
    aln, names, _ = simulate_jc(16, 300, np.random.default_rng(9))
    out = ml(aln, names, bootstrap_niter=20, threads=1)
    assert ml(aln, names, bootstrap_niter=20, threads=8) == out
    tree = parse_newick(out)
    supports = [float(nd.label) for nd in tree.internal_nodes() if nd.label is not None]
    assert len(supports) == len(names) - 3 + 1  # every non-root internal node
    assert all(0.0 <= s <= 1.0 for s in supports)
    assert tree.seed_node.label is None
    assert all(len(x.split(".")[1]) == 3 for x in re.findall(r"\)([\d.]+)", out))
    # Without supports the topology and lengths are those of the plain call.
    assert re.sub(r"\)[\d.]+", ")", out) == ml(aln, names)
    # One replicate: 0 or 1 only.
    one = [float(nd.label) for nd in parse_newick(ml(aln, names, bootstrap_niter=1)).internal_nodes() if nd.label]
    assert set(one) <= {0.0, 1.0}
    # The seed moves only the supports, never the tree itself.
    monkeypatch.setenv("VESKAR_ML_BOOTSTRAP_SEED", "7")
    other = ml(aln, names, bootstrap_niter=20)
    assert re.sub(r"\)[\d.]+", ")", other) == ml(aln, names)


@pytest.mark.parametrize("seed", [1, 2, 5, 20260321])
def test_bootstrap_replicates_follow_the_seeded_stream(seed, monkeypatch):
    """Four taxa, constant columns plus two conflicting split patterns: a replicate's tree joins
    a with b exactly when it drew more {ab|cd} columns than {ac|bd} ones. The replicates are
    redrawn here from an independent transcription of the seeded stream."""
    cols = {"K": "AAAA", "X": "AACC", "Y": "AGAG"}
    pattern = "K" * 30 + "X" * 11 + "Y" * 9
    aln = np.array([[ord(cols[t][i]) for t in pattern] for i in range(4)], dtype=np.uint8)
    monkeypatch.setenv("VESKAR_ML_BOOTSTRAP_SEED", str(seed))
    reps = 40
    out = ml(aln, list("abcd"), ml_mode="exact", bootstrap_niter=reps, threads=1)
    supports = split_supports(out, list("abcd"))
    assert list(supports) == [frozenset("cd")]  # the tree joins a with b
    support = supports[frozenset("cd")]
    stream, wins, ties = Stream(seed), 0, 0
    for _ in range(reps):
        drawn = [pattern[stream.uniform_int(0, len(pattern))] for _ in pattern]
        wins += drawn.count("X") > drawn.count("Y")
        ties += drawn.count("X") == drawn.count("Y")
    # A tied replicate has no preferred split; only tie-free seeds pin the value exactly.
    assert wins / reps <= support <= (wins + ties) / reps
    if ties == 0:
        assert support == wins / reps


def test_identical_columns_give_full_support():
    aln = np.repeat(rows("A", "A", "C", "C", "G", "T", "T"), 30, axis=1)  # every column the same
    out = ml(aln, list("abcdefg"), bootstrap_niter=5)
    labels = [nd.label for nd in parse_newick(out).internal_nodes() if nd.label is not None]
    assert labels and set(labels) == {"1.000"}


def test_two_samples_and_three_samples():
    out = ml(rows("ACGT", "ACGT"), ["a", "b"], bootstrap_niter=3)
    assert out == "(a:0.0000000100,b:0.0000000100);"
    out = ml(rows("ACGTACGT", "ACGTACGA", "TCGAACGA"), ["a", "b", "c"])
    assert out.count("(") == 2 and out.endswith(";")


def test_ambiguity_letters_and_missing_sites_are_accepted():
    aln, names, _ = simulate_jc(12, 200, np.random.default_rng(4))
    aln = aln.copy()
    aln[0, :50] = ord("N")
    aln[1, 50:60] = ord("r")
    aln[2, :] = ord("-")
    out = ml(aln, names)
    assert sorted(t.label for t in parse_newick(out).taxon_namespace) == sorted(names)


@pytest.mark.parametrize(
    "aln, ids, kw, exc, msg",
    [
        (np.zeros((1, 10), np.uint8), ["a"], {}, ValueError, "need at least 2 samples to build a tree"),
        (np.zeros((3, 0), np.uint8), ["a", "b", "c"], {}, ValueError, "alignment has zero sites"),
        (rows("AC", "AG", "AT"), ["a", "b"], {}, ValueError, "sample_ids length mismatch: got 2, expected 3"),
        (rows("A", "C", "G", "T", "A"), list("abcde"), {"max_taxa": 0}, ValueError, "max_taxa must be > 0"),
        (rows("A", "C", "G", "T", "A"), list("abcde"), {"max_taxa": 4}, ValueError,
         "n_samples=5 exceeds max_taxa=4; ML v1 uses NJ init (O(N^3))"),
        (rows("AC", "AG"), ["a", "b"], {"ml_mode": " exact"}, ValueError,
         "invalid ml_mode=' exact' (expected 'exact', 'approx', or 'compat')"),
        (rows("AC", "AG"), ["a", "b"], {"support_mode": "none"}, ValueError,
         "invalid support_mode='none' (expected 'bootstrap' or 'shlike')"),
        (rows("AC", "AG"), ["a", "b"], {"ml_mode": "compat", "support_mode": "none"}, ValueError,
         "invalid support_mode='none' (expected 'bootstrap' or 'shlike')"),
        (rows("AC", "AG"), ["a", "b"], {"bootstrap_niter": 2**64 - 1}, ValueError,
         "bootstrap_niter=18446744073709551615 is too large for an alignment of 2 x 2"),
        (rows("AC", "AG"), ["a", "b"], {"bootstrap_niter": 2**64}, OverflowError, "bootstrap_niter"),
        (rows("AC", "AG"), ["a", "b"], {"threads": -1}, OverflowError, "threads"),
        (rows("AC", "AG"), "ab", {}, TypeError, "sample_ids"),
        (rows("AC", "AG").astype(np.float32), ["a", "b"], {}, TypeError, "aln"),
    ],
)
def test_entry_checks(aln, ids, kw, exc, msg):
    with pytest.raises(exc) as e:
        ml(aln, ids, **kw)
    assert msg in str(e.value)
    if exc is ValueError:
        assert older_text(e.value) == msg


@pytest.mark.parametrize("support", ["Local", "SHLIKE", "bootstrap"])
def test_support_kind_without_replicates_adds_no_labels(support):
    out = ml(rows("ACGTAA", "ACGTAC", "TCGAAC", "TCGTTC"), list("abcd"), support_mode=support)
    assert re.search(r"\)[\d.]", out) is None


def reference_start_text(aln, names, corrected):
    """The NJ start tree in plain Python: JC69 distances or mismatch fractions, list-order sums,
    lengths >= 1e-8."""
    keep = lambda v: v if v >= 0 and np.isfinite(v) else 0.0  # noqa: E731

    def split(d, ra, rb, m):
        left = 0.5 * d + (ra - rb) / (2.0 * max(m - 2, 1))
        return max(keep(left), 1e-8), max(keep(d - left), 1e-8)

    return plain_nj_text(plain_distances(aln, corrected), names, split, lambda d: max(keep(0.5 * d), 1e-8))


@pytest.mark.parametrize("corrected", [True, False])
@pytest.mark.parametrize("n", [3, 5, 30])
def test_start_tree_text_equals_plain_nj(n, corrected, monkeypatch):
    rng = np.random.default_rng(n)
    aln, _, _ = simulate_jc(n, 150, rng)
    aln[rng.integers(0, n, n // 3 + 1)] = aln[0]  # duplicates: ties in Q
    names = [f"s{i}" for i in range(n)]
    env = {} if corrected else {"VESKAR_ML_EXACT_JC_INIT": "0"}
    assert start_tree(aln, names, monkeypatch, **env) == reference_start_text(aln, names, corrected)
