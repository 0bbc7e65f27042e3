"""Sites of a numeric matrix: site tables (header names, delimiters), .bim, the cached site
table and placeholders, in that order of preference."""
import numpy as np
import pytest

import veskar
from helpers.chunks import read_all, site_tuples
from helpers.matrix_files import write_ids, write_text_matrix
from helpers.plink import write_bim


@pytest.fixture
def geno(tmp_path):
    """Three markers, two samples."""
    write_text_matrix(tmp_path / "g.txt", [["0", "1"], ["1", "2"], ["2", "0"]])
    write_ids(tmp_path / "g.id", ["a", "b"])
    return tmp_path


def sites_of(d, name="g.txt"):
    return site_tuples(read_all(veskar.TxtChunkReader(str(d / name)), 7)[1])


@pytest.mark.parametrize("text, expect", [
    # no header: chromosome, position, reference, alternative
    ("1 100 A C\n1 200 G T extra\n2 5 C G\n", [("1", 100, "A", "C"), ("1", 200, "G", "T"), ("2", 5, "C", "G")]),
    # header names in any case and order pick the columns
    ("pos\tchrom\ta1\ta0\n100\tx\tC\tA\n200\ty\tT\tG\n+3\tz\tG\tC\n",
     [("x", 100, "A", "C"), ("y", 200, "G", "T"), ("z", 3, "C", "G")]),
    ("ID,CHR,BP,ALT,REF\nr1,1,-7,T,A\nr2,1,8,G,C\nr3,2,9,A,T\n",
     [("1", -7, "A", "T"), ("1", 8, "C", "G"), ("2", 9, "T", "A")]),
    ("#chrom position ref_allele alt_allele\n\n1 1 A C\n1 2 A C\n1 3 A C\n",
     [("1", i, "A", "C") for i in (1, 2, 3)]),
    # the first line with a comma fixes the comma: later lines split on commas and white space
    ("1 10 A C\n1,20,G,T\n2, 30 ,C G\n", [("1", 10, "A", "C"), ("1", 20, "G", "T"), ("2", 30, "C", "G")]),
    # a TAB fixes TAB: commas are then part of a field
    ("c,1\t10\tA\tC\nc,2\t20\tG\tT\nc 3\t30\tC\tG\n",
     [("c,1", 10, "A", "C"), ("c,2", 20, "G", "T"), ("c", 3, "30", "C")]),
])
def test_site_table(geno, text, expect):
    (geno / "g.site").write_text(text)
    assert sites_of(geno) == expect
    # what was read went to the cached site table, in BIM columns
    assert (geno / "~g.bim").read_text() == "".join(f"{c}\t{c}_{p}\t0\t{p}\t{r}\t{a}\n" for c, p, r, a in expect)


@pytest.mark.parametrize("name", ["g.site", "g.site.tsv", "g.site.txt", "g.site.csv", "g.sites.tsv", "g.sites.txt",
                                  "g.sites.csv"])
def test_site_table_names(geno, name):
    (geno / name).write_text("7 1 A C\n7 2 A C\n7 3 A C\n")
    write_bim(geno / "g", [("9", i, "G", "T") for i in range(3)])  # the site table comes first
    assert [s[0] for s in sites_of(geno)] == ["7", "7", "7"]


@pytest.mark.parametrize("text, message", [
    ("1 100 A\n", "Malformed site line at {}:1: 1 100 A"),
    ("\n  chrom, pos, ref, other\n1 2 3 4\n", "invalid position at {}:2 -> pos"),
    ("1 100 A C\n1 1e3 A C\n1 3 A C\n", "invalid position at {}:2 -> 1e3"),
    ("1 2147483648 A C\n", "invalid position at {}:1 -> 2147483648"),
    ("chr bp ref alt\n1 100 A\n", "Malformed site line at {}:2: 1 100 A"),
    ("chr bp ref alt\n\n", "no site rows found in {}"),
    ("1 1 A C\n1 2 A C\n", "site row count mismatch: {} has 2 rows, expected 3"),
    (b"1 1 A C\n\xc3\n", "{}:2: stream did not contain valid UTF-8"),
])
def test_site_table_errors(geno, text, message):
    p = geno / "g.sites.txt"
    p.write_bytes(text if isinstance(text, bytes) else text.encode())
    with pytest.raises(RuntimeError, match="^" + message.format(p) + "$"):
        veskar.TxtChunkReader(str(geno / "g.txt"))
    assert not (geno / "~g.bim").exists()


def test_bim_sites_and_their_count(geno):
    sites = [("1", 11, "A", "G"), ("1", 0, "C", "T"), ("X", 12, "G", "A")]
    write_bim(geno / "g", sites)
    assert sites_of(geno) == sites
    write_bim(geno / "g", sites + [("X", 13, "G", "A")])
    (geno / "~g.bim").unlink()
    with pytest.raises(RuntimeError, match=f"^bim row count mismatch: {geno / 'g.bim'} has 4 rows, expected 3$"):
        veskar.TxtChunkReader(str(geno / "g.txt"))
    assert not (geno / "~g.bim").exists()


def test_cached_site_table_outlives_the_site_table(geno):
    (geno / "g.site").write_text("5 1 A C\n5 2 A C\n5 3 A C\n")
    first = sites_of(geno)
    (geno / "g.site").unlink()
    assert sites_of(geno) == first
    (geno / "~g.bim").write_text("5\tx\t0\t1\tA\tC\n")
    message = f"^cached bim row count mismatch: {geno / '~g.bim'} has 1 rows, expected 3$"
    with pytest.raises(RuntimeError, match=message):
        veskar.TxtChunkReader(str(geno / "g.txt"))


def test_placeholder_positions(geno):
    assert sites_of(geno) == [("N", 1, "N", "N"), ("N", 2, "N", "N"), ("N", 3, "N", "N")]
    assert (geno / "~g.bim").read_text().splitlines()[2].split("\t") == ["N", "N_3", "0", "3", "N", "N"]
    assert np.array_equal(np.load(geno / "~g.npy"), [[0, 1], [1, 2], [2, 0]])
