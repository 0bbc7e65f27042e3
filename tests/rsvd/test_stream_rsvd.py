"""admx_rsvd_stream and admx_rsvd_stream_sample on PLINK, VCF, HapMap and numeric-matrix files
against dense decompositions of the matrices they define; the packed-BED path against the file
passes."""
import gzip
import os
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.hapmap import hmp_calls, write_hmp
from helpers.matrix_files import write_ids, write_site_table
from helpers.plink import write_bim, write_plink
from helpers.processes import run_isolated
from helpers.structure import max_angle, structured_cohort
from helpers.vcf import dosage_calls, vcf_header, vcf_record, write_vcf
from rsvd_reference import packed_matrix, stream_matrix, top_eigen, top_left

STRUCTURE = 2
N_MARKERS, N_SAMPLES = 1200, 150


def write_numeric(d, name, g, ids, sites, form):
    """The dosages g (negative = missing) as a numeric matrix `name` with its .id file: "npy"
    (float32, sites in a .bim), "csv" (missing as nan, sites in a table with a header) or "tsv"
    (missing as -9, sites in a table without one)."""
    write_ids(d / f"{name}.id", ids)
    values = np.asarray(g, dtype=np.float32)
    if form == "npy":
        np.save(d / f"{name}.npy", values)
        write_bim(d / name, sites)
        return str(d / f"{name}.npy")
    if form == "csv":
        np.savetxt(d / f"{name}.csv", np.where(values < 0, np.nan, values), fmt="%g", delimiter=",")
        write_site_table(d / f"{name}.site.tsv", sites)
    else:
        np.savetxt(d / f"{name}.tsv", values, fmt="%g", delimiter="\t")
        write_site_table(d / f"{name}.site", sites, header=None, sep=" ")
    return str(d / f"{name}.{form}")


def write_all(d, g, ref="A", alt="G"):
    """The dosages g (of `alt`) as PLINK, VCF, bgzip VCF, HapMap and gzip HapMap files, and as
    numeric matrices (NPY, comma- and tab-separated text)."""
    m, n = g.shape
    ids = [f"s{j}" for j in range(n)]
    refs, alts = [ref] * m, [alt] * m
    sites = [("1", 100 + 10 * i, ref, alt) for i in range(m)]
    vcf_calls = dosage_calls(g)
    vcf_records = [("1", 100 + 10 * i, ref, alt, vcf_calls[i]) for i in range(m)]
    hmp = hmp_calls(g, refs, alts)
    hmp_records = [("1", 100 + 10 * i, f"{ref}/{alt}", hmp[i]) for i in range(m)]
    # PLINK counts copies of the .bim's column-6 allele: alt goes there.
    return {
        "plink": write_plink(d / "cohort", g, sample_ids=ids, sites=sites),
        "vcf": write_vcf(d / "cohort.vcf", ids, vcf_records),
        "vcf.gz": write_vcf(d / "cohort2.vcf.gz", ids, vcf_records, bgzip=True),
        "hmp": write_hmp(d / "cohort.hmp", ids, hmp_records),
        "hmp.gz": write_hmp(d / "cohort2.hmp.gz", ids, hmp_records),
        **{form: write_numeric(d, f"matrix_{form}", g, ids, sites, form) for form in ("npy", "csv", "tsv")},
    }


# The delimiter each text matrix is read with (without one, white space, ',' and ';' all separate).
OPTIONS = {"csv": {"delimiter": ","}, "tsv": {"delimiter": "\\t"}}


def stream(fn, paths, fmt, k, **kwargs):
    return fn(paths[fmt], k, **OPTIONS.get(fmt, {}), **kwargs)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    g, labels = structured_cohort(np.random.default_rng(7), N_MARKERS, N_SAMPLES, fst=0.1)
    d = tmp_path_factory.mktemp("stream")
    return g, write_all(d, g)


@pytest.fixture
def packed_path(monkeypatch):
    def switch(on):
        monkeypatch.setenv("VESKAR_RSVD_BED_PACKED", "1" if on else "0")
    return switch


