"""Genotype chunks to IUPAC alignments: letter repair, dosage classes, layouts, checks."""
import numpy as np
import pytest

import veskar
from helpers.messages import older_text
from helpers.trees import jc_matrix, numpy_nj, rf_distance, rows, split_lengths
from veskar import SiteInfo

u8 = veskar.geno_chunk_to_alignment_u8
sites = veskar.geno_chunk_to_alignment_u8_sites
siteinfo = veskar.geno_chunk_to_alignment_u8_siteinfo


def codes(text):
    return np.frombuffer(text.encode(), dtype=np.uint8).copy()


def column(ref, alt, dosages):
    g = np.array([dosages], dtype=np.float32)
    out = u8(g, codes(ref), codes(alt))
    assert out.shape == (len(dosages), 1) and out.dtype == np.uint8
    return out[:, 0].tobytes().decode()


@pytest.mark.parametrize(
    "ref, alt, dosages, expected",
    [
        ("a", "g", [0, 1, 2, -9], "ARGN"),
        ("A", "A", [0, 1, 2], "AAA"),
        ("N", "N", [0, 1, 2], "ARG"),
        ("*", "<", [0, 1, 2], "ARG"),
        ("G", ".", [0, 1, 2], "GKT"),
        ("-", "A", [0, 1, 2], "CMA"),
        ("C", "t", [0, 1, 2], "CYT"),
        ("T", "G", [0, 1, 2], "TKG"),
        ("c", "g", [0, 1, 2], "CSG"),
        ("A", "T", [0, 1, 2], "AWT"),
    ],
)
def test_letter_repair_and_heterozygous_codes(ref, alt, dosages, expected):
    assert column(ref, alt, dosages) == expected


def test_dosage_boundaries():
    d = [0.5, 0.50001, 1.49999, 1.5, -0.0, -0.001, np.nan, np.inf, -np.inf, 7.0, 0.0, 2.0]
    assert column("A", "C", d) == "AMMCANNNNCAC"


def test_every_cell_is_one_of_the_alignment_letters(rng):
    g = rng.choice([0, 1, 2, -9, 0.7, 3.0], size=(40, 25)).astype(np.float32)
    ref = rng.choice(list(b"ACGTacgtN*"), 40).astype(np.uint8)
    alt = rng.choice(list(b"ACGTacgtN."), 40).astype(np.uint8)
    out = u8(g, ref, alt)
    assert out.shape == (25, 40)
    assert set(out.tobytes()) <= set(b"ACGTMRWSYKN")
    assert (out.T[g < 0] == ord("N")).all()


def test_layouts_give_the_same_alignment(rng):
    g = rng.choice([0, 1, 2, -9], size=(30, 17)).astype(np.float32)
    ref, alt = codes("ACGT" * 7 + "AC"), codes("GTAC" * 7 + "CA")
    base = u8(g, ref, alt)
    assert np.array_equal(u8(np.asfortranarray(g), ref, alt), base)
    big = np.zeros((60, 34), np.float32)
    big[::2, ::2] = g
    assert np.array_equal(u8(big[::2, ::2], ref[::1], alt), base)
    r2 = np.zeros(60, np.uint8)
    r2[::2] = ref
    assert np.array_equal(u8(g, r2[::2], alt), base)
    assert base.flags.c_contiguous


@pytest.mark.parametrize("shape, n, out", [((0, 5), 0, (5, 0)), ((3, 0), 3, (0, 3))])
def test_empty_chunks(shape, n, out):
    r = u8(np.zeros(shape, np.float32), codes("A" * n), codes("G" * n))
    assert r.shape == out and r.dtype == np.uint8


def test_allele_strings_and_site_records_use_the_first_letter():
    g = np.array([[0, 1, 2], [0, 1, 2], [2, 2, -1]], np.float32)
    out = sites(g, ["  t", "AT", "<DEL>"], ["AC", "c", "*"])
    assert out[:, 0].tobytes() == b"TWA"
    assert out[:, 1].tobytes() == b"AMC"
    assert out[:, 2].tobytes() == b"GGN"
    recs = [SiteInfo("1", 1, "  t", "AC"), SiteInfo("1", 2, "AT", "c"), SiteInfo("2", 3, "<DEL>", "*")]
    assert np.array_equal(siteinfo(g, recs), out)
    assert np.array_equal(siteinfo(g, tuple(recs)), out)


@pytest.mark.parametrize(
    "call, exc, msg",
    [
        (lambda: sites(np.zeros((3, 2), np.float32), ["A"] * 3, ["G"] * 4), ValueError,
         "ref_alleles/alt_alleles length mismatch: 3/4"),
        (lambda: sites(np.zeros((3, 2), np.float32), ["A"] * 2, ["G"] * 2), ValueError,
         "ref/alt length mismatch: expected 3, got 2/2"),
        (lambda: u8(np.zeros((3, 2), np.float32), codes("AAA"), codes("GG")), ValueError,
         "ref/alt length mismatch: expected 3, got 3/2"),
        (lambda: siteinfo(np.zeros((3, 2), np.float32), [SiteInfo("1", 1, "A", "G")] * 2), ValueError,
         "sites length mismatch: expected 3, got 2"),
        (lambda: siteinfo(np.zeros((2, 2), np.float32), [SiteInfo("1", 1, "A", "G"), "x"]), TypeError, "SiteInfo"),
        (lambda: sites(np.zeros((1, 2), np.float32), "A", ["G"]), TypeError, "ref_alleles"),
        (lambda: u8(np.zeros((1, 2), np.float64), codes("A"), codes("G")), TypeError, "geno"),
        (lambda: u8(np.zeros(2, np.float32), codes("A"), codes("G")), TypeError, "geno"),
        (lambda: u8(np.zeros((1, 2), np.float32), codes("A").astype(np.int8), codes("G")), TypeError, "ref_codes"),
    ],
)
def test_checks(call, exc, msg):
    with pytest.raises(exc) as e:
        call()
    assert msg in str(e.value)
    if exc is ValueError:
        assert older_text(e.value) == msg


def test_alignment_feeds_the_tree():
    g = np.array([[0, 0, 2, 2], [0, 1, 2, 2], [0, 0, 0, 2]], np.float32)
    aln = u8(g, codes("ACG"), codes("TTT"))
    # One row per sample: ref, alt or the IUPAC code of the pair (C/T is Y) at each site.
    assert np.array_equal(aln, rows("ACG", "AYG", "TTG", "TTT"))
    names = ["a", "b", "c", "d"]
    out = veskar.nj_newick_from_alignment_u8(aln, names)
    assert out.endswith(";") and all(x in out for x in "abcd")
    # The tree of the alignment is the textbook NJ of its JC69 distances: the split ab|cd.
    ref = numpy_nj(jc_matrix(aln), names)
    assert rf_distance(out, ref, names) == 0
    a, b = split_lengths(out, names), split_lengths(ref, names)
    assert {s for s in a if 1 < len(s) < len(names) - 1} == {frozenset("cd")}
    assert a.keys() == b.keys()
    for split in a:
        assert abs(a[split] - b[split]) <= 1e-9
