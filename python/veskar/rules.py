"""Tables for the best AND/NOT rule (``fit_best_and_not``): a response and binary predictors by
column name, read from a file with a header line (`read_rule_table`)."""

from __future__ import annotations

import os
from collections.abc import Sequence

import numpy as np

from veskar import _core
from veskar._api import public

__all__ = ["read_rule_table", "RESPONSE_TYPES"]

RESPONSE_TYPES = ("binary", "continuous")


@public
def read_rule_table(path: str | os.PathLike[str], *, response: str, predictors: Sequence[str] | None = None,
                    type: str = "binary") -> tuple[np.ndarray, np.ndarray, list[str]]:
    """Reads a rule table: a header line of column names, then one row per sample, fields
    separated by white space; the file is read once (a pipe serves), plain or gzip.

    Parameters
    ----------
    path : str or os.PathLike
        The table.
    response : str
        The response column: 0 or 1 (``type="binary"``) or any finite number (``"continuous"``).
    predictors : sequence of str, optional
        The predictor columns, each 0 or 1; every other column by default (each must then be 0/1).
    type : {"binary", "continuous"}, default "binary"
        The kind of response.

    Returns
    -------
    (numpy.ndarray, numpy.ndarray, list of str)
        The predictors (int64, rows x predictors), the response (float64) and the predictors'
        names, as ``fit_best_and_not(x, y, response=type)`` takes them.

    Raises
    ------
    ValueError
        A column that is not in the header, a value that is not a number (or not 0/1 where 0/1
        is wanted), naming the file, line and column; a missing value (the table has no missing
        values).
    FileNotFoundError
        A missing file.

    Examples
    --------
    >>> import tempfile, os
    >>> with tempfile.TemporaryDirectory() as d:
    ...     with open(os.path.join(d, "t.tsv"), "w") as f:
    ...         _ = f.write("case a b\\n1 1 0\\n0 1 1\\n0 0 0\\n1 1 0\\n")
    ...     x, y, names = veskar.read_rule_table(os.path.join(d, "t.tsv"), response="case")
    >>> names, y.tolist(), veskar.fit_best_and_not(x, y)["expression"]
    (['a', 'b'], [1.0, 0.0, 0.0, 1.0], 'X1 & !X2')
    """
    text = os.fspath(path)
    if type not in RESPONSE_TYPES:
        raise ValueError(f"type must be one of {', '.join(map(repr, RESPONSE_TYPES))}, not {type!r}")
    wanted = None if predictors is None else [response, *predictors]
    header, _, values, lines = _core.read_table(text, header=True, id_columns=0, columns=wanted)
    names = list(header or [])
    if response not in names:
        raise ValueError(f"{text}: no column {response!r} (columns: {', '.join(names)})")
    chosen = [c for c in names if c != response] if predictors is None else list(predictors)
    if not chosen:
        raise ValueError(f"{text}: no predictor column besides {response!r}")
    column = {c: j for j, c in enumerate(names)}

    def checked(name: str, binary: bool) -> np.ndarray:
        v = values[:, column[name]]
        bad = ~np.isin(v, (0.0, 1.0)) if binary else ~np.isfinite(v)
        if bad.any():
            row = int(np.flatnonzero(bad)[0])
            shown = "a missing value" if np.isnan(v[row]) else repr(float(v[row]))
            raise ValueError(f"{text}:{int(lines[row])}: column {name!r} holds {shown}, not "
                             f"{'0 or 1' if binary else 'a number'}")
        return v

    y = np.ascontiguousarray(checked(response, type == "binary"), dtype=np.float64)
    x = np.column_stack([checked(c, True) for c in chosen]).astype(np.int64)
    return x, y, chosen
