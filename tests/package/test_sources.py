"""Genotype sources: the one way the analyses read genotypes. Packed rows, sites and samples come
from the extension's readers; every format gives the same rows for the same calls, and no
analysis asks which format it reads."""
import ast
import gzip
import os
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import veskar
from helpers.plink import pack_bed_rows, write_plink
from veskar import sources

PACKAGE = Path(veskar.__file__).resolve().parent


@pytest.fixture
def bfile(tmp_path, rng):
    geno = rng.integers(0, 3, size=(37, 9))
    geno[rng.random(geno.shape) < 0.1] = -9
    return write_plink(tmp_path / "c", geno), geno


@pytest.mark.parametrize("suffix", ["", ".bed", ".bim", ".fam", ".BED", ".Fam"])
def test_plink_set_by_prefix_or_member_gives_its_rows_and_sites(bfile, suffix):
    prefix, geno = bfile
    g = sources.open_source(Path(prefix + suffix))
    assert g.origin == prefix and g.n_markers == 37 and g.n_samples == 9 and g.seekable and g.repeatable
    assert g.iid == [f"s{j}" for j in range(9)] and g.fid == [f"f{j}" for j in range(9)]
    blocks = list(g.blocks(chunk=5))
    assert [b.first for b in blocks] == list(range(0, 37, 5))
    np.testing.assert_array_equal(np.concatenate([b.rows for b in blocks]), pack_bed_rows(geno))
    bim = pd.read_csv(prefix + ".bim", sep=r"\s+", header=None, dtype=str)
    sites = sources.Sites.concat([b.sites for b in blocks]).frame()
    assert list(sites.columns) == ["#CHROM", "POS", "ID", "REF", "ALT"]
    # plink2's reading of a .bim: its fifth column is ALT, coded 00
    assert sites["ALT"].tolist() == bim[4].tolist() and sites["REF"].tolist() == bim[5].tolist()
    assert sites["ID"].tolist() == bim[1].tolist() and sites["POS"].tolist() == bim[3].astype(int).tolist()
    assert g.alleles == ("ALT", "REF")
    picked = np.array([30, 2, 2, 17])
    np.testing.assert_array_equal(g.take(picked), pack_bed_rows(geno[picked]))


@pytest.mark.parametrize("member", [".bed", ".bim", ".fam"])
def test_missing_member_is_named(bfile, member):
    prefix, _ = bfile
    os.remove(prefix + member)
    with pytest.raises(FileNotFoundError) as err:
        sources.open_source(prefix)
    assert err.value.filename == prefix + member


def test_wrong_size_and_shrinking_bed_are_refused(bfile):
    prefix, _ = bfile
    g = sources.open_source(prefix)
    with open(prefix + ".bed", "ab") as f:
        f.write(b"\0")
    with pytest.raises((ValueError, RuntimeError), match="BED size mismatch"):
        sources.open_source(prefix)
    os.truncate(prefix + ".bed", 3 + 10 * 3)
    with pytest.raises(RuntimeError, match=prefix):
        list(g.blocks(chunk=8))


def _vcf(path, geno, records, sample_ids, gz=False):
    """A VCF of 0/1/2 calls (None a missing call) for the given (chrom, pos, id, ref, alt) records."""
    calls = {0: "0/0", 1: "0/1", 2: "1/1", -9: "./."}
    text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(sample_ids)
    text += "\n" + "".join("\t".join([c, str(p), i, r, a, ".", "PASS", ".", "GT:DP"] +
                                     [calls[int(v)] + ":7" for v in row]) + "\n"
                           for (c, p, i, r, a), row in zip(records, geno))
    if gz:
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    return str(path)


