"""Alignments from the files users have: FASTA with spaces and long names, PHYLIP's header, RNA,
protein, empty sequences, duplicated names and VCFs with several ALT alleles, through the
Python calls and the command line alike."""
import gzip
import subprocess
import sys

import numpy as np
import pytest

import veskar
from helpers.processes import python_env

SEQS = {"Homo sapiens": "ACGTACGTAC", "Homo erectus": "ACGTACGTTC", "Pan 'troglodytes'": "ACGAACGTTC",
        "Gorilla": "TCGAACGTTC"}


def tree_cmd(*args):
    return subprocess.run([sys.executable, "-m", "veskar", "tree", *map(str, args)], capture_output=True, text=True,
                          env=python_env(), timeout=120)


def fasta(seqs, width=None, blocks=False):
    out = []
    for name, seq in seqs.items():
        out.append(f">{name}\n")
        text = "\t".join(" ".join(seq[i:i + 5] for i in range(j, min(j + 10, len(seq)), 5))
                         for j in range(0, len(seq), 10)) if blocks else seq
        step = width or len(text)
        out += [text[i:i + step] + "\n" for i in range(0, len(text), step)]
    return "".join(out)


def expected():
    names = list(SEQS)
    return names, np.frombuffer("".join(SEQS.values()).encode(), np.uint8).reshape(len(names), -1)


# (file name, text): each reads as SEQS
GOOD = [
    ("plain.fasta", fasta(SEQS)),
    ("wrapped.fasta", fasta(SEQS, width=3)),
    # ape's write.dna(format = "fasta") writes blocks of ten; here of five, with a tab too
    ("blocks.fasta", fasta(SEQS, blocks=True)),
    ("rna.fasta", fasta({k: v.replace("T", "U").lower() for k, v in SEQS.items()})),
    ("crlf.fasta", fasta(SEQS).replace("\n", "\r\n")),
]


