"""The package's one writer: tables, text and bytes written whole through write_output, and the claim
that keeps two runs from writing the same outputs."""
import gzip
import os
import re
import stat
import threading

import numpy as np
import pandas as pd
import pytest

from helpers.frames import exact_floats
from helpers.processes import run_python
from veskar import writer


@pytest.fixture
def frame(rng):
    n = 50
    x = rng.normal(size=n) * 10.0 ** rng.integers(-300, 300, size=n)
    x[[3, 17]] = np.nan
    x[5] = -0.0
    x[6] = np.inf
    text = [None if i == 4 else np.nan if i == 9 else f"rs{i}" for i in range(n)]
    return pd.DataFrame({
        "#CHROM": [f"chr{1 + i % 3}" for i in range(n)],
        "POS": rng.integers(-(2**62), 2**62, size=n),
        "BETA": x,
        "P32": rng.random(n).astype(np.float32),
        "SMALL": rng.integers(0, 200, size=n).astype(np.uint8),
        "FLAG": rng.random(n) < 0.5,
        "COUNT": pd.array([None if i % 7 == 0 else i for i in range(n)], dtype="Int64"),
        "ID": pd.array(text, dtype=object),
        "MIXED": pd.array([i if i % 2 else f"m{i}" for i in range(n)], dtype=object),
        "CAT": pd.Categorical([["a", "b"][i % 2] for i in range(n)]),
    }, index=pd.RangeIndex(100, 100 + n))


def read_back(path):
    return pd.read_csv(path, sep="\t", dtype={"#CHROM": str, "ID": str, "MIXED": str, "CAT": str},
                       **exact_floats())


@pytest.mark.parametrize("name", ["t.tsv", "t.tsv.gz"])
def test_table_reads_back_exactly(tmp_path, frame, name):
    path = tmp_path / name
    n = writer.write_table(frame, path)
    raw = path.read_bytes()
    text = gzip.decompress(raw) if name.endswith(".gz") else raw
    assert (raw[:2] == b"\x1f\x8b") == name.endswith(".gz") and n == len(text)
    lines = text.decode().split("\n")
    assert lines[0] == "\t".join(frame.columns) and lines[-1] == "" and len(lines) == len(frame) + 2
    back = read_back(path)
    assert list(back.columns) == list(frame.columns)
    # Floats to the bit (float32 by its float64 value), NaN where they were missing.
    np.testing.assert_array_equal(back["BETA"].to_numpy(), frame["BETA"].to_numpy())
    np.testing.assert_array_equal(back["P32"].to_numpy(), frame["P32"].to_numpy(dtype=np.float64))
    assert back["POS"].dtype == np.int64 and back["POS"].tolist() == frame["POS"].tolist()
    assert back["SMALL"].tolist() == frame["SMALL"].tolist()
    assert back["FLAG"].tolist() == frame["FLAG"].astype(int).tolist()
    assert back["COUNT"].isna().tolist() == frame["COUNT"].isna().tolist()
    assert back["COUNT"].dropna().astype(np.int64).tolist() == frame["COUNT"].dropna().tolist()
    assert back["ID"].isna().tolist() == [i in (4, 9) for i in range(len(frame))]
    assert back["ID"].dropna().tolist() == [f"rs{i}" for i in range(len(frame)) if i not in (4, 9)]
    assert back["MIXED"].tolist() == [str(v) for v in frame["MIXED"]]
    assert back["CAT"].tolist() == list(frame["CAT"])
    # Zero has no sign, and no line carries pandas' index.
    assert "\t-0\t" not in text.decode() and "-0.0" not in text.decode()
    assert sorted(os.listdir(tmp_path)) == [name]


def test_rows_written_in_blocks_give_the_same_file(tmp_path, frame, monkeypatch):
    writer.write_table(frame, tmp_path / "one.tsv.gz")
    monkeypatch.setattr(writer, "TABLE_BLOCK_ROWS", 3)
    writer.write_table(frame, tmp_path / "blocks.tsv.gz")
    assert (tmp_path / "one.tsv.gz").read_bytes() == (tmp_path / "blocks.tsv.gz").read_bytes()


