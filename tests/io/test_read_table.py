"""read_table, the reader of phenotype, covariate and kinship tables: what it reads against an
independent reading of the same text (plain Python, numpy), what it refuses and in which words,
damaged gzip input, and the memory a large table costs."""
import gzip
import re
import zlib

import numpy as np
import pytest

import veskar
from helpers.memory import peak, reset_peak
from helpers.processes import address_sanitizer_loaded
from helpers.sample_tables import Refused, assert_same_table, reference_table

# (text, read_table's keyword arguments); each is read from a file and held to reference_table.
READS = {
    "FID IID header": ("FID IID a b\nf1 i1 1 2\nf2 i2 3.5 -4e-3\n", {}),
    "#FID IID header, TABs": ("#FID\tIID\ta\tb\nf1\ti1\t0.25\t7\nf2\ti2\t-1\t1e2\n", {}),
    "IID header": ("IID x y\ns1 1 2\ns2 3 4\n", {}),
    "#IID header": ("#IID x\ns1 1.5\ns2 -2.5\n", {}),
    "no header": ("f1 i1 1 2\nf2 i2 3 4\n", {}),
    "TABs and spaces mixed": ("FID IID a b\nf1\t i1  \t0.5 \t 6\n  f2 i2\t\t7 8  \n", {}),
    "blank lines": ("\n  \t\nFID IID a\n\nf1 i1 1\n   \n\nf2 i2 2\n\n", {}),
    "CRLF": ("FID IID a\r\nf1 i1 1\r\nf2 i2 2\r\n", {}),
    "no final line end": ("FID IID a\nf1 i1 1\nf2 i2 2", {}),
    "byte-order mark before a header": ("\ufeffFID IID a\nf1 i1 1\n", {}),
    "byte-order mark before data": ("\ufefff1 i1 1\nf2 i2 2\n", {}),
    "Unicode IDs and white space": ("IID a b\ns\u00e4mple\u00a01 2\n\u4e2d\u3000-3\u20094\n", {}),
    "missing words": ("IID a b c d\ns1 NA na nan NaN\ns2 -nan +NA -Na 1\ns3 NAN +nan -NA 2\n", {}),
    "missing_value as a number": ("IID a b c\ns1 -9 -9.0 -9e0\ns2 -90e-1 9 -8.9\n", {"missing_value": -9}),
    "missing_value and words together": ("IID a\ns1 -9\ns2 NA\ns3 0\n", {"missing_value": -9.0}),
    "a zero missing_value takes -0": ("IID a b\ns1 0 -0\ns2 0.0 1\n", {"missing_value": 0}),
    "number forms": ("IID a b c d e f\ns1 .5 5. +1 1E5 -0 1e-400\ns2 4.9e-324 007 1.7976931348623157e308 0e0 "
                     "-.25 12345678901234567890\n", {}),
    "columns chosen, others hold text": ("FID IID a note c\nf1 i1 1 x 3\nf2 i2 4 y,z 6\n", {"columns": ["c", "a"]}),
    "no columns chosen": ("FID IID a b\nf1 i1 1 x\n", {"columns": []}),
    "header given, IDs given": ("sample x y\ns1 1 2\n", {"header": True, "id_columns": 1}),
    "header given, FID IID": ("FID IID x\nf1 i1 1\n", {"header": True}),
    "header refused": ("IID 5\ns7 8\n", {"header": False, "id_columns": 1}),
    "one ID column without a header": ("s1 1 2\ns2 3 4\n", {"id_columns": 1}),
    "bare matrix": ("1 2 3\n4 5 6\n-7 8e-1 NA\n", {"header": False, "id_columns": 0}),
    "IDs alone, asked for": ("FID IID\nf1 i1\nf2 i2\n", {"id_columns": 2}),
    "header only": ("#FID IID a b\n", {}),
    "empty file": ("", {}),
    "white space only": ("  \n\t\n\n", {"id_columns": 1}),
}


def write(tmp_path, data, name="table.txt"):
    path = tmp_path / name
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    return str(path)


@pytest.mark.parametrize("case", READS)
@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
def test_reads_as_an_independent_reading(tmp_path, case, gz):
    text, kwargs = READS[case]
    data = text.encode()
    # Gzip is known by its first bytes: the name says ".txt" either way.
    path = write(tmp_path, gzip.compress(data, mtime=0) if gz else data)
    assert_same_table(veskar.read_table(path, **kwargs), reference_table(text, **kwargs))


