"""The alignment encoders and the tree builders refuse sites and names out of step with the
genotypes, naming the argument and both shapes."""
import numpy as np
import pytest

import veskar
from helpers.shape_refusals import assert_shape_refusal

G3 = np.zeros((3, 2), np.float32)  # 3 sites of 2 samples
SITE = veskar.SiteInfo("1", 1, "A", "G")
ALN = np.frombuffer(b"ACAGAT", np.uint8).reshape(3, 2)  # 3 samples of 2 sites


def codes(text):
    return np.frombuffer(text.encode(), np.uint8).copy()


# (call, blamed argument, shape given, shape expected, the older text that follows)
SHAPES = [
    (lambda: veskar.geno_chunk_to_alignment_u8(G3, codes("AAA"), codes("GG")), "alt_codes", "(2,)", "(3,)",
     "ref/alt length mismatch: expected 3, got 3/2"),
    (lambda: veskar.geno_chunk_to_alignment_u8(G3, codes("AAAA"), codes("GGG")), "ref_codes", "(4,)", "(3,)",
     "ref/alt length mismatch: expected 3, got 4/3"),
    # ref and alt agree: the genotypes are out of step
    (lambda: veskar.geno_chunk_to_alignment_u8(G3, codes("AA"), codes("GG")), "geno", "(3, 2)", "(2, 2)",
     "ref/alt length mismatch: expected 3, got 2/2"),
    (lambda: veskar.geno_chunk_to_alignment_u8_sites(G3, ["A"] * 3, ["G"] * 4), "alt_alleles", "(4,)", "(3,)",
     "ref_alleles/alt_alleles length mismatch: 3/4"),
    (lambda: veskar.geno_chunk_to_alignment_u8_sites(G3, ["A"] * 2, ["G"] * 3), "ref_alleles", "(2,)", "(3,)",
     "ref_alleles/alt_alleles length mismatch: 2/3"),
    (lambda: veskar.geno_chunk_to_alignment_u8_sites(G3, ["A"] * 2, ["G"] * 2), "geno", "(3, 2)", "(2, 2)",
     "ref/alt length mismatch: expected 3, got 2/2"),
    (lambda: veskar.geno_chunk_to_alignment_u8_siteinfo(G3, [SITE] * 2), "sites", "(2,)", "(3,)",
     "sites length mismatch: expected 3, got 2"),
    (lambda: veskar.nj_newick_from_alignment_u8(ALN, ["a", "b"]), "sample_ids", "(2,)", "(3,)",
     "sample_ids length mismatch: got 2, expected 3"),
    (lambda: veskar.ml_newick_from_alignment_u8(ALN, ["a", "b", "c", "d"]), "sample_ids", "(4,)", "(3,)",
     "sample_ids length mismatch: got 4, expected 3"),
]


@pytest.mark.parametrize("call, arg, given, expected, older", SHAPES, ids=[f"{s[1]}{s[2]}" for s in SHAPES])
def test_wrong_shape_names_the_argument_and_both_shapes(call, arg, given, expected, older):
    assert_shape_refusal(call, arg, given, expected, older)


@pytest.mark.parametrize("build", [veskar.nj_newick_from_alignment_u8, veskar.ml_newick_from_alignment_u8])
@pytest.mark.parametrize("aln, message", [(ALN[:1], "need at least 2 samples to build a tree"),
                                          (np.zeros((3, 0), np.uint8), "alignment has zero sites")])
def test_too_few_samples_or_sites_are_reported_before_the_names(build, aln, message):
    with pytest.raises(ValueError) as info:
        build(aln, ["a", "b", "c", "d"])
    assert str(info.value) == message
