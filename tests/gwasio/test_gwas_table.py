"""load_gwas_triplet_fast against pandas on the table layouts users meet, and its header,
float and error rules as tables."""
import functools
import gzip
import shutil
import subprocess
import zlib

import numpy as np
import pandas as pd
import pytest

import veskar

load = veskar.load_gwas_triplet_fast
CHROM, POS, P = ["chr", "chrom", "#chrom", "chromosome"], ["bp", "pos", "ps", "position", "genpos"], \
    ["p", "pval", "p_wald", "p_bolt_lmm", "p_value"]


def rows(rng, n):
    chroms = rng.choice(["1", "2", "10", "X", "chr3"], size=n)
    pos = rng.integers(1, 10**8, size=n).astype(str).astype(object)
    p = np.char.mod("%.6g", rng.uniform(0, 1, size=n)).astype(object)
    bad = rng.random(n)
    p[bad < 0.05] = "NA"
    p[(bad >= 0.05) & (bad < 0.08)] = "0"
    p[(bad >= 0.08) & (bad < 0.1)] = "1.5"
    pos[(bad >= 0.1) & (bad < 0.12)] = "inf"
    pos[(bad >= 0.12) & (bad < 0.13)] = "NA"
    p[(bad >= 0.13) & (bad < 0.14)] = "1"
    return chroms, pos, p


# name, header cells, delimiter, columns of (chrom, pos, p), pandas separator, preamble
LAYOUTS = [
    ("plink-assoc", ["CHR", "SNP", "BP", "A1", "TEST", "NMISS", "BETA", "STAT", "P"], "   ", (0, 2, 8), r"\s+", ""),
    ("plink2-glm", ["#CHROM", "POS", "ID", "REF", "ALT", "A1", "TEST", "OBS_CT", "BETA", "SE", "T_STAT", "P"],
     "\t", (0, 1, 11), "\t", ""),
    ("gemma", ["chr", "rs", "ps", "n_miss", "allele1", "allele0", "af", "beta", "se", "p_wald"], "\t", (0, 2, 9),
     "\t", ""),
    ("bolt", ["SNP", "CHR", "BP", "GENPOS", "ALLELE1", "ALLELE0", "A1FREQ", "F_MISS", "BETA", "SE", "P_BOLT_LMM"],
     "\t", (1, 2, 10), "\t", ""),
    ("regenie-like", ["CHROM", "GENPOS", "ID", "ALLELE0", "ALLELE1", "A1FREQ", "N", "BETA", "SE", "P"], " ",
     (0, 1, 9), " ", "##regenie run\n##options\n"),
    ("csv-quoted-bom", ["\ufeffChromosome", '"Position"', '"rsid"', '"P_value"'], ",", (0, 1, 3), ",", ""),
]


@pytest.mark.parametrize("name, header, delim, cols, sep, preamble", LAYOUTS, ids=[x[0] for x in LAYOUTS])
@pytest.mark.parametrize("compress", [False, True])
def test_layouts_match_pandas(tmp_path, name, header, delim, cols, sep, preamble, compress):
    rng = np.random.default_rng(len(name))
    n = 3000
    chroms, pos, p = rows(rng, n)
    table = [["x"] * len(header) for _ in range(n)]
    for i in range(n):
        table[i][cols[0]], table[i][cols[1]], table[i][cols[2]] = chroms[i], pos[i], p[i]
    text = preamble + delim.join(header) + "\n" + "".join(delim.join(r) + "\n" for r in table)
    path = tmp_path / (f"{name}.txt.gz" if compress else f"{name}.txt")
    if compress:  # two members, as block-compressed files have
        half = len(text) // 2
        path.write_bytes(gzip.compress(text[:half].encode()) + gzip.compress(text[half:].encode()))
    else:
        path.write_text(text)
    got = load(str(path), CHROM, POS, P)

    df = pd.read_csv(path, sep=sep, comment=None, skiprows=preamble.count("\n"), dtype=str, keep_default_na=False,
                     engine="python" if sep == r"\s+" else "c", encoding="utf-8-sig")
    names = [c.strip().strip('"') for c in df.columns]
    df.columns = names
    c, ps, pv = (names[k] for k in cols)
    pos_v = pd.to_numeric(df[ps].str.strip(), errors="coerce")
    p_v = pd.to_numeric(df[pv].str.strip(), errors="coerce")
    keep = np.isfinite(pos_v) & (p_v > 0) & (p_v <= 1) & (df[c].str.strip() != "")
    assert got[0] == df[c][keep].str.strip().tolist()
    assert got[1] == pos_v[keep].tolist()
    assert got[2] == p_v[keep].tolist()
    assert got[3:] == tuple(header[k].strip() for k in cols)
    assert 0 < len(got[0]) < n
    # One str object per distinct chromosome.
    firsts = {}
    for s in got[0]:
        assert firsts.setdefault(s, s) is s


