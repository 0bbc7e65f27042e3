"""Approximate neighbour joining (top-hits, rapid) and BIONJ against exact NJ, ape and plain references."""
import math
import re

import numpy as np
import pytest

import veskar
from helpers.nj_reference import ape_tree, bionj_text, have_ape, run_beyond_memory
from helpers.processes import address_sanitizer_loaded
from helpers.trees import jc_matrix, numpy_nj, rf_distance, rows, simulate_jc, split_lengths

nj = veskar.nj_newick_from_alignment_u8

RAPID_VARS = ("VESKAR_RAPID_POP_MULT", "VESKAR_RAPID_UNREFRESHED", "VESKAR_RAPID_VERIFY_EVERY")
BIONJ_VARS = ("VESKAR_BIONJ_VAR_MODE", "VESKAR_BIONJ_PROFILE")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for v in RAPID_VARS + BIONJ_VARS:
        monkeypatch.delenv(v, raising=False)


def data(n, m, seed):
    aln, names, _ = simulate_jc(n, m, np.random.default_rng(seed))
    return aln, names


def assert_same_tree(ours, ref, names, tol):
    assert rf_distance(ours, ref, names) == 0
    a, b = split_lengths(ours, names), split_lengths(ref, names)
    assert a.keys() == b.keys()
    worst = max(abs(a[s] - b[s]) for s in a)
    assert worst <= tol, worst


# Simulated alignments of continuous-time branch lengths have no Q ties but the last join's.
SIZES = [(12, 400, 1), (60, 2000, 2), (250, 3000, 3)]


@pytest.mark.parametrize("n, m, seed", SIZES)
@pytest.mark.parametrize(
    "approx, env",
    [
        ("top-hits", {}),  # with k >= n - 1 (set below)
        ("rapidnj", {"VESKAR_RAPID_VERIFY_EVERY": "1"}),
        ("rapidnj", {}),  # the bound search finds the minimum Q on its own
        ("rapidnj",
         {"VESKAR_RAPID_VERIFY_EVERY": "1", "VESKAR_RAPID_UNREFRESHED": "100000", "VESKAR_RAPID_POP_MULT": "0"}),
    ],
)
def test_approximate_builders_join_the_exact_pairs(monkeypatch, approx, env, n, m, seed):
    aln, names = data(n, m, seed)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    ours = nj(aln, names, nj_approx=approx, top_hits_k=n - 1, max_taxa=n)
    # Same pairs as exact NJ; lengths equal up to the rounding of incremental row sums.
    assert_same_tree(ours, nj(aln, names, max_taxa=n), names, 1e-9)
    assert_same_tree(ours, numpy_nj(jc_matrix(aln), names), names, 1e-8)


def leaf_labels(newick):
    return sorted(re.findall(r"[(,]([^():,;]+):", newick))


@pytest.mark.parametrize("k, bound", [(1, None), (2, 10), (7, 6), (64, 0)])
def test_top_hits_small_lists_give_a_close_tree(k, bound):
    aln, names = data(120, 2500, 4)
    ours = nj(aln, names, nj_approx="top_hits", top_hits_k=k)
    # Short lists may miss the minimum-Q pair; the result is still a binary tree of every sample.
    assert leaf_labels(ours) == sorted(names) and ours.count("(") == len(names) - 1
    if bound is not None:
        assert rf_distance(ours, nj(aln, names), names) <= bound


def test_top_hits_k_may_be_the_largest_unsigned_value():
    aln, names = data(40, 600, 5)
    assert nj(aln, names, nj_approx="TopHits", top_hits_k=2**64 - 1) == nj(
        aln, names, nj_approx="tophits", top_hits_k=39
    )


@pytest.mark.parametrize(
    "env", [{"VESKAR_RAPID_UNREFRESHED": "1000", "VESKAR_RAPID_POP_MULT": "1"}, {"VESKAR_RAPID_UNREFRESHED": "5"}]
)
def test_rapid_unrefreshed_rows_still_give_a_close_tree(monkeypatch, env):
    aln, names = data(150, 2000, 6)
    exact = nj(aln, names)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    out = nj(aln, names, nj_approx="rapidnj")
    assert leaf_labels(out) == sorted(names) and out.count("(") == len(names) - 1
    assert rf_distance(out, exact, names) <= 0.1 * 2 * (len(names) - 3)


