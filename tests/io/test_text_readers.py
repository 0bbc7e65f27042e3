"""VcfChunkReader and HmpChunkReader: bcftools as the reference for VCF, QC and selections as
for BedChunkReader, plain and gzip input, and damaged input raising instead of ending."""
import gzip
import shutil
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.chunks import read_all, selected_columns, site_tuples
from helpers.hapmap import hmp_text
from helpers.qc import reader_qc_reference
from helpers.vcf import bcftools_query, vcf_header, vcf_record

BCFTOOLS = shutil.which("bcftools")
needs_bcftools = pytest.mark.skipif(BCFTOOLS is None, reason="bcftools is not installed")

# Biallelic diploid calls as copies of ALT; the readers take every other call as missing.
GT_TABLE = {"0/0": 0, "0|0": 0, "0/1": 1, "1/0": 1, "0|1": 1, "1|0": 1, "1/1": 2, "1|1": 2}


def messy_vcf(rng, n_samples, n_records):
    """A VCF text with phased/unphased, missing, haploid and multi-allelic calls and extra FORMAT keys."""
    calls = np.array(["0/0", "0/1", "1/1", "0|1", "1|0", "./.", "0/2", "1", ".", "1|1", "0|0", "./1"])
    lines = ["##fileformat=VCFv4.2", "##contig=<ID=1>", "##contig=<ID=2>",
             '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
             '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">',
             "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT"]
                       + [f"id{j}" for j in range(n_samples)])]
    for i in range(n_records):
        p = rng.dirichlet(np.ones(len(calls)) * 0.3)
        gt = rng.choice(calls, size=n_samples, p=p)
        alt = "G,T" if i % 17 == 0 else "G"
        fmt, cells = ("GT:DP", [f"{g}:{rng.integers(1, 50)}" for g in gt]) if i % 3 == 0 else ("GT", list(gt))
        lines.append("\t".join(["1" if i < n_records // 2 else "2", str(100 + i), f"v{i}", "A", alt, ".", "PASS",
                                ".", fmt] + cells))
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def bcf_vcfs(tmp_path_factory):
    """The same records written by bcftools as plain VCF and as BGZF (many gzip members)."""
    if BCFTOOLS is None:
        pytest.skip("bcftools is not installed")
    d = tmp_path_factory.mktemp("vcf")
    rng = np.random.default_rng(3)
    src = d / "src.vcf"
    src.write_text(messy_vcf(rng, 150, 400))
    plain, bgz = d / "x.vcf", d / "x.vcf.gz"
    subprocess.run([BCFTOOLS, "view", "-Ov", "-o", str(plain), str(src)], check=True, capture_output=True)
    subprocess.run([BCFTOOLS, "view", "-Oz", "-o", str(bgz), str(src)], check=True, capture_output=True)
    samples, rows = bcftools_query(bgz)
    assert samples == [f"id{j}" for j in range(150)]
    sites = [r[:4] for r in rows]
    geno = np.array([[GT_TABLE.get(g, -9) for g in r[4]] for r in rows], dtype=np.float32)
    return plain, bgz, sites, geno


def test_bgzip_has_many_members(bcf_vcfs):
    data = Path(bcf_vcfs[1]).read_bytes()
    assert data.count(b"\x1f\x8b\x08\x04") > 2  # BGZF blocks are gzip members with an extra field


@pytest.mark.parametrize("qc", [dict(fill_missing=False), dict(), dict(maf_threshold=0.2, max_missing_rate=0.6),
                                dict(model="het", het_threshold=0.3, fill_missing=False)])
@pytest.mark.parametrize("samples", [None, dict(sample_ids=["id149", "id3", "id77"]),
                                     dict(sample_indices=[10, 0, 5, 149])])
def test_vcf_chunks_equal_bcftools_gt_table(bcf_vcfs, qc, samples):
    plain, bgz, sites, geno = bcf_vcfs
    samples = samples or {}
    cols = selected_columns(150, samples, "id")
    kept, want, flips = reader_qc_reference(geno[:, cols], qc)
    want_sites = [sites[i][:2] + ((sites[i][3], sites[i][2]) if f else sites[i][2:]) for i, f in zip(kept, flips)]
    for path, chunk in [(plain, 1000), (bgz, 1000), (bgz, 7), (plain, 1)]:
        r = veskar.VcfChunkReader(str(path), **qc, **samples)
        assert r.sample_ids == [f"id{j}" for j in cols]
        got, got_sites, _ = read_all(r, chunk)
        np.testing.assert_array_equal(got, want)
        assert site_tuples(got_sites) == want_sites


