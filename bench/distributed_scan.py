"""gwas(client=) on a Dask LocalCluster of 2 and 4 worker processes of one thread each, against the
same scan in one process (one thread, and --ref-threads threads).

    scripts/bench bench/distributed_scan.py [--samples 5000] [--markers 200000] [--workers 2,4]
        [--blocks default,10000] [--lmm-markers 5000] [--lmm-blocks default] [--models glm,lmm,lowrank]
        [--lowrank-markers 1000] [--ref-threads 8] [--repeat 2]

The scanner of each model (design and principal components; the mixed models' kinship,
eigendecomposition and null fit) is built once, in this process, as gwas() builds it; its time is
printed apart. What is timed side by side is the scan itself (with the read of the .bim for the
table's marker columns), the part a cluster shares out:
veskar.distributed.scan (the scanner scattered once per worker, the tasks, the blocks gathered in
marker order) against association.scan over every marker in one process. Every cluster
table is checked to be the same bits as the one-process table. For each case: wall time, speed-up
over one process on one thread, efficiency (speed-up / workers), the ratio to one process on
--ref-threads threads, the tasks, and markers per second.

The mixed models run on a copy of the first --lmm-markers markers (their cost per marker grows
as n^2 and n x rank); the low-rank model's kinship comes from --lowrank-markers markers spread
over them. The cohort is simulated once into bench/out/distributed_scan/ and kept for later runs.
"""
import argparse
import os
import shutil
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

from common import out_dir, report
from veskar import association, distributed, params, sources, tables
from veskar.markers import MarkerSet

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import distributed_gwas as example  # its simulated cohort and .fam phenotype


def complete(prefix):
    try:
        return sources.open_source(prefix)
    except (OSError, ValueError):
        return None


def cohort(n, m):
    prefix = str(out_dir("distributed_scan") / f"cohort_{n}x{m}")
    if complete(prefix) is not None:
        print(f"cohort: {prefix} (kept from an earlier run)")
        return prefix
    t0 = time.perf_counter()
    example.simulate(prefix, n, m)
    print(f"cohort: {n} samples x {m} markers simulated into {prefix} in {time.perf_counter() - t0:.0f} s")
    return prefix


