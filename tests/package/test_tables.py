"""Phenotypes and covariates by sample ID: plink's file habits, the one reader's hardening (pipes,
FIFOs, endless and damaged input, byte-order marks, the number grammar, missing values alike in
files and DataFrames), matching to the genotype file's samples, and what is refused."""
import gzip
import io
import logging
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from helpers.processes import address_sanitizer_loaded, python_env
from veskar import tables

FID = ["f0", "f1", "f2", "f3", "f4", "f5"]
IID = ["s0", "s1", "s2", "s3", "s4", "s5"]


def write(path, text):
    path.write_text(text) if isinstance(text, str) else path.write_bytes(text)
    return path


# (file text, expected y per genotyped sample, NaN where the sample is left out)
HEADERS = [
    ("FID IID y\nf2 s2 2.5\nf0 s0 1\nf1 s1 -9\nf3 s3 NA\nf4 s4 nan\nf5 s5 6\n", [1, np.nan, 2.5, np.nan, np.nan, 6]),
    ("#FID\tIID\ty\nf5\ts5\t6\nf0\ts0\t1\n", [1, np.nan, np.nan, np.nan, np.nan, 6]),
    ("#IID y\ns1 3\ns0 1e-3\nzz 5\n", [1e-3, 3, np.nan, np.nan, np.nan, np.nan]),
    ("IID\ty\ns3\t-2\n", [np.nan, np.nan, np.nan, -2, np.nan, np.nan]),
    # no header: FID IID then PHENO1...
    ("f0 s0 7 8\nf4 s4 9 10\n", [7, np.nan, np.nan, np.nan, 9, np.nan]),
    # FID and IID both given: both must match (f9 s1 is another sample)
    ("FID IID y\nf9 s1 3\nf1 s1 4\n", [np.nan, 4, np.nan, np.nan, np.nan, np.nan]),
    # -9 is missing however it is written; NA and nan in any case; -9.5 and +2.5e0 are values
    ("FID IID y\nf0 s0 -9\nf1 s1 -9.0\nf2 s2 NaN\nf3 s3 -9.5\nf4 s4 na\nf5 s5 +2.5e0\n",
     [np.nan, np.nan, np.nan, -9.5, np.nan, 2.5]),
    # a byte-order mark before the header, CRLF line ends and blank lines
    ("\ufeffFID IID y\r\n\r\nf0 s0 1.5\r\n  \r\nf1 s1 2\r\n", [1.5, 2, np.nan, np.nan, np.nan, np.nan]),
    # a byte-order mark before the first FID of a file without header
    ("\ufefff0 s0 4\nf3 s3 5\n", [4, np.nan, np.nan, 5, np.nan, np.nan]),
]


@pytest.mark.parametrize("text, expected", HEADERS)
def test_headers_separators_missing_values_and_order(tmp_path, text, expected):
    m = tables.match_samples(FID, IID, write(tmp_path / "p.txt", text.encode()))
    expected = np.array(expected, dtype=float)
    keep = np.flatnonzero(~np.isnan(expected))
    assert m.indices.tolist() == keep.tolist()
    assert m.iid == [IID[i] for i in keep] and m.fid == [FID[i] for i in keep]
    np.testing.assert_array_equal(m.y, expected[keep])
    assert m.n_genotyped == 6 and sum(m.dropped.values()) == 6 - len(keep)


def test_missing_values_are_the_same_in_a_file_and_a_dataframe(tmp_path):
    values = ["-9", "-9.0", "NA", "nan", "3.25", "-9.5"]
    path = write(tmp_path / "p.txt", "IID y\n" + "".join(f"{i} {v}\n" for i, v in zip(IID, values)))
    frame = pd.Series([-9, -9.0, np.nan, np.nan, 3.25, -9.5], index=pd.Index(IID, name="IID"), name="y")
    from_file = tables.read_samples(path)
    from_frame = tables.read_samples(frame)
    np.testing.assert_array_equal(from_file.values, from_frame.values)
    np.testing.assert_array_equal(from_file.values[:, 0], [np.nan] * 4 + [3.25, -9.5])


def test_column_choice_and_covariates_drop_missing_and_say_how_many(tmp_path, caplog):
    pheno = write(tmp_path / "p.txt", "FID IID a b\n" + "".join(f"{f} {i} {j} {10 * j}\n" for j, (f, i) in
                                                                 enumerate(zip(FID, IID))))
    covar = write(tmp_path / "c.txt", "FID IID age sex pc\nf0 s0 30 1 .5\nf1 s1 NA 2 .1\nf2 s2 40 2 .3\n"
                                      "f3 s3 50 1 .2\nf5 s5 60 1 -9\n")
    with caplog.at_level(logging.INFO, logger="veskar"):
        m = tables.match_samples(FID, IID, pheno, covar, pheno_name="b", covar_names=["sex", "age"])
    assert m.iid == ["s0", "s2", "s3", "s5"]
    np.testing.assert_array_equal(m.y, [0, 20, 30, 50])
    np.testing.assert_array_equal(m.covariates, [[1, 30], [2, 40], [1, 50], [1, 60]])
    assert m.covariate_names == ["sex", "age"] and m.phenotype_name == "b"
    assert m.dropped == {"no covariate row": 1, "missing covariate": 1}
    assert "4 of 6 genotyped samples used" in caplog.text
    x = m.design()
    assert x.shape == (4, 3) and (x[:, 0] == 1).all()


