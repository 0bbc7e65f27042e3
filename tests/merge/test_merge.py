"""merge_genotypes on a hand-made trio of inputs (bgzipped VCF, PLINK set, HapMap) whose
expected output was worked out by hand; the outputs are read back by bcftools, plink and our
own readers."""
import inspect
import shutil
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import veskar
from helpers.chunks import read_all
from helpers.hapmap import write_hmp
from helpers.plink import plink_a1_counts, read_bfile, write_bfile, write_plink
from helpers.vcf import GT_DOSAGE, bcftools_query, read_vcf, write_vcf

BCFTOOLS = shutil.which("bcftools")
PLINK = shutil.which("plink1.9")
M = -9

# VCF: A1 A2 S1 | PLINK: P1 S1 | HapMap: H1 S1
VCF_RECORDS = [
    ("1", 100, "A", "G", ["0/1", "0/0", "./."]),
    ("1", 200, "C", "T", ["1/1", "1/1", "0/1"]),
    ("1", 300, "A", "G,T", ["0/1", "0/2", "1/1"]),       # multi-allelic, met first
    ("1", 400, "AT", "A", ["0/1", "0/1", "0/1"]),        # indel
    ("chr2", 100, "G", "A", ["0/0", "0/1", "1|1"]),      # chr2 and 2 are different markers
    ("chr10", 50, "t", "g", ["0/0", "0/0", "0/1:35"]),   # lower case, a subfield after GT
]
PLINK_RECORDS = [
    ("1", 100, "G", "A", [2, 1]),     # swapped
    ("1", 300, "A", "G", [0, 2]),     # fixes REF/ALT after the multi-allelic VCF record
    ("1", 400, "AT", "A", [0, 0]),    # indel
    ("1", 600, "T", "G", [2, 2]),     # ALT frequency 1: flipped
    ("1", 600, "A", "C", [1, 1]),     # same position again: skipped
    ("X", 10, "C", "A", [1, M]),      # after the VCF is exhausted
]
HMP_RECORDS = [
    ("1", 100, "T/C", ["TT", "TC"]),  # complement
    ("1", 200, "A/G", ["GG", "AG"]),  # complement, swapped
    ("1", 300, "A/C", ["AA", "AC"]),  # unaligned
    ("1", 500, "C/T", ["CC", "CT"]),  # only here
    ("2", 100, "A/C", ["AA", "CC"]),
]
SAMPLES = ["A1", "A2", "S1", "P1", "S1__dup2", "H1", "S1__dup3"]
# (chrom, pos, REF, ALT, ALT copies per output sample)
EXPECTED = [
    ("1", 100, "A", "G", [1, 0, M, 0, 1, 0, 1]),
    ("1", 200, "T", "C", [0, 0, 1, M, M, 2, 1]),
    ("1", 300, "A", "G", [M, M, M, 0, 2, M, M]),
    ("1", 500, "C", "T", [M, M, M, M, M, 0, 1]),
    ("1", 600, "G", "T", [M, M, M, 0, 0, M, M]),
    ("chr2", 100, "G", "A", [0, 1, 2, M, M, M, M]),
    ("2", 100, "A", "C", [M, M, M, M, M, 0, 2]),
    ("chr10", 50, "T", "G", [0, 0, 1, M, M, M, M]),
    ("X", 10, "C", "A", [M, M, M, 1, M, M, M]),
]
BASE_STATS = {
    "n_inputs": 3, "sample_counts": [3, 2, 2], "n_samples_total": 7,
    "n_sites_written": 9, "n_sites_union_seen": 11,
    "n_sites_dropped_multiallelic": 1, "n_sites_dropped_non_snp": 2,
    "n_sites_dropped_maf": 0, "n_sites_dropped_geno": 0,
    "per_input_present_sites": [5, 5, 5], "per_input_unaligned_sites": [1, 0, 1],
    "per_input_absent_sites": [5, 5, 5],
}


