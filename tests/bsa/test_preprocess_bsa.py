"""preprocess_bsa against a plain-Python transcription (tests/bsa/bsa_reference.py), worked
examples, chromosome rules, formatting, argument checks and failure behaviour."""
import errno
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import veskar
from bsa_reference import FUNNEL, chromosome, fixed, preprocess, row_stats
from helpers.processes import python_env

HEADER = ["CHROM", "POS", "REF", "ALT", "hi.DP", "hi.AD", "hi.GQ", "lo.DP", "lo.AD", "lo.GQ"]
DEFAULTS = dict(min_dp=5, min_gq=10, total_dp_min=20, total_dp_max=400, ref_allele_freq=0.2,
                depth_difference=100, window_mb=1.0, step_mb=0.25)


def write(path, rows, header=HEADER):
    path.write_text("\n".join(["\t".join(header)] + ["\t".join(map(str, r)) for r in rows]) + "\n")


def run(tmp_path, rows, header=HEADER, bulk1="hi", bulk2="lo", **kw):
    src = tmp_path / "table.tsv"
    write(src, rows, header)
    settings = dict(DEFAULTS, **kw)
    out = veskar.preprocess_bsa(str(src), bulk1, bulk2, str(tmp_path / "out"), **settings)
    lines = src.read_text().split("\n")[:-1]
    return out, lines, settings


def simulate(rng, chroms=(("chr01", 3_000_000), ("Chr2", 4_000_000), ("3", 2_500_000)), qtl=("Chr2", 2_000_000),
             n_per_mb=220):
    rows = []
    for name, length in chroms:
        pos = np.sort(rng.choice(np.arange(100, length), size=int(n_per_mb * length / 1e6), replace=False))
        for p in pos:
            f_hi = f_lo = 0.5
            if name == qtl[0]:
                shift = 0.45 * math.exp(-(((p - qtl[1]) / 4e5) ** 2))
                f_hi, f_lo = 0.5 + shift, 0.5 - shift
            dp1, dp2 = rng.integers(8, 80, size=2)
            a1, a2 = rng.binomial(dp1, f_hi), rng.binomial(dp2, f_lo)
            gq1, gq2 = rng.integers(0, 99, size=2)
            rows.append([name, p, "A", "G", dp1, f"{dp1 - a1},{a1}", gq1, dp2, f"{dp2 - a2},{a2}", gq2])
    return rows


def junk_rows():
    return [
        ["chr01", 150, "A", "G", "abc", "5,5", 50, 20, "10,10", 50],  # letters in DP -> 0 -> min_dp
        ["chr01", 160, "A", "G", 20, "10,10", 50],  # too few fields
        ["NA", 170, "A", "G", 20, "10,10", 50, 20, "10,10", 50],
        ["chr", 175, "A", "G", 20, "10,10", 50, 20, "10,10", 50],
        ["chr01", "12a", "A", "G", 20, "10,10", 50, 20, "10,10", 50],
        ["chr01", "inf", "A", "G", 20, "10,10", 50, 20, "10,10", 50],
        ["CHR01", "1e3", "A", "G", 20, "10,3,2", 50, 20, "10,x", 50],
        ["chr01", 180, "A", "G", 20, "20,0", 50, 20, "20,0", 50],  # both indices below 0.2
        ["chr01", 190, "A", "G", 200, "100,100", 50, 20, "10,10", 50],  # depth difference 180
        ["chr01", 195, "A", "G", 9223372036854775807, "1,1", 50, 9223372036854775807, "1,1", 50],
        ["", "", "", "", "", "", "", "", "", ""],
    ]