@pytest.mark.parametrize("header, cands, expected", [
    ("CHR\tBP\tP", ([["chr", "chrom"], ["bp", "pos"], ["p"]]), ("CHR", "BP", "P")),
    ('"Chromosome","Position","P_value"', ([["chromosome"], ["position"], ["p_value"]]),
     ('"Chromosome"', '"Position"', '"P_value"')),
    ("\ufeffchrom\tpos\tp", ([["chrom"], ["pos"], ["p"]]), ("\ufeffchrom", "pos", "p")),
    ("chrom\tpos\tPVAL\tP", ([["chrom"], ["pos"], ["p", "pval"]]), ("chrom", "pos", "P")),
    ("chrom\tpos\tP\tPVAL", ([["chrom"], ["pos"], ["pval", "p"]]), ("chrom", "pos", "PVAL")),
    ("#CHROM\tPOS\tP", ([["#chrom"], ["POS"], ["P"]]), ("#CHROM", "POS", "P")),
    ("'chr'\t\"pos\"\t p \tp", ([["chr"], ["pos"], ["p"]]), ("'chr'", '"pos"', "p")),
    ("\ufeff\"chrom\"\tpos\tp", ([["chrom"], ["pos"], ["p"]]), None),  # a mark before the quote keeps it
    ("chr p\tpos\tp", ([["chr p"], ["pos"], ["p"]]), ("chr p", "pos", "p")),
    ("chr,pos,p", ([["Chr"], ["POS"], ["P"]]), ("chr", "pos", "p")),
])
def test_header_keys_and_candidate_priority(tmp_path, header, cands, expected):
    delim = "\t" if "\t" in header else "," if "," in header else " "
    path = tmp_path / "t.txt"
    path.write_text(header + "\n" + delim.join(["1", "5", "0.5"] + ["0.5"] * (header.count(delim) - 2)) + "\n")
    if expected is None:
        with pytest.raises(RuntimeError, match=r"^Cannot detect required columns \(chrom/pos/pvalue\) from header\.$"):
            load(str(path), *cands)
    else:
        assert load(str(path), *cands)[3:] == expected


def test_header_search_skips_short_and_unmatched_lines(tmp_path):
    path = tmp_path / "t.txt"
    path.write_text("##meta\n\nonly two\nfoo\tbar\tbaz\n#CHR\tBP\tP\n# comment\n1\t5\t0.5\n\n2\t6\t0.25\textra\n3\t7\n")
    assert load(str(path), ["#chr"], ["bp"], ["p"]) == (["1", "2"], [5.0, 6.0], [0.5, 0.25], "#CHR", "BP", "P")


@pytest.mark.parametrize("pos, p, kept", [
    ("12.5", "0.5", (12.5, 0.5)), ("-3", "1", (-3.0, 1.0)), ("+7", "1e-300", (7.0, 1e-300)),
    ("5", "0", None), ("5", "1.5", None), ("5", "NA", None), ("5", "nan", None), ("5", "inf", None),
    ("5", "-0.5", None), ("5", "0x1p-3", None), ("5", "1_0", None), ("5", ".5", (5.0, 0.5)),
    ("5", "5.", None), ("5", "+.25", (5.0, 0.25)), ("5", "1e", None), ("5", "  0.5  ", (5.0, 0.5)),
    ("5", "1E-2", (5.0, 0.01)), ("5", "1e-400", None), ("inf", "0.5", None), ("-Infinity", "0.5", None),
    ("1e400", "0.5", None), ("1e-400", "0.5", (0.0, 0.5)), ("0x10", "0.5", None), ("NaN", "0.5", None),
    ("1.", "0.5", (1.0, 0.5)), ("1,5", "0.5", None), ("5", "0.1234567890123456789", (5.0, 0.12345678901234568)),
])
def test_float_syntax(tmp_path, pos, p, kept):
    path = tmp_path / "t.txt"
    path.write_text(f"chr\tpos\tp\n1\t{pos}\t{p}\n2\t1\t0.5\n")
    got = load(str(path), ["chr"], ["pos"], ["p"])
    if kept is None:
        assert got[:3] == (["2"], [1.0], [0.5])
    else:
        assert got[:3] == (["1", "2"], [kept[0], 1.0], [kept[1], 0.5])


