"""convert_genotypes: round trips read back by bcftools and plink, serial against parallel
output, the allele normalisation table, progress reports and the statistics object."""
import gzip
import inspect
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.hapmap import write_hmp
from helpers.plink import plink_a1_counts, random_geno, read_bfile, write_bfile, write_plink
from helpers.vcf import GT_DOSAGE, bcftools_query, read_vcf, write_vcf

BCFTOOLS = shutil.which("bcftools")
PLINK = shutil.which("plink1.9")
needs_bcftools = pytest.mark.skipif(not BCFTOOLS, reason="bcftools is not installed")
needs_plink = pytest.mark.skipif(not PLINK, reason="plink1.9 is not installed")
M = -9
BASES = "ACGT"


def random_sites(rng, m, chroms=("1", "2", "X")):
    """(chrom, pos, REF, ALT) with two different bases per marker, positions rising per chromosome."""
    first = rng.integers(0, 4, size=m)
    second = (first + 1 + rng.integers(0, 3, size=m)) % 4
    per = -(-m // len(chroms))
    return [(chroms[i // per], 100 + 7 * (i % per), BASES[first[i]], BASES[second[i]]) for i in range(m)]


def random_plink(tmp_path, rng, m, n, name="in", missing=0.1):
    geno = random_geno(rng, m, n, missing=missing)
    sites = random_sites(rng, m)
    prefix = write_plink(tmp_path / name, geno, sample_ids=[f"id{j}" for j in range(n)], sites=sites)
    return prefix, geno.astype(int), sites


def plink_alt_counts(prefix, tmp_path):
    """plink1.9's reading of a set: sample IDs, .bim sites and copies of the .bim's sixth field."""
    iids, a1 = plink_a1_counts(prefix, tmp_path / "recoded")
    bim = [line.split("\t") for line in Path(f"{prefix}.bim").read_text().splitlines()]
    counts = np.where(np.isnan(a1), M, 2 - a1).astype(int)
    return iids, [(b[0], int(b[3]), b[4], b[5]) for b in bim], counts


def bcftools_alt_counts(path):
    samples, rows = bcftools_query(path)
    return samples, [tuple(r[:4]) for r in rows], np.array([[GT_DOSAGE[c] for c in r[4]] for r in rows], int)


def decompressed(path):
    data = Path(path).read_bytes()
    return gzip.decompress(data) if str(path).endswith(".gz") else data


# ---- round trips through independent readers ----------------------------------------------

@needs_bcftools
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("name", ["o.vcf", "o.vcf.gz"])
def test_plink_to_vcf_read_by_bcftools(tmp_path, rng, threads, name):
    prefix, geno, sites = random_plink(tmp_path, rng, m=300, n=9)
    out = str(tmp_path / name)
    s = veskar.convert_genotypes(prefix, out, threads=threads)
    assert (s.n_sites_seen, s.n_sites_written, s.n_samples) == (300, 300, 9)
    samples, got_sites, counts = bcftools_alt_counts(out)
    # REF is the .bim's fifth field, ALT the sixth, whose copies the .bed counts.
    assert samples == [f"id{j}" for j in range(9)]
    assert got_sites == sites
    np.testing.assert_array_equal(counts, geno)
    if name.endswith(".gz"):
        assert Path(out).read_bytes()[:2] == b"\x1f\x8b"


@needs_plink
@pytest.mark.parametrize("threads", [0, 2])
def test_plink_to_plink_read_by_plink(tmp_path, rng, threads):
    prefix, geno, sites = random_plink(tmp_path, rng, m=200, n=7)
    out = str(tmp_path / "o")
    veskar.convert_genotypes(prefix, out, threads=threads)
    iids, got_sites, counts = plink_alt_counts(out, tmp_path)
    assert iids == [f"id{j}" for j in range(7)]
    assert got_sites == sites
    np.testing.assert_array_equal(counts, geno)
    # Family ID and individual ID are both the sample ID; the marker ID is chrom_pos.
    assert Path(out + ".fam").read_text().splitlines()[0] == "id0\tid0\t0\t0\t0\t-9"
    assert Path(out + ".bim").read_text().splitlines()[0].split("\t")[:4] == \
        [sites[0][0], f"{sites[0][0]}_{sites[0][1]}", "0", str(sites[0][1])]
    # Seven samples leave one free slot in each row's last byte: written as 00, as plink does.
    raw = Path(out + ".bed").read_bytes()[3:]
    assert all(raw[2 * i + 1] >> 6 == 0b00 for i in range(200))


# GT texts of a VCF sample field and the ALT copies they stand for.
GT_CASES = [("0/0", 0), ("0|0", 0), ("0/1", 1), ("1/0", 1), ("0|1", 1), ("1|0", 1), ("1/1", 2), ("1|1", 2),
            ("0/1:35", 1), ("1/1:7:99", 2), ("./.", M), (".", M), ("1", M), ("0/2", M), ("0/0/1", M),
            ("", M), ("0/1/", M), ("1/1 ", M), ("a/b", M)]


@needs_plink
@pytest.mark.parametrize("gz", [False, True])
def test_vcf_to_plink_read_by_plink(tmp_path, rng, gz):
    n, m = len(GT_CASES), 40
    pick = rng.integers(0, n, size=(m, n))
    pick[:, -1] = 2  # a line loses its trailing white space, and with it an empty last field
    sites = random_sites(rng, m, chroms=("1",))
    records = [(c, p, r, a, [GT_CASES[k][0] for k in pick[i]]) for i, (c, p, r, a) in enumerate(sites)]
    path = write_vcf(tmp_path / ("in.vcf.gz" if gz else "in.vcf"), [f"s{j}" for j in range(n)], records, bgzip=gz)
    out = str(tmp_path / "o")
    s = veskar.convert_genotypes(path, out)
    assert (s.n_sites_seen, s.n_sites_written, s.out_fmt) == (m, m, "plink")
    iids, got_sites, counts = plink_alt_counts(out, tmp_path)
    assert iids == [f"s{j}" for j in range(n)] and got_sites == sites
    np.testing.assert_array_equal(counts, np.array([[GT_CASES[k][1] for k in row] for row in pick]))


@needs_bcftools
def test_vcf_to_vcf_gz_read_by_bcftools(tmp_path, rng):
    n, m = 11, 50
    geno = random_geno(rng, m, n).astype(int)
    sites = random_sites(rng, m)
    text = {0: "0|0", 1: "1|0", 2: "1/1", M: "./."}
    records = [(*sites[i], [text[g] for g in geno[i]]) for i in range(m)]
    path = write_vcf(tmp_path / "in.vcf", [f"s{j}" for j in range(n)], records)
    out = str(tmp_path / "o.vcf.gz")
    veskar.convert_genotypes(path, out)
    samples, got_sites, counts = bcftools_alt_counts(out)
    assert samples == [f"s{j}" for j in range(n)]
    assert got_sites == sites
    np.testing.assert_array_equal(counts, geno)


# HapMap calls of an A/G marker and the G copies they stand for.
HMP_CALLS = {"AA": 0, "AG": 1, "GA": 1, "GG": 2, "NN": M, "A": 0, "R": 1, "a/g": 1, "CT": M, "--": M}


@needs_plink
@pytest.mark.parametrize("name", ["in.hmp", "in.hmp.gz"])
def test_hapmap_to_plink_read_by_plink(tmp_path, rng, name):
    calls = list(HMP_CALLS)
    n, m = len(calls), 30
    pick = rng.integers(0, n, size=(m, n))
    records = [("1", 100 + i, "A/G", [calls[k] for k in pick[i]]) for i in range(m)]
    path = write_hmp(tmp_path / name, [f"h{j}" for j in range(n)], records)
    out = str(tmp_path / "o")
    veskar.convert_genotypes(path, out)
    iids, got_sites, counts = plink_alt_counts(out, tmp_path)
    assert iids == [f"h{j}" for j in range(n)]
    assert got_sites == [("1", 100 + i, "A", "G") for i in range(m)]
    expected = np.array([[HMP_CALLS[calls[k]] for k in row] for row in pick])
    np.testing.assert_array_equal(counts, expected)


@needs_bcftools
def test_hapmap_to_vcf_read_by_bcftools(tmp_path):
    path = write_hmp(tmp_path / "in.hmp", ["a", "b", "c"], [("2", 10, "C/T", ["CC", "CT", "TT"]),
                                                            ("2", 20, "G/A", ["GG", "NN", "AA"])])
    out = str(tmp_path / "o.vcf.gz")
    veskar.convert_genotypes(path, out)
    samples, sites, counts = bcftools_alt_counts(out)
    assert samples == ["a", "b", "c"] and sites == [("2", 10, "C", "T"), ("2", 20, "G", "A")]
    np.testing.assert_array_equal(counts, [[0, 1, 2], [0, M, 2]])


def test_vcf_round_trip_through_plink_is_exact(tmp_path, rng):
    """PLINK -> VCF.gz -> PLINK gives the same .bim and .bed (padding 00 both times)."""
    prefix, geno, sites = random_plink(tmp_path, rng, m=120, n=13)
    veskar.convert_genotypes(prefix, str(tmp_path / "a"))
    veskar.convert_genotypes(str(tmp_path / "a"), str(tmp_path / "v.vcf.gz"), threads=2)
    veskar.convert_genotypes(str(tmp_path / "v.vcf.gz"), str(tmp_path / "b"))
    for ext in (".bed", ".bim", ".fam"):
        assert (tmp_path / f"a{ext}").read_bytes() == (tmp_path / f"b{ext}").read_bytes()
    _, records = read_bfile(tmp_path / "b", 13)
    np.testing.assert_array_equal(np.array([r[4] for r in records]), geno)


# ---- serial and parallel give the same output ---------------------------------------------

@pytest.fixture(scope="module")
def several_blocks(tmp_path_factory):
    """9000 markers of 300 samples: three blocks of the parallel path, several pieces each, with
    markers that are dropped or kept only without snps_only spread over them."""
    tmp = tmp_path_factory.mktemp("blocks")
    rng = np.random.default_rng(5)
    m, n = 9000, 300
    geno = random_geno(rng, m, n)
    sites = random_sites(rng, m)
    odd = [("AT", "A"), ("C", "G,T"), ("g", "."), ("c", "t")]
    for k, i in enumerate(rng.choice(m, size=60, replace=False)):
        sites[i] = (sites[i][0], sites[i][1], *odd[k % 4])
    return write_plink(tmp / "in", geno, sample_ids=[f"id{j}" for j in range(n)], sites=sites)


@pytest.mark.parametrize("snps_only", [True, False])
@pytest.mark.parametrize("name", ["o.vcf.gz", "o.vcf", "o"])
def test_serial_and_parallel_outputs_match(several_blocks, tmp_path, name, snps_only):
    files = [name] if name != "o" else ["o.bed", "o.bim", "o.fam"]
    results = {}
    for threads in (1, 2, 5):
        d = tmp_path / f"t{threads}"
        d.mkdir()
        s = veskar.convert_genotypes(several_blocks, str(d / name), threads=threads, snps_only=snps_only)
        results[threads] = (s.as_dict() | {"out": None}, [decompressed(d / f) for f in files])
    assert results[1] == results[2] == results[5]
    stats = results[1][0]
    assert stats["n_sites_seen"] == 9000
    assert stats["n_sites_dropped_multiallelic"] == 15
    assert stats["n_sites_dropped_non_snp"] == (30 if snps_only else 15)


@pytest.mark.parametrize("name", ["o.vcf.gz", "o"])
def test_serial_and_parallel_match_over_many_blocks(tmp_path, rng, name):
    """Few samples, so blocks of 4096 markers: more blocks than the parallel path keeps in
    flight, each one written only after every block before it."""
    m = 4096 * 6 + 123
    prefix = write_plink(tmp_path / "in", random_geno(rng, m, 5), sites=random_sites(rng, m))
    files = [name] if name != "o" else ["o.bed", "o.bim", "o.fam"]
    outputs = []
    for threads in (1, 3):
        d = tmp_path / f"t{threads}"
        d.mkdir()
        calls = []
        veskar.convert_genotypes(prefix, str(d / name), threads=threads, progress_every=5000,
                                 progress_callback=lambda done, total: calls.append((done, total)))
        assert calls == expected_reports(m, 5000, m)
        outputs.append([decompressed(d / f) for f in files])
    assert outputs[0] == outputs[1]


BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def bgzf_blocks(data):
    """(compressed size, text) of each member, read from the BGZF headers: the BC extra field
    with the member's own size, the text's CRC and length in its trailer."""
    import struct
    import zlib
    blocks, at = [], 0
    while at < len(data):
        magic, cm, flg, xlen = data[at:at + 4], data[at + 2], data[at + 3], struct.unpack_from("<H", data, at + 10)[0]
        assert magic[:2] == b"\x1f\x8b" and cm == 8 and flg == 4 and xlen == 6
        assert data[at + 12:at + 16] == b"BC\x02\x00"
        size = struct.unpack_from("<H", data, at + 16)[0] + 1
        crc, isize = struct.unpack_from("<II", data, at + size - 8)
        text = zlib.decompress(data[at + 18:at + size - 8], -15)
        assert (crc, isize) == (zlib.crc32(text), len(text))
        blocks.append((size, text))
        at += size
    assert at == len(data)
    return blocks


@pytest.mark.parametrize("source", ["several_blocks", "one_long_line"])
def test_gzip_output_is_bgzf_the_same_at_any_thread_count(several_blocks, tmp_path, rng, source):
    """Block-compressed output: members of at most 65280 bytes of text, each ending at a line
    end when it holds one, the empty end member last, and the same bytes for 1, 2 and 4 threads
    (lines longer than a block included)."""
    if source == "several_blocks":
        prefix = several_blocks
    else:
        prefix = write_plink(tmp_path / "wide", random_geno(rng, 40, 20000), sites=random_sites(rng, 40))
    outputs = []
    for threads in (1, 2, 4):
        out = tmp_path / f"o{threads}.vcf.gz"
        veskar.convert_genotypes(prefix, str(out), threads=threads)
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1] == outputs[2]
    data = outputs[0]
    assert data.endswith(BGZF_EOF)
    blocks = bgzf_blocks(data)
    assert len(blocks) > 3 and blocks[-1] == (28, b"")
    for size, text in blocks[:-1]:
        assert 0 < len(text) <= 65280 and size <= 65536
        if len(text) < 65280 or b"\n" in text:
            assert text.endswith(b"\n")
    text = b"".join(t for _, t in blocks)
    assert text == gzip.decompress(data)
    lines = text.decode().splitlines()
    assert lines[0] == "##fileformat=VCFv4.2" and len([x for x in lines if not x.startswith("#")]) > 0
    bgzip, tabix = shutil.which("bgzip"), shutil.which("tabix")
    if bgzip:
        subprocess.run([bgzip, "-t", str(tmp_path / "o1.vcf.gz")], check=True, capture_output=True)
    if tabix and source == "several_blocks":
        subprocess.run([tabix, "-p", "vcf", str(tmp_path / "o1.vcf.gz")], check=True, capture_output=True)
        got = subprocess.run([tabix, str(tmp_path / "o1.vcf.gz"), "2"], check=True, capture_output=True,
                             text=True).stdout.splitlines()
        assert got == [x for x in lines if x.startswith("2\t")] and got


# ---- allele normalisation ------------------------------------------------------------------

# (REF, ALT, snps_only) -> written (REF, ALT) or the drop counter.
NORMALISATION = [
    ("A", "G", True, ("A", "G")),
    ("a", "g", True, ("A", "G")),
    ("A", "A", True, ("A", "A")),          # REF equal to ALT is kept
    (" t", "c ", True, ("T", "C")),        # trimmed
    ("A", "G,T", True, "multiallelic"),
    ("A,C", "G", False, "multiallelic"),
    ("A", ",", False, "multiallelic"),
    ("AT", "A", True, "non_snp"),
    ("AT", "A", False, ("AT", "A")),
    ("at", "a", False, ("AT", "A")),
    ("A", ".", True, "non_snp"),
    ("A", ".", False, "non_snp"),
    (".", "G", False, "non_snp"),
    ("A", "N", True, "non_snp"),
    ("A", "N", False, ("A", "N")),
    ("A", "<DEL>", False, ("A", "<DEL>")),
    ("A", "*", True, "non_snp"),
]


# A .bim allele cannot hold white space: those cases are read from VCF only.
@pytest.mark.parametrize("ref, alt, snps_only, expected, source", [
    (*case, source) for case in NORMALISATION for source in ["vcf", "plink_serial", "plink_parallel"]
    if source == "vcf" or " " not in case[0] + case[1]])
def test_allele_normalisation(tmp_path, ref, alt, snps_only, expected, source):
    if source == "vcf":
        path = write_vcf(tmp_path / "in.vcf", ["x", "y"],
                         [("1", 5, ref, alt, ["0/1", "1/1"]), ("1", 6, "C", "T", ["0/0", "./."])])
    else:
        path = write_bfile(tmp_path / "in", ["x", "y"], [("1", 5, ref, alt, [1, 2]), ("1", 6, "C", "T", [0, M])])
    threads = 2 if source == "plink_parallel" else 1
    s = veskar.convert_genotypes(path, str(tmp_path / "o.vcf"), threads=threads, snps_only=snps_only)
    _, table, _ = read_vcf(tmp_path / "o.vcf")
    kept = [("1", 6, "C", "T", [0, M])]
    if isinstance(expected, tuple):
        kept.insert(0, ("1", 5, *expected, [1, 2]))
    assert table == kept
    assert s.n_sites_seen == 2 and s.n_sites_written == len(kept)
    assert s.n_sites_dropped_multiallelic == (expected == "multiallelic")
    assert s.n_sites_dropped_non_snp == (expected == "non_snp")


# ---- progress reports ----------------------------------------------------------------------

def expected_reports(m, every, total):
    if every == 0:
        return []
    return [(k, total) for k in range(every, m + 1, every)] + [(m, total)]


@pytest.mark.parametrize("m, every", [(25, 10), (20, 10), (3, 1), (5, 100), (0, 10), (25, 0), (9000, 4000)])
@pytest.mark.parametrize("source, threads", [("plink", 1), ("plink", 2), ("vcf", 1), ("vcf", 4)])
def test_progress_cadence(tmp_path, rng, m, every, source, threads):
    prefix = write_plink(tmp_path / "in", random_geno(rng, m, 3), sites=random_sites(rng, m))
    total = m
    if source == "vcf":
        prefix = veskar.convert_genotypes(prefix, str(tmp_path / "in.vcf")).out
        total = 0
    calls = []
    veskar.convert_genotypes(prefix, str(tmp_path / "o"), progress_callback=lambda d, t: calls.append((d, t)),
                             progress_every=every, threads=threads)
    assert calls == expected_reports(m, every, total)
    assert all(type(d) is int and type(t) is int for d, t in calls)


def test_progress_counts_dropped_markers_and_ignores_return(tmp_path):
    path = write_vcf(tmp_path / "in.vcf", ["x"], [("1", i, "A", "G,C" if i % 2 else "G", ["0/1"]) for i in range(7)]
                     + [("1", 99, "A", "G", ["0/1"])])
    calls = []
    s = veskar.convert_genotypes(path, str(tmp_path / "o.vcf"), progress_every=2,
                                 progress_callback=lambda d, t: calls.append((d, t)) or "ignored")
    assert calls == [(2, 0), (4, 0), (6, 0), (8, 0), (8, 0)]
    assert (s.n_sites_seen, s.n_sites_written, s.n_sites_dropped_multiallelic) == (8, 5, 3)


def test_records_without_gt_are_not_seen(tmp_path):
    path = write_vcf(tmp_path / "in.vcf", ["x"], [("1", 1, "A", "G", ["0/1"]), ("1", 2, "A", "G", ["7"], "DP"),
                                                  ("1", 3, "A", "G", ["9:0/1"], "DP:GT")])
    s = veskar.convert_genotypes(path, str(tmp_path / "o.vcf"))
    assert (s.n_sites_seen, s.n_sites_written) == (2, 2)
    # GT need not come first in FORMAT: the first subfield is read whatever it is.
    assert read_vcf(tmp_path / "o.vcf")[1] == [("1", 1, "A", "G", [1]), ("1", 3, "A", "G", [M])]


# ---- formats, samples and the statistics object --------------------------------------------

@pytest.mark.parametrize("out_fmt, out, files", [
    (None, "x.vcf.gz", ["x.vcf.gz"]),
    (None, "x", ["x.bed", "x.bim", "x.fam"]),
    ("VCF", "x", ["x"]),
    ("bfile", "x.vcf", ["x.vcf.bed", "x.vcf.bim", "x.vcf.fam"]),
    ("auto", "x.VCF.GZ", ["x.VCF.GZ"]),
])
def test_output_format_and_files(tmp_path, rng, out_fmt, out, files):
    prefix, _, _ = random_plink(tmp_path, rng, m=5, n=2, name="in")
    s = veskar.convert_genotypes(prefix, str(tmp_path / out), out_fmt=out_fmt)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("x")) == sorted(files)
    assert s.out_fmt == ("vcf" if len(files) == 1 else "plink")
    if len(files) == 1:
        text = decompressed(tmp_path / out)
        assert text.startswith(b"##fileformat=VCFv4.2\n##source=Veskar-merge\n")
        # Only an exact, lower-case ".gz" gives gzip output.
        assert (Path(tmp_path / out).read_bytes()[:2] == b"\x1f\x8b") == out.endswith(".gz")


def test_zero_samples_and_zero_markers(tmp_path):
    empty = write_bfile(tmp_path / "e", [], [])
    s = veskar.convert_genotypes(empty, str(tmp_path / "o"))
    assert (s.n_samples, s.n_sites_seen) == (0, 0)
    assert (tmp_path / "o.bed").read_bytes() == b"\x6c\x1b\x01"
    markers_only = write_bfile(tmp_path / "m", [], [("1", 5, "A", "G", [])])
    veskar.convert_genotypes(markers_only, str(tmp_path / "o.vcf"), threads=2)
    assert (tmp_path / "o.vcf").read_text().splitlines()[-1] == "1\t5\t1_5\tA\tG\t.\tPASS\t.\tGT"


def test_stats_object(tmp_path, rng):
    prefix, _, _ = random_plink(tmp_path, rng, m=4, n=3)
    s = veskar.convert_genotypes(prefix, str(tmp_path / "o.vcf"))
    d = s.as_dict()
    assert list(d) == ["input", "out_fmt", "out", "n_samples", "n_sites_seen", "n_sites_written",
                       "n_sites_dropped_multiallelic", "n_sites_dropped_non_snp"]
    assert d == {"input": prefix, "out_fmt": "vcf", "out": str(tmp_path / "o.vcf"), "n_samples": 3,
                 "n_sites_seen": 4, "n_sites_written": 4, "n_sites_dropped_multiallelic": 0,
                 "n_sites_dropped_non_snp": 0}
    for key, value in d.items():
        assert getattr(s, key) == value
    assert repr(s) == "PyConvertStats(" + ", ".join(f"{k}={v!r}" for k, v in d.items()) + ")"
    assert type(s) is veskar.PyConvertStats
    # Documented, but without a text signature: Python code cannot construct it.
    assert veskar.PyConvertStats.__doc__.strip() and veskar.PyConvertStats.__text_signature__ is None
    assert s.as_dict() is not d
    with pytest.raises(TypeError):
        veskar.PyConvertStats()
    with pytest.raises(AttributeError):
        s.n_sites_written = 0
    assert str(inspect.signature(veskar.convert_genotypes)) == \
        "(input, out, out_fmt=None, progress_callback=None, progress_every=10000, threads=0, snps_only=True)"