@pytest.mark.parametrize("block", [3, writer.TABLE_BLOCK_ROWS])
def test_columns_are_written_as_their_dataframe(tmp_path, frame, monkeypatch, block):
    monkeypatch.setattr(writer, "TABLE_BLOCK_ROWS", block)
    frame = frame.drop(columns=["COUNT", "CAT"])  # pandas' own dtypes: no numpy column holds them
    frame["BIG"] = np.array([2**64 - 1 - i for i in range(len(frame))], dtype=np.uint64)
    frame["NONE"] = np.array([None] * len(frame), dtype=object)
    columns = {c: frame[c].to_numpy().copy() for c in frame.columns}
    columns["ID"][4] = None  # missing text as None and as NaN
    assert columns["ID"].dtype == object and np.isnan(columns["ID"][9])
    size = writer.write_columns(columns, tmp_path / "columns.tsv")
    writer.write_table(frame, tmp_path / "frame.tsv")
    assert (tmp_path / "columns.tsv").read_bytes() == (tmp_path / "frame.tsv").read_bytes()
    assert size == len((tmp_path / "columns.tsv").read_bytes())
    with pytest.raises(ValueError, match="not all of one length"):
        writer.write_columns({"a": np.zeros(2), "b": np.zeros(3)}, tmp_path / "bad.tsv")
    columns["ID"][11] = "a\tb"
    with pytest.raises(ValueError, match=r"^write_table: column 'ID', row 11 \(index 11\) holds a TAB"):
        writer.write_columns(columns, tmp_path / "columns.tsv")


def test_uint64_beyond_int64_and_an_empty_table(tmp_path):
    big = pd.DataFrame({"u": np.array([0, 2**64 - 1], dtype=np.uint64)})
    writer.write_table(big, tmp_path / "u.tsv")
    assert (tmp_path / "u.tsv").read_text() == f"u\n0\n{2**64 - 1}\n"
    writer.write_table(pd.DataFrame({"a": [], "b": []}), tmp_path / "e.tsv")
    assert (tmp_path / "e.tsv").read_text() == "a\tb\n"


@pytest.mark.parametrize("cell", ["a\tb", "line\nend", "carriage\rreturn", "\r\n"])
@pytest.mark.parametrize("row", [0, 11])
@pytest.mark.parametrize("column", ["ID", "MIXED"])
def test_a_cell_that_would_break_the_table_is_refused(tmp_path, frame, monkeypatch, cell, row, column):
    monkeypatch.setattr(writer, "TABLE_BLOCK_ROWS", 4)  # row 11 is refused in the third block
    frame[column] = frame[column].astype(object)
    frame.loc[frame.index[row], column] = cell
    (tmp_path / "t.tsv").write_bytes(b"earlier\n")
    with pytest.raises(ValueError, match=rf"^write_table: column '{column}', row {row} \(index {100 + row}\) "
                                         "holds a TAB or a line end"):
        writer.write_table(frame, tmp_path / "t.tsv")
    assert os.listdir(tmp_path) == ["t.tsv"] and (tmp_path / "t.tsv").read_bytes() == b"earlier\n"


@pytest.mark.parametrize("name", ["a\tb", "two\nlines", "cr\r"])
def test_a_column_name_that_would_break_the_header_is_refused(tmp_path, name):
    refusal = re.escape(f"write_table: column name {name!r} holds a TAB or a line end")
    with pytest.raises(ValueError, match="^" + refusal):
        writer.write_table(pd.DataFrame({name: [1]}), tmp_path / "t.tsv")
    assert os.listdir(tmp_path) == []


def test_text_and_bytes(tmp_path):
    assert writer.write_text(tmp_path / "log.txt", "naïve ✓\n") == len("naïve ✓\n".encode())
    assert (tmp_path / "log.txt").read_text(encoding="utf-8") == "naïve ✓\n"
    assert writer.write_bytes(tmp_path / "m.bin.gz", (bytes([k]) * 1000 for k in range(5))) == 5000
    assert gzip.decompress((tmp_path / "m.bin.gz").read_bytes()) == b"".join(bytes([k]) * 1000 for k in range(5))


