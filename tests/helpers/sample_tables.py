"""An independent reading of sample tables (phenotypes, covariates, kinships) in plain Python, by
the rules read_table documents: the reference its tests hold it to."""
import re

import numpy as np

# A plain decimal: ASCII digits only (Python's float() alone would also take "1_000" and other
# scripts' digits), an optional sign, point and exponent.
NUMBER = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
MISSING = re.compile(r"[+-]?(?:na|nan)", re.IGNORECASE)
HEADER_WORDS = ("FID", "#FID", "IID", "#IID")


class Refused(Exception):
    """The reference finds the table malformed."""


def reference_value(text, missing_value=None):
    if MISSING.fullmatch(text):
        return np.nan
    if not NUMBER.fullmatch(text):
        raise Refused(f"not a number: {text!r}")
    value = float(text)
    if np.isinf(value):
        raise Refused(f"beyond float64: {text!r}")
    return np.nan if missing_value is not None and value == missing_value else value


def reference_table(text, header=None, id_columns=None, columns=None, missing_value=None):
    """(names, ids, values, lines) as read_table documents them, from the decoded text."""
    pieces = text.split("\n")
    if pieces[-1] == "":
        pieces.pop()
    rows = []
    for number, line in enumerate(pieces, 1):
        line = line.removesuffix("\r")
        if number == 1:
            line = line.removeprefix("\ufeff")
        if fields := line.split():
            rows.append((number, fields))
    if not rows:
        if header or columns is not None:
            raise Refused("no header")
        return None, [[] for _ in range(2 if id_columns is None else id_columns)], np.empty((0, 0)), []
    first = rows[0][1]
    is_header = header if header is not None else first[0] in HEADER_WORDS
    head = [first[0].removeprefix("#"), *first[1:]] if is_header else None
    if head is not None and len(set(head)) != len(head):
        raise Refused("repeated names")
    if id_columns is not None:
        k = id_columns
    elif not is_header:
        k = 2
    elif head[:2] == ["FID", "IID"]:
        k = 2
    elif head[0] == "IID":
        k = 1
    else:
        raise Refused("header")
    width = len(first)
    if k > width or (k == width and id_columns is None and columns is None):
        raise Refused("ID columns")
    if columns is None:
        chosen = list(range(k, width))
    else:
        if head is None or len(set(columns)) != len(columns) or any(c not in head[k:] for c in columns):
            raise Refused("columns")
        chosen = [head.index(c, k) for c in columns]
    body = rows[1:] if is_header else rows
    if any(len(f) != width for _, f in body):
        raise Refused("field count")
    names = [head[j] for j in chosen] if is_header else None
    ids = [[f[i] for _, f in body] for i in range(k)]
    values = np.array([[reference_value(f[j], missing_value) for j in chosen] for _, f in body], dtype=np.float64)
    return names, ids, values.reshape(len(body), len(chosen)), [n for n, _ in body]


def assert_same_table(got, want):
    """read_table's result against the reference's: equal names, IDs, line numbers and values
    (bit for bit, NaN where the reference has NaN), in the documented types."""
    names, ids, values, lines = got
    assert names == want[0]
    assert ids == want[1]
    assert isinstance(values, np.ndarray) and values.dtype == np.float64 and values.flags.c_contiguous
    assert values.shape == want[2].shape
    np.testing.assert_array_equal(values, want[2])
    assert np.array_equal(np.signbit(values), np.signbit(want[2]))
    assert isinstance(lines, np.ndarray) and lines.dtype == np.int64
    assert lines.tolist() == want[3]
