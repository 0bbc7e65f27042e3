"""The scans of examples/distributed_gwas.py on a Dask LocalCluster of 1, 2, 4 and 8 worker
processes of one thread each, against the same scans in one process (one thread, and
--ref-threads threads), at three block sizes.

    scripts/bench bench/distributed_scan.py [--samples 5000] [--markers 200000] [--workers 1,2,4,8]
        [--blocks 2000,10000,50000] [--lmm-markers 20000] [--lmm-blocks 500,2000,5000]
        [--lowrank-markers 1000] [--models glm,lmm,lowrank] [--ref-threads 8] [--repeat 2]

For every model, cluster size and block size it prints the wall time of the whole scan (the
null model scattered, the tasks, the blocks gathered), the speed-up over the same code on one
core (the task function over every marker, as one task of a one-worker cluster), the efficiency
(speed-up / workers), the ratio to the single-process scan on --ref-threads threads
(load_bed_2bit_packed and the module's own parallel scans: what one machine does without a
cluster), the workers' time per task not spent computing ("idle / task": (workers x wall - sum of
the tasks' compute times) / tasks: scheduling, transfers, the scatter of the null model, and
workers left idle by the last wave of tasks), markers per second and the largest worker's peak
memory. Then the per-core rates the README's estimate takes, and the round trip of an empty task
per cluster size. Every distributed table is checked to be the same bits as the single-process
one.

The mixed models (full-rank "lmm", low-rank "lowrank" with a kinship of --lowrank-markers
markers) run on a copy of the first --lmm-markers markers: their cost per marker grows as n^2 and
n x rank.
The cohort is simulated once into bench/out/distributed_scan/ and kept for later runs.
"""
import argparse
import logging
import os
import shutil
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import veskar
from common import best_time, out_dir, report

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import distributed_gwas as example  # by name from this path, as the workers do


def cohort(n, m):
    prefix = str(out_dir("distributed_scan") / f"cohort_{n}x{m}")
    try:
        example.check_bed(prefix, n, m)
        print(f"cohort: {prefix} (kept from an earlier run)")
    except (OSError, ValueError):
        t0 = time.perf_counter()
        example.simulate(prefix, n, m)
        print(f"cohort: {n} samples x {m} markers simulated into {prefix} in {time.perf_counter() - t0:.0f} s")
    return prefix