def test_matches_transcription_and_peaks_at_qtl(tmp_path):
    rng = np.random.default_rng(1)
    rows = simulate(rng)
    rows[10:10] = junk_rows()
    (raw_path, smooth_path, funnel), lines, s = run(tmp_path, rows)
    assert raw_path == str(tmp_path / "out") + "_raw.tsv" and smooth_path == str(tmp_path / "out") + "_smooth.tsv"
    raw, smooth, ref_funnel = preprocess(lines, "hi", "lo", s["min_dp"], s["min_gq"], s["total_dp_min"],
                                         s["total_dp_max"], s["ref_allele_freq"], s["depth_difference"],
                                         s["window_mb"], s["step_mb"])
    got_raw = open(raw_path).read().split("\n")
    got_smooth = open(smooth_path).read().split("\n")
    assert got_raw[0] == "chr\tpos\tpos_raw\thi.SNPindex\tlo.SNPindex\tDelta.SNPindex(lo-hi)\tED\tG"
    assert got_smooth[0] == "chr\tpos\tpos_raw\thi.SNPindex\tlo.SNPindex\tDelta.SNPindex(lo-hi)\tED_power\tGprime"
    assert got_raw[1:] == raw + [""]
    assert got_smooth[1:] == smooth + [""]
    assert funnel == ref_funnel
    assert [f[0] for f in funnel] == FUNNEL
    removed = dict((f[0], f[2]) for f in funnel)
    for name in ("columns_available", "min_dp_bulk1", "valid_chr", "valid_pos", "ref_allele_freq",
                 "depth_difference", "total_dp_max"):
        assert removed[name] > 0, name
    # The smoothed delta peaks where the bulks were made to differ.
    fields = [line.split("\t") for line in smooth]
    best = max(fields, key=lambda f: abs(float(f[5])))
    assert best[0] == "2" and abs(float(best[2]) - 2_000_000) < 300_000


def test_worked_axis_example(tmp_path):
    rows = [["1", 10, "A", "G", 20, "10,10", 50, 20, "12,8", 50],
            ["1", 1000, "A", "G", 20, "10,10", 50, 20, "12,8", 50],
            ["2", 5, "A", "G", 20, "10,10", 50, 20, "12,8", 50], ["2", 3000, "A", "G", 20, "10,10", 50, 20, "12,8", 50]]
    (raw_path, _, _), _, _ = run(tmp_path, rows)
    lines = [line.split("\t") for line in open(raw_path).read().splitlines()[1:]]
    assert [(f[0], f[1], f[2]) for f in lines] == [("1", "10.0000", "10.0000"), ("1", "1000.0000", "1000.0000"),
                                                   ("2", "1085.0000", "5.0000"), ("2", "4080.0000", "3000.0000")]


def test_chromosome_order_and_unsorted_rows(tmp_path):
    names = ["2", "10", "chr1", "Y", "X", "MT", "Un_scaffold"]
    rows = [[n, p, "A", "G", 20, "10,10", 50, 20, "12,8", 50] for n in names for p in (500, 100)]
    (raw_path, _, _), _, _ = run(tmp_path, rows)
    lines = [line.split("\t") for line in open(raw_path).read().splitlines()[1:]]
    assert [f[0] for f in lines[::2]] == ["1", "2", "10", "MT", "UN_SCAFFOLD", "X", "Y"]
    assert [f[2] for f in lines[:2]] == ["500.0000", "100.0000"]  # input order kept within a chromosome
    # The axis uses each chromosome's last record (100), not its largest position.
    genome = 100 * 7
    assert float(lines[2][1]) == 100 + math.floor(0.02 * genome) + 500


@pytest.mark.parametrize("field, expected", [
    ("chr1", "1"), ("CHR1", "1"), ("1", "1"), ("01", "1"), ("1.7", "1"), ("chr01", "1"), ("Chr1", "1"), ("1.0", "1"),
    (" chr 2 ", "2"), ("chrX", "X"), ("x", "X"), ("-3.9", "-3"), ("-0.5", "0"), ("1e30", "9223372036854775807"),
    ("chr", None), ("nan", None), ("NA", None), ("null", None), ("chrNaN", None), ("", None), ("  ", None),
    ("inf", "9223372036854775807"), ("chr_mt", "_MT"), ("straße", "STRASSE"), ("chrß", "SS"), ("ǆ1", "Ǆ1"),
    ("chr1_random", "1_RANDOM"), ("0x10", "0X10"),
])
def test_chromosome_normalisation(tmp_path, field, expected):
    assert chromosome(field) == expected  # the transcription agrees with the table
    rows = [[field, 100, "A", "G", 20, "10,10", 50, 20, "12,8", 50]]
    (raw_path, _, funnel), _, _ = run(tmp_path, rows)
    body = open(raw_path).read().splitlines()[1:]
    if expected is None:
        assert body == [] and dict((f[0], f[2]) for f in funnel)["valid_chr"] == 1
    else:
        assert [line.split("\t")[0] for line in body] == [expected]