def test_path_like_and_bare_matrix_against_numpy(tmp_path, rng):
    # Shortest texts of doubles of every magnitude read back as the same doubles; a bare matrix
    # reads as numpy.loadtxt reads it.
    x = rng.standard_normal((40, 9)) * 10.0 ** rng.integers(-300, 300, size=(40, 9))
    x[rng.random(x.shape) < 0.1] = np.nan
    text = "\n".join(" ".join("NA" if np.isnan(v) else repr(float(v)) for v in row) for row in x) + "\n"
    path = tmp_path / "matrix.txt"
    path.write_text(text)
    names, ids, values, lines = veskar.read_table(path, header=False, id_columns=0)
    assert names is None and ids == []
    np.testing.assert_array_equal(values, x)
    np.testing.assert_array_equal(values, np.loadtxt(path, converters=lambda t: np.nan if t == "NA" else float(t)))
    assert lines.tolist() == list(range(1, 41))


def test_kinship_text_round_trip(tmp_path, rng):
    # A kinship as the package writes it: an IID header and an ID column, values as
    # format_tsv_rows writes them (seventeen significant digits where needed).
    n = 60
    a = rng.standard_normal((n, 2 * n))
    k = a @ a.T / (2 * n)
    ids = [f"s{i}" for i in range(n)]
    body = veskar.format_tsv_rows([ids] + [k[:, j].copy() for j in range(n)])
    path = write(tmp_path, ("#IID\t" + "\t".join(ids) + "\n").encode() + body)
    names, got_ids, values, lines = veskar.read_table(path)
    assert names == ids and got_ids == [ids]
    np.testing.assert_array_equal(values, k)
    assert lines.tolist() == list(range(2, n + 2))


LONG_NINES = "9" * 400