@pytest.fixture
def trio(tmp_path):
    return [write_vcf(tmp_path / "a.vcf.gz", ["A1", "A2", "S1"], VCF_RECORDS, bgzip=True),
            write_bfile(tmp_path / "p", ["P1", "S1"], PLINK_RECORDS),
            write_hmp(tmp_path / "h.hmp", ["H1", "S1"], HMP_RECORDS)]


def bcftools_table(path):
    samples, rows = bcftools_query(path)
    return samples, [(*r[:4], [GT_DOSAGE[c] for c in r[4]]) for r in rows]


def plink_table(prefix, tmp_path):
    """plink1.9 --recode A counts allele 1 (BIM column 5): ALT copies are 2 minus that."""
    iids, a1 = plink_a1_counts(prefix, tmp_path / "recoded")
    bim = [line.split("\t") for line in Path(f"{prefix}.bim").read_text().splitlines()]
    counts = np.where(np.isnan(a1), M, 2 - a1).astype(int)
    return iids, [(b[0], int(b[3]), b[4], b[5], counts[i].tolist()) for i, b in enumerate(bim)]


def read_with_our_reader(reader):
    geno, sites, _ = read_all(reader, 4)
    g = geno.astype(int)
    return [(s.chrom, s.pos, s.ref_allele, s.alt_allele, g[i].tolist()) for i, s in enumerate(sites)]


@pytest.mark.parametrize("out_name", ["m.vcf", "m.vcf.gz", "m_plink"])
def test_hand_table(trio, tmp_path, out_name):
    out = str(tmp_path / out_name)
    stats = veskar.merge_genotypes(trio, out)
    fmt = "plink" if out_name == "m_plink" else "vcf"
    assert stats.as_dict() == {**BASE_STATS, "out_fmt": fmt, "out": out}
    assert list(stats.as_dict()) == ["n_inputs", "out_fmt", "out", "sample_counts", "n_samples_total",
                                     "n_sites_written", "n_sites_union_seen", "n_sites_dropped_multiallelic",
                                     "n_sites_dropped_non_snp", "n_sites_dropped_maf", "n_sites_dropped_geno",
                                     "per_input_present_sites", "per_input_unaligned_sites",
                                     "per_input_absent_sites"]
    for key, value in stats.as_dict().items():
        assert getattr(stats, key) == value
    fields = ", ".join(f"{k}={v!r}" for k, v in stats.as_dict().items())
    assert repr(stats) == f"PyMergeStats({fields})"
    # No QC: the chunk readers give the calls as written (the merge already made ALT minor).
    qc = dict(fill_missing=False, maf_threshold=0.0, max_missing_rate=1.0)
    if fmt == "vcf":
        samples, table, lines = read_vcf(out)
        assert lines[:3] == ["##fileformat=VCFv4.2", "##source=Veskar-merge",
                             '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">']
        assert lines[4].split("\t")[:9] == ["1", "100", "1_100", "A", "G", ".", "PASS", ".", "GT"]
        assert samples == SAMPLES and table == EXPECTED
        assert read_with_our_reader(veskar.VcfChunkReader(out, **qc)) == EXPECTED
        if BCFTOOLS:
            assert bcftools_table(out) == (SAMPLES, EXPECTED)
    else:
        # The PLINK input's families (f0, f1); family 0 for the VCF's and HapMap's samples.
        families = ["0", "0", "0", "f0", "f1", "0", "0"]
        assert Path(out + ".fam").read_text() == "".join(f"{f}\t{s}\t0\t0\t0\t-9\n" for f, s in zip(families, SAMPLES))
        assert Path(out + ".bim").read_text().splitlines()[0] == "1\t1_100\t0\t100\tA\tG"
        assert read_with_our_reader(veskar.BedChunkReader(out, **qc)) == EXPECTED
        if PLINK:
            assert plink_table(out, tmp_path) == (SAMPLES, EXPECTED)