# Non-ASCII names, upper-cased by the full Unicode rules: several letters become two or three
# (German, ligatures, Greek with iota subscript), some live beyond the Basic Multilingual Plane.
UNICODE_NAMES = [
    "chrαβγ", "Σίσυφος", "ς1", "ΐ", "ᾳ2", "ı", "i̇", "İstanbul", "straße", "ẞ", "ﬀ", "ﬓ", "ŉ", "ǆ", "ǅ",
    "ꭰꮿ", "ᏸ", "აბგ", "𐐨𐑏", "𞤢", "ǰ", "ﬅ", "µ", "ÿ", "ſ", "ͅ", "ⓐ", "ⅰ", "𖹠", "ꞔ", "Ꭰ",
]


@pytest.mark.parametrize("name", UNICODE_NAMES)
def test_non_ascii_names_are_upper_cased_as_python_does(tmp_path, name):
    rows = [[name, 100, "A", "G", 20, "10,10", 50, 20, "12,8", 50]]
    (raw_path, _, _), _, _ = run(tmp_path, rows)
    want = name.upper()
    want = want[3:] if want.startswith("CHR") else want
    assert [line.split("\t")[0] for line in open(raw_path).read().splitlines()[1:]] == [want]


def test_every_cased_code_point_is_upper_cased_as_python_does(tmp_path):
    """One row per code point whose upper case differs from it, told apart by position."""
    cased = [chr(c) for c in range(sys.maxunicode + 1)
             if not 0xD800 <= c <= 0xDFFF and chr(c).upper() != chr(c)]
    assert len(cased) > 1400
    names = ["Q" + c for c in cased]
    rows = [[n, 100 + i, "A", "G", 20, "10,10", 50, 20, "12,8", 50] for i, n in enumerate(names)]
    (raw_path, _, _), _, _ = run(tmp_path, rows)
    got = {}
    for line in open(raw_path).read().splitlines()[1:]:
        f = line.split("\t")
        got[int(float(f[2])) - 100] = f[0]
    want = {i: n.upper() for i, n in enumerate(names)}
    assert {i: (names[i], got.get(i), w) for i, w in want.items() if got.get(i) != w} == {}


@pytest.mark.parametrize("pos, text", [
    ("0.03125", "0.0312"), ("0.09375", "0.0938"), ("1.00005", "1.0001"), ("2.5e-5", "0.0000"), ("-2.5e-5", "0.0000"),
    ("-0.0", "0.0000"), ("-1.5", "-1.5000"), ("1e20", "100000000000000000000.0000"), ("+7", "7.0000"),
    ("1e-400", "0.0000"), (".5", "0.5000"), ("5.", "5.0000"),
])
def test_position_text_is_correctly_rounded(tmp_path, pos, text):
    """Exact binary ties go to even; a value rounding to zero has no sign."""
    rows = [["1", pos, "A", "G", 20, "10,10", 50, 20, "12,8", 50]]
    (raw_path, _, _), _, _ = run(tmp_path, rows)
    f = open(raw_path).read().splitlines()[1].split("\t")
    assert f[2] == text and f[1] == text
    assert fixed(float(pos), 4) == text  # the transcription writes the same


def test_window_without_weight_writes_nan(tmp_path):
    # Every variant of the only window sits exactly half a window from its centre: weight 0.
    rows = [["1", p, "A", "G", 20, "10,10", 50, 20, "12,8", 50] for p in [100] * 60 + [1_000_100] * 60]
    (_, smooth_path, _), _, _ = run(tmp_path, rows, step_mb=0.5)
    lines = open(smooth_path).read().splitlines()[1:]
    assert len(lines) == 1 and lines[0].split("\t")[7] == "NaN" and lines[0].split("\t")[2] == "500100.0000"