def head_set(prefix, n, count):
    """A copy of the first `count` markers of the set, for the mixed models."""
    head = f"{prefix}_head{count}"
    if complete(head) is None:
        with open(f"{prefix}.bed", "rb") as src, open(f"{head}.bed", "wb") as dst:
            dst.write(src.read(3 + count * ((n + 3) // 4)))
        with open(f"{prefix}.bim") as src, open(f"{head}.bim", "w") as dst:
            dst.writelines(line for _, line in zip(range(count), src))
        shutil.copyfile(f"{prefix}.fam", f"{head}.fam")
    return head


def build_scanner(prefix, model, pcs, options):
    """The scanner as gwas() builds it: samples matched to the .fam phenotype, PCs as covariates."""
    geno = sources.open_source(prefix)
    matched = tables.match_samples(geno.fid, geno.iid, example.fam_phenotype(prefix))
    markers = MarkerSet(geno, matched.indices, threads=1)
    with params.thread_scope(1):
        extra = association.principal_components(markers, pcs) if pcs else None
        x = matched.design(extra=extra, extra_names=[f"PC{j + 1}" for j in range(pcs)])
        study = association.Study(geno, matched, x, markers, 1)
        return study, association.scanner_class(model)(study, **options)


def same_bits(got, want):
    if list(got.columns) != list(want.columns) or not got.index.equals(want.index):
        return False
    for c in want.columns:
        a, b = got[c].to_numpy(), want[c].to_numpy()
        same = a.view(np.uint64) == b.view(np.uint64) if b.dtype == np.float64 else a == b
        if not np.all(same):
            return False
    return True


def best(fn, repeat):
    """(best wall seconds of `repeat` runs, the last result)."""
    t, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - t0)
    return t, out


def blocks_of(text):
    return [None if b == "default" else int(b) for b in text.split(",")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5_000)
    ap.add_argument("--markers", type=int, default=200_000)
    ap.add_argument("--workers", default="2,4")
    ap.add_argument("--blocks", default="default,10000", help="markers per task, GLM (default: 16 per worker)")
    ap.add_argument("--lmm-markers", type=int, default=5_000, help="markers of the mixed-model scans")
    ap.add_argument("--lmm-blocks", default="default", help="markers per task, mixed models")
    ap.add_argument("--lowrank-markers", type=int, default=1000, help="markers of the low-rank kinship")
    ap.add_argument("--models", default="glm,lmm,lowrank")
    ap.add_argument("--pcs", type=int, default=4)
    ap.add_argument("--ref-threads", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=2, help="best of this many runs per case")
    args = ap.parse_args()
    n, m = args.samples, args.markers
    workers = [int(w) for w in args.workers.split(",")]
    load = os.getloadavg()
    print(f"# distributed scan: {n} samples x {m} markers; workers {workers}; cpus {os.cpu_count()}; "
          f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    prefix = cohort(n, m)

    summary = []
    for model in args.models.split(","):
        scanned = m if model == "glm" else min(m, args.lmm_markers)
        blocks = blocks_of(args.blocks if model == "glm" else args.lmm_blocks)
        scanned_set = prefix if scanned == m else head_set(prefix, n, scanned)
        options = {"kinship_markers": args.lowrank_markers} if model == "lowrank" else {}
        t0 = time.perf_counter()
        study, scanner = build_scanner(scanned_set, model, args.pcs, options)
        print(f"\n## {model.upper()}: {scanned} markers; scanner built in {time.perf_counter() - t0:.1f} s")

        def one_process(threads):
            study.threads = study.markers.threads = threads
            with params.thread_scope(threads):
                return association.scan(study, scanner)

        t_one, want = best(lambda: one_process(1), args.repeat)
        t_ref, ref = best(lambda: one_process(args.ref_threads), args.repeat)
        assert same_bits(ref, want), "one process: the table depends on the thread count"
        study.threads = study.markers.threads = 1
        print(f"one process: {t_one:.2f} s on one thread, {t_ref:.2f} s on {args.ref_threads} threads")

        head = ("workers", "block", "tasks", "wall s", "speed-up", "efficiency", f"vs {args.ref_threads} thr",
                "markers/s")
        rows = []
        for w in workers:
            t0 = time.perf_counter()
            with distributed.cluster_client(workers=w, threads=1) as client:
                client.wait_for_workers(w)
                started = time.perf_counter() - t0
                distributed.scan(client, study, scanner, block=max(1, scanned // w))  # imports, pools
                for block in blocks:
                    def on_cluster():
                        return distributed.scan(client, study, scanner, block=block)

                    wall, got = best(on_cluster, args.repeat)
                    assert same_bits(got, want), "the cluster's table differs from one process's"
                    tasks = len(distributed.block_bounds(scanned, w, block)) - 1
                    speed = t_one / wall
                    rows.append((w, block or "default", tasks, f"{wall:.2f}", f"{speed:.2f}", f"{speed / w:.0%}",
                                 f"{t_ref / wall:.2f}", f"{scanned / wall:,.0f}"))
                    summary.append((f"{model} {scanned} markers, {w} workers, block {block or 'default'}",
                                    f"{wall:.2f} s", f"{t_one:.2f} s (one process, 1 thread)", f"{speed:.2f}"))
            print(f"  {w} workers: cluster up in {started:.1f} s")
        widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
        for r in [head] + rows:
            print(" | ".join(str(c).rjust(wd) for c, wd in zip(r, widths)))
        print("(every table the same bits as the one-process scan)")
        summary.append((f"{model} one process, {args.ref_threads} threads", f"{t_ref:.2f} s",
                        f"{t_one:.2f} s (one process, 1 thread)", f"{t_one / t_ref:.2f}"))
    print()
    load = os.getloadavg()
    report(f"distributed scan, {n} samples (load average now {load[0]:.2f})", summary)


if __name__ == "__main__":
    main()
