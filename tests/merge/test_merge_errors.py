"""merge_genotypes: argument checks, input and output failures, damaged inputs, and the
path rules that choose formats."""
import gzip
import os
import re
from pathlib import Path

import pytest

import veskar
from helpers.hapmap import write_hmp
from helpers.plink import write_bfile
from helpers.vcf import VCF_HEAD, write_vcf


@pytest.fixture
def pair(tmp_path):
    a = write_vcf(tmp_path / "a.vcf", ["x", "y"], [("1", 10, "A", "G", ["0/1", "1/1"])])
    b = write_bfile(tmp_path / "b", ["z"], [("1", 10, "A", "G", [1])])
    return a, b


@pytest.mark.parametrize("kwargs, kind, message", [
    (dict(inputs=["only_one"]), ValueError, "inputs must contain at least 2 items"),
    (dict(out_fmt=" vcf"), ValueError, "out_fmt must be one of: auto, vcf, plink"),
    (dict(out_fmt="hmp"), ValueError, "out_fmt must be one of: auto, vcf, plink"),
    (dict(maf=-0.01), ValueError, "maf must be within [0, 0.5]"),
    (dict(maf=0.51), ValueError, "maf must be within [0, 0.5]"),
    (dict(maf=float("nan"), geno=float("nan")), ValueError, "maf must be within [0, 0.5]"),
    (dict(geno=1.01), ValueError, "geno must be within [0, 1]"),
    (dict(geno=float("nan")), ValueError, "geno must be within [0, 1]"),
    (dict(inputs="ab"), TypeError, "got str"),
    (dict(maf="0.1"), TypeError, "maf"),
])
def test_argument_errors(pair, tmp_path, kwargs, kind, message):
    # The checks run before any input is opened: missing inputs would fail later.
    args = dict(inputs=[str(tmp_path / "missing1"), str(tmp_path / "missing2")], out=str(tmp_path / "o.vcf"))
    args.update(kwargs)
    with pytest.raises(kind) as e:
        veskar.merge_genotypes(**args)
    assert message in str(e.value)
    assert not (tmp_path / "o.vcf").exists()


@pytest.mark.parametrize("out_fmt, out, files", [
    ("VCF", "o", ["o"]),
    ("Plink", "o.vcf", ["o.vcf.bed", "o.vcf.bim", "o.vcf.fam"]),
    ("bed", "o", ["o.bed", "o.bim", "o.fam"]),
    ("bfile", "o", ["o.bed", "o.bim", "o.fam"]),
    ("auto", "o.vcf.gz", ["o.vcf.gz"]),
    (None, "out_prefix", ["out_prefix.bed", "out_prefix.bim", "out_prefix.fam"]),
])
def test_out_format(pair, tmp_path, out_fmt, out, files):
    s = veskar.merge_genotypes(list(pair), str(tmp_path / out), out_fmt=out_fmt)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(out.split(".")[0] + "")) == \
        sorted(files)
    assert s.out_fmt == ("vcf" if len(files) == 1 else "plink")
    if out.endswith(".gz"):
        assert gzip.decompress((tmp_path / out).read_bytes()).startswith(b"##fileformat=VCFv4.2\n")


def test_upper_case_paths(tmp_path):
    """.VCF and .HMP are recognised in any case; input gzip is decided by the bytes, output gzip by an exact ".gz"."""
    a = write_vcf(tmp_path / "a.VCF", ["x"], [("1", 10, "A", "G", ["0/1"])])
    h = write_hmp(tmp_path / "h.HMP.gz", ["y"], [("1", 10, "A/G", ["AG"])])
    # ".HMP.gz" is HapMap and gzip; ".GZ" output is VCF but written plain.
    s = veskar.merge_genotypes([a, h], str(tmp_path / "o.VCF.GZ"))
    assert s.out_fmt == "vcf" and s.n_sites_written == 1
    assert (tmp_path / "o.VCF.GZ").read_text().startswith("##fileformat=VCFv4.2\n")
    # Gzip is known by the bytes, not the name's case: a gzip VCF named .VCF.GZ reads as its text.
    z = tmp_path / "z.VCF.GZ"
    z.write_bytes(gzip.compress(Path(a).read_bytes()))
    veskar.merge_genotypes([str(z), h], str(tmp_path / "o2.vcf"))
    assert (tmp_path / "o2.vcf").read_text() == (tmp_path / "o.VCF.GZ").read_text()


