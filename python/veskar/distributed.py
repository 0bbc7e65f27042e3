"""Scans on a Dask ``distributed`` cluster, with the same table, to the bit, as one process.

The scanner (the design, the null model, a mixed model's rotation...) is built once in the client
and scattered to every worker once, with the genotype source's description; each task then reads
its own block of markers from the ``.bed`` by offset (a shared file system: every worker sees the
PLINK set under the same path), runs the same per-block code as one process, and hands back its
numbers; the client reads the marker table while the tasks run and puts the blocks' rows
together in marker order. No genotypes go through the scheduler.

Every marker's row depends on that marker alone, and the scans give the same bits for any thread
count and chunk size, so the table is the one process's whatever the number of workers or the
block size.
"""

from __future__ import annotations

import logging
import signal
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

import numpy as np

from veskar import params

if TYPE_CHECKING:
    from veskar.association import Scanner, Study, Table

# Tasks per worker process when the caller gives no block size: enough that a slow worker or the
# last wave of tasks leaves the others idle only briefly, few enough that a task's scheduling and
# transfers stay small beside its scan.
TASKS_PER_WORKER = 16


def worker_count(client: Any) -> int:
    """Worker processes of the cluster (at least one: tasks wait for a worker that joins later)."""
    return max(1, len(client.scheduler_info().get("workers", {})))


