"""Shared helpers of the benchmark scripts: timing and the one-table report."""
import os
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

OUT = Path(__file__).resolve().parent / "out"


def out_dir(name: str) -> Path:
    d = OUT / name
    d.mkdir(parents=True, exist_ok=True)
    return d


def remove(*paths) -> None:
    """Deletes every file whose name starts with one of the paths (an output and its companions)."""
    for p in paths:
        for f in Path(p).parent.glob(Path(p).name + "*"):
            f.unlink()


def best_time(fn, repeat: int = 3) -> float:
    """Best wall time of `repeat` runs of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def report(title: str, rows) -> None:
    """rows: (case, ours, peer, ratio) with ours/peer already formatted as text."""
    rows = [tuple(str(c) for c in r) for r in rows]
    head = ("case", "ours", "peer or bound", "ratio")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(4)]
    print(f"# {title}  (cpus={os.cpu_count()})")
    for r in [head] + rows:
        print(" | ".join(c.ljust(w) for c, w in zip(r, widths)))


def copy_rate(src, dst, threads):
    """Bytes per second of a plain copy of src into dst, split by rows over `threads` threads."""
    bounds = np.linspace(0, src.shape[0], threads + 1).astype(int)

    def part(k):
        np.copyto(dst[bounds[k]:bounds[k + 1]], src[bounds[k]:bounds[k + 1]])

    with ThreadPoolExecutor(threads) as ex:
        t = best_time(lambda: list(ex.map(part, range(threads))))
    return src.nbytes / t
