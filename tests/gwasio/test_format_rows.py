"""format_tsv_rows: result tables as text that reads back to the same values."""
import numpy as np
import pytest

import veskar


def test_numbers_read_back_exactly(rng):
    x = np.concatenate([
        rng.normal(size=500) * 10.0 ** rng.integers(-300, 300, size=500),
        [0.0, -0.0, 5e-324, -2.2250738585072014e-308, 1.7976931348623157e308, np.inf, -np.inf, np.nan, 0.1, 1e16],
    ])
    ints = rng.integers(-(2**63), 2**63 - 1, size=len(x), dtype=np.int64)
    ids = [f"rs{i}" for i in range(len(x))]
    text = veskar.format_tsv_rows([ids, ints, x], na="NA").decode()
    rows = [line.split("\t") for line in text.split("\n")[:-1]]
    assert text.endswith("\n") and len(rows) == len(x)
    assert [r[0] for r in rows] == ids
    assert [int(r[1]) for r in rows] == ints.tolist()
    back = np.array([np.nan if r[2] == "NA" else float(r[2]) for r in rows])
    np.testing.assert_array_equal(back, x)
    assert "-0" not in [r[2] for r in rows] and rows[-3][2] == "NA"
    assert all(len(r[2]) <= len(repr(float(v))) for r, v in zip(rows, x) if np.isfinite(v))


def test_a_2d_block_is_its_columns_in_order(rng):
    # A C-contiguous float64 block stands for its columns (rows of a matrix written in place); a
    # block that is not C-contiguous or not float64 is no column at all.
    block = rng.normal(size=(4, 3)) * 10.0 ** rng.integers(-20, 20, size=(4, 3))
    block[1, 2] = np.nan
    ids = ["a", "b", "c", "d"]
    as_block = veskar.format_tsv_rows([ids, block])
    assert as_block == veskar.format_tsv_rows([ids, *[np.ascontiguousarray(c) for c in block.T]])
    rows = [line.split("\t") for line in as_block.decode().splitlines()]
    assert rows[1][3] == "NA"
    back = np.array([[np.nan if v == "NA" else float(v) for v in r[1:]] for r in rows])
    np.testing.assert_array_equal(back, block)
    with pytest.raises(TypeError, match=r"columns\[0\]"):
        veskar.format_tsv_rows([block.T])
    with pytest.raises(TypeError, match=r"columns\[0\]"):
        veskar.format_tsv_rows([block.astype(np.float32)])


def test_refuses_what_would_break_rows():
    with pytest.raises(ValueError, match="TAB or line break"):
        veskar.format_tsv_rows([["a", "b\tc"]])
    with pytest.raises(ValueError, match="TAB or line break"):
        veskar.format_tsv_rows([["a"]], na="N\nA")
    with pytest.raises(ValueError, match="same length"):
        veskar.format_tsv_rows([["a", "b"], np.zeros(3)])
    with pytest.raises(TypeError, match=r"columns\[0\]"):
        veskar.format_tsv_rows([np.zeros(3, np.float32)])
    with pytest.raises(TypeError, match=r"columns\[1\]\[1\]"):
        veskar.format_tsv_rows([np.zeros(2), ["a", 3]])
    assert veskar.format_tsv_rows([]) == b"" and veskar.format_tsv_rows([np.zeros(0)]) == b""


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_a_long_table_is_the_text_of_its_rows_in_order(rng, workers):
    # Long enough for the rows to be formatted in several runs on the pool; slices of a few
    # hundred rows stay on the calling thread.
    rows = 10_007
    x = rng.normal(size=rows) * 10.0 ** rng.integers(-30, 30, size=rows)
    x[rng.random(rows) < 0.05] = np.nan
    ints = rng.integers(-(2**40), 2**40, size=rows, dtype=np.int64)
    ids = [f"rs{i}" for i in range(rows)]
    with veskar.params.thread_scope(workers):
        whole = veskar.format_tsv_rows([ids, ints, x])
    pieces = b"".join(veskar.format_tsv_rows([ids[a:a + 700], ints[a:a + 700], x[a:a + 700]])
                      for a in range(0, rows, 700))
    assert whole == pieces
    lines = whole.decode().split("\n")
    assert len(lines) == rows + 1 and lines[-1] == "" and lines[rows // 2].startswith(f"rs{rows // 2}\t")