def test_chromosome_texts_are_kept_as_written(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text('chr,pos,p\n"chr1",5,0.5\n ,6,0.5\nX ,7,0.5\n')
    assert load(str(path), ["chr"], ["pos"], ["p"])[0] == ['"chr1"', "X"]


def test_quoted_values_do_not_parse(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text('"Chromosome","Position","P_value"\n"1","5","0.5"\n')
    with pytest.raises(RuntimeError, match=r"^No valid SNP rows after filtering \(pos/pvalue\)\.$"):
        load(str(path), ["chromosome"], ["position"], ["p_value"])


def test_errors(tmp_path):
    with pytest.raises(RuntimeError, match=r"^failed to open .*missing\.txt: .*\(os error 2\)$"):
        load(str(tmp_path / "missing.txt"), ["chr"], ["pos"], ["p"])
    empty = tmp_path / "e.txt"
    empty.write_text("##only\n")
    with pytest.raises(RuntimeError, match=r"^Cannot detect required columns \(chrom/pos/pvalue\) from header\.$"):
        load(str(empty), ["chr"], ["pos"], ["p"])
    bad = tmp_path / "b.txt"
    bad.write_bytes(b"chr\tpos\tp\n1\t5\t0.5\n1\t\xff\t0.5\n")
    with pytest.raises(RuntimeError, match=r"^failed to read .*b\.txt:3: stream did not contain valid UTF-8$"):
        load(str(bad), ["chr"], ["pos"], ["p"])
    gz = tmp_path / "t.txt.GZ"
    data = gzip.compress(b"chr\tpos\tp\n" + b"1\t5\t0.5\n" * 5000)
    gz.write_bytes(data[: len(data) // 2])
    with pytest.raises(RuntimeError, match=r"^failed to read .*t\.txt\.GZ:\d+: "):
        load(str(gz), ["chr"], ["pos"], ["p"])
    gz.write_bytes(data)
    assert len(load(str(gz), ["chr"], ["pos"], ["p"])[0]) == 5000
    with pytest.raises(TypeError):
        load(str(gz), "chr", ["pos"], ["p"])


# Rows with empty fields first, last and in the middle, fields of white space and padded fields,
# under the header SNP CHR BP A1 P BETA; a line end of "\r\n" on the last.
EMPTY_FIELD_ROWS = [
    ["", "2", "200", "A", "0.02", "0.4"],
    ["rs1", "1", "100", "C", "0.5", ""],
    ["", "5", "500", "", "0.03", ""],
    ["rs2", "", "300", "G", "0.1", "0.2"],
    ["rs3", "3", "", "T", "0.1", "0.2"],
    ["rs4", "4", "400", "A", "", "0.3"],
    ["", "", "", "", "", ""],
    [" ", "7", "700", "C", "0.05", "0.1"],
    ["rs8", " 8 ", " 800 ", "", " 0.06 ", "0.1"],
    ["rs9", "X", "900", "G", "1", ""],
    ["", "", "1000", "", "0.5", "0.7"],
    ["rs6", "6", "600", "T", "0.04", "0.1"],
    ["", "10", "1100", "A", "0.7", "0.8\r"],
]


def pandas_triplet(path, sep, chrom, pos, p):
    """The loader's row filters restated over pandas' reading of the table."""
    df = pd.read_csv(path, sep=sep, dtype=str, keep_default_na=False, index_col=False)
    got = ([], [], [])
    for c, x, q in zip(df[chrom], df[pos], df[p]):
        c = c.strip()
        try:
            x, q = float(x.strip()), float(q.strip())
        except ValueError:
            continue
        if c and np.isfinite(x) and 0 < q <= 1:
            got[0].append(c)
            got[1].append(x)
            got[2].append(q)
    return got


@pytest.mark.parametrize("sep", ["\t", ","], ids=["tab", "comma"])
@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_empty_fields_keep_the_columns_in_place(tmp_path, sep, compress):
    text = sep.join(["SNP", "CHR", "BP", "A1", "P", "BETA"]) + "\n" + "".join(
        sep.join(r) + "\n" for r in EMPTY_FIELD_ROWS)
    path = tmp_path / ("t.txt.gz" if compress else "t.txt")
    path.write_bytes(gzip.compress(text.encode()) if compress else text.encode())
    got = load(str(path), ["chr"], ["bp"], ["p"])
    expect = pandas_triplet(path, sep, "CHR", "BP", "P")
    assert got[:3] == expect
    assert expect[0] == ["2", "1", "5", "7", "8", "X", "6", "10"]  # the reference reads what the rows hold
    assert got[3:] == ("CHR", "BP", "P")


@pytest.mark.parametrize("sep", ["\t", ","], ids=["tab", "comma"])
def test_header_with_an_empty_first_cell(tmp_path, sep):
    """pandas writes its row index as a first column whose header cell is empty."""
    df = pd.DataFrame({"CHR": ["1", "2", "X"], "BP": [10, 20, 30], "P": [0.5, 0.25, 0.125]})
    path = tmp_path / "t.txt"
    df.to_csv(path, sep=sep)
    assert path.read_text().startswith(sep + "CHR")
    assert load(str(path), ["chr"], ["bp"], ["p"]) == (
        df["CHR"].tolist(), df["BP"].astype(float).tolist(), df["P"].tolist(), "CHR", "BP", "P")


@functools.cache
def table_member(rows):
    rng = np.random.default_rng(rows)
    text = ("chr\tpos\tp\n" + "".join(f"{c}\t{x}\t{q:.6g}\n" for c, x, q in zip(
        rng.integers(1, 23, rows), rng.integers(1, 10**9, rows), rng.uniform(0.001, 1, rows)))).encode()
    return text, gzip.compress(text, compresslevel=1, mtime=0)


def damaged_table(kind, rows):
    """A one-member gzip table (rows lines of text after the header) damaged as `kind` says, and
    the number of the line the damage must be reported at, found by Python's zlib (None when the
    damage leaves no decodable prefix to count from)."""
    text, member = table_member(rows)
    gz = bytearray(member)
    if kind == "truncated-early":
        gz = gz[: len(gz) // 5]
    elif kind == "truncated-late":
        gz = gz[: len(gz) - 100]
    elif kind == "truncated-trailer":
        gz = gz[:-3]
    elif kind == "crc":
        gz[-8] ^= 0x55
    elif kind == "length":
        gz[-1] ^= 0x01
    elif kind == "bytes":
        for at in range(len(gz) // 2, len(gz) // 2 + 64):
            gz[at] ^= 0xA5
    gz = bytes(gz)
    if kind == "bytes":
        return gz, None
    if kind in ("crc", "length"):  # the whole text decodes; the trailer fails after its last line
        return gz, text.count(b"\n") + 1
    d = zlib.decompressobj(31)
    prefix = d.decompress(gz)
    return gz, prefix.count(b"\n") + 1


# Damage small and large members alike (over 8 MiB of text: streamed and read well ahead of the
# parsing): an error at the line where the decoded text breaks off, never an early end of data.
@pytest.mark.parametrize("kind", ["truncated-early", "truncated-late", "truncated-trailer", "crc", "length", "bytes"])
@pytest.mark.parametrize("rows", [2000, 400_000], ids=["small", "large"])
def test_damaged_gzip_is_an_error(tmp_path, kind, rows):
    data, line = damaged_table(kind, rows)
    path = tmp_path / "t.txt.gz"
    path.write_bytes(data)
    where = r"\d+" if line is None else str(line)
    with pytest.raises(RuntimeError, match=rf"^failed to read .*t\.txt\.gz:{where}: "):
        load(str(path), ["chr"], ["pos"], ["p"])


def gzip_shapes(text, tmp_path):
    """The same text as one member (over 8 MiB of text: streamed), as many members of every size
    (an empty one among them), with header fields (name and time), and BGZF made by bgzip."""
    cut = [0, 1, 100, 70_000, len(text) // 2, len(text) - 5, len(text)]
    shapes = {
        "one": gzip.compress(text, compresslevel=1, mtime=0),
        "members": b"".join(gzip.compress(text[a:b], compresslevel=1, mtime=0) for a, b in zip(cut, cut[1:]))
        + gzip.compress(b""),
    }
    named = tmp_path / "named.gz"
    with open(named, "wb") as raw, gzip.GzipFile("table.txt", "wb", 1, fileobj=raw, mtime=12345) as g:
        g.write(text)
    shapes["fields"] = named.read_bytes()
    bgzip = shutil.which("bgzip")
    if bgzip:
        shapes["bgzf"] = subprocess.run([bgzip, "-c", "-l", "1"], input=text, check=True, capture_output=True).stdout
    return shapes


def test_every_gzip_shape_reads_as_the_plain_text(tmp_path):
    text, _ = table_member(400_000)
    assert len(text) > 8 << 20
    plain = tmp_path / "t.txt"
    plain.write_bytes(text)
    want = load(str(plain), ["chr"], ["pos"], ["p"])
    assert len(want[0]) > 300_000
    shapes = gzip_shapes(text, tmp_path)
    for name, data in shapes.items():
        assert gzip.decompress(data) == text, name
        path = tmp_path / f"{name}.txt.gz"
        path.write_bytes(data)
        got = load(str(path), ["chr"], ["pos"], ["p"])
        assert [np.asarray(a).tolist() for a in got] == [np.asarray(b).tolist() for b in want], name