def test_formatting_of_exact_ties_in_files(tmp_path):
    # alt/dp = 1/128 = 0.0078125 exactly: a tie at six decimals, rounded to even.
    rows = [["1", 100, "A", "G", 128, "127,1", 50, 128, "64,64", 50]]
    (raw_path, _, _), _, _ = run(tmp_path, rows, ref_allele_freq=0.001, total_dp_max=1000, depth_difference=1000)
    f = open(raw_path).read().splitlines()[1].split("\t")
    assert f[3] == "0.007812" and f[4] == "0.500000"


def test_row_statistics_edges(tmp_path):
    i1, i2, d, ed, g = row_stats(10, 10, 0, 0)
    assert (i1, i2, d, ed) == (0, 0, 0, 0) and math.isfinite(g)
    rows = [["1", 100, "A", "G", 10, "0", 50, 10, "0", 50], ["1", 200, "A", "G", 10, "12", 50, 10, "5,3", 50]]
    (raw_path, _, _), _, _ = run(tmp_path, rows, ref_allele_freq=-1.0, total_dp_min=0)
    f = [line.split("\t") for line in open(raw_path).read().splitlines()[1:]]
    assert f[0][3:7] == ["0.000000", "0.000000", "0.000000", "0.000000"] and math.isfinite(float(f[0][7]))
    assert f[1][3] == "1.200000"  # an alt count above the depth gives an index above 1


def test_header_only_and_min_dp_zero(tmp_path):
    (raw_path, smooth_path, funnel), _, _ = run(tmp_path, [])
    assert funnel == [(n, 0, 0) for n in FUNNEL]
    assert len(open(raw_path).read().splitlines()) == 1 and len(open(smooth_path).read().splitlines()) == 1
    rows = [["1", 100, "A", "G", 0, "0,0", 50, 20, "12,8", 50], ["1", 200, "A", "G", 20, "10,10", 50, 20, "12,8", 50]]
    (_, _, funnel), _, _ = run(tmp_path, rows, min_dp=0, total_dp_min=0)
    remaining_after_pos = funnel[11][1]
    assert remaining_after_pos == 2 and funnel[12] == ("kept_rows", 1, 0)


@pytest.mark.parametrize("power, expect", [(1, "ed"), (0, "one"), (2, "square"), (-1, "recip")])
def test_ed_power(tmp_path, power, expect):
    rng = np.random.default_rng(4)
    rows = simulate(rng, chroms=(("1", 2_500_000),), qtl=("none", 0))
    (_, smooth_path, _), lines, s = run(tmp_path, rows, ed_power=power)
    _, smooth, _ = preprocess(lines, "hi", "lo", s["min_dp"], s["min_gq"], s["total_dp_min"], s["total_dp_max"],
                              s["ref_allele_freq"], s["depth_difference"], s["window_mb"], s["step_mb"], power)
    got = open(smooth_path).read().splitlines()[1:]
    assert got == smooth and got
    if power == 0:
        assert {line.split("\t")[6] for line in got} == {"1.000000"}


def test_window_centres_of_the_worked_example(tmp_path):
    pos = np.linspace(100, 5_000_100, 1200).round().astype(int)
    rows = [["1", p, "A", "G", 20, "10,10", 50, 20, "12,8", 50] for p in pos]
    (_, smooth_path, _), _, _ = run(tmp_path, rows, window_mb=1, step_mb=0.5)
    centres = [float(line.split("\t")[2]) for line in open(smooth_path).read().splitlines()[1:]]
    assert centres == [100 + 500_000 * k for k in range(1, 10)]