def _vcf(tmp_path, name, text):
    p = tmp_path / name
    p.write_bytes(text if isinstance(text, bytes) else text.encode())
    return str(p)


def test_input_open_errors(pair, tmp_path):
    a, b = pair
    cases = [
        ([a, str(tmp_path / "nope")], "PLINK prefix not found or missing .bed/.bim/.fam: " + str(tmp_path / "nope")),
        ([a, b + ".bed"], "PLINK prefix not found or missing .bed/.bim/.fam: " + b + ".bed"),
        ([_vcf(tmp_path, "m.vcf", "##fileformat=VCFv4.2\n##x\n"), b], "No #CHROM header found in VCF"),
        ([_vcf(tmp_path, "s.vcf", VCF_HEAD + "\n"), b], "#CHROM header too short"),
        ([a, str(tmp_path / "absent.vcf")], "No such file or directory"),
        ([_vcf(tmp_path, "h.hmp", "rs#\talleles\tchrom\n"), b], "Malformed HapMap header: expected >=12 columns"),
    ]
    for inputs, message in cases:
        with pytest.raises(RuntimeError) as e:
            veskar.merge_genotypes(inputs, str(tmp_path / "o.vcf"))
        assert message in str(e.value)
        assert not (tmp_path / "o.vcf").exists()


@pytest.mark.parametrize("bed, message", [
    (b"\x6c\x1b", "BED too small"),
    (b"\x6c\x1b\x00\x00", "Only SNP-major BED supported"),
])
def test_bed_header_errors(pair, tmp_path, bed, message):
    a, b = pair
    Path(b + ".bed").write_bytes(bed)
    with pytest.raises(RuntimeError, match=message):
        veskar.merge_genotypes([a, b], str(tmp_path / "o.vcf"))


# ---- damaged input fails the call, naming the input ------------------------------------

def _long_vcf(tmp_path, n=3000):
    records = [("1", 10 + i, "A", "G", ["0/1", "1/1"]) for i in range(n)]
    return write_vcf(tmp_path / "long.vcf", ["x", "y"], records)


