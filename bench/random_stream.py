"""Random stream throughput on one core: ChaCha12 keystream and normal draws.

Builds bench/random_stream.cpp against the core library of the current build, runs it
pinned to one core, and sets it beside NumPy's generator (PCG64 raw output and its
ziggurat normals) run on the same core, and beside the targets (1 GB/s keystream,
100 million normals per second).

    scripts/bench bench/random_stream.py
"""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

from common import best_time, out_dir, report

TOP = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("BUILD", TOP / "build"))


def build_bench() -> Path:
    exe = out_dir("random_stream") / "random_stream"
    cmd = ["c++", "-O3", "-std=c++20", "-ffp-contract=off", f"-I{TOP / 'src'}",
           str(TOP / "bench" / "random_stream.cpp"), str(BUILD / "libveskar_core.a"), "-o", str(exe)]
    subprocess.run(cmd, check=True)
    return exe


def main() -> None:
    core = os.sched_getaffinity(0)
    cpu = sorted(core)[-1]
    os.sched_setaffinity(0, {cpu})
    exe = build_bench()
    out = subprocess.run(["taskset", "-c", str(cpu), str(exe)], check=True, capture_output=True, text=True).stdout
    ours = {k: float(v) for k, v in (line.split() for line in out.splitlines())}

    gen = np.random.Generator(np.random.PCG64(1))
    n = 1 << 24
    t_raw = best_time(lambda: gen.bit_generator.random_raw(n))
    raw_gbps = n * 8 / t_raw / 1e9
    t_norm = best_time(lambda: gen.standard_normal(n))
    np_norm = n / t_norm / 1e6

    report("random stream, one core", [
        ("keystream via next_u64, GB/s", f"{ours['keystream_next_u64_GBps']:.2f}",
         "target 1.00", f"{ours['keystream_next_u64_GBps'] / 1.0:.2f}"),
        ("keystream blocks, GB/s", f"{ours['keystream_blocks_GBps']:.2f}",
         f"numpy PCG64 raw {raw_gbps:.2f}", f"{ours['keystream_blocks_GBps'] / raw_gbps:.2f}"),
        ("standard normal, M/s", f"{ours['normal_Mps']:.1f}", "target 100", f"{ours['normal_Mps'] / 100:.2f}"),
        ("standard normal, M/s", f"{ours['normal_Mps']:.1f}", f"numpy ziggurat {np_norm:.1f}",
         f"{ours['normal_Mps'] / np_norm:.2f}"),
        ("uniform double, M/s", f"{ours['uniform_Mps']:.1f}", "-", "-"),
    ])


if __name__ == "__main__":
    sys.exit(main())