@pytest.mark.parametrize("name, text", GOOD, ids=[g[0] for g in GOOD])
def test_fasta_forms_read_alike(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    names, aln = veskar.read_alignment(path)
    want_names, want = expected()
    assert names == want_names
    np.testing.assert_array_equal(aln, want)
    # the command line: the same tree as the Python call, the names whole and quoted
    out = tree_cmd("--fasta", path, "--out", tmp_path / "t.nwk")
    assert out.returncode == 0, out.stderr
    newick = (tmp_path / "t.nwk").read_text().strip()
    assert newick == veskar.nj_newick_from_alignment_u8(want, want_names)
    assert "'Homo sapiens'" in newick and "'Pan ''troglodytes'''" in newick


def test_phylip_with_blocks_and_its_header(tmp_path):
    rows = "".join(f"{n.split()[0] + str(i)}  {s[:5]} {s[5:]}\n" for i, (n, s) in enumerate(SEQS.items()))
    (tmp_path / "a.phy").write_text(f"4 10\n{rows}")
    names, aln = veskar.read_alignment(tmp_path / "a.phy")
    np.testing.assert_array_equal(aln, expected()[1])
    assert names == ["Homo0", "Homo1", "Pan2", "Gorilla3"]


# (file text, what the refusal names)
PHYLIP_ROWS = "".join(f"s{i} {s}\n" for i, s in enumerate(SEQS.values()))
BAD = [
    (fasta(SEQS) + ">Homo sapiens\nACGTACGTAC\n", "'Homo sapiens' is given twice"),
    (fasta({**SEQS, "Gorilla": "ACG TACG TA"}), "different lengths"),  # a space is not a site: 9 sites
    # a protein: M, K and V are IUPAC codes too; L is the first that is none
    (fasta({k: "MKVLAAGIVEEFLKRPQST"[: 10] for k in SEQS}), "'L' (in 'Homo sapiens', site 4) is not a nucleotide"),
    ("4 12\n" + PHYLIP_ROWS, "'s0' has 10 sites where the header says 12"),
    ("5 10\n" + PHYLIP_ROWS, "the header says 5 samples, found 4"),
    ("ACGT\n>a\nACGT\n", ":1: sequence before the first '>' name"),
]


@pytest.mark.parametrize("text, message", BAD, ids=[m for _, m in BAD])
def test_broken_alignments_are_refused_naming_the_place(tmp_path, text, message):
    path = tmp_path / ("a.phy" if text[0].isdigit() else "a.fasta")
    path.write_text(text)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        veskar.read_alignment(path, format="phylip" if text[0].isdigit() else "fasta")
    out = tree_cmd("--phylip" if text[0].isdigit() else "--fasta", path, "--out", tmp_path / "t.nwk")
    assert out.returncode == 1 and message in out.stderr and str(path) in out.stderr
    assert "Traceback" not in out.stderr and not (tmp_path / "t.nwk").exists()


def test_the_tree_builders_refuse_a_name_given_twice():
    aln = np.frombuffer(b"ACGTACGTACGTTCGA", np.uint8).reshape(4, 4)
    for build in (veskar.nj_newick_from_alignment_u8, veskar.ml_newick_from_alignment_u8):
        with pytest.raises(ValueError, match=r"sample_ids names 'x' twice \(rows 0 and 1\)"):
            build(aln, ["x"] * 4)


def test_a_sequence_with_no_base_is_named_in_a_warning(tmp_path):
    seqs = {**SEQS, "empty one": "----------", "unknown": "NNNNN?????"}
    (tmp_path / "a.fasta").write_text(fasta(seqs))
    out = tree_cmd("--fasta", tmp_path / "a.fasta", "--out", tmp_path / "t.nwk")
    assert out.returncode == 0, out.stderr
    warning = [line for line in out.stderr.splitlines() if "warning" in line]
    assert len(warning) == 1 and "'empty one'" in warning[0] and "'unknown'" in warning[0]
    assert "2 sequences hold no base" in (tmp_path / "t.log").read_text()


def test_max_taxa_names_the_method_and_the_setting(tmp_path):
    rng = np.random.default_rng(1)
    seqs = {f"t{i}": "".join(rng.choice(list("ACGT"), 30)) for i in range(12)}
    (tmp_path / "a.fasta").write_text(fasta(seqs))
    out = tree_cmd("--method", "rapid", "--max-taxa", 10, "--fasta", tmp_path / "a.fasta", "--out", tmp_path / "t.nwk")
    assert out.returncode == 1 and "tree --method rapid: 12 taxa, more than --max-taxa 10" in out.stderr
    # without the setting, the command takes what the machine's memory takes: more than the
    # builders' own default bound of 2,000
    many = {f"t{i}": "".join(rng.choice(list("ACGT"), 8)) for i in range(2100)}
    (tmp_path / "many.fasta").write_text(fasta(many))
    out = tree_cmd("--method", "rapid", "--fasta", tmp_path / "many.fasta", "--out", tmp_path / "m.nwk")
    assert out.returncode == 0, out.stderr
    assert (tmp_path / "m.nwk").read_text().count(",") == 2099


def test_a_vcf_with_multiallelic_records_and_spaced_names(tmp_path):
    ids = ["a b", "c", "d", "e", "f", "g"]
    head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(ids) + "\n"
    records = [("1", 10, "A", "C", "0/1 1/1 0/0 0/0 1/1 0/1"), ("1", 20, "A", "C,G", "0/1 1/2 2/2 0/0 1/1 0/2"),
               ("1", 30, "G", "T", "1/1 0/0 0/1 ./. 0/0 1/1")]
    body = "".join(f"{c}\t{p}\t.\t{r}\t{a}\t.\t.\t.\tGT\t" + "\t".join(g.split()) + "\n" for c, p, r, a, g in records)
    path = tmp_path / "m.vcf.gz"
    path.write_bytes(gzip.compress((head + body).encode()))
    names, aln = veskar.genotype_alignment(path)
    assert names == ids
    # the multi-allelic record is left out; each call is its letter or IUPAC code
    assert [row.tobytes().decode() for row in aln] == ["MT", "CG", "AK", "AN", "CG", "MT"]
    out = tree_cmd("--vcf", path, "--out", tmp_path / "t.nwk")
    assert out.returncode == 0, out.stderr
    assert "'a b'" in (tmp_path / "t.nwk").read_text()
    assert "1 multi-allelic" in (tmp_path / "t.log").read_text()