@pytest.mark.parametrize("maf, geno, written, dropped_maf, dropped_geno", [
    (0.25, 1.0, 8, 2, 0),   # MAF exactly 0.25 is kept; 0 and 1/6 are not
    (0.26, 1.0, 6, 4, 0),
    (0.5, 1.0, 5, 5, 0),
    (0.0, 0.5, 2, 0, 8),    # missing rates 1/7 and 2/7 pass; the rest are above one half
    (0.0, 0.0, 0, 0, 10),   # every marker has a missing call
    (0.2, 0.5, 2, 0, 8),    # geno is tested first
])
def test_filters(trio, tmp_path, maf, geno, written, dropped_maf, dropped_geno):
    out = str(tmp_path / "f.vcf")
    stats = veskar.merge_genotypes(trio, out, maf=maf, geno=geno)
    assert (stats.n_sites_written, stats.n_sites_dropped_maf, stats.n_sites_dropped_geno) == \
        (written, dropped_maf, dropped_geno)
    # Filters change nothing else: the written markers are the expected ones that pass, each
    # site once. The second 1:600 record of the PLINK set is written when the first is dropped.
    _, table, _ = read_vcf(out)
    candidates = EXPECTED[:5] + [("1", 600, "A", "C", [M, M, M, 1, 1, M, M])] + EXPECTED[5:]

    def passes(row):
        calls = [c for c in row[4] if c >= 0]
        if 1 - len(calls) / len(row[4]) > geno:
            return False
        p = sum(calls) / (2 * len(calls))
        return maf == 0 or min(p, 1 - p) >= maf
    kept = [r for r in candidates if passes(r)]
    assert table == [r for i, r in enumerate(kept) if all(q[:2] != r[:2] for q in kept[:i])]
    assert stats.per_input_present_sites == BASE_STATS["per_input_present_sites"]
    assert stats.n_sites_union_seen == 11


def test_maf_boundary(tmp_path):
    """20 alleles with one ALT copy: MAF 0.05 is kept at maf=0.05; 0.049 of 1000 alleles is not."""
    ids = [f"s{i}" for i in range(500)]
    kept = ["0/1"] + ["0/0"] * 9
    low = ["0/1"] * 49 + ["0/0"] * 451
    a = write_vcf(tmp_path / "a.vcf", ids[:10], [("1", 1, "A", "G", kept)])
    b = write_vcf(tmp_path / "b.vcf", ids, [("1", 2, "A", "G", low)])
    s = veskar.merge_genotypes([a, b], str(tmp_path / "o.vcf"), maf=0.05)
    assert (s.n_sites_written, s.n_sites_dropped_maf) == (1, 1)
    _, table, _ = read_vcf(tmp_path / "o.vcf")
    assert [r[1] for r in table] == [1]


@pytest.mark.parametrize("prefix, names", [
    (False, ["S1", "D7_A", "D_A", "S1__dup2", "D7_A__dup2", "S1__dup3"]),
    (True, ["D1_S1", "D7_A", "D1_D_A", "D2_S1", "D7_A__dup2", "D2_S1__dup2"]),
])
def test_sample_names(tmp_path, prefix, names):
    a = write_vcf(tmp_path / "a.vcf", ["S1", "D7_A", "D_A"], [("1", 1, "A", "G", ["0/0"] * 3)])
    b = write_vcf(tmp_path / "b.vcf", ["S1", "D7_A", "S1"], [("1", 1, "A", "G", ["0/0"] * 3)])
    veskar.merge_genotypes([a, b], str(tmp_path / "o"), sample_prefix=prefix)
    assert [line.split("\t")[1] for line in (tmp_path / "o.fam").read_text().splitlines()] == names


def test_same_site_text_differs(tmp_path):
    """chr1 and 1 sort together but are separate markers, each written once."""
    a = write_vcf(tmp_path / "a.vcf", ["x"], [("chr1", 5, "A", "G", ["0/1"])])
    b = write_vcf(tmp_path / "b.vcf", ["y"], [("1", 5, "A", "G", ["0/1"]), ("chr1", 9, "A", "G", ["0/1"])])
    s = veskar.merge_genotypes([a, b], str(tmp_path / "o.vcf"))
    _, table, _ = read_vcf(tmp_path / "o.vcf")
    assert table == [("chr1", 5, "A", "G", [1, M]), ("1", 5, "A", "G", [M, 1]), ("chr1", 9, "A", "G", [M, 1])]
    assert s.per_input_absent_sites == [2, 1]


