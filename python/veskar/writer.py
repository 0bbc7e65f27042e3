"""The package's one writer: every file it writes (tables, logs, pictures, matrices) goes through
``_core.write_output``, the module's own output file. A file appears under its name only once it
is complete (a failure or an exception leaves the earlier file, or nothing), has the permissions
the umask gives (0644 under 022), is gzip when its name ends in ``.gz``, and a run killed while
writing leaves no temporary that the next write of the same name does not remove.

``claim(prefix)`` keeps a second run from writing the same outputs while one runs.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from veskar import _core

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["write_bytes", "write_text", "write_table", "write_columns", "claim"]

# Rows of a table formatted at a time: its text is held one block at a time.
TABLE_BLOCK_ROWS = 1 << 16
_INT64_MAX = np.iinfo(np.int64).max


def write_bytes(path: str | os.PathLike[str], data: Any) -> int:
    """Writes ``data`` to ``path``: one bytes-like object, or an iterable of them written in order
    (a generator streaming blocks). Gzip when the name ends in ``.gz``. Returns the number of
    bytes given. Raises OSError (naming the file) when it cannot be written, and passes on an
    exception of the iterable unchanged; either way nothing is left at ``path`` but the file
    that was there before."""
    return _core.write_output(path, data)


def write_text(path: str | os.PathLike[str], text: str) -> int:
    """Writes ``text`` as UTF-8, as :func:`write_bytes` does; returns the number of bytes."""
    return _core.write_output(path, text.encode("utf-8"))


def write_table(frame: pd.DataFrame, path: str | os.PathLike[str]) -> int:
    """Writes a table as TAB-separated text: a header line of the column names, then one line per
    row (the index is not written). Numbers in the shortest text that reads back as the same
    float64 (plink2's six digits would lose what the table holds), NaN as NA, integers and bools
    as integers; other columns as ``str`` of each value, a missing one as NA. Gzip when the name
    ends in ``.gz``. The rows are formatted and written a block at a time.

    Returns the number of bytes of text. Raises ValueError naming the column (and row) when a
    column name or a text cell holds a TAB or a line end, which would break the table; OSError
    naming the file when it cannot be written. Nothing is then left at ``path`` but the file that
    was there before."""
    def block(start: int) -> tuple[list[Any], Sequence[Any]]:
        part = frame.iloc[start:start + TABLE_BLOCK_ROWS]
        return [_column(part.iloc[:, j]) for j in range(part.shape[1])], part.index

    return _write_rows(path, [str(c) for c in frame.columns], len(frame), block)


def write_columns(columns: Mapping[str, np.ndarray], path: str | os.PathLike[str]) -> int:
    """Writes a table given as numpy columns of one length (name → values, in order) as
    :func:`write_table` writes the DataFrame of those columns, byte for byte, without pandas:
    float and integer arrays as numbers, object arrays of str as their text (None or NaN as
    NA, other objects as ``str``). The same returns and refusals (a row is named by its
    number)."""
    header = [str(c) for c in columns]
    values = list(columns.values())
    rows = len(values[0]) if values else 0
    if any(len(v) != rows for v in values):
        raise ValueError("write_columns: the columns are not all of one length")

    def block(start: int) -> tuple[list[Any], Sequence[Any]]:
        stop = min(rows, start + TABLE_BLOCK_ROWS)
        return [_array_column(v[start:stop]) for v in values], range(start, stop)

    return _write_rows(path, header, rows, block)


def _write_rows(path: str | os.PathLike[str], header: list[str], rows: int,
                block: Callable[[int], tuple[list[Any], Sequence[Any]]]) -> int:
    """The header line, then the rows a block at a time: ``block(start)`` gives the formatter's
    columns of rows start .. start + TABLE_BLOCK_ROWS - 1 and their index, for messages."""
    for name in header:
        if _breaks_a_row(name):
            raise ValueError(f"write_table: column name {name!r} holds a TAB or a line end, which would "
                             "break the table")

    def blocks() -> Iterator[bytes]:
        yield ("\t".join(header) + "\n").encode()
        for start in range(0, rows, TABLE_BLOCK_ROWS):
            cols, index = block(start)
            yield _text_rows(cols, header, index, start)

    return _core.write_output(path, blocks())


def _breaks_a_row(text: str) -> bool:
    return "\t" in text or "\n" in text or "\r" in text


def _text_rows(cols: list[Any], header: list[str], index: Sequence[Any], first_row: int = 0) -> bytes:
    """The rows as text, by the C++ formatter; ``first_row`` is the place of the block's first row
    in the whole table, for the refusal of a cell that would break it. A text column holding
    other objects than str (None, NaN, numbers) is made text by :func:`_as_text` and formatted
    again."""
    try:
        return _core.format_tsv_rows(cols)
    except TypeError:
        if not any(isinstance(c, list) for c in cols):
            raise
        cols = [_as_text(c) if isinstance(c, list) else c for c in cols]
    except ValueError:
        _refuse_breaks(cols, header, index, first_row)
        raise
    try:
        return _core.format_tsv_rows(cols)
    except ValueError:
        _refuse_breaks(cols, header, index, first_row)
        raise


def _refuse_breaks(cols: list[Any], header: list[str], index: Sequence[Any], first_row: int) -> None:
    """Raises the refusal that names the first text cell holding a TAB or a line end."""
    for j, col in enumerate(cols):
        if isinstance(col, list):
            for i, text in enumerate(col):
                if isinstance(text, str) and _breaks_a_row(text):
                    raise ValueError(
                        f"write_table: column {header[j]!r}, row {first_row + i} (index "
                        f"{index[i]!r}) holds a TAB or a line end, which would break the table") from None


def _array_column(values: np.ndarray) -> np.ndarray | list[Any]:
    """A numpy column as format_tsv_rows takes it, by the rules of :func:`_column`: the items of
    an object column as they are (the formatter checks that each is a str, per item in C++)."""
    kind = values.dtype.kind
    if kind == "f":
        return np.ascontiguousarray(values, dtype=np.float64)
    if kind in "iub" and not (kind == "u" and values.size and values.max() > _INT64_MAX):
        return np.ascontiguousarray(values, dtype=np.int64)
    return values.tolist()


def _as_text(items: list[Any]) -> list[str]:
    """Items of a text column that are not all str: None and NaN as NA, others as ``str``."""
    return ["NA" if v is None or (isinstance(v, float) and v != v) else str(v) for v in items]


def _column(col: pd.Series) -> np.ndarray | list[str]:
    """A column as format_tsv_rows takes it: float64 or int64 values, or the text of each cell."""
    kind = col.dtype.kind
    missing = col.isna().to_numpy()
    if kind == "f":
        return np.ascontiguousarray(col.to_numpy(dtype=np.float64, na_value=np.nan))
    if kind in "iub" and not missing.any():
        values = col.to_numpy()
        # uint64 beyond int64 would wrap: written from Python's int instead.
        if not (kind == "u" and values.size and values.max() > _INT64_MAX):
            return np.ascontiguousarray(values, dtype=np.int64)
    values = col.to_numpy(dtype=object)
    if kind in "iub":
        return ["NA" if m else str(int(v)) for v, m in zip(values, missing)]
    if not missing.any() and _all_str(values):
        return values.tolist()
    return ["NA" if m else str(v) for v, m in zip(values, missing)]


def _all_str(values: Iterable[Any]) -> bool:
    import pandas as pd

    return pd.api.types.infer_dtype(values, skipna=False) == "string"


@contextlib.contextmanager
def claim(prefix: str | os.PathLike[str]) -> Iterator[None]:
    """Holds the outputs under ``prefix`` (``{prefix}.*``) for one run: while the block runs, a
    second claim of the same prefix, by another process or another thread, raises
    BlockingIOError "another veskar run is writing {prefix}.*: ..." at once instead of writing
    the same files. The claim is an exclusive ``flock`` on ``{folder}/.{name}.lock`` beside the
    outputs, removed when the block ends, normally or by an exception (a run killed meanwhile
    leaves the file, unlocked: the next claim takes it and removes it). Raises OSError when the
    lock file cannot be created (a missing or read-only folder)."""
    prefix = os.fspath(prefix)
    folder, name = os.path.split(os.path.abspath(prefix))
    lock = os.path.join(folder, f".{name}.lock")
    fd = _take(lock, prefix)
    try:
        yield
    finally:
        try:
            # Only the file this claim holds: never one another run has put there since.
            if _same_file(fd, lock):
                os.unlink(lock)
        finally:
            os.close(fd)


def _take(lock: str, prefix: str) -> int:
    """The descriptor of the lock file at ``lock``, locked. Read-only: a lock file another user
    made is locked as well as one's own."""
    for _ in range(100):
        fd = os.open(lock, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # The run before may have removed the file between its opening here and the lock: a
            # lock on a file no longer at the name keeps no one out.
            if _same_file(fd, lock):
                return fd
        except BlockingIOError:
            os.close(fd)
            raise BlockingIOError(f"another veskar run is writing {prefix}.*: {lock} is locked by it; "
                                  "wait for it to finish or write under another prefix") from None
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
    raise BlockingIOError(f"another veskar run is writing {prefix}.*: {lock} kept changing hands")


def _same_file(fd: int, path: str) -> bool:
    try:
        now = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino)