def test_sparse_windows_and_short_chromosomes_give_no_lines(tmp_path):
    rows = [["1", p, "A", "G", 20, "10,10", 50, 20, "12,8", 50] for p in range(100, 900_000, 5000)]
    (_, smooth_path, _), _, _ = run(tmp_path, rows)
    assert len(open(smooth_path).read().splitlines()) == 1  # span below one window
    rows = [["1", p, "A", "G", 20, "10,10", 50, 20, "12,8", 50] for p in range(100, 5_000_000, 50_000)]
    (_, smooth_path, _), _, _ = run(tmp_path, rows)
    assert len(open(smooth_path).read().splitlines()) == 1  # 20 variants a window, 100 needed


def test_same_output_for_any_worker_count(tmp_path):
    rows = simulate(np.random.default_rng(3))
    write(tmp_path / "t.tsv", rows)
    outs = []
    for threads in ("1", "8"):
        code = ("import veskar,sys; veskar.preprocess_bsa(sys.argv[1], 'hi', 'lo', sys.argv[2], 5, 10, 20, 400, 0.2, "
                "100, 1.0, 0.25)")
        prefix = str(tmp_path / f"o{threads}")
        subprocess.run([sys.executable, "-c", code, str(tmp_path / "t.tsv"), prefix], check=True,
                       env=python_env(VESKAR_NUM_THREADS=threads))
        outs.append((open(prefix + "_raw.tsv").read(), open(prefix + "_smooth.tsv").read()))
    assert outs[0] == outs[1]


def test_missing_columns_and_input_errors(tmp_path):
    with pytest.raises(RuntimeError, match=r"^missing column: POS$"):
        run(tmp_path, [], header=["CHROM", " POS", "hi.DP"])
    with pytest.raises(RuntimeError, match=r"^missing column: B2\.GQ$"):
        run(tmp_path, [], header=["CHROM", "POS", "B1.DP", "B1.AD", "B1.GQ", "B2.DP", "B2.AD"], bulk1="B1", bulk2="B2")
    with pytest.raises(RuntimeError, match=r"^missing column: CHROM$"):
        run(tmp_path, [], header=["POS"])
    empty = tmp_path / "empty.tsv"
    empty.write_text("")
    args = ("hi", "lo", str(tmp_path / "o"), 5, 10, 20, 400, 0.2, 100, 1.0, 0.25)
    with pytest.raises(RuntimeError, match=r"^input file is empty$"):
        veskar.preprocess_bsa(str(empty), *args)
    with pytest.raises(RuntimeError, match=r"^failed to open input .*missing\.tsv: .*\(os error 2\)$"):
        veskar.preprocess_bsa(str(tmp_path / "missing.tsv"), *args)
    bad = tmp_path / "bad.tsv"
    bad.write_bytes(("\t".join(HEADER) + "\n").encode() + b"1\t100\t\xff\n")
    with pytest.raises(RuntimeError, match=r"^failed to read input line: "):
        veskar.preprocess_bsa(str(bad), *args)
    assert not list(tmp_path.glob("o_*"))


@pytest.mark.parametrize("window_mb, step_mb, exc, message", [
    (0.0, 1.0, RuntimeError, "window_mb and step_mb must be positive"),
    (1.0, -1.0, RuntimeError, "window_mb and step_mb must be positive"),
    (math.nan, 1.0, ValueError, "window_mb and step_mb must be finite and positive"),
    (1.0, math.inf, ValueError, "window_mb and step_mb must be finite and positive"),
    (1.0, 1e-300, ValueError, "step_mb is too small to move the window at positions near"),
    (1.0, 1e-10, ValueError, "step_mb gives more than 1000000000 window positions"),
])
def test_window_argument_checks(tmp_path, window_mb, step_mb, exc, message):
    rows = [["1", p, "A", "G", 20, "10,10", 50, 20, "12,8", 50] for p in range(100, 3_000_000, 10_000)]
    with pytest.raises(exc) as info:
        run(tmp_path, rows, window_mb=window_mb, step_mb=step_mb)
    assert str(info.value).startswith(message)
    assert not list(tmp_path.glob("out_*"))