def test_zero_samples_and_zero_rows(tmp_path):
    """Two PLINK sets without samples or markers: a .bed of just its magic, empty .bim and .fam."""
    a = write_bfile(tmp_path / "a", [], [])
    b = write_bfile(tmp_path / "b", [], [])
    s = veskar.merge_genotypes([a, b], str(tmp_path / "o"), out_fmt="PLINK")
    assert (s.n_samples_total, s.n_sites_written) == (0, 0)
    assert (tmp_path / "o.bed").read_bytes() == b"\x6c\x1b\x01"
    assert (tmp_path / "o.bim").read_text() == (tmp_path / "o.fam").read_text() == ""
    s = veskar.merge_genotypes([a, b], str(tmp_path / "o.vcf"))
    assert (tmp_path / "o.vcf").read_text().splitlines()[-1] == \
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"


def test_plink_markers_without_samples(tmp_path):
    """A PLINK set with markers but no samples still brings its markers to the walk."""
    a = write_bfile(tmp_path / "a", [], [("1", 5, "A", "G", []), ("1", 9, "C", "T", [])])
    b = write_bfile(tmp_path / "b", ["s"], [("1", 9, "T", "C", [1])])
    s = veskar.merge_genotypes([a, b], str(tmp_path / "o"))
    assert (s.n_sites_union_seen, s.n_sites_written) == (2, 2)
    assert (s.per_input_present_sites, s.per_input_absent_sites) == ([2, 1], [0, 1])
    assert [line.split("\t")[1] for line in (tmp_path / "o.bim").read_text().splitlines()] == ["1_5", "1_9"]
    # missing; then 1 copy (of C, turned); the unused pairs 00
    assert (tmp_path / "o.bed").read_bytes() == b"\x6c\x1b\x01\x01\x02"


def fam_lines(prefix):
    return [line.split() for line in Path(f"{prefix}.fam").read_text().splitlines()]


def two_families(tmp_path):
    """Two PLINK sets with families, parents (s3's in its set), sex and phenotypes; b also holds
    sample f1/s1 of a, with the same fields."""
    rng = np.random.default_rng(12)
    fam_a = ["f1 s1 0 0 1 0.5", "f1 s2 0 0 2 1.25", "f1 s3 s1 s2 1 -9", "f2 s4 0 0 0 2"]
    fam_b = ["g1 t1 0 0 2 0.75", "f1 s1 0 0 1 0.5", "g1 t2 t1 0 1 3"]
    sites = [("1", 100 * (i + 1), "A", "G") for i in range(20)]
    ga = rng.integers(0, 3, size=(20, 4))
    gb = rng.integers(0, 3, size=(20, 3))
    a = write_plink(tmp_path / "a", ga, sample_ids=["s1", "s2", "s3", "s4"], sites=sites, fam_lines=fam_a)
    b = write_plink(tmp_path / "b", gb, sample_ids=["t1", "s1", "t2"], sites=sites, fam_lines=fam_b)
    return a, b, [line.split() for line in fam_a + fam_b], np.hstack([ga, gb])


