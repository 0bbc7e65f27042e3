"""SGEMM of the OpenBLAS that veskar links (the scipy-openblas32 wheel) beside numpy's own SGEMM
and beside Debian's OpenBLAS (the library veskar linked before), on the same shape, in one run.

    scripts/bench bench/blas_sgemm.py [--rows 4096] [--n 5000] [--threads 1,8]

The shape is the rotation product of the mixed-model from_snp scans: (rows x n) times (n x n)'
in float32, n samples. Each thread count runs in its own child process (numpy's OpenBLAS sizes
its pool from OPENBLAS_NUM_THREADS when it loads); the linked and Debian libraries are set to
the same count through their own openblas_set_num_threads.
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

from common import best_time, report

DEBIAN = "/usr/lib/x86_64-linux-gnu/libopenblas.so.0"


def cblas(lib, prefix):
    c_int, c_ptr, c_float = ctypes.c_int, ctypes.c_void_p, ctypes.c_float
    f = getattr(lib, prefix + "cblas_sgemm")
    f.argtypes = [c_int] * 6 + [c_float, c_ptr, c_int, c_ptr, c_int, c_float, c_ptr, c_int]
    getattr(lib, prefix + "openblas_set_num_threads").argtypes = [c_int]
    getattr(lib, prefix + "openblas_get_corename").restype = ctypes.c_char_p
    return f


def measure(rows, n, threads):
    """Runs in the child: GFLOP/s of the three SGEMMs and the core names."""
    import scipy_openblas32

    import veskar  # noqa: F401  (loads the linked library the way the module does)

    rng = np.random.default_rng(1)
    a = rng.normal(size=(rows, n)).astype(np.float32)
    b = rng.normal(size=(n, n)).astype(np.float32)
    c = np.empty((rows, n), np.float32)
    flop = 2.0 * rows * n * n
    res = {}
    libs = [("linked", Path(scipy_openblas32.get_lib_dir()) / f"lib{scipy_openblas32.get_library()}.so", "scipy_")]
    if Path(DEBIAN).exists():
        libs.append(("debian", DEBIAN, ""))
    for name, path, prefix in libs:
        lib = ctypes.CDLL(str(path))
        sgemm = cblas(lib, prefix)
        getattr(lib, prefix + "openblas_set_num_threads")(threads)
        res[name] = flop / best_time(lambda: sgemm(101, 111, 112, rows, n, n, 1.0, a.ctypes.data, n, b.ctypes.data,
                                                   n, 0.0, c.ctypes.data, n)) / 1e9
        res[name + "_core"] = getattr(lib, prefix + "openblas_get_corename")().decode()
    bt = b.T
    res["numpy"] = flop / best_time(lambda: np.matmul(a, bt, out=c)) / 1e9
    return res


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=4096)
    ap.add_argument("--n", type=int, default=5000)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--child", type=int, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child is not None:
        print(json.dumps(measure(a.rows, a.n, a.child)))
        return
    rows = []
    for t in [int(x) for x in a.threads.split(",")]:
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, "--rows", str(a.rows), "--n", str(a.n), "--child", str(t)],
                             env=env, check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        rows.append((f"SGEMM {a.rows}x{a.n}x{a.n}, {t} thr: linked ({r['linked_core']}) vs numpy's",
                     f"{r['linked']:.0f} GFLOP/s", f"{r['numpy']:.0f} GFLOP/s", f"{r['linked'] / r['numpy']:.2f}"))
        if "debian" in r:
            rows.append((f"  linked vs Debian's 0.3.21 ({r['debian_core']}), {t} thr", f"{r['linked']:.0f} GFLOP/s",
                         f"{r['debian']:.0f} GFLOP/s", f"{r['linked'] / r['debian']:.2f}"))
    report(f"float32 GEMM, {a.rows} x {a.n} times ({a.n} x {a.n})'", rows)


if __name__ == "__main__":
    main()