@pytest.mark.parametrize("name, value, exc", [
    ("min_dp", 2**63, OverflowError), ("ed_power", 2**31, OverflowError), ("window_mb", "1", TypeError),
    ("bulk1", 1, TypeError),
])
def test_argument_types(tmp_path, name, value, exc):
    write(tmp_path / "t.tsv", [])
    kw = dict(DEFAULTS, input_path=str(tmp_path / "t.tsv"), bulk1="hi", bulk2="lo", out_prefix=str(tmp_path / "o"))
    kw[name] = value
    with pytest.raises(exc):
        veskar.preprocess_bsa(**kw)


def test_failed_run_leaves_no_complete_output(tmp_path):
    rows = simulate(np.random.default_rng(5), chroms=(("1", 2_000_000),))
    (tmp_path / "out_raw.tsv").mkdir()  # the raw file cannot take its name
    with pytest.raises(RuntimeError, match=r"^failed to create .*out_raw\.tsv: "):
        run(tmp_path, rows)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out_raw.tsv", "table.tsv"]
    # An earlier complete result stays as it was when a later run fails before writing.
    (tmp_path / "out_raw.tsv").rmdir()
    run(tmp_path, rows)
    before = (tmp_path / "out_raw.tsv").read_text()
    with pytest.raises(ValueError):
        run(tmp_path, rows, step_mb=1e-300)
    assert (tmp_path / "out_raw.tsv").read_text() == before


def spiked_rows(spikes):
    """40 variants 4 bp apart on chromosome 1; bulk 1 always has SNP index 0, bulk 2 between
    0.6 and 1. spikes maps a row number to bulk 2's (DP, AD)."""
    rows = []
    for k in range(40):
        dp2, ad2 = spikes.get(k, (20, f"{8 - k % 9},{12 + k % 9}"))
        rows.append(["1", 100 + 4 * k, "A", "G", 20, "20,0", 50, dp2, ad2, 50])
    return rows


@pytest.mark.parametrize("power, spikes", [
    # Equal SNP indices: ED = 0, and a negative power makes its term infinite.
    (-2, {7: (20, "20,0")}),
    # Two terms of about 9e307 each: finite, but the running total past them overflows.
    (17, {7: (1, "0,921383527994139008"), 8: (1, "0,921383527994139008")}),
])
def test_an_infinite_window_term_spoils_only_the_windows_holding_it(tmp_path, power, spikes):
    rows = spiked_rows(spikes)
    (_, smooth_path, _), _, _ = run(tmp_path, rows, ed_power=power, window_mb=50e-6, step_mb=10e-6, min_dp=1,
                                    min_gq=0, total_dp_min=0, total_dp_max=2**63 - 1, depth_difference=2**63 - 1,
                                    ref_allele_freq=-1.0)
    pos = np.array([r[1] for r in rows], dtype=float)
    idx = [np.array([float(r[ad].split(",")[-1]) / float(r[dp]) for r in rows]) for dp, ad in ((4, 5), (7, 8))]
    ed = np.sqrt(2.0) * np.abs(idx[1] - idx[0])
    with np.errstate(divide="ignore", over="ignore"):
        term = ed ** float(power)
    window = 50e-6 * 1e6
    half, step = window * 0.5, 10e-6 * 1e6
    expected, c = [], pos[0] + step
    while c < pos[-1]:
        inside = (pos >= c - half) & (pos <= c + half)
        with np.errstate(over="ignore"):
            expected.append((c, np.mean(term[inside])))
        c += step
    got = [line.split("\t") for line in open(smooth_path).read().splitlines()[1:]]
    assert [f[2] for f in got] == [fixed(c, 4) for c, _ in expected]
    spoiled = [math.isinf(m) for _, m in expected]
    assert any(spoiled) and not all(spoiled[spoiled.index(True):])  # clean windows follow a spoiled one
    for f, (c, mean) in zip(got, expected):
        if math.isinf(mean):
            assert f[6] == "inf", c
        else:
            assert abs(float(f[6]) - mean) <= 1e-6 * max(1.0, abs(mean)), (c, f[6], mean)