def _truncated(data):
    return data[: len(data) * 2 // 3]


def _corrupted(data):
    data = bytearray(data)
    data[len(data) // 2] ^= 0xFF
    return bytes(data)


@pytest.mark.parametrize("name, damage, damaged_first, out", [
    ("cut.vcf.gz", _truncated, True, "o.vcf"),
    ("bad.vcf.gz", _corrupted, False, "o"),
])
def test_damaged_gzip(pair, tmp_path, name, damage, damaged_first, out):
    z = tmp_path / name
    z.write_bytes(damage(gzip.compress(Path(_long_vcf(tmp_path)).read_bytes())))
    inputs = [str(z), pair[1]] if damaged_first else [pair[1], str(z)]
    with pytest.raises(RuntimeError, match=name):
        veskar.merge_genotypes(inputs, str(tmp_path / out))


def test_invalid_utf8_after_header(pair, tmp_path):
    a = _vcf(tmp_path, "u.vcf", (VCF_HEAD + "\tx\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t0/1\n").encode()
             + b"1\t6\t.\tA\t\xff\t.\t.\t.\tGT\t0/1\n")
    with pytest.raises(RuntimeError, match=r"u.vcf:4: stream did not contain valid UTF-8"):
        veskar.merge_genotypes([a, pair[1]], str(tmp_path / "o.vcf"))


def test_invalid_utf8_hapmap(pair, tmp_path):
    h = write_hmp(tmp_path / "h.hmp", ["y"], [("1", 10, "A/G", ["AG"])])
    Path(h).write_bytes(Path(h).read_bytes() + b"m\tA/G\t1\t11\t+\t.\t.\t.\t.\t.\t.\t\xfe\n")
    with pytest.raises(RuntimeError, match="h.hmp:3"):
        veskar.merge_genotypes([pair[0], h], str(tmp_path / "o.vcf"))


@pytest.mark.parametrize("change", [-1, 1])
def test_bed_length_mismatch(pair, tmp_path, change):
    a, b = pair
    bed = Path(b + ".bed")
    data = bed.read_bytes()
    bed.write_bytes(data[:-1] if change < 0 else data + b"\x00")
    with pytest.raises(RuntimeError) as e:
        veskar.merge_genotypes([a, b], str(tmp_path / "o.vcf"))
    assert str(e.value).startswith(f"{b}.bed: BED size mismatch")


# ---- output failures ---------------------------------------------------------------------

@pytest.mark.parametrize("calls", ["0/1", "0/1\t0/0\t1/1"])
@pytest.mark.parametrize("out, message", [
    ("o.vcf", "Internal error: VCF row length mismatch"),
    ("o", "Internal error: PLINK row length mismatch"),
])
def test_record_with_other_column_count(pair, tmp_path, out, message, calls):
    """A VCF record with fewer or more sample columns than its header cannot be placed."""
    a = _vcf(tmp_path, "short.vcf", VCF_HEAD + "\tx\ty\n1\t10\t.\tA\tG\t.\t.\t.\tGT\t" + calls + "\n")
    with pytest.raises(RuntimeError, match=message):
        veskar.merge_genotypes([a, pair[1]], str(tmp_path / out))


@pytest.mark.parametrize("out_name", ["a.vcf", "b"])
def test_output_over_input_refused(pair, tmp_path, out_name):
    """Writing over an input would truncate it while it is read (a mapped .bed even crashes)."""
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    with pytest.raises(ValueError, match="out names an input file"):
        veskar.merge_genotypes(list(pair), str(tmp_path / out_name))
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    # Through another name of the same file as well.
    os.symlink(pair[0], tmp_path / "link.vcf")
    with pytest.raises(ValueError, match="out names an input file"):
        veskar.merge_genotypes(list(pair), str(tmp_path / "link.vcf"))


@pytest.mark.parametrize("where, message", [
    ("out", "out contains a NUL byte"),
    ("input", "inputs[1] contains a NUL byte"),
])
def test_nul_in_path_refused(pair, tmp_path, where, message):
    """The system cuts a path at its first NUL: a PLINK prefix "victim.txt\\0x" would write
    its .fam, .bim and .bed all into victim.txt."""
    victim = tmp_path / "victim.txt"
    victim.write_text("keep\n")
    inputs, out = list(pair), str(tmp_path / "o.vcf")
    if where == "out":
        out = str(victim) + "\0x"
    else:
        inputs[1] = pair[1] + "\0x"
    with pytest.raises(ValueError, match=re.escape(message)):
        veskar.merge_genotypes(inputs, out)
    assert victim.read_text() == "keep\n"
    assert not (tmp_path / "o.vcf").exists()


def test_fields_that_break_plink_output(pair, tmp_path):
    """White space in a HapMap sample ID or chromosome fits VCF but would shift .fam/.bim columns."""
    h = write_hmp(tmp_path / "h.hmp", ["y 1"], [("1", 10, "A/G", ["AG"])])
    with pytest.raises(RuntimeError, match="sample ID 'y 1' is empty or contains white space"):
        veskar.merge_genotypes([pair[0], h], str(tmp_path / "o"))
    assert not (tmp_path / "o.bed").exists()
    assert veskar.merge_genotypes([pair[0], h], str(tmp_path / "o.vcf")).n_sites_written == 1

    h = write_hmp(tmp_path / "h2.hmp", ["y"], [("1", 10, "A/G", ["AG"]), ("chr 2", 5, "A/G", ["AG"])])
    with pytest.raises(RuntimeError, match="chromosome 'chr 2' is empty or contains white space"):
        veskar.merge_genotypes([pair[0], h], str(tmp_path / "o"))
    # A failed merge leaves no output, not even what it wrote before the failure.
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(("o", ".o"))) == ["o.vcf"]


def test_output_cannot_be_created(pair, tmp_path):
    with pytest.raises(RuntimeError, match="No such file or directory"):
        veskar.merge_genotypes(list(pair), str(tmp_path / "no_dir" / "o.vcf"))


def test_comment_like_chromosome_refused_in_vcf_output(pair, tmp_path):
    """A PLINK chromosome '#1' fits the .bim, but as a VCF line it would read back as a comment."""
    b = write_bfile(tmp_path / "hashed", ["w"], [("1", 10, "A", "G", [1]), ("#1", 20, "A", "G", [2])])
    with pytest.raises(RuntimeError, match="chromosome '#1' begins with '#'"):
        veskar.merge_genotypes([pair[0], b], str(tmp_path / "o.vcf"))