ALL_ALIASES = [
    "exact", "bionj", "bio-nj", "bio_nj", "bionj-dist", "bionj_dist", "bionjdist", "bionj-jc", "bionj_jc",
    "bionjjc", "bionj-jc69", "bionj_jc69", "bionj-binom", "bionj_binom", "bionjbinom", "bionj-auto",
    "bionj_auto", "bionjauto", "top-hits", "top_hits", "tophits", "rapidnj", "rapid-nj", "rapid_nj",
]


@pytest.mark.parametrize("approx", ALL_ALIASES)
def test_every_builder_gives_one_text_for_any_thread_count(approx):
    aln, names = data(300, 800, 7)
    base = nj(aln, names, nj_approx=approx.upper(), threads=1)
    assert base.endswith(";") and base.count("(") == len(names) - 1
    for t in (2, 8):
        assert nj(aln, names, nj_approx=approx, threads=t) == base


@pytest.mark.parametrize("approx, env", [("rapidnj", {"VESKAR_RAPID_VERIFY_EVERY": "3"}), ("top-hits", {}),
                                         ("bionj-binom", {})])
def test_pooled_searches_give_the_serial_text_with_ties(monkeypatch, approx, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    rng = np.random.default_rng(19)
    base, _ = data(8, 120, 20)
    aln = base[rng.integers(0, 8, 600)]  # many ties, above the pooled-search sizes
    names = [f"s{i}" for i in range(600)]
    assert nj(aln, names, nj_approx=approx, threads=1) == nj(aln, names, nj_approx=approx, threads=8)


@pytest.mark.parametrize("approx", ["top-hits", "rapidnj", "bionj"])
def test_two_samples_equal_the_exact_tree(approx):
    aln = rows("ACGT", "ACGA")
    assert nj(aln, ["A", "B"], nj_approx=approx) == "(A:0.1520494155,B:0.1520494155);"


@pytest.mark.parametrize("approx", ["top-hits", "rapidnj", "bionj-auto"])
def test_duplicates_and_missing_samples(approx):
    rng = np.random.default_rng(8)
    base, _ = data(6, 150, 9)
    aln = base[rng.integers(0, 6, 30)]
    aln[4] = ord("N")  # no call at all: distance 1.0 to everyone
    names = [f"s{i}" for i in range(30)]
    out = nj(aln, names, nj_approx=approx, threads=3)
    assert out == nj(aln, names, nj_approx=approx, threads=1)
    assert out.count("(") == 29 and "-" not in out and "nan" not in out and "inf" not in out


# ---- BIONJ ----------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["dist", "jc", "binom"])
@pytest.mark.parametrize("n, m, seed", [(3, 50, 10), (25, 800, 11), (70, 1500, 12)])
def test_bionj_text_equals_plain_reference(mode, n, m, seed):
    aln, names = data(n, m, seed)
    aln[1, : m // 3] = ord("N")  # uneven comparable counts make the binom and jc variances differ
    expected, _ = bionj_text(aln, names, mode)
    assert nj(aln, names, nj_approx=f"bionj-{mode}") == expected
    assert nj(aln, names, nj_approx=f"bionj_{mode}", threads=4) == expected


@pytest.mark.skipif(not have_ape(), reason="R with ape not installed")
# With four nodes left, the two complementary pairs always tie on Q in exact arithmetic; these
# data are ones where ape's rounding breaks that tie the way ours does (otherwise the topology
# stays the same but BIONJ's mixing gives two or four edges lengths that differ by ~1e-3).
@pytest.mark.parametrize("n, seed", [(30, 13), (100, 15), (100, 18), (150, 17)])
def test_bionj_dist_matches_ape(tmp_path, n, seed):
    aln, names = data(n, 4000 if n < 150 else 6000, seed)
    D = jc_matrix(aln)
    ours = nj(aln, names, nj_approx="bionj-dist")
    ape = ape_tree(D, names, "bionj", tmp_path)
    # ape keeps negative lengths where we clamp them to 0 (and go on from the clamped value):
    # the data are chosen without any.
    assert min(float(x) for x in re.findall(r":([-0-9.eE+]+)", ape)) >= 0
    # ape's bionj computes in single precision (its lengths are float32 values), hence 2e-6;
    # the double-precision reference above agrees with our text to every printed digit.
    assert_same_tree(ours, ape, names, 2e-6)
    # ape's nj is double precision: the exact builder agrees to the last digits printed.
    assert_same_tree(nj(aln, names), ape_tree(D, names, "nj", tmp_path), names, 1e-8)


@pytest.mark.parametrize(
    "value, approx, expected",
    [
        (None, "bionj", "dist"),
        ("", "bionj", "jc"),
        ("  \t", "bio-nj", "jc"),
        ("JC69", "bionj", "jc"),
        (" jc ", "bionj", "jc"),
        ("mismatch", "bio_nj", "binom"),
        ("P", "bionj", "binom"),
        ("Binom", "bionj", "binom"),
        ("var-d", "bionj", "dist"),
        ("d", "bionj", "dist"),
        ("vard", "bionj", "dist"),
        ("auto", "bionj", "auto"),
        ("xyz", "bionj-jc", "jc"),  # an explicit model ignores the variable, even an invalid one
        ("binom", "bionj-dist", "dist"),
    ],
)
def test_bionj_variance_mode_variable(monkeypatch, capfd, value, approx, expected):
    aln, names = data(20, 600, 15)
    aln[2, :200] = ord("N")
    if value is not None:
        monkeypatch.setenv("VESKAR_BIONJ_VAR_MODE", value)
    monkeypatch.setenv("VESKAR_BIONJ_PROFILE", "yes")
    out = nj(aln, names, nj_approx=approx)
    err = capfd.readouterr().err
    if expected == "auto":
        assert err.count("\n") == 3 and "bionj auto selected: var_mode=" in err
    else:
        text, length = bionj_text(aln, names, expected)
        assert out == text
        assert err == f"bionj run: var_mode={expected}, tree_len={length:.6f}\n"


@pytest.mark.parametrize("value", ["xyz", "jc 69", "dist,jc", "AUTO!"])
def test_bionj_invalid_variance_mode_is_refused(monkeypatch, value):
    monkeypatch.setenv("VESKAR_BIONJ_VAR_MODE", value)
    with pytest.raises(ValueError) as e:
        nj(rows("ACGT", "ACGA", "ACTT"), ["a", "b", "c"], nj_approx="BIONJ")
    assert str(e.value) == f"invalid VESKAR_BIONJ_VAR_MODE='{value}' (expected one of: jc, dist, binom, auto)"


def test_bionj_auto_keeps_the_shorter_tree(monkeypatch, capfd):
    aln, names = data(40, 900, 16)
    aln[3, :500] = ord("N")
    aln[7, 300:] = ord("N")
    monkeypatch.setenv("VESKAR_BIONJ_PROFILE", "1")
    out = nj(aln, names, nj_approx="bionj-auto")
    err = capfd.readouterr().err.splitlines()
    (dist, ld), (jc, lj) = bionj_text(aln, names, "dist"), bionj_text(aln, names, "jc")
    keep, name, length = (dist, "dist", ld) if ld <= lj else (jc, "jc", lj)
    assert out == keep
    assert err == [
        f"bionj auto candidate: var_mode=dist, tree_len={ld:.6f}",
        f"bionj auto candidate: var_mode=jc, tree_len={lj:.6f}",
        f"bionj auto selected: var_mode={name}, tree_len={length:.6f}",
    ]


def test_bionj_auto_prefers_dist_on_equal_lengths(monkeypatch, capfd):
    # Two samples: both models give the one distance as the tree length.
    monkeypatch.setenv("VESKAR_BIONJ_PROFILE", "on")
    out = nj(rows("ACGT", "ACGA"), ["a", "b"], nj_approx="bionjauto")
    d = -0.75 * math.log(1 - 4 * 0.25 / 3)
    assert out == f"(a:{d / 2:.10f},b:{d / 2:.10f});"
    assert capfd.readouterr().err.splitlines()[-1] == f"bionj auto selected: var_mode=dist, tree_len={d:.6f}"


@pytest.mark.parametrize("value", ["0", "no", "", "off"])
def test_bionj_profile_off_writes_nothing(monkeypatch, capfd, value):
    monkeypatch.setenv("VESKAR_BIONJ_PROFILE", value)
    nj(rows("ACGT", "ACGA", "ACTT"), ["a", "b", "c"], nj_approx="bionj-auto")
    assert capfd.readouterr().err == ""


def test_bionj_three_samples_mix_equally():
    aln = rows("ACGTACGTAC", "ACGTACGTAA", "ACGAACTTAA")
    out = nj(aln, ["a", "b", "c"], nj_approx="bionj-binom")
    assert out == bionj_text(aln, ["a", "b", "c"], "binom")[0]


# ---- resources ------------------------------------------------------------------------------

@pytest.mark.skipif(address_sanitizer_loaded(), reason="the address sanitizer reserves more than the address limit")
@pytest.mark.parametrize("approx, threads", [("exact", 1), ("bionj", 4), ("top-hits", 2), ("rapidnj", 4)])
def test_matrices_that_do_not_fit_raise_memory_error(approx, threads):
    r = run_beyond_memory(approx, threads)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "MemoryError"