@needs_bcftools
def test_count_vcf_snps_equals_records(bcf_vcfs):
    plain, bgz, sites, _ = bcf_vcfs
    n = int(subprocess.run(f"{BCFTOOLS} view -H {bgz} | wc -l", shell=True, check=True, capture_output=True,
                           text=True).stdout)
    assert veskar.count_vcf_snps(str(plain)) == veskar.count_vcf_snps(str(bgz)) == n == len(sites)


VCF_HEAD = vcf_header("abcde")


def vcf_line(pos, calls, fmt="GT"):
    return vcf_record("1", pos, "A", "G", calls, fmt)


def test_vcf_record_rules_through_the_reader(tmp_path):
    body = (vcf_line(1, ["0/1", "0/0", "0/0", "0/0", "0/0"])
            + vcf_line(2, ["0/1"] * 5, fmt="DP")           # no GT key: not a marker
            + "\n   \n#comment\n"
            + vcf_line(3, ["0/1", "1/1", "./.", "./.", "1/1"])  # turned (p = 5/6), missing calls filled
            + vcf_line(4, ["0/0", "0/1", "0/0", "0/0", "0/0"]))
    p = tmp_path / "r.vcf"
    p.write_text(VCF_HEAD + body)
    r = veskar.VcfChunkReader(str(p))
    geno, sites, sizes = read_all(r, 100)
    # record 3 turned: 1, 0, 0 and its two missing calls filled with their mean 1/3
    third = np.float32(1) / np.float32(3)
    np.testing.assert_array_equal(geno, np.array([[1, 0, 0, 0, 0], [1, 0, third, third, 0],
                                                  [0, 1, 0, 0, 0]], np.float32))
    assert [s.pos for s in sites] == [1, 3, 4] and sizes == [3]
    assert veskar.count_vcf_snps(str(p)) == 4


@pytest.mark.parametrize("calls, fields", [(["0/1", "1/1"], 2), (["0/0", "0/1", "0/0", "0/0", "0/0", "1/1"], 6),
                                           (["0/0"] * 4, 4)])
def test_vcf_record_with_another_sample_count_is_refused_with_file_and_line(tmp_path, calls, fields):
    # Once read as missing calls (or the extra ones dropped) and mean-filled; bcftools refuses it.
    p = tmp_path / "r.vcf"
    p.write_text(VCF_HEAD + vcf_line(1, ["0/1"] * 5) + vcf_line(2, calls) + vcf_line(3, ["0/0"] * 5))
    line = VCF_HEAD.count("\n") + 2
    r = veskar.VcfChunkReader(str(p))
    with pytest.raises(RuntimeError) as info:
        read_all(r, 100)
    assert f"r.vcf:{line}: the record has {fields} sample fields, the header names 5 samples" in str(info.value)


@pytest.mark.parametrize("samples", [16, 20])
@pytest.mark.parametrize("extra", [-9, -8, -1, 1, 8, 9])
def test_long_records_of_bare_calls_with_another_sample_count_are_refused(tmp_path, samples, extra):
    # Runs of bare calls are read eight at a time: a record short or long by a field or by a
    # whole run must still be counted to its end.
    p = tmp_path / "r.vcf"
    p.write_text(vcf_header([f"s{j}" for j in range(samples)]) + vcf_record("1", 1, "A", "G", ["0/1"] * samples)
                 + vcf_record("1", 2, "A", "G", ["1|0"] * (samples + extra)))
    with pytest.raises(RuntimeError) as info:
        read_all(veskar.VcfChunkReader(str(p)), 100)
    assert f"the record has {samples + extra} sample fields, the header names {samples} samples" in str(info.value)


def test_chunk_sizes_and_gzip_twin(tmp_path):
    body = "".join(vcf_line(i, ["0/1", "0/0", "1/1", "0/0", "./."]) for i in range(7))
    plain = tmp_path / "x.vcf"
    plain.write_text(VCF_HEAD + body)
    gz = tmp_path / "x.vcf.gz"
    gz.write_bytes(gzip.compress((VCF_HEAD + body[:200]).encode()) + gzip.compress(body[200:].encode()))
    for path in (plain, gz):
        r = veskar.VcfChunkReader(str(path))
        with pytest.raises(ValueError, match="^chunk_size must be > 0$"):
            r.next_chunk(0)
        assert [r.next_chunk(3)[0].shape[0] for _ in range(3)] == [3, 3, 1]
        assert r.next_chunk(3) is None and r.next_chunk(3) is None
    a = read_all(veskar.VcfChunkReader(str(plain), sample_ids=["e", "c"]), 2)
    b = read_all(veskar.VcfChunkReader(str(gz), sample_ids=["e", "c"]), 5)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[0].shape == (7, 2)
    # Gzip is known by its bytes: an upper-case .GZ name reads the same.
    upper = tmp_path / "x.vcf.GZ"
    upper.write_bytes(gz.read_bytes())
    c = read_all(veskar.VcfChunkReader(str(upper), sample_ids=["e", "c"]), 4)
    np.testing.assert_array_equal(a[0], c[0])