def test_pandas_objects_indexed_by_iid():
    y = pd.Series([1.0, np.nan, 3.0], index=pd.Index(["s4", "s1", "s0"], name="IID"), name="height")
    cov = pd.DataFrame({"FID": ["f0", "f4"], "IID": ["s0", "s4"], "age": [3, 4]})
    m = tables.match_samples(FID, IID, y, cov)
    assert m.iid == ["s0", "s4"] and m.phenotype_name == "height"
    np.testing.assert_array_equal(m.y, [3.0, 1.0])
    np.testing.assert_array_equal(m.covariates[:, 0], [3, 4])


def test_vcf_samples_match_by_iid_alone(tmp_path):
    m = tables.match_samples(None, IID, write(tmp_path / "p.txt", "FID IID y\nx s3 1\ny s1 2\n"))
    assert m.iid == ["s1", "s3"] and m.indices.tolist() == [1, 3]


BAD = [
    ("FID IID y\nf0 s0 1\nf0 s0 2\n", None, "p.txt:3: sample f0 s0 appears more than once"),
    ("FID IID y\nfx sx 1\n", None, "p.txt: none of its 1 samples is in the genotype file"),
    ("FID IID y\nf0 s0 1 2\n", None, "p.txt:2: 4 fields, expected 3"),
    ("FID IID y\nf0 s0 1\n", "FID IID sex\nf0 s0 M\n", "c.txt:2: column 'sex' holds 'M', not a number"),
    ("FID IID y\nf0 s0 -9\n", None, "phenotype 'y' holds no value"),
    ("FID IID y\nf0 s0 2\nf1 s1 NA\n", "FID IID c\nf0 s0 NA\n", "no genotyped sample has the phenotype"),
    ("FID IID y y\nf0 s0 1 2\n", None, "p.txt:1: column names repeat: 'y'"),
]


@pytest.mark.parametrize("pheno, covar, message", BAD)
def test_refusals_name_the_file(tmp_path, pheno, covar, message):
    p = write(tmp_path / "p.txt", pheno)
    c = write(tmp_path / "c.txt", covar) if covar else None
    with pytest.raises(ValueError, match=message.replace("(", r"\(")) as err:
        tables.match_samples(FID, IID, p, c)
    assert "txt" in str(err.value) or "genotyped" in str(err.value)


# Texts that are not plain decimal numbers: each refused, naming the file, its line and column.
NOT_NUMBERS = ["1_000", "\u0661\u0662", "\uff11", "1\x00", "0x1A", "1,5", "inf", "-Infinity", "1e400", "9" * 400,
               "--1"]


@pytest.mark.parametrize("text", NOT_NUMBERS, ids=repr)
def test_numbers_in_the_one_grammar(tmp_path, text):
    path = write(tmp_path / "p.txt", f"FID IID y\nf0 s0 1\nf1 s1 {text}\n".encode())
    with pytest.raises(ValueError) as err:
        tables.read_samples(path)
    message = str(err.value)
    assert f"{path}:3:" in message and "'y'" in message, message


def test_a_dataframe_with_an_infinity_is_refused():
    with pytest.raises(ValueError, match="'y' holds inf"):
        tables.read_samples(pd.Series([1.0, np.inf], index=["s0", "s1"], name="y"))


def test_text_that_is_not_utf8_names_the_file_and_line(tmp_path):
    path = write(tmp_path / "p.txt", b"FID IID y\nf0 s0 1\nf\xe9 s1 2\n")
    with pytest.raises((ValueError, RuntimeError)) as err:
        tables.read_samples(path)
    assert f"{path}:3" in str(err.value)


def test_missing_file_and_unknown_column(tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        tables.match_samples(FID, IID, tmp_path / "nope.txt")
    assert err.value.filename == str(tmp_path / "nope.txt")
    with pytest.raises(ValueError, match="no phenotype column named 'z'"):
        tables.match_samples(FID, IID, write(tmp_path / "p.txt", "FID IID y\nf0 s0 1\n"), pheno_name="z")


def test_categorical_pandas_covariate_and_collinear_design():
    cov = pd.DataFrame({"sex": ["M", "F"]}, index=pd.Index(["s0", "s1"], name="IID"))
    y = pd.Series([1.0, 2.0, 3.0, 4.0], index=IID[:4])
    with pytest.raises(ValueError, match="'sex' is not numeric"):
        tables.match_samples(FID, IID, y, cov)
    cov = pd.DataFrame({"a": [1.0, 2, 3, 4], "b": [2.0, 4, 6, 8]}, index=IID[:4])
    m = tables.match_samples(FID, IID, y, cov)
    with pytest.raises(ValueError, match="collinear.*'b'"):
        m.design()


# ---- one open: pipes, FIFOs, endless input, Ctrl+C ----------------------------------------------

ROWS = 300


@pytest.fixture
def pheno_text():
    rng = np.random.default_rng(4)
    return "FID IID y\n" + "".join(f"f{j} s{j} {float(v)!r}\n" for j, v in enumerate(rng.normal(size=ROWS)))


def _child(code, timeout=30, **kw):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=python_env(), **kw)


