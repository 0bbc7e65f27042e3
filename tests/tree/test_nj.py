"""Neighbour-joining entry: JC69 distances, exact NJ against independent references, checks."""
import math
import shutil
import subprocess

import numpy as np
import pytest

import veskar
from helpers.messages import older_text
from helpers.trees import (
    jc_matrix,
    numpy_nj,
    plain_distances,
    plain_nj_text,
    rf_distance,
    rows,
    simulate_jc,
    split_lengths,
    vector_nj_text,
    write_phylip,
)

nj = veskar.nj_newick_from_alignment_u8


def test_two_samples_half_distance_each():
    d = -0.75 * math.log(2 / 3)
    assert nj(rows("ACGT", "ACGA"), ["A", "B"]) == f"(A:{d / 2:.10f},B:{d / 2:.10f});"
    assert nj(rows("ACGT", "ACGA"), ["A", "B"]) == "(A:0.1520494155,B:0.1520494155);"


def test_three_equal_q_joins_first_pair_and_keeps_leaf_first():
    out = nj(rows("AAAA", "CAAA", "ACAA"), ["A", "B", "C"])
    assert out.startswith("(C:") and "(A:" in out and out.endswith(";") and "\n" not in out


def test_identical_samples_print_plain_zero():
    out = nj(rows("ACGTAC", "ACGTAC", "ACGTAC", "TTTTTT"), ["a", "b", "c", "d"])
    assert "-0.0" not in out
    assert out.count("0.0000000000") >= 3


def test_labels_are_quoted_and_empty_names_print_nothing():
    out = nj(rows("ACGT", "ACGA", "TCGA"), ["S_1.a-b", "S 1", ""])
    assert "S_1.a-b:" in out and "'S 1':" in out
    assert ",:" in out or "(:" in out  # the empty name writes nothing before its length
    out = nj(rows("ACGT", "ACGA"), ["O'Brien", "x:y"])
    assert out == "('O''Brien':0.1520494155,'x:y':0.1520494155);"  # Newick's own escape of a quote


@pytest.mark.parametrize("n, m, seed", [(12, 400, 1), (40, 2000, 2), (90, 3000, 3)])
def test_matches_independent_nj_topology_and_lengths(n, m, seed):
    rng = np.random.default_rng(seed)
    aln, names, _ = simulate_jc(n, m, rng)
    ours = nj(aln, names, threads=1)
    ref = numpy_nj(jc_matrix(aln), names)
    assert rf_distance(ours, ref, names) == 0
    a, b = split_lengths(ours, names), split_lengths(ref, names)
    assert a.keys() == b.keys()
    for s in a:
        assert abs(a[s] - b[s]) <= 1e-8


@pytest.mark.skipif(shutil.which("quicktree") is None, reason="quicktree not installed")
def test_same_topology_as_quicktree(tmp_path):
    rng = np.random.default_rng(7)
    aln, names, _ = simulate_jc(60, 2500, rng)
    path = tmp_path / "d.phy"
    write_phylip(path, jc_matrix(aln), names)
    qt = subprocess.run(["quicktree", "-in", "m", "-out", "t", str(path)], capture_output=True, text=True, check=True)
    ref = "".join(qt.stdout.split())
    assert rf_distance(nj(aln, names), ref, names) == 0


def test_distance_edge_cases_reach_the_tree():
    # ACGT vs ACGA: p = 1/4; ACGT vs ACNN: p = 0 on two comparable sites.
    d = -0.75 * math.log(1 - 4 * 0.25 / 3)
    assert nj(rows("ACGT", "ACGA"), ["a", "b"]) == f"(a:{d / 2:.10f},b:{d / 2:.10f});"
    assert nj(rows("ACGT", "acnn"), ["a", "b"]) == "(a:0.0000000000,b:0.0000000000);"
    # min_overlap above the comparable count: no distance, 1.0
    assert nj(rows("ACGT", "ACNN"), ["a", "b"], min_overlap=3) == "(a:0.5000000000,b:0.5000000000);"
    # ambiguity letters and gaps never count as comparable
    assert nj(rows("MRN-A", "MRN-A"), ["a", "b"], min_overlap=2) == "(a:0.5000000000,b:0.5000000000);"
    # saturated pair: clamped, finite
    sat = -0.75 * math.log(max(1 - 4 * 0.749999999999 / 3, 1e-12))
    assert nj(rows("AAAA", "CCCC"), ["a", "b"]) == f"(a:{sat / 2:.10f},b:{sat / 2:.10f});"


def test_sample_without_calls_is_still_joined():
    aln = rows("ACGTACGT", "ACGTACGA", "NNNNNNNN", "TCGTACGA")
    out = nj(aln, list("abcd"))
    ref = numpy_nj(jc_matrix(aln), list("abcd"))
    assert rf_distance(out, ref, list("abcd")) == 0


def test_thread_count_and_layout_do_not_change_the_text():
    rng = np.random.default_rng(11)
    aln, names, _ = simulate_jc(450, 700, rng)
    base = nj(aln, names, threads=1)
    for t in (2, 8, 0, 10**6):
        assert nj(aln, names, threads=t) == base
    fortran = np.asfortranarray(aln)
    assert nj(fortran, names, threads=2) == base
    assert nj(aln | 32, names) == base  # lower-case letters count as upper-case ones
    wide = np.zeros((450, 1400), dtype=np.uint8)
    wide[:, ::2] = aln
    assert nj(wide[:, ::2], names) == base