def test_no_gt_records_give_none(tmp_path):
    p = tmp_path / "n.vcf"
    p.write_text(VCF_HEAD + vcf_line(1, ["0/1"] * 5, fmt="DP") + vcf_line(2, ["0/1"] * 5, fmt="AD:DP"))
    assert veskar.VcfChunkReader(str(p)).next_chunk(5) is None


def _damage(tmp_path, kind):
    body = "".join(vcf_line(i, ["0/1", "0/0", "1/1", "0/0", "0/1"]) for i in range(3000))
    data = gzip.compress((VCF_HEAD + body).encode())
    p = tmp_path / "d.vcf.gz"
    if kind == "truncated":
        p.write_bytes(data[: len(data) // 2])
    elif kind == "crc":
        p.write_bytes(data[:-8] + bytes([data[-8] ^ 0xFF]) + data[-7:])
    elif kind == "length":  # the length trailer, the CRC intact
        p.write_bytes(data[:-4] + bytes([data[-4] ^ 0x01]) + data[-3:])
    else:  # invalid UTF-8 in a plain file at data line 11 (file line 13)
        p = tmp_path / "d.vcf"
        lines = (VCF_HEAD + body).encode().split(b"\n")
        lines[12] = lines[12].replace(b"\t.\t.\t.\t", b"\t.\t\xff\t.\t")
        p.write_bytes(b"\n".join(lines))
    return p


@pytest.mark.parametrize("kind, message", [
    ("truncated", r"^{p}:\d+: unexpected end of gzip stream$"),
    ("crc", r"^{p}:3003: gzip decompression failed: incorrect data check$"),
    ("length", r"^{p}:3003: gzip decompression failed: incorrect length check$"),
    ("utf8", r"^{p}:13: stream did not contain valid UTF-8$"),
])
def test_damaged_input_raises_naming_file_and_line(tmp_path, kind, message):
    p = _damage(tmp_path, kind)
    r = veskar.VcfChunkReader(str(p))
    rows = 0
    with pytest.raises(RuntimeError, match=message.format(p=p)):
        while (c := r.next_chunk(4)) is not None:
            rows += c[0].shape[0]
    assert rows == 3000 if kind in ("crc", "length") else rows < 3000  # the trailer: at the member's end
    with pytest.raises(OSError, match=message.format(p=p)):
        veskar.count_vcf_snps(str(p))


@pytest.mark.parametrize("kind", ["truncated", "crc", "length", "utf8"])
def test_calls_after_a_read_error_never_repeat_rows(tmp_path, kind):
    p = _damage(tmp_path, kind)
    r = veskar.VcfChunkReader(str(p), fill_missing=False)
    positions, errors = [], []
    for _ in range(3000):
        try:
            c = r.next_chunk(1000)
        except RuntimeError as e:
            errors.append(str(e))
            if len(errors) == 3:
                break
            continue
        if c is None:
            break
        positions += [s.pos for s in c[1]]
    assert positions == sorted(set(positions)), "a row came back twice"
    if kind == "utf8":
        # The bad line is consumed: reading goes on after it to the end of the file.
        assert errors == [f"{p}:13: stream did not contain valid UTF-8"]
        assert positions == [i for i in range(3000) if i != 10]
    else:
        # Every complete record before the damage is handed out, then the error; a damaged
        # gzip stream stays damaged, every later call reporting the same place.
        decoded = zlib.decompressobj(-15).decompress(p.read_bytes()[10:])  # raw: no trailer check
        complete = decoded[: decoded.rfind(b"\n") + 1].decode()
        assert positions == list(range(len(complete.splitlines()) - VCF_HEAD.count("\n")))
        assert len(errors) == 3 and len(set(errors)) == 1


ENOENT_RE = r"No such file or directory \(os error 2\)"


def test_open_and_option_errors(tmp_path):
    p = tmp_path / "h.vcf"
    p.write_text(VCF_HEAD)
    for cls in (veskar.VcfChunkReader, veskar.HmpChunkReader):
        with pytest.raises(ValueError, match="^model must be one of: add, dom, rec, het$"):
            cls(str(tmp_path / "missing"), model="x")
        with pytest.raises(FileNotFoundError, match=rf"^{tmp_path / 'missing'}: {ENOENT_RE}$"):
            cls(str(tmp_path / "missing"))
    with pytest.raises(RuntimeError, match="^sample id not found: z$"):
        veskar.VcfChunkReader(str(p), sample_ids=["a", "z"])
    with pytest.raises(RuntimeError, match="^Provide only one of sample_ids or sample_indices$"):
        veskar.VcfChunkReader(str(p), sample_ids=["a"], sample_indices=[0])
    with pytest.raises(RuntimeError, match="^sample index out of range: 5$"):
        veskar.VcfChunkReader(str(p), sample_indices=[5])
    with pytest.raises(FileNotFoundError, match=rf"^{tmp_path / 'missing.vcf'}: {ENOENT_RE}$"):
        veskar.count_vcf_snps(str(tmp_path / "missing.vcf"))
    with pytest.raises(FileNotFoundError, match=rf"^{tmp_path / 'missing.hmp'}: {ENOENT_RE}$"):
        veskar.count_hmp_snps(str(tmp_path / "missing.hmp"))
    assert veskar.VcfChunkReader.__text_signature__ == (
        "(path, maf_threshold=None, max_missing_rate=None, fill_missing=None, sample_ids=None, "
        "sample_indices=None, model=None, het_threshold=None)")
    assert not hasattr(veskar.VcfChunkReader(str(p)), "n_snps")


def test_hapmap_reader_plain_gz_selection_and_het_model(tmp_path, rng):
    n, m = 9, 60
    letters = {0: "AA", 1: "AG", 2: "GG"}
    g = rng.integers(0, 3, size=(m, n))
    g[rng.random((m, n)) < 0.1] = -9
    g[3] = 1
    text = hmp_text([f"S{j}" for j in range(n)],
                    [("3", i * 10, "A/G", [letters.get(int(v), "NN") for v in g[i]]) for i in range(m)], blank="NA")
    plain = tmp_path / "x.hmp.txt"
    plain.write_text(text)
    gz = tmp_path / "x.hmp.txt.gz"
    gz.write_bytes(gzip.compress(text.encode()))
    assert veskar.count_hmp_snps(str(plain)) == veskar.count_hmp_snps(str(gz)) == m
    for kw in [dict(fill_missing=False), dict(model="het", sample_ids=["S8", "S0", "S4"]),
               dict(maf_threshold=0.3, sample_indices=[1, 2, 3, 4, 5])]:
        cols = selected_columns(n, kw, "S")
        kept, want, flips = reader_qc_reference(g[:, cols], kw)
        for path in (plain, gz):
            r = veskar.HmpChunkReader(str(path), **kw)
            geno, sites, _ = read_all(r, 11)
            np.testing.assert_array_equal(geno, want)
            assert site_tuples(sites) == [("3", i * 10) + (("G", "A") if f else ("A", "G"))
                                          for i, f in zip(kept, flips)]
        if "model" in kw:
            assert 3 not in kept  # the all-heterozygous marker is outside the band


@pytest.mark.parametrize("name, text, line", [
    # A VCF: its "#" lines are skipped, so its first record stood in as the header.
    ("v.vcf", VCF_HEAD + vcf_line(1, ["0/1"] * 5) + vcf_line(2, ["0/0"] * 5), 3),
    ("t.hmp.txt", "# made by hand\nid\tref\tchrom\tpos\t" + "\t".join("x" * 10) + "\n", 2),
])
@pytest.mark.parametrize("entry", [veskar.HmpChunkReader, veskar.count_hmp_snps], ids=["reader", "counter"])
def test_hapmap_reader_and_counter_refuse_a_file_that_is_not_hapmap(tmp_path, entry, name, text, line):
    # Once read as chunks of missing calls, all zero after the fill (and counted as markers).
    p = tmp_path / name
    p.write_text(text)
    with pytest.raises(RuntimeError) as info:
        entry(str(p))
    assert f"{name}:{line}: not a HapMap header" in str(info.value), str(info.value)


def test_hapmap_header_in_any_case_is_read(tmp_path):
    p = tmp_path / "h.hmp.txt"
    p.write_text(hmp_text(["a", "b"], [("1", 10, "A/G", ["AA", "GG"])]).replace("rs#\talleles", "RS#\tAlleles"))
    geno, sites, _ = read_all(veskar.HmpChunkReader(str(p)), 10)
    assert [s.pos for s in sites] == [10] and geno.shape == (1, 2) and geno[0, 0] != geno[0, 1]