def test_a_pipe_gives_every_row(tmp_path, pheno_text):
    path = write(tmp_path / "p.txt", pheno_text)
    code = "import sys; from veskar import tables; print(len(tables.read_samples(sys.argv[1]).iid))"
    out = subprocess.run(["bash", "-c", '"$0" -c "$1" <(cat "$2")', sys.executable, code, str(path)],
                         capture_output=True, text=True, timeout=60, env=python_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(ROWS)]


def test_a_fifo_gives_every_row(tmp_path, pheno_text):
    fifo = tmp_path / "p.fifo"
    os.mkfifo(fifo)
    code = f"""
import threading
from veskar import tables
def feed():
    with open({str(fifo)!r}, "w") as f:
        f.write({pheno_text!r})
threading.Thread(target=feed, daemon=True).start()
print(len(tables.read_samples({str(fifo)!r}).iid))
"""
    out = _child(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(ROWS)]


def test_ctrl_c_ends_a_read_from_a_fifo_that_never_writes(tmp_path):
    fifo = tmp_path / "p.fifo"
    os.mkfifo(fifo)
    code = f"""
import os, signal, threading, time
from veskar import tables
held = []
def hold():
    held.append(open({str(fifo)!r}, "w"))  # a writer that never writes nor closes
threading.Thread(target=hold, daemon=True).start()
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    tables.read_samples({str(fifo)!r})
    print("finished")
except KeyboardInterrupt:
    print("interrupted", round(time.monotonic() - start, 1))
"""
    out = _child(code, timeout=30)
    assert out.returncode == 0, out.stderr
    word, seconds = out.stdout.split()
    assert word == "interrupted" and float(seconds) < 5


@pytest.mark.skipif(address_sanitizer_loaded(), reason="the address sanitizer reserves more than the limit")
def test_dev_zero_under_an_address_space_limit_is_a_clear_error():
    code = """
import resource
from veskar import tables
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
limit = vm + (400 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    tables.read_samples("/dev/zero")
except (ValueError, RuntimeError) as e:
    print("refused:", e)
"""
    out = _child(code, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused: /dev/zero") and "too long" in out.stdout, out.stdout


# ---- gzip: judged by its first bytes, damaged streams named ------------------------------------

def test_gzip_is_known_by_its_first_bytes(tmp_path, pheno_text):
    plain = tables.read_samples(write(tmp_path / "p.txt", pheno_text))
    packed = tables.read_samples(write(tmp_path / "p.txt.whatever", gzip.compress(pheno_text.encode())))
    assert packed.iid == plain.iid
    np.testing.assert_array_equal(packed.values, plain.values)


def _independent(data):
    """What a reading by Python's gzip and pandas gives of the same bytes (None where it fails)."""
    try:
        text = gzip.decompress(data).decode("utf-8")
        frame = pd.read_csv(io.StringIO(text), sep=r"\s+", dtype={"FID": str, "IID": str}, engine="python")
    except Exception:
        return None
    if list(frame.columns) != ["FID", "IID", "y"] or frame["y"].dtype.kind != "f" or frame.isna().any().any():
        return None
    return frame


def test_damaged_gzip_tables_are_refused_naming_the_file(tmp_path):
    rng = np.random.default_rng(12)
    text = "FID IID y\n" + "".join(f"f{j} s{j} {v:.6f}\n" for j, v in enumerate(rng.normal(size=400)))
    good = gzip.compress(text.encode(), mtime=0)
    path = tmp_path / "p.txt.gz"
    refused = read = 0
    for k in range(300):
        data = bytearray(good)
        if k % 3 == 0:
            data = data[: int(rng.integers(1, len(data)))]  # truncated
        else:
            for _ in range(1 + k % 4):
                data[int(rng.integers(0, len(data)))] ^= 1 << int(rng.integers(0, 8))
        path.write_bytes(bytes(data))
        reference = _independent(bytes(data))
        try:
            got = tables.read_samples(path)
        except (ValueError, RuntimeError, OSError) as e:
            assert str(path) in str(e), f"mutation {k}: {e}"
            refused += 1
            continue
        read += 1
        assert reference is not None, f"mutation {k}: read rows the reference refuses"
        assert got.iid == reference["IID"].tolist(), f"mutation {k}"
        np.testing.assert_array_equal(got.values[:, 0], reference["y"].to_numpy(float), err_msg=f"mutation {k}")
    assert refused > 200 and read + refused == 300
