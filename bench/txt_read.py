"""Numeric-matrix input: the first open of a text matrix (its conversion to the NPY cache)
against pandas.read_csv(engine="c") to a float32 array, and a cached open plus a full read
against numpy.load of the same cache, one thread each; peak memory of the conversion.

    scripts/bench bench/txt_read.py [--samples 5000] [--markers 20000] [--chunk 1000]

The matrix (dosages 0/1/2, 1% written -9, single-space separated: about 200 MB of text at
the default size) is written once under bench/out/txt_read/ and read warm from the page cache.
A second, TAB-separated matrix of imputed dosages with three decimals ("1.372", about 180 MB
for 6000 markers) takes the general cell parser instead of the single-digit one. The
conversion includes forcing the cache to disk, as every first open does.
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

from common import best_time, out_dir, report


def ensure_pandas():
    try:
        import pandas  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "pandas"], check=True)


def make_matrix(d: Path, n: int, m: int, decimals: bool = False) -> Path:
    path = d / (f"dosage_{n}x{m}.tsv" if decimals else f"geno_{n}x{m}.txt")
    if path.exists():
        return path
    rng = np.random.default_rng(8)
    words = np.array(["0", "1", "2", "-9"])
    with open(path, "w") as f:
        for start in range(0, m, 1000):
            k = min(1000, m - start)
            p = rng.beta(0.5, 0.5, size=(k, 1)).clip(0.01, 0.99)
            if decimals:
                x = (2 * p * rng.beta(2, 2, size=(k, n)) * 2).clip(0, 2)
                f.write("\n".join("\t".join(f"{v:.3f}" for v in row) for row in x) + "\n")
                continue
            g = rng.binomial(2, p, size=(k, n))
            g[rng.random((k, n)) < 0.01] = 3
            f.write("\n".join(" ".join(row) for row in words[g]) + "\n")
    path.with_suffix(".id").write_text("".join(f"s{j}\n" for j in range(n)))
    return path


def drop_cache(path: Path):
    for suffix in (".npy", ".bim"):
        (path.parent / ("~" + path.stem + suffix)).unlink(missing_ok=True)


def ours_convert(path: Path):
    import veskar

    drop_cache(path)
    return veskar.TxtChunkReader(str(path))


def ours_read_all(path: Path, chunk: int) -> np.ndarray:
    import veskar

    r = veskar.TxtChunkReader(str(path))
    out = np.empty((r.n_snps, r.n_samples), np.float32)
    i = 0
    while (c := r.next_chunk(chunk)) is not None:
        out[i:i + c[0].shape[0]] = c[0]
        i += c[0].shape[0]
    return out


def ours_stream(path: Path, chunk: int) -> int:
    """Cached open and every chunk, as a scan would take them (no copy into one matrix)."""
    import veskar

    r = veskar.TxtChunkReader(str(path))
    total = 0
    while (c := r.next_chunk(chunk)) is not None:
        total += c[0].nbytes
    return total


def pandas_read(path: Path) -> np.ndarray:
    import pandas as pd

    sep = "\t" if path.suffix == ".tsv" else " "
    return pd.read_csv(path, sep=sep, header=None, engine="c", dtype=np.float32).to_numpy()


def conversion_peak_rss_mb(path: Path) -> tuple:
    """(peak resident MB of a fresh interpreter that converts, and of one that only imports)."""
    # VmHWM, not ru_maxrss: the latter carries the parent's peak across fork and exec.
    code = """
import veskar, numpy
{body}
print(next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")) / 1024)
"""
    env = dict(os.environ)
    drop_cache(path)
    conv = subprocess.run([sys.executable, "-c", code.format(body=f"veskar.TxtChunkReader({str(path)!r})")],
                          check=True, capture_output=True, text=True, env=env).stdout
    base = subprocess.run([sys.executable, "-c", code.format(body="")], check=True, capture_output=True, text=True,
                          env=env).stdout
    return float(conv), float(base)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--markers", type=int, default=20000)
    ap.add_argument("--chunk", type=int, default=1000)
    ap.add_argument("--dosage-markers", type=int, default=6000)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    ensure_pandas()
    path = make_matrix(out_dir("txt_read"), a.samples, a.markers)
    text_mb = path.stat().st_size / 1e6
    matrix_mb = a.samples * a.markers * 4 / 1e6

    ours_convert(path)
    ref = pandas_read(path)
    assert np.array_equal(ours_read_all(path, a.chunk), ref), "values differ from pandas"
    cache = path.parent / ("~" + path.stem + ".npy")
    assert np.array_equal(np.load(cache), ref)
    del ref

    t_conv = best_time(lambda: ours_convert(path), a.repeat)
    t_pandas = best_time(lambda: pandas_read(path), a.repeat)
    dosage = make_matrix(out_dir("txt_read"), a.samples, a.dosage_markers, decimals=True)
    ours_convert(dosage)
    # pandas' default float parser is not correctly rounded: compare within a float32 ulp
    assert np.allclose(ours_read_all(dosage, a.chunk), pandas_read(dosage), rtol=2e-7, atol=0)
    dosage_mb = dosage.stat().st_size / 1e6
    t_conv_d = best_time(lambda: ours_convert(dosage), a.repeat)
    t_pandas_d = best_time(lambda: pandas_read(dosage), a.repeat)
    t_stream = best_time(lambda: ours_stream(path, a.chunk), a.repeat)
    t_full = best_time(lambda: ours_read_all(path, a.chunk), a.repeat)
    t_npload = best_time(lambda: np.load(cache), a.repeat)
    peak, base = conversion_peak_rss_mb(path)

    gbs = lambda s: f"{matrix_mb / 1e3 / s:.2f} GB/s"  # noqa: E731
    mbs = lambda s: f"{text_mb / s:.0f} MB/s text"  # noqa: E731
    report(f"Numeric matrix, {a.samples} samples x {a.markers} markers: {text_mb:.0f} MB text, {matrix_mb:.0f} MB "
           f"float32; 1 thread; load {os.getloadavg()[0]:.1f}", [
               ("first open (conversion + fsync) vs pandas.read_csv c", f"{t_conv:.2f} s ({mbs(t_conv)})",
                f"{t_pandas:.2f} s ({mbs(t_pandas)})", f"{t_pandas / t_conv:.2f}"),
               (f"first open of {dosage_mb:.0f} MB of 3-decimal dosages (TAB) vs pandas",
                f"{t_conv_d:.2f} s ({dosage_mb / t_conv_d:.0f} MB/s text)",
                f"{t_pandas_d:.2f} s ({dosage_mb / t_pandas_d:.0f} MB/s text)", f"{t_pandas_d / t_conv_d:.2f}"),
               (f"cached open + all chunks ({a.chunk} rows) vs numpy.load", f"{t_stream:.3f} s ({gbs(t_stream)})",
                f"{t_npload:.3f} s ({gbs(t_npload)})", f"{t_npload / t_stream:.2f}"),
               ("cached open + chunks copied into one matrix vs numpy.load", f"{t_full:.3f} s ({gbs(t_full)})",
                f"{t_npload:.3f} s ({gbs(t_npload)})", f"{t_npload / t_full:.2f}"),
               ("peak RSS of a converting interpreter vs one that only imports", f"{peak:.0f} MB",
                f"{base:.0f} MB (matrix {matrix_mb:.0f} MB)", f"+{peak - base:.0f} MB"),
           ])


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    main()