# (text, keyword arguments, exception class, message with {p} for the path).
REFUSALS = {
    "a word": ("FID IID age\nf1 i1 31\nf2 i2 x\n", {}, ValueError, "{p}:3: column 'age' holds 'x', not a number"),
    "a word, no header": ("f1 i1 1 x\n", {}, ValueError, "{p}:1: column 4 holds 'x', not a number"),
    "digit separators": ("IID a\ns1 1_000\n", {}, ValueError, "{p}:2: column 'a' holds '1_000', not a number"),
    "Arabic-Indic digits": ("IID a\ns1 \u0661\u0662\n", {}, ValueError,
                            "{p}:2: column 'a' holds '\u0661\u0662', not a number"),
    "full-width digit": ("IID a\ns1 \uff11\n", {}, ValueError, "{p}:2: column 'a' holds '\uff11', not a number"),
    "a NUL after a digit": ("IID a\ns1 1\x00\n", {}, ValueError, "{p}:2: column 'a' holds '1\\x00', not a number"),
    "hex": ("IID a\ns1 0x10\n", {}, ValueError, "{p}:2: column 'a' holds '0x10', not a number"),
    "decimal comma": ("IID a\ns1 1,5\n", {}, ValueError, "{p}:2: column 'a' holds '1,5', not a number"),
    "two signs": ("IID a\ns1 +-1\n", {}, ValueError, "{p}:2: column 'a' holds '+-1', not a number"),
    "a quote in the field": ("IID a\ns1 'x'\n", {}, ValueError, "{p}:2: column 'a' holds '\\'x\\'', not a number"),
    "inf": ("IID a\ns1 inf\n", {}, ValueError, "{p}:2: column 'a' holds 'inf', not a finite number"),
    "signed infinity": ("IID a\ns1 -Infinity\n", {}, ValueError,
                        "{p}:2: column 'a' holds '-Infinity', not a finite number"),
    "1e400": ("IID a\ns1 1e400\n", {}, ValueError, "{p}:2: column 'a' holds '1e400', beyond the float64 range"),
    "400 nines": (f"IID a\ns1 -{LONG_NINES}\n", {}, ValueError,
                  "{p}:2: column 'a' holds '-" + "9" * 59 + "'..., beyond the float64 range"),
    "a text value of an unnamed column": ("1 2\n3 x\n", {"header": False, "id_columns": 0}, ValueError,
                                          "{p}:2: column 2 holds 'x', not a number"),
    "a field too many": ("FID IID a\nf1 i1 1\nf2 i2 1 2\n", {}, ValueError, "{p}:3: 4 fields, expected 3"),
    "a field too few": ("\nf1 i1 1\n\nf2 i2\n", {}, ValueError, "{p}:4: 2 fields, expected 3"),
    "FID without IID": ("FID SEX a\nf1 1 2\n", {}, ValueError,
                        "{p}:1: a header must start with FID IID, #FID IID or #IID, not 'FID SEX'"),
    "#FID alone": ("#FID\nf1\n", {}, ValueError,
                   "{p}:1: a header must start with FID IID, #FID IID or #IID, not '#FID'"),
    "a header of other names": ("sample a b\ns1 1 2\n", {"header": True}, ValueError,
                                "{p}:1: a header must start with FID IID, #FID IID or #IID, not 'sample'"),
    "repeated names": ("FID IID a b a b c\n", {}, ValueError, "{p}:1: column names repeat: 'a', 'b'"),
    "an unknown column": ("FID IID a b\nf1 i1 1 2\n", {"columns": ["b", "z"]}, ValueError,
                          "{p}:1: no column 'z'; the value columns are 'a', 'b'"),
    "an ID column chosen": ("FID IID a\nf1 i1 1\n", {"columns": ["IID"]}, ValueError,
                            "{p}:1: no column 'IID'; the value columns are 'a'"),
    "a column chosen twice": ("FID IID a\nf1 i1 1\n", {"columns": ["a", "a"]}, ValueError, "columns names 'a' twice"),
    "columns without a header": ("f1 i1 1\n", {"columns": ["a"]}, ValueError,
                                 "{p}: columns selects value columns by name, but the table has no header"),
    "IDs alone, not asked for": ("FID IID\nf1 i1\n", {}, ValueError,
                                 "{p}:1: no value columns: every field is an ID (give id_columns to read IDs alone)"),
    "more ID columns than fields": ("a b c\n", {"id_columns": 5}, ValueError,
                                    "{p}:1: 3 fields, fewer than the 5 ID columns"),
    "one field, two ID columns": ("\n\ns1\n", {}, ValueError, "{p}:3: 1 field, fewer than the 2 ID columns"),
    "no header in an empty file": ("\n\n", {"header": True}, ValueError, "{p}: no header: the file holds no fields"),
    "a missing_value that is NaN": ("IID a\n", {"missing_value": float("nan")}, ValueError,
                                    "missing_value must be a finite number, got NaN"),
    "invalid UTF-8": (b"FID IID a\nf1 i\xff1 1\n", {}, ValueError, "{p}:2: stream did not contain valid UTF-8"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals_name_file_line_and_column(tmp_path, case):
    data, kwargs, kind, message = REFUSALS[case]
    path = write(tmp_path, data)
    with pytest.raises(Exception) as info:
        veskar.read_table(path, **kwargs)
    assert type(info.value) is kind
    assert str(info.value) == message.format(p=path)
    # The independent reading refuses the same tables.
    if isinstance(data, str) and "missing_value" not in kwargs:
        with pytest.raises(Refused):
            reference_table(data, **kwargs)


@pytest.mark.parametrize("cut, message", [(9, "unexpected end of gzip stream"),
                                          (-8, "gzip decompression failed: incorrect data check"),
                                          (-4, "gzip decompression failed: incorrect length check")])
def test_damaged_gzip_is_refused_at_its_line(tmp_path, cut, message):
    # The rows before the damage are read; the failure names the line it breaks, never an end.
    data = bytearray(gzip.compress(b"FID IID a\n" + b"f1 i1 1\n" * 50000, mtime=0))
    if cut > 0:
        del data[-cut:]
    else:
        data[cut] ^= 1  # the CRC (-8) or the length (-4)
    path = write(tmp_path, bytes(data))
    with pytest.raises(ValueError) as info:
        veskar.read_table(path)
    assert type(info.value) is ValueError
    assert re.fullmatch(re.escape(path) + r":(\d+): " + message, str(info.value)), str(info.value)
    assert int(re.match(re.escape(path) + r":(\d+)", str(info.value)).group(1)) > 1000


def test_open_and_read_failures_are_os_errors(tmp_path):
    missing = str(tmp_path / "absent.txt")
    with pytest.raises(FileNotFoundError) as info:
        veskar.read_table(missing)
    assert info.value.filename == missing
    assert str(info.value) == f"{missing}: No such file or directory (os error 2)"
    # A folder opens, and its first read fails.
    with pytest.raises(OSError) as info:
        veskar.read_table(tmp_path)
    assert type(info.value) is OSError
    assert str(info.value) == f"{tmp_path}:1: Is a directory (os error 21)"


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"path": 3}, TypeError, "argument 'path': expected str or os.PathLike, got int"),
    ({"path": "t", "columns": "a"}, TypeError, "argument 'columns': expected a sequence (list or tuple), got str"),
    ({"path": "t", "columns": ["a", 1]}, TypeError,
     "argument 'columns': expected a sequence of str, got an item of type int"),
    ({"path": "t", "id_columns": -1}, OverflowError, "argument 'id_columns': can't convert negative int to unsigned"),
    ({"path": "t", "header": 1}, TypeError, "argument 'header': expected bool, got int"),
    ({"path": "t", "missing_value": "-9"}, TypeError, "argument 'missing_value': expected float, got str"),
])
def test_argument_types(kwargs, kind, message):
    with pytest.raises(kind) as info:
        veskar.read_table(**kwargs)
    assert str(info.value) == message


