"""veskar gwas --model glm from files to table, whole process, against plink2 --glm.

    scripts/bench bench/gwas_glm.py [--n 5000] [--m 100000] [--covariates 10] [--threads 1 2 4]
                                    [--runs 5] [--data DIR] [--cpus 4-7]

A simulated PLINK set with a phenotype file (rows shuffled, some samples absent, some -9) and
a covariate file (rows in another order, one sample absent, covariates on very different
scales); a tenth of the markers have missing calls. ``--data`` reuses a set made before. Each
side is timed as a whole process, start to exit, reading the files and writing its table, both
pinned to the processors ``--cpus`` (taskset's list) on a shared machine:

    python -m veskar gwas --bfile g --pheno pheno.txt --covar covar.txt --threads T --out ... --quiet
    plink2 --bfile g --pheno pheno.txt --covar covar.txt --covar-variance-standardize
           --glm allow-no-covars hide-covar omit-ref cols=+a1freq --threads T --out ...

run in turn, and the median of the runs is reported with the load average around them. Then
the two tables are compared: the same OBS_CT everywhere, BETA (its sign turned where our A1,
the minor allele, is plink2's REF), SE and P within 1e-5 relative where no analysed genotype is
missing (plink2 leaves a missing call out of the fit, gwas() fills
it with the mean dosage; plink2 prints six significant digits).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

from common import out_dir, report
from helpers.plink import BED_MAGIC, pack_bed_rows, write_bim, write_fam


def simulate(d: Path, n: int, m: int, covariates: int = 10, seed: int = 11) -> None:
    rng = np.random.default_rng(seed)
    freq = rng.uniform(0.02, 0.98, size=m)
    with open(d / "g.bed", "wb") as f:
        f.write(BED_MAGIC)
        for s in range(0, m, 5000):
            e = min(m, s + 5000)
            g = rng.binomial(2, freq[s:e, None], size=(e - s, n)).astype(np.int8)
            rows = rng.random(e - s) < 0.1
            g[rows] = np.where(rng.random((rows.sum(), n)) < 0.02, -9, g[rows])
            f.write(pack_bed_rows(g).tobytes())
    write_bim(d / "g", [(str(1 + r * 22 // m), 1000 + 100 * r, "A", "G") for r in range(m)])
    write_fam(d / "g", [f"s{i}" for i in range(n)])
    age = rng.normal(50, 10, size=n)
    income = rng.lognormal(10, 1, size=n)
    sex = rng.integers(0, 2, size=n)
    # Past age, income and sex, covariates on scales from 1e-3 to 1e3.
    more = rng.normal(size=(n, max(covariates - 3, 0))) * 10.0 ** rng.integers(-3, 4, size=max(covariates - 3, 0))
    y = 0.02 * age + 0.3 * sex + rng.normal(size=n)
    order = rng.permutation(n)
    with open(d / "pheno.txt", "w") as f:
        f.write("#FID\tIID\ttrait\n")
        for k, i in enumerate(order[: n - n // 50]):
            f.write(f"f{i}\ts{i}\t{-9 if k % 97 == 0 else repr(float(y[i]))}\n")
    with open(d / "covar.txt", "w") as f:
        f.write("FID IID age income sex" + "".join(f" c{j + 4}" for j in range(more.shape[1])) + "\n")
        for i in rng.permutation(n)[1:]:
            f.write(f"f{i} s{i} {float(age[i])!r} {float(income[i])!r} {int(sex[i])}"
                    + "".join(f" {float(v)!r}" for v in more[i]) + "\n")


def commands(d: Path, threads: int, cpus: str | None) -> tuple[list[str], list[str]]:
    pin = ["taskset", "-c", cpus] if cpus else []
    ours = [*pin, sys.executable, "-m", "veskar", "gwas", "--bfile", str(d / "g"), "--pheno", str(d / "pheno.txt"),
            "--covar", str(d / "covar.txt"), "--threads", str(threads), "--out", str(d / f"veskar{threads}"),
            "--quiet"]
    peer = [*pin, "plink2", "--bfile", str(d / "g"), "--pheno", str(d / "pheno.txt"), "--covar", str(d / "covar.txt"),
            "--covar-variance-standardize", "--glm", "allow-no-covars", "hide-covar", "omit-ref", "cols=+a1freq",
            "--threads", str(threads), "--out", str(d / f"plink{threads}")]
    return ours, peer


def run(cmd: list[str], env: dict[str, str]) -> float:
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - t0


def compare(d: Path, threads: int) -> str:
    ours = pd.read_csv(d / f"veskar{threads}.glm.tsv", sep="\t")
    peer = pd.read_csv(next(d.glob(f"plink{threads}*.glm.linear")), sep="\t")
    assert list(ours["ID"]) == list(peer["ID"])
    # plink2 counts ALT; our A1 is the minor allele: the other allele turns the effect's sign.
    same = (ours["A1"] == peer["A1"]).to_numpy()
    assert (ours["A1"][~same] == peer["REF"][~same]).all(), "A1 is neither allele"
    assert (ours["OBS_CT"] == peer["OBS_CT"]).all(), "OBS_CT differs"
    full = (ours["OBS_CT"] == ours["OBS_CT"].max()).to_numpy()
    sign = np.where(same, 1.0, -1.0)
    worst = {}
    for c in ["BETA", "SE", "P"]:
        a, b = ours[c].to_numpy()[full], (peer[c].to_numpy() * (sign if c == "BETA" else 1.0))[full]
        assert (np.isnan(a) == np.isnan(b)).all(), f"{c}: NA in one table only"
        ok = ~np.isnan(a)
        worst[c] = float(np.max(np.abs(a[ok] - b[ok]) / np.abs(b[ok])))
        assert worst[c] <= 1e-5, f"{c} differs by {worst[c]:.2e} relative"
    return (f"OBS_CT equal at all {len(ours)} markers; {full.sum()} without a missing call: largest relative "
            + ", ".join(f"{c} {v:.1e}" for c, v in worst.items()))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=5000)
    ap.add_argument("--m", type=int, default=100_000)
    ap.add_argument("--covariates", type=int, default=10)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--data", type=Path, help="a set simulated before (g.bed/.bim/.fam, pheno.txt, covar.txt)")
    ap.add_argument("--cpus", help="the processors both sides run on (taskset -c), e.g. 4-7")
    args = ap.parse_args()
    if shutil.which("plink2") is None:
        sys.exit("plink2 is not on PATH")
    if args.data is not None:
        d = args.data
        args.n = sum(1 for _ in open(d / "g.fam"))
        args.m = sum(1 for _ in open(d / "g.bim"))
    else:
        d = out_dir("gwas_glm")
        simulate(d, args.n, args.m, args.covariates)
    rows = []
    for t in args.threads:
        load = os.getloadavg()[0]
        env = dict(os.environ, VESKAR_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS=str(t), OMP_NUM_THREADS=str(t))
        ours, peer = commands(d, t, args.cpus)
        run(ours, env), run(peer, env)  # warm the page cache and the imports
        a, b = [], []
        for _ in range(args.runs):
            a.append(run(ours, env))
            b.append(run(peer, env))
        ta, tb = statistics.median(a), statistics.median(b)
        where = f" cpus {args.cpus}" if args.cpus else ""
        rows.append((f"n={args.n} m={args.m} threads={t}{where} load {load:.1f}-{os.getloadavg()[0]:.1f}",
                     f"veskar gwas {ta:.2f} s", f"plink2 {tb:.2f} s", f"{tb / ta:.2f}x"))
        print(compare(d, t), flush=True)
    report("veskar gwas --model glm, whole process, vs plink2 --glm (median of alternating runs)", rows)


if __name__ == "__main__":
    main()
