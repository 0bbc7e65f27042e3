"""Stream writers: exact formats, round trips through our readers and independent tools, errors."""
import gzip
import math
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.chunks import read_all
from helpers.plink import plink_a1_counts
from helpers.qc import qc_reference
from helpers.vcf import GT_DOSAGE, bcftools_query

PLINK = shutil.which("plink1.9")
BCFTOOLS = shutil.which("bcftools")
GZIP = shutil.which("gzip")
S = veskar.SiteInfo

# Every writer opened the same way: (path, sample IDs) -> writer; PLINK sets without phenotypes.
WRITERS = {
    "vcf": veskar.VcfStreamWriter,
    "hmp": veskar.HmpStreamWriter,
    "plink": lambda path, ids: veskar.PlinkStreamWriter(path, ids, None),
}
READERS = {"vcf": veskar.VcfChunkReader, "hmp": veskar.HmpChunkReader, "plink": veskar.BedChunkReader}


def fields(path, opener=open):
    with opener(path, "rt") as f:
        return [line.rstrip("\n").split("\t") for line in f]


def test_text_formats(tmp_path):
    h = tmp_path / "x.hmp.txt"
    w = veskar.HmpStreamWriter(str(h), ["s1", "s2", "s3", "s4"])
    chunk = np.array([[0, 1, 2, -9], [0, 1, 2, 5], [0, 1, 2, 3]], np.int8)
    w.write_chunk(chunk, [S("1", 100, "a", "g"), S("1", -5, "A", "A"), S("2", 7, "AT", "-")])
    w.close()
    rows = fields(h)
    assert rows[0] == ["rs#", "alleles", "chrom", "pos", "strand", "assembly#", "center", "protLSID", "assayLSID",
                       "panelLSID", "QCcode", "s1", "s2", "s3", "s4"]
    assert rows[1] == ["1_100", "A/G", "1", "100", "+"] + ["."] * 6 + ["AA", "AG", "GG", "NN"]
    assert rows[2][:4] == ["1_-5", "A/C", "1", "-5"] and rows[2][11:] == ["AA", "AC", "CC", "NN"]
    assert rows[3][1] == "A/N" and rows[3][11:] == ["AA", "AN", "NN", "NN"]

    v = tmp_path / "x.vcf"
    w = veskar.VcfStreamWriter(str(v), ["a", "b"])
    w.write_chunk(np.array([[2, 7]], np.int8), [S("2", 5, "C", "T")])
    w.close()
    text = v.read_text()
    assert text.startswith('##fileformat=VCFv4.2\n##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\n")
    assert text.splitlines()[-1].split("\t") == ["2", "5", "2_5", "C", "T", ".", "PASS", ".", "GT", "1/1", "./."]


def test_plink_format(tmp_path):
    p = str(tmp_path / "p")
    w = veskar.PlinkStreamWriter(p, ["a", "b", "c", "d", "e"], None)
    w.write_chunk(np.array([[0, 1, 2, -9, 2]], np.int8), [S("1", 100, "A", "G")])
    w.flush()
    # 00 10 11 01 | 11 then three unused pairs 00, as plink writes them.
    assert Path(p + ".bed").read_bytes() == bytes([0x6C, 0x1B, 0x01, 0x78, 0x03])
    assert fields(p + ".bim") == [["1", "1_100", "0", "100", "A", "G"]]
    assert fields(p + ".fam") == [[x, x, "0", "0", "1", "-9"] for x in "abcde"]
    ph = [1.0, 2.5, -9.0, 0.1, 1e20, -0.0, 1e-7]
    veskar.PlinkStreamWriter(p, list("abcdefg"), ph)
    assert [f[5] for f in fields(p + ".fam")] == ["1", "2.5", "-9", "0.1", "100000000000000000000", "-0", "0.0000001"]
    back = [float(f[5]) for f in fields(p + ".fam")]
    assert back == ph and [math.copysign(1, v) for v in back] == [math.copysign(1, v) for v in ph]
    veskar.PlinkStreamWriter(p, ["a"], [0.0])
    assert fields(p + ".fam")[0][5] == "0"


def _random_chunk(rng, m, n):
    g = rng.integers(0, 3, size=(m, n)).astype(np.int8)
    g[rng.random((m, n)) < 0.1] = -9
    g[0] = -9
    return g


def _sites(m):
    return [S(str(1 + 3 * i // m), 1000 + i, "A", "G") for i in range(m)]


@pytest.mark.parametrize("kind, name", [("vcf", "r.vcf"), ("vcf", "r.vcf.gz"), ("hmp", "r.hmp.txt"),
                                        ("hmp", "r.hmp.txt.gz"), ("plink", "r")])
def test_round_trip_through_our_readers(tmp_path, rng, kind, name):
    n, m = 13, 70
    g = _random_chunk(rng, m, n)
    ids = [f"x{j}" for j in range(n)]
    path = str(tmp_path / name)
    w = WRITERS[kind](path, ids)
    for start in range(0, m, 32):  # several chunks, one of them strided
        part = g[start:start + 32]
        w.write_chunk(np.asfortranarray(part) if start else part, _sites(m)[start:start + 32])
    assert (w.n_samples, w.written_snps) == (n, m)
    w.close()
    r = READERS[kind](path, fill_missing=False)
    assert r.sample_ids == ids
    geno, sites, _ = read_all(r, 17)
    kept, want, _ = qc_reference(g, fill=False)
    np.testing.assert_array_equal(geno, want)
    assert [(s.chrom, s.pos) for s in sites] == [(str(1 + 3 * i // m), 1000 + i) for i in kept]
    if name.endswith(".gz"):
        assert gzip.decompress(Path(path).read_bytes()).count(b"\n") == m + (3 if kind == "vcf" else 1)
        if GZIP:
            subprocess.run([GZIP, "-t", path], check=True)


@pytest.mark.skipif(PLINK is None, reason="plink1.9 is not installed")
def test_plink_set_reads_in_plink(tmp_path, rng):
    n, m = 11, 40
    g = _random_chunk(rng, m, n)
    p = str(tmp_path / "w")
    w = veskar.PlinkStreamWriter(p, [f"i{j}" for j in range(n)], list(np.linspace(0, 1, n)))
    w.write_chunk(g, _sites(m))
    w.close()
    del w
    iids, a1 = plink_a1_counts(p, p)  # copies of column 5 (ref)
    assert iids == [f"i{j}" for j in range(n)]
    want = np.where(g < 0, np.nan, 2 - g)
    np.testing.assert_array_equal(a1, want)


@pytest.mark.skipif(BCFTOOLS is None, reason="bcftools is not installed")
@pytest.mark.parametrize("name", ["b.vcf", "b.vcf.gz"])
def test_vcf_parses_in_bcftools(tmp_path, rng, name):
    n, m = 6, 25
    g = _random_chunk(rng, m, n)
    path = str(tmp_path / name)
    w = veskar.VcfStreamWriter(path, [f"v{j}" for j in range(n)])
    w.write_chunk(g, _sites(m))
    w.flush()  # a flushed gzip stream is decodable before close
    w.close()
    view = subprocess.run([BCFTOOLS, "view", "-H", path], check=True, capture_output=True, text=True)
    assert len(view.stdout.splitlines()) == m
    samples, rows = bcftools_query(path)
    assert samples == [f"v{j}" for j in range(n)] and len(rows) == m
    np.testing.assert_array_equal(np.array([[GT_DOSAGE[x] for x in r[4]] for r in rows]), g)
    assert [r[:4] for r in rows] == [(str(1 + 3 * i // m), 1000 + i, "A", "G") for i in range(m)]


def test_gzip_flush_is_decodable_before_close(tmp_path):
    path = tmp_path / "f.vcf.gz"
    w = veskar.VcfStreamWriter(str(path), ["a"])
    w.write_chunk(np.array([[1]], np.int8), [S("1", 1, "A", "G")])
    w.flush()
    d = __import__("zlib").decompressobj(31)
    assert d.decompress(path.read_bytes()).decode().endswith("1\t1\t1_1\tA\tG\t.\tPASS\t.\tGT\t0/1\n")
    w.close()
    assert gzip.decompress(path.read_bytes()).count(b"\n") == 4
    upper = tmp_path / "f.vcf.GZ"
    veskar.VcfStreamWriter(str(upper), ["a"]).close()
    assert upper.read_bytes().startswith(b"##fileformat")


@pytest.mark.parametrize("cls", ["vcf", "hmp", "plink"])
def test_states_and_shape_errors(tmp_path, cls):
    path = str(tmp_path / "s")
    w = WRITERS[cls](path, ["a", "b"])
    one = [S("1", 1, "A", "G")]
    assert w.write_chunk(np.zeros((0, 2), np.int8), []) is None and w.written_snps == 0
    with pytest.raises(ValueError, match=r"^n_samples mismatch: writer expects 2, got 3$"):
        w.write_chunk(np.zeros((1, 3), np.int8), one)
    with pytest.raises(ValueError, match=r"^sites length mismatch: sites=2, m_chunk=3$"):
        w.write_chunk(np.zeros((3, 2), np.int8), one * 2)
    with pytest.raises(TypeError, match="geno_chunk"):
        w.write_chunk(np.zeros((1, 2), np.float32), one)
    with pytest.raises(TypeError, match="^'str' object cannot be cast as 'SiteInfo'$"):
        w.write_chunk(np.zeros((1, 2), np.int8), ["1:1"])
    w.write_chunk(np.zeros((1, 2), np.int8), one)
    assert w.close() is None
    if cls == "plink":  # no closed state: the writer keeps working until destroyed
        w.write_chunk(np.zeros((1, 2), np.int8), one)
        w.flush()
        assert w.written_snps == 2
    else:
        for call in (lambda: w.write_chunk(np.zeros((1, 2), np.int8), one), w.flush):
            with pytest.raises(RuntimeError, match="^writer is closed$"):
                call()
        assert w.close() is None and w.written_snps == 1 and w.n_samples == 2


@pytest.mark.parametrize("cls, ids, message", [
    ("vcf", [], "sample_ids is empty"),
    ("vcf", ["a", "b\tc"], "sample_ids[1] contains a TAB or line break"),
    ("hmp", ["a\n"], "sample_ids[0] contains a TAB or line break"),
    ("vcf", ["a\rb"], "sample_ids[0] contains a TAB or line break"),
    # The header line's end is stripped on reading: its last column would vanish or shrink.
    ("vcf", ["a", ""], "sample_ids[1] ends the header line and is empty or ends with white space"),
    ("hmp", ["", "b "], "sample_ids[1] ends the header line and is empty or ends with white space"),
    ("plink", [], "sample_ids is empty"),
    ("plink", ["a b"], "sample_ids[0] is empty or contains white space"),
    ("plink", ["a", ""], "sample_ids[1] is empty or contains white space"),
    ("plink", ["a\u00a0b"], "sample_ids[0] is empty or contains white space"),
])
def test_bad_sample_ids_create_no_file(tmp_path, cls, ids, message):
    path = str(tmp_path / "o")
    with pytest.raises(ValueError) as info:
        WRITERS[cls](path, ids)
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []


def test_plink_phenotype_checks(tmp_path):
    p = str(tmp_path / "o")
    with pytest.raises(ValueError, match=r"^phenotype length mismatch: phenotype=1, n_samples=2$"):
        veskar.PlinkStreamWriter(p, ["a", "b"], [1.0])
    with pytest.raises(ValueError, match=r"^phenotype\[1\] is not a finite number$"):
        veskar.PlinkStreamWriter(p, ["a", "b"], [1.0, float("nan")])
    with pytest.raises(TypeError, match="sample_ids"):
        veskar.PlinkStreamWriter(p, "ab", None)
    with pytest.raises(TypeError):
        veskar.PlinkStreamWriter(p, ["a"])  # phenotype is required (None allowed)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("cls, site, message", [
    ("vcf", S("1\t2", 1, "A", "G"), "sites[1].chrom contains a TAB or line break"),
    ("vcf", S("1", 1, "A\n", "G"), "sites[1].ref_allele contains a TAB or line break"),
    ("vcf", S("1", 1, "A", "G\tT"), "sites[1].alt_allele contains a TAB or line break"),
    ("hmp", S("chr 1\n", 1, "A", "G"), "sites[1].chrom contains a TAB or line break"),
    # A line beginning with '#' is a comment to every reader: the marker would vanish.
    ("vcf", S("#1", 1, "A", "G"), "sites[1].chrom begins with '#'"),
    ("hmp", S("#1", 1, "A", "G"), "sites[1].chrom begins with '#'"),
    # The HapMap reader trims Unicode white space off a line before its comment test.
    ("hmp", S(" #1", 1, "A", "G"), "sites[1].chrom begins with '#' after white space"),
    ("hmp", S("\x0c#", 1, "A", "G"), "sites[1].chrom begins with '#' after white space"),
    ("hmp", S("\u2028#", 1, "A", "G"), "sites[1].chrom begins with '#' after white space"),
    ("hmp", S("\xa0\u3000#x", 1, "A", "G"), "sites[1].chrom begins with '#' after white space"),
    ("plink", S("chr 1", 1, "A", "G"), "sites[1].chrom is empty or contains white space"),
    ("plink", S("1", 1, "", "G"), "sites[1].ref_allele is empty or contains white space"),
    ("plink", S("1", 1, "A", "G T"), "sites[1].alt_allele is empty or contains white space"),
])
def test_bad_sites_write_nothing(tmp_path, cls, site, message):
    path = str(tmp_path / "o")
    w = WRITERS[cls](path, ["a"])
    with pytest.raises(ValueError) as info:
        w.write_chunk(np.zeros((2, 1), np.int8), [S("1", 1, "A", "G"), site])
    assert str(info.value) == message
    assert w.written_snps == 0
    w.close()
    sizes = {f: os.path.getsize(tmp_path / f) for f in os.listdir(tmp_path)}
    if cls == "plink":
        assert sizes["o.bim"] == 0 and sizes["o.bed"] == 3
    else:
        assert len(Path(path).read_text().splitlines()) == (3 if cls == "vcf" else 1)


@pytest.mark.parametrize("kind, chroms", [
    ("hmp", [" 1", "\u2028x", "\xa0y#"]),
    ("vcf", [" #1", "\xa0#2", "\u2028#"]),  # the VCF reader tests the line's first byte only
])
def test_chromosomes_after_white_space_read_back(tmp_path, kind, chroms):
    path = str(tmp_path / f"w.{kind}")
    w = (veskar.HmpStreamWriter if kind == "hmp" else veskar.VcfStreamWriter)(path, ["a", "b"])
    w.write_chunk(np.array([[0, 1], [1, 0], [2, 0]], np.int8), [S(c, 10 + i, "A", "G") for i, c in enumerate(chroms)])
    w.close()
    reader = (veskar.HmpChunkReader if kind == "hmp" else veskar.VcfChunkReader)(path, fill_missing=False)
    assert [(s.chrom, s.pos) for s in reader.next_chunk(10)[1]] == [(c, 10 + i) for i, c in enumerate(chroms)]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("name", ["full.vcf", "full.vcf.gz", "full.hmp"])
def test_write_errors_reach_the_caller(tmp_path, name):
    link = tmp_path / name
    link.symlink_to("/dev/full")
    make = WRITERS["hmp" if "hmp" in name else "vcf"]
    w = make(str(link), ["a"])
    with pytest.raises(OSError, match=r"No space left on device \(os error 28\)"):
        w.flush()
    w = make(str(link), ["a"])
    w.write_chunk(np.zeros((1, 1), np.int8), [S("1", 1, "A", "G")])
    with pytest.raises(OSError, match=r"No space left on device \(os error 28\)"):
        w.close()
    assert w.close() is None  # closed despite the error
    with pytest.raises(RuntimeError, match="^writer is closed$"):
        w.flush()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_plink_write_errors_reach_the_caller(tmp_path):
    p = tmp_path / "q"
    (tmp_path / "q.fam").symlink_to("/dev/full")
    with pytest.raises(OSError, match=r"No space left on device \(os error 28\)"):
        veskar.PlinkStreamWriter(str(p), ["a"], None)
    (tmp_path / "q.fam").unlink()
    (tmp_path / "q.bed").symlink_to("/dev/full")
    w = veskar.PlinkStreamWriter(str(p), ["a"], None)
    with pytest.raises(OSError, match=r"No space left on device \(os error 28\)"):
        w.close()
    with pytest.raises(FileNotFoundError) as info:
        veskar.VcfStreamWriter(str(tmp_path / "missing" / "x.vcf"), ["a"])
    assert str(info.value) == f"{tmp_path / 'missing' / 'x.vcf'}: No such file or directory (os error 2)"


@pytest.mark.parametrize("open_it", [
    lambda p: veskar.PlinkStreamWriter(p + "\0x", ["a"], [0.0]),
    lambda p: veskar.VcfStreamWriter(p + "\0x.vcf", ["a"]),
    lambda p: veskar.HmpStreamWriter(p + "\0x.hmp", ["a"]),
    lambda p: veskar.BedChunkReader(p + "\0x"),
    lambda p: veskar.VcfChunkReader(p + "\0x.vcf"),
    lambda p: veskar.count_vcf_snps(p + "\0x.vcf"),
    lambda p: veskar.load_bed_2bit_packed(p + "\0x"),
])
def test_path_with_nul_is_refused(tmp_path, open_it):
    """The OS would cut the path at the NUL and open (or overwrite) another file."""
    victim = tmp_path / "victim"
    for suffix in ("", ".bed", ".bim", ".fam"):
        (tmp_path / f"victim{suffix}").write_bytes(b"keep me")
    with pytest.raises(ValueError, match="embedded null byte"):
        open_it(str(victim))
    for suffix in ("", ".bed", ".bim", ".fam"):
        assert (tmp_path / f"victim{suffix}").read_bytes() == b"keep me"


PLINK2 = shutil.which("plink2")


@pytest.mark.skipif(PLINK2 is None, reason="plink2 is not installed")
@pytest.mark.parametrize("route", ["writer", "convert", "merge"])
def test_plink2_reads_the_sets_we_write(tmp_path, route):
    # 6 and 7 samples: every row's last byte has unused pairs. plink2 takes them as calls unless
    # they are 00, as plink writes them.
    rng = np.random.default_rng(11)
    n = 7 if route == "merge" else 6
    g = rng.integers(0, 3, size=(40, n)).astype(np.int8)
    g[rng.random(g.shape) < 0.1] = -9
    ids = [f"s{j}" for j in range(n)]
    sites = [S("1", 100 + 10 * i, "A", "G") for i in range(len(g))]
    out = str(tmp_path / "out")
    if route == "writer":
        with veskar.PlinkStreamWriter(out, ids, None) as w:
            w.write_chunk(g, sites)
    elif route == "convert":
        with veskar.VcfStreamWriter(str(tmp_path / "in.vcf"), ids) as w:
            w.write_chunk(g, sites)
        veskar.convert_genotypes(str(tmp_path / "in.vcf"), out, out_fmt="plink")
    else:
        for part, cols in (("a", slice(0, 3)), ("b", slice(3, n))):
            with veskar.VcfStreamWriter(str(tmp_path / f"{part}.vcf"), ids[cols]) as w:
                w.write_chunk(np.ascontiguousarray(g[:, cols]), sites)
        veskar.merge_genotypes([str(tmp_path / "a.vcf"), str(tmp_path / "b.vcf")], out)
    subprocess.run([PLINK2, "--bfile", out, "--freq", "cols=+alt1,+altfreq,+nobs", "--threads", "1",
                    "--out", str(tmp_path / "p")], check=True, capture_output=True)
    rows = [line.split("\t") for line in (tmp_path / "p.afreq").read_text().splitlines()]
    header, body = rows[0], rows[1:]
    called = g >= 0
    # g counts G; plink2 reports the frequency of the .bim's fifth-column allele (its ALT).
    g_freq = np.where(called, g, 0).sum(axis=1) / (2 * called.sum(axis=1))
    fifth = [line.split("\t")[4] for line in open(out + ".bim").read().splitlines()]
    a_freq = np.where(np.array(fifth) == "G", g_freq, 1 - g_freq)
    got_freq = np.array([float(r[header.index("ALT_FREQS")]) for r in body])
    got_obs = np.array([int(r[header.index("OBS_CT")]) for r in body])
    assert [r[header.index("ALT")] for r in body] == fifth and set(fifth) <= {"A", "G"}
    np.testing.assert_array_equal(got_obs, 2 * called.sum(axis=1))
    np.testing.assert_allclose(got_freq, a_freq, rtol=0, atol=1e-6)  # plink2 prints six digits