def block_bounds(n_markers: int, n_workers: int, block: int | None = None) -> list[int]:
    """The first marker of every task and the end of the last: blocks of ``block`` markers, or by
    default ``TASKS_PER_WORKER`` tasks per worker of nearly equal size (a task per marker where
    markers are fewer). A block size rounded up would leave as few as half the tasks."""
    m = int(n_markers)
    if block is not None:
        return [*range(0, m, block), m]
    tasks = max(1, min(m, TASKS_PER_WORKER * max(1, int(n_workers))))
    return [k * m // tasks for k in range(tasks + 1)]


def worker_env(threads: int) -> dict[str, str]:
    """Each worker process runs one task at a time on ``threads`` cores: a task asked for
    ``threads=0`` takes them, and the module's shared pool is sized to match."""
    return {"VESKAR_NUM_THREADS": str(int(threads))}


@contextmanager
def cluster_client(scheduler: str | None = None, workers: int = 2, threads: int = 0) -> Iterator[Any]:
    """A client of the running scheduler at ``scheduler`` (``tcp://host:8786``), or of a
    LocalCluster of ``workers`` processes of one task at a time on ``threads`` cores each (0: the
    processors available shared among them)."""
    from distributed import Client, LocalCluster

    if scheduler:
        with Client(scheduler) as client:
            yield client
        return
    workers = params.count("workers", workers, 1)
    threads = params.count("threads", threads, 0) or max(1, params.available_threads() // workers)
    # Quiet workers: a task's error reaches the client as its exception; their own log would add
    # little but the heartbeats that can fail while the cluster shuts down. No dashboard, and the
    # scheduler's own HTTP routes on a free port: another cluster may hold the usual one.
    with (
        LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                     scheduler_kwargs={"dashboard": False, "dashboard_address": ":0"},
                     silence_logs=logging.CRITICAL, env=worker_env(threads)) as cluster,
        Client(cluster) as client,
    ):
        yield client


def block_values(scanner: Scanner, start: int, stop: int) -> tuple[Any, ...]:
    """A task: the numbers of source markers start..stop-1 (their numbers, A1 orientation and
    frequency, observed calls, the scanner's columns, and how many the filter left out); the
    client adds the marker columns, which it reads while the tasks run."""
    study: Study = scanner.study  # type: ignore[attr-defined]
    if study.threads_asked == 0:  # this worker's processors, not the client's
        study.threads = study.markers.threads = params.available_threads()
    markers = study.markers
    markers.dropped.clear()
    parts = []
    with params.thread_scope(study.threads):
        for block in markers.blocks(start, stop, sites=False):
            if len(block):
                values = np.asarray(scanner.scan(block), dtype=np.float64)
                parts.append((block.index, block.a1_first, block.a1_freq, block.obs, values))
    width = len(scanner.columns)
    if not parts:
        return (np.zeros(0, np.int64), np.zeros(0, bool), np.zeros(0), np.zeros(0, np.int64), np.zeros((0, width)),
                np.int64(markers.dropped.get("maf", 0)))
    return (*(np.concatenate([p[k] for p in parts]) for k in range(5)), np.int64(markers.dropped.get("maf", 0)))


class _Interrupts:
    """Ctrl+C while a cluster is in use. Raised where it lands, it can land in one of Dask's own
    callbacks on this thread (its garbage-collection timing, a future's completion) and be lost
    there, so it is noted too and checked between steps; ``quiet`` leaves it noted only."""

    def __init__(self) -> None:
        self.noted: list[int] = []
        self.quiet = False

    def handler(self, signum: int, frame: Any) -> None:
        self.noted.append(signum)
        if not self.quiet:
            raise KeyboardInterrupt

    def check(self) -> None:
        if self.noted:
            raise KeyboardInterrupt


@contextmanager
def _interrupts_noted() -> Iterator[_Interrupts]:
    interrupts = _Interrupts()
    # Only Python's own handler is replaced, from the main thread (the only one signals reach).
    take = (threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler)
    if take:
        signal.signal(signal.SIGINT, interrupts.handler)
    try:
        yield interrupts
    finally:
        if take:
            signal.signal(signal.SIGINT, signal.default_int_handler)


def scan(client: Any, study: Study, scanner: Scanner, block: int | None = None,
         progress_callback: Callable[[int, int], None] | None = None) -> Table:
    """The rows of every marker of the study, scanned as tasks of ``block`` markers (by default
    ``TASKS_PER_WORKER`` per worker) on the cluster of ``client``, in marker order: the same rows
    as ``association.scan`` gives in one process. ``progress_callback(done, total)`` follows the
    finished tasks, in markers."""
    from distributed import as_completed

    from veskar.association import COMMON, Table, block_rows, empty_table
    from veskar.markers import Markers

    source = study.source
    if not source.seekable:
        raise ValueError(f"client: a cluster's tasks read their blocks by range, which {source.origin} does not allow")
    m = int(source.n_markers or 0)
    if m == 0:
        return empty_table(scanner.columns)
    bounds = block_bounds(m, worker_count(client), block)
    futures: list[Any] = []
    with _interrupts_noted() as interrupts:
        try:
            # Keys of their own (not by content): a scan of the same scanner just before may still
            # be releasing its copies.
            shared = client.scatter(scanner, broadcast=True, hash=False)
            interrupts.check()
            size: dict[Any, int] = {}
            for a, b in zip(bounds[:-1], bounds[1:]):
                # Thousands of small tasks take a while to submit on a busy machine; Ctrl+C that
                # lands in Dask's code on the way is noted and raised here.
                interrupts.check()
                futures.append(client.submit(block_values, shared, a, b, pure=False))
                size[futures[-1].key] = b - a
            done = 0
            interrupts.check()
            sites = source.sites()  # while the tasks run
            interrupts.check()
            # From here Ctrl+C is only noted, and raised from the wait below: Dask's own callbacks
            # run on this thread while it waits.
            interrupts.quiet = True
            # Followed as they finish, the first error raised at once; a gather stopped by Ctrl+C
            # would leave a waiter per task behind, each reporting its cancelled task on the terminal.
            running = as_completed(futures)
            while not running.is_empty():
                interrupts.check()
                batch = running.next_batch(block=False)
                if not batch:
                    time.sleep(0.02)
                for finished in batch:
                    if finished.status == "error":
                        finished.result()
                    done += size[finished.key]
                if batch and progress_callback is not None:
                    progress_callback(done, m)
            values = client.gather(futures)
        except BaseException:
            # An error or Ctrl+C: nothing is left running on the cluster.
            if futures:
                client.cancel(futures)
            raise
    first_allele, second_allele = (sites[c] for c in source.alleles)
    parts = []
    dropped = 0
    for index, a1_first, a1_freq, obs, rows, left_out in values:
        dropped += int(left_out)
        if not len(index):
            continue
        block_sites = sites[index].with_column("A1", np.where(a1_first, first_allele[index], second_allele[index]))
        block_markers = Markers(index, np.zeros((len(index), 0), np.uint8), a1_first, a1_freq, obs, block_sites)
        parts.append(block_rows(block_markers, rows, scanner.columns))
    if dropped:
        study.markers.dropped["maf"] = dropped
    return Table.concat(parts, [*COMMON, *scanner.columns])