WRITES = {
    "write_table": lambda p: writer.write_table(pd.DataFrame({"a": [1.5]}), p),
    "write_text": lambda p: writer.write_text(p, "x\n"),
    "write_bytes": lambda p: writer.write_bytes(p, b"x\n"),
}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("mask, mode", [(0o022, 0o644), (0o077, 0o600)])
def test_files_have_the_umasks_permissions(tmp_path, write, mask, mode):
    old = os.umask(mask)
    try:
        WRITES[write](tmp_path / "f")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "f").st_mode) == mode


@pytest.mark.parametrize("write", WRITES)
def test_a_failure_is_an_oserror_naming_the_file(tmp_path, write):
    (tmp_path / "dir").mkdir()
    with pytest.raises(IsADirectoryError) as raised:
        WRITES[write](tmp_path / "dir")
    assert raised.value.filename == str(tmp_path / "dir")
    assert os.listdir(tmp_path) == ["dir"] and os.listdir(tmp_path / "dir") == []


# ---- claim -------------------------------------------------------------------------------------

def try_claim_in_a_child(prefix):
    """What a claim of prefix meets in another process: 'ok', or the refusal's text."""
    return run_python(f"""
        from veskar import writer
        try:
            with writer.claim({str(prefix)!r}):
                print("ok")
        except BlockingIOError as e:
            print(e)
    """).strip()


def test_a_second_run_is_refused_while_the_first_writes(tmp_path):
    prefix = tmp_path / "run"
    with writer.claim(prefix):
        assert os.listdir(tmp_path) == [".run.lock"]
        refused = try_claim_in_a_child(prefix)
        assert refused.startswith(f"another veskar run is writing {prefix}.*: {tmp_path / '.run.lock'}")
        # Another prefix in the same folder is another set of outputs.
        assert try_claim_in_a_child(tmp_path / "other") == "ok"
    assert os.listdir(tmp_path) == []
    assert try_claim_in_a_child(prefix) == "ok"
    assert os.listdir(tmp_path) == []


def test_another_thread_is_refused_too(tmp_path):
    seen = []

    def second():
        try:
            with writer.claim(str(tmp_path / "run")):
                seen.append("ok")
        except BlockingIOError as e:
            seen.append(str(e))

    with writer.claim(tmp_path / "run"):
        t = threading.Thread(target=second)
        t.start()
        t.join()
    assert len(seen) == 1 and seen[0].startswith("another veskar run is writing")
    t = threading.Thread(target=second)
    t.start()
    t.join()
    assert seen[1] == "ok" and os.listdir(tmp_path) == []


def test_a_failed_run_lets_go_and_leaves_no_lock_file(tmp_path):
    with pytest.raises(KeyError):
        with writer.claim(tmp_path / "run"):
            raise KeyError("the run failed")
    assert os.listdir(tmp_path) == []
    with writer.claim(tmp_path / "run"):
        pass
    assert os.listdir(tmp_path) == []


def test_the_lock_file_of_a_killed_run_is_taken_and_removed(tmp_path):
    (tmp_path / ".run.lock").write_bytes(b"")  # left unlocked by a run that died
    with writer.claim(tmp_path / "run"):
        assert try_claim_in_a_child(tmp_path / "run").startswith("another veskar run")
    assert os.listdir(tmp_path) == []


def test_a_lock_file_removed_by_the_last_holder_is_not_trusted(tmp_path, monkeypatch):
    """The run before finishes between this one's opening of the lock file and its lock: the
    file it locked is no longer at the name, so it claims the new one there instead."""
    lock = tmp_path / ".run.lock"
    lock.write_bytes(b"")
    real = writer.fcntl.flock
    calls = []

    def flock(fd, op):
        if not calls:
            os.unlink(lock)  # the last holder's release
        calls.append(os.fstat(fd).st_ino)
        return real(fd, op)

    monkeypatch.setattr(writer.fcntl, "flock", flock)
    with writer.claim(tmp_path / "run"):
        assert len(calls) == 2 and os.stat(lock).st_ino == calls[1]
        monkeypatch.setattr(writer.fcntl, "flock", real)
        assert try_claim_in_a_child(tmp_path / "run").startswith("another veskar run")
    assert os.listdir(tmp_path) == []


def test_a_claim_in_a_missing_folder_names_it(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        with writer.claim(tmp_path / "no" / "run"):
            pass
    assert raised.value.filename == str(tmp_path / "no" / ".run.lock")
