"""What the veskar command costs over the Python call: whole processes, best of several runs.

`veskar --version` against an interpreter that only imports veskar, `veskar gwas` against an
interpreter that makes the same veskar.gwas call on the same small PLINK set (the difference is
argument parsing, the log and the command's own imports; the bound is 0.5 s), and `veskar gwas`
on a small study whole process (the median of `--repeat` runs; the bound is 0.3 s).

    scripts/bench bench/cli_startup.py [--repeat 5] [--samples 2000] [--markers 12000] [--cpus 6-7]

``--cpus`` pins every process to those processors (taskset's list) on a shared machine.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from common import best_time, out_dir, report
from helpers.plink import random_geno, write_plink

PIN: list[str] = []


def run(*args):
    subprocess.run([*PIN, sys.executable, *args], check=True, capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--markers", type=int, default=12000)
    ap.add_argument("--cpus", help="the processors every process runs on (taskset -c), e.g. 6-7")
    a = ap.parse_args()
    if a.cpus:
        PIN[:] = ["taskset", "-c", a.cpus]
    d = out_dir("cli_startup")
    rng = np.random.default_rng(1)
    prefix = write_plink(d / "set", random_geno(rng, a.markers, a.samples))
    y = rng.normal(size=a.samples)
    (d / "y.txt").write_text("".join(f"f{j} s{j} {float(v)!r}\n" for j, v in enumerate(y)))
    pheno = str(d / "y.txt")

    t_bare = best_time(lambda: run("-c", "pass"), a.repeat)
    t_import = best_time(lambda: run("-c", "import veskar"), a.repeat)
    t_version = best_time(lambda: run("-m", "veskar", "--version"), a.repeat)
    call = f"import veskar; veskar.gwas({prefix!r}, {pheno!r}, out={str(d / 'py.tsv')!r})"
    t_call = best_time(lambda: run("-c", call), a.repeat)
    t_cmd = best_time(lambda: run("-m", "veskar", "gwas", "--bfile", prefix, "--pheno", pheno, "--out",
                                  str(d / "cmd"), "--quiet"), a.repeat)
    cmd = ["-m", "veskar", "gwas", "--bfile", prefix, "--pheno", pheno, "--out", str(d / "cmd"), "--quiet"]
    times = []
    for _ in range(a.repeat):
        t0 = time.perf_counter()
        run(*cmd)
        times.append(time.perf_counter() - t0)
    t_whole = statistics.median(times)
    report(f"veskar command start-up, whole processes (load {os.getloadavg()[0]:.1f})", [
        ("python -c pass", f"{t_bare:.3f} s", "", ""),
        (f"veskar gwas, {a.samples} x {a.markers}, median", f"{t_whole:.3f} s", "bound 0.3 s",
         f"{0.3 / t_whole:.2f}"),
        ("veskar --version vs import veskar", f"{t_version:.3f} s", f"{t_import:.3f} s",
         f"+{t_version - t_import:.3f} s"),
        (f"veskar gwas vs veskar.gwas(), {a.samples} x {a.markers}", f"{t_cmd:.3f} s", f"{t_call:.3f} s",
         f"+{t_cmd - t_call:.3f} s (bound 0.5 s)"),
    ])


if __name__ == "__main__":
    main()