def gzip_table():
    rng = np.random.default_rng(5)
    rows = [f"f{i} s{i} {rng.normal():.6f} {'NA' if i % 7 == 0 else rng.integers(0, 90)}" for i in range(40)]
    text = "#FID IID trait age\n" + "\n".join(rows) + "\n"
    return gzip.compress(text.encode(), mtime=0)


def changed(data, at, mask):
    b = bytearray(data)
    b[at] ^= mask
    return bytes(b)


def mutations(data, count=300, seed=17):
    """Deterministic changes: each byte of the header's time stamp, extra flags and system changed
    and its text flag set (which a reader ignores), every cut within the header and the trailer,
    cuts elsewhere, and one to three bytes changed anywhere."""
    rng = np.random.default_rng(seed)
    out = [changed(data, at, mask) for at in range(4, 10) for mask in (0x01, 0xFF)] + [changed(data, 3, 0x01)]
    out += [data[:n] for n in range(0, 20)] + [data[:n] for n in range(len(data) - 12, len(data))]
    while len(out) < count:
        if rng.random() < 0.3:
            out.append(data[:int(rng.integers(0, len(data)))])
            continue
        b = bytearray(data)
        for _ in range(int(rng.integers(1, 4))):
            b[int(rng.integers(0, len(b)))] ^= int(rng.integers(1, 256))
        out.append(bytes(b))
    return out


def independent_reading(data):
    try:
        return reference_table(gzip.decompress(data).decode("utf-8"))
    except (OSError, EOFError, zlib.error, UnicodeDecodeError, Refused):
        return None


def test_damaged_gzip_never_reads_as_other_rows(tmp_path):
    data = gzip_table()
    assert independent_reading(data) is not None
    path = str(tmp_path / "table.tsv.gz")
    outcomes = {"read": 0, "refused": 0}
    for i, damaged in enumerate(mutations(data)):
        with open(path, "wb") as f:
            f.write(damaged)
        want = independent_reading(damaged)
        try:
            got = veskar.read_table(path)
        except (ValueError, RuntimeError, OSError) as e:
            assert path in str(e), (i, str(e))
            outcomes["refused"] += 1
            continue
        # Anything read is what the independent reading gives for the same bytes.
        assert want is not None, (i, damaged)
        assert_same_table(got, want)
        outcomes["read"] += 1
    # Both outcomes occur: the header's time stamp and flags change nothing, damaged data is refused.
    assert outcomes["read"] >= 13 and outcomes["refused"] >= 200, outcomes


@pytest.mark.skipif(address_sanitizer_loaded(), reason="the sanitizer holds freed memory back")
def test_memory_is_the_values_and_a_small_buffer(tmp_path):
    # 2500 x 5000 values (100 MB as float64) from 25 MB of text: the peak while reading stays
    # near the values themselves; a copy on growth or a string per field would not.
    rows, cols = 2500, 5000
    line = " ".join(str(j % 10) for j in range(cols))
    path = tmp_path / "wide.txt"
    with open(path, "w") as f:
        f.write("IID " + " ".join(f"c{j}" for j in range(cols)) + "\n")
        f.writelines(f"s{i} {line}\n" for i in range(rows))
    base = reset_peak()
    names, ids, values, lines = veskar.read_table(path)
    grown = peak() - base
    assert values.shape == (rows, cols) and values[7, 13] == 3.0
    assert grown < 1.25 * values.nbytes + (16 << 20), (grown, values.nbytes)