@pytest.mark.parametrize("sample_prefix", [False, True])
def test_plink_output_keeps_the_fam_fields(tmp_path, sample_prefix):
    a, b, fields, _ = two_families(tmp_path)
    vcf = write_vcf(tmp_path / "c.vcf", ["v1"], [("1", 100, "A", "G", ["0/1"])])
    veskar.merge_genotypes([a, b, vcf], str(tmp_path / "m"), sample_prefix=sample_prefix)
    names = ["D1_s1", "D1_s2", "D1_s3", "D1_s4", "D2_t1", "D2_s1", "D2_t2", "D3_v1"] if sample_prefix else \
        ["s1", "s2", "s3", "s4", "t1", "s1__dup2", "t2", "v1"]
    rename = dict(zip([("a", f[0], f[1]) for f in fields[:4]] + [("b", f[0], f[1]) for f in fields[4:]], names))
    # A parent who is a sample of the same set and family takes that sample's new name.
    want = [[f[0], name, *(rename.get((src, f[0], p), p) for p in f[2:4]), *f[4:]]
            for src, f, name in zip("aaaabbb", fields, names)] + [["0", names[-1], "0", "0", "0", "-9"]]
    assert fam_lines(tmp_path / "m") == want
    assert list(zip(*veskar.read_fam(str(tmp_path / "m.fam")))) == [tuple(w) for w in want]
    # A VCF output has the IDs alone, as before.
    veskar.merge_genotypes([a, b], str(tmp_path / "m.vcf"), sample_prefix=sample_prefix)
    assert read_vcf(tmp_path / "m.vcf")[0] == names[:-1]


@pytest.mark.parametrize("column, value, field", [(2, "s2", "father"), (3, "s1", "mother"), (4, "2", "sex"),
                                                  (5, "0.25", "phenotype")])
def test_a_sample_whose_fam_fields_differ_between_inputs_is_refused(tmp_path, column, value, field):
    a, b, fields, _ = two_families(tmp_path)
    lines = [f.copy() for f in fields[4:]]
    old = lines[1][column]
    lines[1][column] = value
    Path(f"{b}.fam").write_text("".join(" ".join(f) + "\n" for f in lines))
    with pytest.raises(RuntimeError) as info:
        veskar.merge_genotypes([a, b], str(tmp_path / "m"))
    assert str(info.value) == f"{b}.fam: family f1 sample s1 has {field} {value}, but {a}.fam gives {old}"
    assert not any((tmp_path / f"m{ext}").exists() for ext in (".bed", ".bim", ".fam"))
    veskar.merge_genotypes([a, b], str(tmp_path / "m.vcf"))  # a VCF has no .fam fields to disagree


def test_gwas_on_a_merged_set_matches_samples_by_family(tmp_path):
    """The merged set's samples are found by FID and IID in a phenotype file: the scan equals the
    one of its genotypes written again by hand with the inputs' families."""
    a, b, fields, _ = two_families(tmp_path)
    veskar.merge_genotypes([a, b], str(tmp_path / "m"))
    fields[5][1] = "s1__dup2"
    y = np.random.default_rng(3).normal(size=len(fields))
    pheno = tmp_path / "p.txt"
    pheno.write_text("FID IID y\n" + "".join(f"{f[0]} {f[1]} {float(v)!r}\n" for f, v in zip(fields, y)))
    _, rows = read_bfile(tmp_path / "m", len(fields))
    by_hand = write_plink(tmp_path / "h", np.array([r[4] for r in rows]), sites=[r[:4] for r in rows],
                          fam_lines=[" ".join(f) for f in fields])
    got = veskar.gwas(str(tmp_path / "m"), str(pheno))
    want = veskar.gwas(by_hand, str(pheno))
    assert got.attrs["n_samples"] == want.attrs["n_samples"] == len(fields)
    pd.testing.assert_frame_equal(got.drop(columns="ID"), want.drop(columns="ID"))


def test_stats_class(trio, tmp_path):
    s = veskar.merge_genotypes(trio, str(tmp_path / "o.vcf"))
    assert type(s) is veskar.PyMergeStats
    # Documented, but without a text signature: Python code cannot construct it.
    assert veskar.PyMergeStats.__doc__.strip() and veskar.PyMergeStats.__text_signature__ is None
    with pytest.raises(TypeError):
        veskar.PyMergeStats()
    with pytest.raises(AttributeError):
        s.n_sites_written = 0
    d = s.as_dict()
    d["sample_counts"].append(99)
    assert s.as_dict() is not d and s.sample_counts == [3, 2, 2]
    assert str(inspect.signature(veskar.merge_genotypes)) == \
        "(inputs, out, out_fmt=None, sample_prefix=False, maf=0.0, geno=1.0)"