def test_caterpillar_tree_does_not_overflow_the_stack():
    # Each sample one more mutation away: NJ builds a ladder thousands of levels deep.
    n, m = 2000, 2000
    aln = np.full((n, m), ord("A"), dtype=np.uint8)
    for i in range(n):
        aln[i, :i] = ord("C")
    out = nj(aln, [f"s{i}" for i in range(n)], max_taxa=n, threads=4)
    assert out.endswith(";") and out.count("(") == n - 1


@pytest.mark.parametrize(
    "aln, ids, kw, exc, msg",
    [
        (rows("ACGT"), ["a"], {}, ValueError, "need at least 2 samples to build a tree"),
        (np.zeros((3, 0), np.uint8), ["a", "b", "c"], {}, ValueError, "alignment has zero sites"),
        (rows("AC", "AG", "AT"), ["a", "b"], {}, ValueError, "sample_ids length mismatch: got 2, expected 3"),
        (rows("AC", "AG"), ["a", "b"], {"max_taxa": 0}, ValueError, "max_taxa must be > 0"),
        (rows("AC", "AG", "AT"), ["a", "b", "c"], {"max_taxa": 2}, ValueError,
         "n_samples=3 exceeds max_taxa=2; NJ in phase-1 is O(N^3)"),
        (rows("AC", "AG"), ["a", "b"], {"nj_approx": " exact"}, ValueError,
         "invalid nj_approx=' exact' (expected 'exact', 'bionj', 'bionj-dist', 'bionj-jc', 'bionj-binom', "
         "'bionj-auto', 'top-hits', 'rapidnj', 'lt-lazyq', or 'rapid-core')"),
        (rows("AC", "AG"), ["a", "b"], {"nj_approx": ""}, ValueError, "invalid nj_approx=''"),
        (rows("AC", "AG"), ["a", "b"], {"nj_approx": "top hits"}, ValueError, "invalid nj_approx='top hits'"),
        (rows("AC", "AG"), ["a", "b"], {"nj_approx": "Top_Hits", "top_hits_k": 0}, ValueError,
         "top_hits_k must be > 0 when nj_approx='top-hits'"),
        (rows("AC", "AG"), ["a", "b"], {"threads": -1}, OverflowError, "threads"),
        (rows("AC", "AG"), "ab", {}, TypeError, "sample_ids"),
        (rows("AC", "AG").astype(np.int8), ["a", "b"], {}, TypeError, "aln"),
        (np.zeros(4, np.uint8), ["a", "b"], {}, TypeError, "aln"),
    ],
)
def test_entry_checks(aln, ids, kw, exc, msg):
    with pytest.raises(exc) as e:
        nj(aln, ids, **kw)
    assert msg in str(e.value)
    if exc is ValueError and msg.startswith("invalid") is False:
        assert older_text(e.value) == msg


@pytest.mark.parametrize("approx", ["EXACT", "exact"])
def test_selector_is_case_insensitive(approx):
    assert nj(rows("AC", "AG"), ["a", "b"], nj_approx=approx, top_hits_k=0).startswith("(a:")


def test_max_taxa_bound_is_inclusive():
    assert nj(rows("AC", "AG", "AT"), ["a", "b", "c"], max_taxa=3).endswith(";")


def reference_nj_text(aln, names):
    """Exact NJ in plain Python on JC69 distances."""

    def split(d, ra, rb, m):
        L = (d + (ra - rb) / (m - 2)) * 0.5
        return (L if L > 0 else 0.0), (d - L if d - L > 0 else 0.0)

    return plain_nj_text(plain_distances(aln, True), names, split, lambda d: (d if d > 0 else 0.0) * 0.5)


@pytest.mark.parametrize("kind", ["duplicates", "simulated"])
def test_text_equals_plain_list_order_nj(kind):
    rng = np.random.default_rng(21)
    if kind == "duplicates":
        base, _, _ = simulate_jc(6, 120, rng)
        aln = base[rng.integers(0, 6, 28)]  # many identical samples: ties everywhere
        aln[3, :10] = ord("N")
    else:
        aln, _, _ = simulate_jc(35, 300, rng)
    names = [f"s{i}" for i in range(len(aln))]
    expected = reference_nj_text(aln, names)
    for t in (1, 4):
        assert nj(aln, names, threads=t) == expected


@pytest.mark.parametrize("kind", ["duplicates", "simulated"])
def test_text_at_every_thread_count_equals_list_order_nj_on_hundreds(kind):
    # Enough samples for the row sums to run in parallel, and for the matrix to be compacted
    # while they do.
    rng = np.random.default_rng(48)
    if kind == "duplicates":
        base, _, _ = simulate_jc(40, 200, rng)
        aln = base[rng.integers(0, 40, 300)]  # ties in Q and zero distances
        aln[7, :50] = ord("N")
    else:
        aln, _, _ = simulate_jc(300, 400, rng)
    names = [f"s{i}" for i in range(len(aln))]

    def split(d, ra, rb, m):
        L = (d + (ra - rb) / (m - 2)) * 0.5
        return (L if L > 0 else 0.0), (d - L if d - L > 0 else 0.0)

    expected = vector_nj_text(plain_distances(aln, True), names, split, lambda d: (d if d > 0 else 0.0) * 0.5)
    for t in (1, 2, 4, 8):
        assert nj(aln, names, threads=t) == expected, t