FORMATS = ["plink", "vcf", "vcf.gz", "hmp", "hmp.gz", "npy", "csv", "tsv"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_sample_components_match_the_dense_reference(files, fmt, packed_path):
    g, paths = files
    packed_path(False)
    ev, vec = stream(veskar.admx_rsvd_stream_sample, paths, fmt, 4)
    A, _, varsum = stream_matrix(g)
    w, u = top_eigen(A, 4, varsum)
    assert ev.dtype == np.float32 and vec.shape == (N_SAMPLES, 4)
    np.testing.assert_allclose(ev[:STRUCTURE], w[:STRUCTURE], rtol=1e-3)
    assert max_angle(vec[:, :STRUCTURE], u[:, :STRUCTURE]) < 1e-2
    # Every format holds the same calls and every sum of the file passes runs in one order.
    ev_vcf, vec_vcf = veskar.admx_rsvd_stream_sample(paths["vcf"], 4)
    np.testing.assert_array_equal(ev, ev_vcf)
    np.testing.assert_array_equal(vec, vec_vcf)


@pytest.mark.parametrize("fmt, fast", [("plink", False), ("plink", True), ("npy", False), ("csv", False)])
def test_marker_components_match_the_dense_reference(files, fmt, fast, packed_path):
    g, paths = files
    packed_path(fast)
    values, vectors = stream(veskar.admx_rsvd_stream, paths, fmt, 3)
    A, kept, _ = stream_matrix(g)
    s2, u = top_left(A, 3)
    assert vectors.shape == (len(kept), 3)
    np.testing.assert_allclose(values[:STRUCTURE], s2[:STRUCTURE], rtol=1e-3)
    assert max_angle(vectors[:, :STRUCTURE], u[:, :STRUCTURE]) < 1e-2
    if not fast:
        values_vcf, vectors_vcf = veskar.admx_rsvd_stream(paths["vcf"], 3)
        np.testing.assert_array_equal(values, values_vcf)
        np.testing.assert_array_equal(vectors, vectors_vcf)


def test_packed_path_is_the_packed_matrix_of_the_kept_markers(files, packed_path):
    g, paths = files
    packed_path(True)
    ev, vec = veskar.admx_rsvd_stream_sample(paths["plink"], 4)
    _, kept, _ = stream_matrix(g)
    # The kept markers, minor allele counted, missing calls adding nothing.
    A, maf, _, _ = packed_matrix(g[kept])
    maf = maf.astype(np.float64)  # varsum of the packed path: its float32 frequencies, widened
    varsum = float((2 * maf * (1 - maf)).sum())
    w, u = top_eigen(A, 4, varsum)
    np.testing.assert_allclose(ev[:STRUCTURE], w[:STRUCTURE], rtol=1e-3)
    assert max_angle(vec[:, :STRUCTURE], u[:, :STRUCTURE]) < 1e-2
    packed_path(False)
    ev_off, vec_off = veskar.admx_rsvd_stream_sample(paths["plink"], 4)
    np.testing.assert_allclose(ev[:STRUCTURE], ev_off[:STRUCTURE], rtol=1e-3)
    assert max_angle(vec[:, :STRUCTURE], vec_off[:, :STRUCTURE]) < 1e-2


@pytest.mark.parametrize("value, on", [("0", False), (" OFF ", False), ("no", False), ("False", False),
                                       ("1", True), ("2", True), ("on", True), ("nope", True), ("", True)])
def test_switch_of_the_packed_path(files, monkeypatch, value, on):
    # The file passes give the VCF's bits; the packed path, which leaves missing calls out
    # instead of filling them with the mean, gives others.
    g, paths = files
    monkeypatch.setenv("VESKAR_RSVD_BED_PACKED", value)
    ev, _ = veskar.admx_rsvd_stream_sample(paths["plink"], 2)
    monkeypatch.delenv("VESKAR_RSVD_BED_PACKED")
    ev_vcf, _ = veskar.admx_rsvd_stream_sample(paths["vcf"], 2)
    assert np.array_equal(ev, ev_vcf) != on


def test_a_bed_window_leaves_the_packed_path(files, packed_path):
    _, paths = files
    packed_path(True)
    ev, vec = veskar.admx_rsvd_stream_sample(paths["plink"], 2, mmap_window_mb=1)
    ev_vcf, vec_vcf = veskar.admx_rsvd_stream_sample(paths["vcf"], 2)
    np.testing.assert_array_equal(ev, ev_vcf)
    np.testing.assert_array_equal(vec, vec_vcf)


def test_same_bits_for_any_thread_count(tmp_path, files):
    _, paths = files
    code = f"""
    a = veskar.admx_rsvd_stream_sample({paths['plink']!r}, 3)
    b = veskar.admx_rsvd_stream({paths['plink']!r}, 3, seed=9, power=2)
    np.savez(OUT, *a, *b)
    """
    runs = [run_isolated(tmp_path, code, env_threads=t, name=f"t{t}") for t in (1, 2, 8)]
    runs.append(run_isolated(tmp_path, code, env_threads=4, name="tile", extra_env={"VESKAR_ADMX_RSVD_TILE": "5"}))
    for other in runs[1:]:
        for key in runs[0]:
            np.testing.assert_array_equal(runs[0][key], other[key], err_msg=key)


def test_tiny_cohorts_are_exact(tmp_path, packed_path):
    # Twelve samples: the sketch is as wide as the cohort (and one wider than the centred
    # matrix's rank); every component comes out as the dense decomposition's.
    g, _ = structured_cohort(np.random.default_rng(3), 400, 12, missing=0.0)
    paths = write_all(tmp_path, g)
    A, _, varsum = stream_matrix(g)
    w, u = top_eigen(A, 12, varsum)
    for fast in (False, True):
        packed_path(fast)
        ev, vec = veskar.admx_rsvd_stream_sample(paths["plink"], 30)
        assert ev.shape == (12,)
        np.testing.assert_allclose(ev[:11], w[:11], rtol=1e-4)
        assert max_angle(vec[:, :11], u[:, :11]) < 1e-3
        np.testing.assert_allclose(vec.T @ vec, np.eye(12), atol=1e-5)
        values, _ = veskar.admx_rsvd_stream(paths["plink"], 30)
        assert values.shape == (12,)
        np.testing.assert_allclose(values[:11], w[:11] * varsum, rtol=1e-4)


def test_more_components_than_markers(tmp_path):
    g, _ = structured_cohort(np.random.default_rng(4), 5, 40)
    paths = write_all(tmp_path, g)
    values, vectors = veskar.admx_rsvd_stream(paths["vcf"], 10, maf=0.0, missing_rate=1.0)
    assert values.shape == (5,) and vectors.shape == (5, 5)
    s2, _ = top_left(stream_matrix(g, 0.0, 1.0)[0], 5)
    np.testing.assert_allclose(values, s2, rtol=1e-4)


def test_no_power_iterations(files):
    g, paths = files
    ev, _ = veskar.admx_rsvd_stream_sample(paths["vcf"], 2, power=0)
    A, _, varsum = stream_matrix(g)
    w, _ = top_eigen(A, 2, varsum)
    assert np.all(ev <= w * (1 + 1e-5))


def test_path_rules(tmp_path, files):
    g, paths = files
    base, _ = veskar.admx_rsvd_stream_sample(paths["vcf"], 2)
    d = tmp_path
    plink = write_plink(d / "geno", g[:, :60])
    want, _ = veskar.admx_rsvd_stream_sample(plink, 2)
    for name in ("geno", "geno.bed", "geno.BIM", "geno.Fam"):
        got, _ = veskar.admx_rsvd_stream_sample(str(d / name), 2)
        np.testing.assert_array_equal(got, want)
    # A PLINK set named like a VCF is PLINK.
    write_plink(d / "calls.vcf", g[:, :60])
    got, _ = veskar.admx_rsvd_stream_sample(str(d / "calls.vcf"), 2)
    np.testing.assert_array_equal(got, want)
    # The format test ignores case; the gzip test of the reader does not: plain text read as VCF.
    upper = d / "cohort.VCF.GZ"
    upper.write_bytes(Path(paths["vcf"]).read_bytes())
    got, _ = veskar.admx_rsvd_stream_sample(str(upper), 2)
    np.testing.assert_array_equal(got, base)
    # Without all three PLINK files the path is a numeric matrix: the prefix finds its text
    # matrix (and the .bim left beside it), and geno.bed is taken as a text matrix itself.
    os.remove(d / "geno.fam")
    with pytest.raises(RuntimeError) as e:
        veskar.admx_rsvd_stream_sample(str(d / "geno"), 2)
    # The set's missing member is named before the earlier text.
    assert str(e.value) == f"{d / 'geno.fam'}: text matrix not found: {d / 'geno'}"
    assert isinstance(e.value, FileNotFoundError) and e.value.filename == str(d / "geno.fam")
    write_ids(d / "geno.id", [f"s{j}" for j in range(60)])
    np.savetxt(d / "geno.txt", g[:, :60], fmt="%d")
    got, _ = veskar.admx_rsvd_stream_sample(str(d / "geno"), 2)
    np.testing.assert_array_equal(got, want)
    write_ids(d / "geno.bed.id", ["s0"])
    (d / "geno.bed").write_bytes(b"\x6c\x1b\x01\xff\n")  # the magic, then a byte UTF-8 refuses
    with pytest.raises(RuntimeError) as e:
        veskar.admx_rsvd_stream_sample(str(d / "geno.bed"), 2)
    assert str(e.value) == f"{d / 'geno.bed'}:1: stream did not contain valid UTF-8"


@pytest.mark.parametrize("snps_only, kept", [(True, [0, 1, 5]), (False, [0, 1, 2, 3, 4, 5, 6])])
def test_single_letter_snps_only(tmp_path, snps_only, kept):
    alleles = [("A", "G"), (" a ", "g"), ("AT", "G"), ("A", ""), ("N", "A"), ("A", "A"), ("-", "C")]
    rng = np.random.default_rng(5)
    g = rng.integers(0, 3, size=(len(alleles), 30))
    calls = dosage_calls(g)
    recs = [("1", 10 + i, r, a, calls[i]) for i, (r, a) in enumerate(alleles)]
    path = write_vcf(tmp_path / "a.vcf", [f"s{j}" for j in range(30)], recs)
    _, vectors = veskar.admx_rsvd_stream(path, 2, snps_only=snps_only, maf=0.0, missing_rate=1.0)
    assert vectors.shape[0] == len(kept)


def write_small_vcf(path, rows, samples=3, header_fields=None):
    """rows: record lines; header_fields replaces the #CHROM line."""
    head = vcf_header([f"s{j}" for j in range(samples)])
    if header_fields is not None:
        head = head[: head.index("#CHROM")] + header_fields + "\n"
    Path(path).write_text(head + "".join(rows))
    return str(path)


def rec(i, *calls, ref="A", alt="G"):
    return vcf_record("1", i, ref, alt, calls)


VARYING = [rec(1, "0/0", "0/1", "1/1"), rec(2, "0/1", "0/0", "0/0"), rec(3, "1/1", "0/1", "0/0")]


@pytest.mark.parametrize("kwargs, message", [
    (dict(k=0), "k must be > 0"),
    (dict(maf=0.51), "maf must be within [0, 0.5]"),
    (dict(maf=-0.01), "maf must be within [0, 0.5]"),
    (dict(maf=float("nan")), "maf must be within [0, 0.5]"),
    (dict(missing_rate=1.01), "missing_rate must be within [0, 1]"),
    (dict(missing_rate=-0.5), "missing_rate must be within [0, 1]"),
    (dict(tol=0.0), "tol must be positive and finite"),
    (dict(tol=float("inf")), "tol must be positive and finite"),
])
def test_argument_errors(tmp_path, kwargs, message):
    path = write_small_vcf(tmp_path / "x.vcf", VARYING)
    args = dict(k=2, maf=0.0)
    args.update(kwargs)
    for fn in (veskar.admx_rsvd_stream, veskar.admx_rsvd_stream_sample):
        with pytest.raises(RuntimeError) as e:
            fn(path, **args)
        assert str(e.value) == message


def test_edge_values_of_the_options_pass(tmp_path):
    # maf 0.5 keeps the markers whose minor allele is at exactly one half: VARYING's first and
    # last (0/1/2 and 2/1/0 copies of G), not the second (1 copy in 6).
    path = write_small_vcf(tmp_path / "x.vcf", VARYING)
    g = np.array([[0, 1, 2], [1, 0, 0], [2, 1, 0]])
    freq = g.sum(axis=1) / (2.0 * g.shape[1])
    kept = np.flatnonzero(np.minimum(freq, 1 - freq) >= 0.5)
    A, ref_kept, varsum = stream_matrix(g, maf=0.5, missing_rate=1.0)
    assert list(kept) == ref_kept == [0, 2]
    # The two centred rows are opposite: one component of A A' = A'A / varsum = 4, the other 0.
    s2, u = top_left(A, 2)
    w, v = top_eigen(A, 2, varsum)
    for fn, ref_values, ref_vectors, n_rows in ((veskar.admx_rsvd_stream, s2, u, len(kept)),
                                                (veskar.admx_rsvd_stream_sample, w, v, 3)):
        values, vectors = fn(path, 2, maf=0.5, missing_rate=1.0)
        assert values.shape[0] >= 1
        assert vectors.shape == (n_rows, 2)
        np.testing.assert_allclose(values, ref_values, rtol=1e-5, atol=1e-5 * ref_values[0])
        assert max_angle(vectors[:, :1], ref_vectors[:, :1]) < 1e-5


@pytest.mark.parametrize("rows, header, message", [
    ([rec(1, "0/0", "0/1", "1/1", ref="AT"), rec(2, "0/0", "0/1", "1/1", alt="N")], None,
     "no SNPs passed filtering in streaming RSVD"),
    (VARYING + [rec(4, "0/0", "0/1", "1/1", "0/0")], None,
     "inconsistent sample count while streaming: expected 3, got 4"),
    (VARYING, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO", "#CHROM header too short"),
])
def test_file_content_errors(tmp_path, rows, header, message):
    path = write_small_vcf(tmp_path / "x.vcf", rows, header_fields=header)
    with pytest.raises(RuntimeError) as e:
        veskar.admx_rsvd_stream_sample(path, 2, maf=0.0)
    assert str(e.value) == message


def test_no_variance_fails_only_the_sample_form(tmp_path):
    path = write_small_vcf(tmp_path / "x.vcf", [rec(1, "0/0", "0/0", "0/0"), rec(2, "1/1", "1/1", "1/1")])
    with pytest.raises(RuntimeError, match=r"^invalid scaling denominator in streaming RSVD \(varsum <= 0\)$"):
        veskar.admx_rsvd_stream_sample(path, 2, maf=0.0)


@pytest.mark.parametrize("fast", [False, True])
def test_plink_errors(tmp_path, fast, packed_path):
    packed_path(fast)
    g = np.zeros((3, 5), np.int8)
    g[0, :3] = 1
    prefix = write_plink(tmp_path / "p", g)
    bed = Path(prefix + ".bed")
    bed.write_bytes(bed.read_bytes()[:-1])
    with pytest.raises(RuntimeError) as e:
        veskar.admx_rsvd_stream_sample(prefix, 2, maf=0.0)
    assert str(e.value) == (f"{prefix}.bed: BED size mismatch: expected 9 bytes (3 + 3 SNPs x 2 bytes "
                            "for 5 samples), found 8 bytes")
    bed.write_bytes(b"\x6c\x1b\x00" + b"\x00" * 6)
    with pytest.raises(RuntimeError, match=r"^Only SNP-major BED supported$"):
        veskar.admx_rsvd_stream_sample(prefix, 2, maf=0.0)
    write_plink(tmp_path / "e", np.zeros((2, 0), np.int8))
    with pytest.raises(RuntimeError) as e:
        veskar.admx_rsvd_stream_sample(str(tmp_path / "e"), 2, maf=0.0)
    assert str(e.value) == ("no samples found in PLINK input" if fast else "no samples found in genotype input")


@pytest.mark.parametrize("damage", ["corrupt", "truncated", "utf8"])
def test_damaged_text_files_fail_naming_the_file(tmp_path, damage):
    rows = [rec(i, *("0/1" if (i + j) % 3 else "0/0" for j in range(3))) for i in range(2000)]
    path = write_small_vcf(tmp_path / "x.vcf", rows)
    raw = Path(path).read_bytes()
    if damage == "utf8":
        target = tmp_path / "d.vcf"
        cut = raw.index(b"\n1\t1500\t")
        target.write_bytes(raw[:cut] + b"\n1\t1500\t\xff" + raw[cut + 8:])
    else:
        target = tmp_path / "d.vcf.gz"
        packed = gzip.compress(raw)
        if damage == "corrupt":  # a wrong CRC: every line decodes, the member's check fails
            packed = packed[:-8] + bytes(b ^ 0xFF for b in packed[-8:-4]) + packed[-4:]
        else:
            packed = packed[: len(packed) * 2 // 3]
        target.write_bytes(packed)
    with pytest.raises(RuntimeError) as e:
        veskar.admx_rsvd_stream_sample(str(target), 2, maf=0.0)
    assert str(e.value).startswith(f"{target}:")


def test_missing_files_fail(tmp_path):
    with pytest.raises(RuntimeError, match="No such file or directory"):
        veskar.admx_rsvd_stream(str(tmp_path / "none.vcf"), 2)
    with pytest.raises(TypeError):
        veskar.admx_rsvd_stream(123, 2)


# Four markers x ten samples whose alternative allele stays the minor one (no turn) whatever
# one cell of marker 1 holds.
SMALL = np.array([[0, 1, 0, 2, 0, 1, 0, 0, 1, 0],
                  [1, 0, 0, 1, 0, 0, 2, 0, 0, 1],
                  [0, 0, 1, 0, 1, 0, 0, 1, 0, 2],
                  [2, 0, 1, 0, 0, 1, 0, 0, 0, 0]], np.float32)
SMALL_IDS = [f"s{j}" for j in range(SMALL.shape[1])]
SMALL_SITES = [("1", 10 + i, "A", "G") for i in range(SMALL.shape[0])]
OPEN = dict(maf=0.0, missing_rate=1.0)


def small_matrix(d, name, g, form="npy", sites=True):
    """g as a numeric matrix in d with its .id file and, when `sites`, A/G sites."""
    d.mkdir(exist_ok=True)
    path = write_numeric(d, name, g, SMALL_IDS, SMALL_SITES[: len(g)], form)
    if not sites:
        for side in (d / f"{name}.bim", d / f"{name}.site.tsv", d / f"{name}.site"):
            side.unlink(missing_ok=True)
    return path


def assert_exact_decompositions(path, want):
    """Both forms on the file at path against the dense decompositions of the matrix the passes
    must see for the dosages `want` (four markers, all kept: the sketch spans them, so the
    randomised SVD is exact up to float32 rounding)."""
    A, kept_rows, varsum = stream_matrix(want, **OPEN)
    assert kept_rows == [0, 1, 2, 3]
    A64 = A.astype(np.float64)
    values, vectors = veskar.admx_rsvd_stream(path, 4, **OPEN)
    s2, _ = top_left(A, 4)
    np.testing.assert_allclose(values, s2, rtol=1e-4, atol=1e-5 * s2[0])
    np.testing.assert_allclose((vectors * values) @ vectors.T, A64 @ A64.T, atol=1e-4 * s2[0])
    ev, vec = veskar.admx_rsvd_stream_sample(path, 4, **OPEN)
    w, _ = top_eigen(A, 4, varsum)
    np.testing.assert_allclose(ev, w, rtol=1e-4, atol=1e-5 * w[0])
    np.testing.assert_allclose((vec * ev) @ vec.T, A64.T @ A64 / varsum, atol=1e-4 * w[0])


@pytest.mark.parametrize("form", ["npy", "tsv"])
@pytest.mark.parametrize("value, kept", [
    (2.5, True), (2.999, True), (-0.0, True), (1e-40, True), (1.0, True),
    (3.0, False), (1e30, False), (-1.0, False), (-1e-30, False),
    (float("nan"), False), (float("inf"), False), (float("-inf"), False),
])
def test_numeric_values_are_sanitised(tmp_path, form, value, kept):
    g = SMALL.copy()
    g[1, 4] = value
    path = small_matrix(tmp_path / "given", "m", g, form)
    # The matrix the passes must see: the value as a dosage, or a missing call.
    want = SMALL.copy()
    want[1, 4] = np.float32(value) if kept else -9
    assert_exact_decompositions(path, want)
    # Bit for bit the result of the matrix that holds the sanitised value itself.
    same = small_matrix(tmp_path / "sanitised", "m", want, form)
    for fn in (veskar.admx_rsvd_stream, veskar.admx_rsvd_stream_sample):
        for got, expected in zip(fn(path, 4, **OPEN), fn(same, 4, **OPEN)):
            np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("maf, kept", [(0.0, 4), (0.02, 3)])
def test_a_row_without_a_valid_value(tmp_path, maf, kept):
    # No call at all: kept only without a frequency floor, then all 0 at frequency 0, so it
    # adds nothing to the products.
    g = SMALL.copy()
    g[2] = [np.nan, 3, -1, np.inf, -np.inf, 7, -9, np.nan, 4, -2]
    path = small_matrix(tmp_path, "m", g)
    values, vectors = veskar.admx_rsvd_stream(path, 4, maf=maf, missing_rate=1.0)
    assert vectors.shape == (kept, min(kept, 4))
    A, _, varsum = stream_matrix(np.delete(SMALL, 2, axis=0), **OPEN)
    s2, _ = top_left(A, 3)
    np.testing.assert_allclose(values[:3], s2, rtol=1e-4)
    if kept == 4:
        assert values[3] < 1e-5 * values[0]
        np.testing.assert_allclose(vectors[2, :3], 0, atol=1e-5)
    ev, _ = veskar.admx_rsvd_stream_sample(path, 3, maf=maf, missing_rate=1.0)
    np.testing.assert_allclose(ev, s2 / varsum, rtol=1e-4)


def test_placeholder_sites_are_no_snps(tmp_path):
    # Without a site table or .bim every site reads as N/N: snps_only drops them all.
    bare = small_matrix(tmp_path / "bare", "m", SMALL, sites=False)
    with pytest.raises(RuntimeError) as e:
        veskar.admx_rsvd_stream_sample(bare, 2, **OPEN)
    assert str(e.value) == "no SNPs passed filtering in streaming RSVD"
    with_sites = small_matrix(tmp_path / "sites", "m", SMALL)
    for fn in (veskar.admx_rsvd_stream, veskar.admx_rsvd_stream_sample):
        for got, expected in zip(fn(bare, 2, snps_only=False, **OPEN), fn(with_sites, 2, **OPEN)):
            np.testing.assert_array_equal(got, expected)


def test_other_formats_ignore_the_delimiter(tmp_path):
    vcf = write_small_vcf(tmp_path / "x.vcf", VARYING)
    for got, expected in zip(veskar.admx_rsvd_stream_sample(vcf, 2, delimiter="ab", maf=0.0),
                             veskar.admx_rsvd_stream_sample(vcf, 2, maf=0.0)):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("form, ids, kwargs, message", [
    ("csv", SMALL_IDS, dict(delimiter="ab"), 'delimiter must be a single character or "\\\\t", got: ab'),
    ("npy", SMALL_IDS, dict(delimiter=" ab "), 'delimiter must be a single character or "\\\\t", got: ab'),
    ("csv", SMALL_IDS, dict(delimiter=";"), "column count mismatch at {path}:1: expected 10, got 1"),
    ("npy", SMALL_IDS[:9], {}, "sample ID count mismatch: ids=9, matrix columns=10"),
])
def test_numeric_matrix_errors(tmp_path, form, ids, kwargs, message):
    path = small_matrix(tmp_path, "m", SMALL, form)
    write_ids(tmp_path / "m.id", ids)
    for fn in (veskar.admx_rsvd_stream, veskar.admx_rsvd_stream_sample):
        with pytest.raises(RuntimeError) as e:
            fn(path, 2, **kwargs, **OPEN)
        assert str(e.value) == message.format(path=path)