@pytest.mark.parametrize("field, refused", [
    ("1\rX", True), ("chr2\rb", True), ("\u00e9\r", False), ("1\r", False),
    ("1\x0bX", False), ("1\x0cX", False), ("1\x85X", False), ("1\u2028X", False), ("1\u2029X", False),
])
def test_chromosome_that_would_split_output_rows(tmp_path, field, refused):
    """A carriage return inside a kept chromosome name would break the row in two for pandas,
    so the run is refused at that input line and writes nothing; other control characters
    and trimmed line ends keep one row per variant."""
    rows = [[c, p, "A", "G", 20, "10,10", 50, 20, "12,8", 50] for c, p in (("0", 100), (field, 200))]
    src = tmp_path / "table.tsv"
    write(src, rows)
    args = (str(src), "hi", "lo", str(tmp_path / "out"), 5, 10, 20, 400, 0.2, 100, 1.0, 0.25)
    name = chromosome(field)
    if refused:
        with pytest.raises(RuntimeError) as info:
            veskar.preprocess_bsa(*args)
        assert str(info.value) == f"{src}:3: chromosome '{name}' contains a TAB or line break"
        assert not list(tmp_path.glob("out*"))
        # The same name on a row that a filter removes is never written: no refusal.
        rows[1][4] = 0
        write(src, rows)
        _, _, funnel = veskar.preprocess_bsa(*args)
        assert funnel[-1] == ("kept_rows", 1, 0)
        return
    raw_path, _, _ = veskar.preprocess_bsa(*args)
    for engine in ("c", "python"):
        table = pd.read_csv(raw_path, sep="\t", dtype=str, engine=engine, keep_default_na=False)
        assert list(table["chr"]) == ["0", name] and list(table["pos_raw"]) == ["100.0000", "200.0000"]


@pytest.mark.parametrize("which", ["bulk1", "bulk2"])
def test_bulk_name_that_would_split_the_output_header(tmp_path, which):
    """The bulk names head the output columns; one holding a carriage return (which a header
    field of the input can hold) would split the header row, so the run is refused."""
    bulks = {"bulk1": "hi", "bulk2": "lo"}
    bulks[which] = "h\ri" if which == "bulk1" else "l\ro"
    header = [h.replace("hi.", bulks["bulk1"] + ".").replace("lo.", bulks["bulk2"] + ".") for h in HEADER]
    row = ["1", 100, "A", "G", 20, "10,10", 50, 20, "12,8", 50]
    with pytest.raises(RuntimeError) as info:
        run(tmp_path, [row], header=header, **bulks)
    src = tmp_path / "table.tsv"
    assert str(info.value) == f"{src}:1: {which} '{bulks[which]}' contains a TAB or line break"
    assert not list(tmp_path.glob("out*"))


@pytest.mark.parametrize("content, line, message", [
    (b"CHROM\tPOS\xff\n", 1, "failed to read header"),
    ("\t".join(HEADER).encode() + b"\n1\t100\t\xff\n", 2, "failed to read input line"),
    ("\t".join(HEADER).encode() + b"\n\n1\t100\tA\tG\t20\t10,10\t50\t20\t12,8\t50\n\xc3\n", 4,
     "failed to read input line"),
], ids=["header", "first row", "after a blank line"])
def test_read_errors_name_the_file_and_line(tmp_path, content, line, message):
    src = tmp_path / "table.tsv"
    src.write_bytes(content)
    with pytest.raises(RuntimeError) as info:
        veskar.preprocess_bsa(str(src), "hi", "lo", str(tmp_path / "out"), 5, 10, 20, 400, 0.2, 100, 1.0, 0.25)
    assert str(info.value) == f"{message}: {src}:{line}: stream did not contain valid UTF-8"
    assert not list(tmp_path.glob("out*"))


def test_system_read_error_names_the_file(tmp_path):
    with pytest.raises(RuntimeError) as info:
        veskar.preprocess_bsa(str(tmp_path), "hi", "lo", str(tmp_path / "out"), 5, 10, 20, 400, 0.2, 100, 1.0, 0.25)
    system = f"{os.strerror(errno.EISDIR)} (os error {errno.EISDIR})"
    assert str(info.value) == f"failed to read header: {tmp_path}:1: {system}"
