"""The parameters the analyses share, each with one meaning and one check, made once per analysis
before any work, in the same words for the Python calls and the command line.

- ``threads``: the workers of this call; 0 takes the processors available (``VESKAR_NUM_THREADS``,
  where set, says how many: a cluster's workers are given their share so). Every kernel under
  the call runs on them (see :func:`thread_scope`), and the result does not depend on the number.
- ``maf``: markers whose minor-allele frequency among the analysed samples is below it are left
  out before any scan.
- ``samples``: IIDs of the samples to analyse, in the order wanted.
- ``out``: an output file or prefix; its folder must exist and be writable, it must not name a
  folder, and no output may be one of the call's inputs.
"""

from __future__ import annotations

import contextlib
import numbers
import os
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

import numpy as np

from veskar import _core

__all__ = ["threads", "maf", "positive", "count", "select_samples", "thread_scope", "output_path", "plink_prefix",
           "check_outputs"]

PLINK_MEMBERS = (".bed", ".bim", ".fam")


def count(name: str, value: Any, low: int = 0) -> int:
    """An integer argument (not a bool) of at least ``low``."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if value < low:
        raise ValueError(f"{name} must be ≥ {low}, got {value}")
    return int(value)


def positive(name: str, value: Any) -> int | None:
    """An optional count of at least one (chunk and block sizes)."""
    return None if value is None else count(name, value, 1)


def available_threads() -> int:
    """What ``threads=0`` takes: ``VESKAR_NUM_THREADS`` where it holds a positive decimal (the
    module's own setting for its shared pool), else the processors this process may run on."""
    text = os.environ.get("VESKAR_NUM_THREADS", "").strip().removeprefix("+")
    if text.isascii() and text.isdigit() and int(text) > 0:
        return min(int(text), 1024)
    return max(1, len(os.sched_getaffinity(0)))


def threads(value: Any) -> int:
    """The workers of a call: ``value``, or those available for 0."""
    n = count("threads", value, 0)
    return n if n else available_threads()


def maf(value: Any) -> float:
    """A minor-allele-frequency floor within [0, 0.5]."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"maf must be a number, not {type(value).__name__}")
    v = float(value)
    if not 0.0 <= v <= 0.5:  # NaN fails too
        raise ValueError(f"maf must be within [0, 0.5], got {value}")
    return v


@contextlib.contextmanager
def thread_scope(workers: int) -> Iterator[None]:
    """Runs the kernels called inside on ``workers`` threads, those that would use the process's
    shared pool included; a scope of one starts no thread, and a larger one's pool ends with it."""
    previous = _core.set_thread_scope(workers)
    try:
        yield
    finally:
        _core.set_thread_scope(previous)


def select_samples(iid: Sequence[str], samples: Any, origin: str) -> np.ndarray | None:
    """Positions (int64) of the IIDs ``samples`` among ``iid``, in the order given; None for None
    (every sample, in file order). Refuses one string, an empty list, an IID given twice, one that
    ``origin`` does not hold and one that names several of its samples."""
    if samples is None:
        return None
    if isinstance(samples, (str, bytes)):
        raise TypeError("samples must be a sequence of IIDs, not one string")
    wanted = [str(s) for s in samples]
    if not wanted:
        raise ValueError("samples must name at least one sample")
    seen: set[str] = set()
    for w in wanted:
        if w in seen:
            raise ValueError(f"samples names {w!r} more than once")
        seen.add(w)
    position: dict[str, int] = {}
    repeated: set[str] = set()
    for i, name in enumerate(iid):
        if name in position:
            repeated.add(name)
        position[name] = i
    unknown = [w for w in wanted if w not in position]
    if unknown:
        shown = ", ".join(map(repr, unknown[:5])) + (f" and {len(unknown) - 5} more" if len(unknown) > 5 else "")
        raise ValueError(f"samples: {len(unknown)} not in {origin}: {shown}")
    ambiguous = [w for w in wanted if w in repeated]
    if ambiguous:
        raise ValueError(f"samples: {origin} has more than one sample named {ambiguous[0]!r}")
    return np.fromiter((position[w] for w in wanted), dtype=np.int64, count=len(wanted))


def plink_prefix(path: str | os.PathLike[str]) -> str:
    """The prefix of a PLINK set named by its prefix or by one of its three files (any letter case
    of the extension: ``x``, ``x.bed``, ``x.BED``)."""
    text = os.fspath(path)
    stem, ext = os.path.splitext(text)
    return stem if ext.lower() in PLINK_MEMBERS else text


def output_path(out: str | os.PathLike[str], what: str = "out") -> str:
    """An output file or prefix: refused when it names a folder or ends in a separator, when its
    folder does not exist (FileNotFoundError naming the folder) or cannot be written to, or when
    that folder's file system has no room left."""
    path = os.fspath(out)
    if not isinstance(path, str):
        raise TypeError(f"{what} must be a str or os.PathLike of str")
    if not path or path.endswith(os.sep) or (os.altsep and path.endswith(os.altsep)) or os.path.isdir(path):
        raise ValueError(f"{what}: {path!r} names a folder; give a file name (or prefix) inside it")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(2, "output folder not found", folder)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise PermissionError(13, "output folder not writable", folder)
    try:
        room = os.statvfs(folder)
    except OSError:
        return path
    if room.f_bavail == 0 and room.f_blocks > 0:
        raise OSError(28, "no space left in the output folder", folder)
    return path


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def check_outputs(outputs: Iterable[str], inputs: Iterable[str | None]) -> None:
    """Refuses an output that is one of the inputs (the same file, by any name), before any
    work: a run would otherwise replace its own data with its result."""
    given = [os.fspath(i) for i in inputs if i is not None and isinstance(i, (str, os.PathLike))]
    for out in outputs:
        for source in given:
            if _same_file(out, source):
                raise ValueError(f"output {out} is also an input of this run: choose another --out")