@pytest.mark.parametrize("gz", [False, True])
def test_vcf_source_gives_the_rows_of_its_conversion_and_counts_multiallelic_records(tmp_path, rng, gz):
    n, m = 11, 40
    geno = rng.integers(0, 3, size=(m, n))
    geno[rng.random(geno.shape) < 0.1] = -9
    records = [("2", 100 + 10 * i, f"rs{i}" if i % 4 else ".", "ACGT"[i % 4], "ACGT"[(i + 1) % 4]) for i in range(m)]
    multi = {5, 6, 31}
    records = [(c, p, i, r, a + ",G" if k in multi else a) for k, (c, p, i, r, a) in enumerate(records)]
    ids = ["a b", "x"] + [f"s{j}" for j in range(n - 2)]  # a sample name with a space is fine in a VCF
    path = _vcf(tmp_path / ("v.vcf.gz" if gz else "v.vcf"), geno, records, ids, gz)
    g = sources.open_source(path)
    assert g.iid == ids and g.fid is None and g.n_markers is None and not g.seekable
    blocks = list(g.blocks(chunk=7))
    kept = [k for k in range(m) if k not in multi]
    assert g.n_markers == len(kept) and g.skipped == {"multi-allelic": 3}
    rows = np.concatenate([b.rows for b in blocks])
    # REF coded 00, ALT 11: the rows count copies of ALT, as the calls do
    np.testing.assert_array_equal(rows, pack_bed_rows(geno[kept]))
    sites = sources.Sites.concat([b.sites for b in blocks]).frame()
    assert sites["ID"].tolist() == [records[k][2] for k in kept]
    assert sites["REF"].tolist() == [records[k][3] for k in kept]
    assert sites["ALT"].tolist() == [records[k][4] for k in kept]
    assert g.alleles == ("REF", "ALT")
    np.testing.assert_array_equal(g.take(np.array([3, 0, 3])), pack_bed_rows(geno[[kept[3], kept[0], kept[3]]]))


def test_vcf_source_rows_equal_the_bed_its_conversion_writes(tmp_path, bfile):
    prefix, geno = bfile
    vcf = str(tmp_path / "c.vcf")
    veskar.convert_genotypes(prefix, vcf)
    back = str(tmp_path / "back")
    veskar.convert_genotypes(vcf, back)
    from_vcf = np.concatenate([b.rows for b in sources.open_source(vcf).blocks()])
    from_bed = np.concatenate([b.rows for b in sources.open_source(back).blocks()])
    np.testing.assert_array_equal(from_vcf, from_bed)


def test_open_reader_source_packs_its_calls_and_is_read_once(bfile):
    prefix, geno = bfile
    reader = veskar.BedChunkReader(prefix, fill_missing=False)
    g = sources.open_source(reader)
    assert not g.repeatable and not g.seekable
    rows = np.concatenate([b.rows for b in g.blocks(chunk=6)])
    # The reader turns each marker to count its minor allele.
    chunks = [c for c, _ in veskar.BedChunkReader(prefix, fill_missing=False)]
    counted = np.concatenate(chunks)
    np.testing.assert_array_equal(rows, pack_bed_rows(np.where(counted < 0, -9, counted).astype(int)))
    with pytest.raises(ValueError, match="read once"):
        list(g.blocks())
    filled = sources.open_source(veskar.BedChunkReader(prefix, fill_missing=True))
    with pytest.raises(ValueError, match="fill_missing=False"):
        list(filled.blocks())


def _compares_a_format(tree):
    """Places where a module asks which format a source is: `.kind` comparisons, or the name of
    one source class."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Compare):
            for side in [node.left, *node.comparators]:
                if isinstance(side, ast.Attribute) and side.attr == "kind":
                    found.append(node.lineno)
        if isinstance(node, (ast.Name, ast.Attribute)):
            name = node.id if isinstance(node, ast.Name) else node.attr
            if name in ("PlinkSource", "VcfSource", "ReaderSource", "BedChunkReader", "VcfChunkReader"):
                found.append(node.lineno)
        if isinstance(node, ast.Constant) and node.value in ("plink", "vcf", "reader"):
            found.append(node.lineno)
    return found


ANALYSES = ["association.py", "mixed.py", "farmcpu.py", "kinship.py", "structure.py", "varcomp.py", "trees.py",
            "markers.py", "distributed.py"]


@pytest.mark.parametrize("module", ANALYSES)
def test_no_analysis_asks_which_format_it_reads(module):
    tree = ast.parse((PACKAGE / module).read_text())
    assert _compares_a_format(tree) == [], f"{module} asks for a source's format"