def head_set(prefix, n, count):
    """A copy of the first `count` markers of the set, for the mixed models: their single-process
    reference then loads only what they scan."""
    head = f"{prefix}_head{count}"
    try:
        example.check_bed(head, n, count)
    except (OSError, ValueError):
        with open(f"{prefix}.bed", "rb") as src, open(f"{head}.bed", "wb") as dst:
            dst.write(src.read(3 + count * ((n + 3) // 4)))
        with open(f"{prefix}.bim") as src, open(f"{head}.bim", "w") as dst:
            dst.writelines(line for _, line in zip(range(count), src))
        shutil.copyfile(f"{prefix}.fam", f"{head}.fam")
    return head


def single_process(prefix, null, m, threads, chunk=4096):
    """The scan of the set in one process on `threads` threads, as one machine runs it without a
    cluster: the packed rows loaded whole, the GLM over all of them, the mixed model's rows
    decoded a chunk at a time. Returns (flip, results) in the example's columns."""
    packed, _, maf, _, n = veskar.load_bed_2bit_packed(prefix)
    flip = veskar.bed_packed_row_flip_mask(packed, n)
    parts = []
    if "glm" in null.models:
        glm = veskar.glmf32_packed(null.y, null.x, null.ixx, packed, n, flip, maf, sample_indices=null.keep,
                                   threads=threads)
        parts.append(glm[:, [0, 1, -1]])
    if "lmm" in null.models:
        lmm = []
        for a in range(0, m, chunk):
            rows = np.arange(a, min(m, a + chunk), dtype=np.int64)
            dosages = veskar.bed_packed_decode_rows_f32(packed, n, rows, flip, maf, sample_indices=null.keep)
            lmm.append(veskar.lmm_assoc_chunk_from_snp_f32(null.s, null.xcov, null.y_rot, null.log10_lbd, dosages,
                                                           null.u_t, threads=threads, nullml=null.nullml))
        parts.append(np.vstack(lmm))
    if "lowrank" in null.models:
        *_, out = veskar.fastlmm_assoc_packed_f32(packed, n, flip, maf, null.u1, null.s1, null.y,
                                                  np.ascontiguousarray(null.x[:, 1:]), sample_indices=null.keep,
                                                  threads=threads)
        parts.append(out)
    return flip, np.hstack(parts)


def same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def peak_rss_mb():
    """This process's peak resident memory (VmHWM: unlike ru_maxrss, not carried over from the
    parent of a spawned worker)."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def timed_scan(client, prefix, null, m, block):
    """(wall seconds, sum of the tasks' compute seconds, tasks, flip, results)."""
    from distributed import get_task_stream

    with get_task_stream(client) as stream:
        t0 = time.perf_counter()
        flip, results = example.scan(client, prefix, null, m, block)
        wall = time.perf_counter() - t0
    compute = sum(s["stop"] - s["start"] for task in stream.data for s in task["startstops"]
                  if s["action"] == "compute")
    return wall, compute, len(stream.data), flip, results


def local_cluster(workers):
    from distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                        silence_logs=logging.CRITICAL, env=example.worker_env(1))


def one_task(prefix, null, m, repeat):
    """The scan of every marker as one task of a one-worker cluster: the compute time of the same
    code on one core, in the same kind of process as the workers', without the split into blocks
    (best of `repeat`), and its (flip, results)."""
    from distributed import Client, get_task_stream

    best = float("inf")
    with local_cluster(1) as cluster, Client(cluster) as client:
        null_on_worker = client.scatter(null, broadcast=True)
        for _ in range(repeat + 1):  # the first imports the module and builds its pools
            with get_task_stream(client) as stream:
                flip, results = client.submit(example.scan_block, prefix, 0, m, null_on_worker, pure=False).result()
            [task] = stream.data
            best = min(best, sum(s["stop"] - s["start"] for s in task["startstops"] if s["action"] == "compute"))
    return best, flip, results


def empty_task_round_trip(client, workers, tasks=400):
    """Seconds of scheduler time per task, from `tasks` tasks that do nothing."""
    futures = client.map(lambda i: i, range(tasks), pure=False)
    client.gather(futures)  # warm
    t0 = time.perf_counter()
    client.gather(client.map(lambda i: i, range(tasks), pure=False))
    return (time.perf_counter() - t0) * workers / tasks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5_000)
    ap.add_argument("--markers", type=int, default=200_000)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--blocks", default="2000,10000,50000", help="markers per task, GLM")
    ap.add_argument("--lmm-markers", type=int, default=20_000, help="markers of the mixed-model scans")
    ap.add_argument("--lmm-blocks", default="500,2000,5000", help="markers per task, mixed models")
    ap.add_argument("--lowrank-markers", type=int, default=1000, help="markers (the rank) of the low-rank kinship")
    ap.add_argument("--models", default="glm,lmm,lowrank")
    ap.add_argument("--ref-threads", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=2, help="best of this many runs per case")
    args = ap.parse_args()
    n, m = args.samples, args.markers
    workers = [int(w) for w in args.workers.split(",")]
    # The module's global pool (flip masks, decoding) of this process, for the reference.
    os.environ["VESKAR_NUM_THREADS"] = str(args.ref_threads)
    load = os.getloadavg()
    print(f"# distributed scan: {n} samples x {m} markers; workers {workers}; cpus {os.cpu_count()}; "
          f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    prefix = cohort(n, m)

    from distributed import Client

    summary, rates = [], []
    for model in args.models.split(","):
        scanned = m if model == "glm" else min(m, args.lmm_markers)
        blocks = [int(b) for b in (args.blocks if model == "glm" else args.lmm_blocks).split(",")]
        scanned_set = prefix if scanned == m else head_set(prefix, n, scanned)
        t0 = time.perf_counter()
        null = example.fit_null(scanned_set, (model,), kinship_stride=max(1, scanned // 10_000),
                                lowrank_markers=args.lowrank_markers)
        rank = f", rank {null.u1.shape[1]}" if model == "lowrank" else ""
        print(f"\n## {model.upper()}: {scanned} markers{rank}; null model {time.perf_counter() - t0:.1f} s")

        t_ref = float("inf")
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            ref_flip, ref = single_process(scanned_set, null, scanned, args.ref_threads)
            t_ref = min(t_ref, time.perf_counter() - t0)
        t_one, one_flip, one = one_task(scanned_set, null, scanned, args.repeat)
        assert same_bits(one, ref) and np.array_equal(one_flip, ref_flip), "one-core scan differs"
        print(f"single process: {t_ref:.2f} s on {args.ref_threads} threads (peak memory {peak_rss_mb():.0f} MB); "
              f"one core: {t_one:.2f} s (every marker in one task)")
        rates.append((model, scanned, t_one, null, scanned_set))

        head = ("workers", "block", "tasks", "wall s", "speed-up", "efficiency", f"vs {args.ref_threads} thr",
                "idle / task ms", "markers/s", "worker peak MB")
        rows = []
        for w in workers:
            t0 = time.perf_counter()
            with local_cluster(w) as cluster, Client(cluster) as client:
                client.wait_for_workers(w)
                started = time.perf_counter() - t0
                example.scan(client, scanned_set, null, min(scanned, blocks[0]), blocks[0])  # imports, pools
                for block in blocks:
                    best = None
                    for _ in range(args.repeat):
                        wall, compute, tasks, flip, res = timed_scan(client, scanned_set, null, scanned, block)
                        assert same_bits(res, ref) and np.array_equal(flip, ref_flip), "distributed table differs"
                        if best is None or wall < best[0]:
                            best = (wall, compute, tasks)
                    wall, compute, tasks = best
                    idle = (w * wall - compute) / tasks
                    rss = max(client.run(peak_rss_mb).values())
                    speed = t_one / wall
                    rows.append((w, block, tasks, f"{wall:.2f}", f"{speed:.2f}", f"{speed / w:.0%}",
                                 f"{t_ref / wall:.2f}", f"{idle * 1e3:.1f}", f"{scanned / wall:,.0f}", f"{rss:.0f}"))
                    summary.append((f"{model} {w} workers, block {block}", f"{wall:.2f} s",
                                    f"{t_ref:.2f} s ({args.ref_threads} threads, one process)",
                                    f"{t_ref / wall:.2f}"))
                trip = empty_task_round_trip(client, w)
                print(f"  {w} workers: cluster up in {started:.1f} s; an empty task costs {trip * 1e3:.2f} ms "
                      f"of a worker's time")
        widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
        for r in [head] + rows:
            print(" | ".join(str(c).rjust(wd) for c, wd in zip(r, widths)))
        print("(every table the same bits as the single-process scan)")

    print("\n## per-core rates (every marker in one task on one core) for the README's estimate")
    for model, scanned, t, null, scanned_set in rates:
        if model == "glm":
            print(f"  r_glm = {scanned * n / t:.3e} genotypes / core-second ({scanned / t:,.0f} markers/s at "
                  f"n = {n}); packed bytes read {scanned * ((n + 3) // 4) / t / 1e6:,.0f} MB/s per core")
        elif model == "lmm":
            print(f"  r_lmm = {scanned * n * n / t:.3e} rotation multiply-adds / core-second ({scanned / t:,.0f} "
                  f"markers/s at n = {n})")
        else:
            rank = null.u1.shape[1]
            fit = best_time(lambda: example.scan_block(scanned_set, 0, 1, null, threads=1))  # one marker: the fit
            print(f"  r_lowrank = {scanned * n * rank / t:.3e} projection multiply-adds (n x rank per marker) / "
                  f"core-second ({scanned / t:,.0f} markers/s at n = {n}, rank {rank}); the null fit each call "
                  f"repeats: {fit:.3f} s = {fit / (n * rank):.3e} s x n x rank")
    print()
    report(f"distributed scan, {n} samples", summary)


if __name__ == "__main__":
    main()
