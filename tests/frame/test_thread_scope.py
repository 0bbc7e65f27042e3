"""set_thread_scope: the calls of a thread that would use the process-wide pool run on the
thread's own scope instead. Under a scope of 1 they start no thread at all (the process's thread
count, read from /proc/self/task, stays as it was), under 3 a pool of their own; the results are
the same bits at every scope. Thread counts need a fresh process: each case runs in a child
whose process-wide pool would be one worker per processor."""
import os
import threading

import numpy as np
import pytest

import veskar
from helpers.processes import run_isolated

# The child: the same calls under scope 1, scope 3 and none, in that order; the thread count
# before and after each scope's calls, and every result, saved.
CHILD = """
import os

def threads():
    return len(os.listdir("/proc/self/task"))

rng = np.random.default_rng(3)
n, m = 301, 3000
packed = rng.integers(0, 256, (m, (n + 3) // 4), dtype=np.uint8)
y = rng.standard_normal(n)
x = np.column_stack([np.ones(n), rng.standard_normal(n)])
ixx = np.linalg.inv(x.T @ x)
maf = rng.uniform(0.05, 0.5, m).astype(np.float32)
aln = rng.choice(np.frombuffer(b"ACGT", np.uint8), (40, 300))
gwas = os.path.join(os.path.dirname(OUT), "gwas.tsv")
with open(gwas, "w") as f:
    f.write("chr\\tpos\\tp\\n" + "".join(f"1\\t{i}\\t0.5\\n" for i in range(1, 2000)))


def calls():
    flip = veskar.bed_packed_row_flip_mask(packed, n)
    rows = np.arange(0, m, 7, dtype=np.int64)
    return {
        "flip": flip,
        "decode": veskar.bed_packed_decode_rows_f32(packed, n, rows, flip, maf),
        "glm": veskar.glmf32_packed(y, x, ixx, packed, n, flip, maf, threads=0),
        "rsvd": np.concatenate([np.asarray(a, np.float64).ravel()
                                for a in veskar.rsvd_packed_subset(packed, n, 3, seed=5)]),
        "tree": np.frombuffer(veskar.nj_newick_from_alignment_u8(aln, [f"t{i}" for i in range(40)]).encode(),
                              np.uint8),
        "table": np.asarray(veskar.load_gwas_triplet_fast(gwas, ["chr"], ["pos"], ["p"])[1]),
    }


out = {}
for scope in (1, 3, 0):
    veskar.set_thread_scope(scope)
    before = threads()
    for name, value in calls().items():
        out[f"{scope}/{name}"] = value
    out[f"{scope}/threads"] = np.array([before, threads()])
np.savez(OUT, **out)
"""

NAMES = ["flip", "decode", "glm", "rsvd", "tree", "table"]


@pytest.fixture(scope="module")
def scoped(tmp_path_factory):
    # VESKAR_NUM_THREADS unset: the process-wide pool has one worker per processor.
    return run_isolated(tmp_path_factory.mktemp("scope"), CHILD, env_threads=None)


def test_a_scope_of_one_starts_no_thread(scoped):
    before, after = scoped["1/threads"]
    assert after == before, f"{after - before} threads started under a scope of 1"


def test_other_scopes_run_on_pools(scoped):
    # A scope of 3 starts at most its two workers, and the process-wide pool its own, which
    # shows that the count above would see a thread started. (The pools' threads are oneTBB's,
    # kept by the process: the later pool may take over the earlier one's.)
    start = scoped["1/threads"][0]
    before, after = scoped["3/threads"]
    assert after - before <= 2
    if len(os.sched_getaffinity(0)) > 1:
        assert after > start
        assert scoped["0/threads"][1] > start


@pytest.mark.parametrize("name", NAMES)
def test_results_are_the_same_bits_at_every_scope(scoped, name):
    want = scoped[f"0/{name}"]
    for scope in (1, 3):
        got = scoped[f"{scope}/{name}"]
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.tobytes() == want.tobytes(), f"scope {scope}"


def test_each_thread_has_its_own_scope_and_each_call_returns_the_one_before():
    assert veskar.set_thread_scope(2) == 0
    try:
        seen = []
        t = threading.Thread(target=lambda: seen.extend([veskar.set_thread_scope(1), veskar.set_thread_scope(0)]))
        t.start()
        t.join()
        assert seen == [0, 1]
        assert veskar.set_thread_scope(5) == 2
        assert veskar.set_thread_scope(5) == 5
        packed = np.array([[0b11111111, 0b11], [0b00001000, 0]], np.uint8)
        assert veskar.bed_packed_row_flip_mask(packed, 5).tolist() == [True, False]
    finally:
        assert veskar.set_thread_scope(0) == 5


@pytest.mark.parametrize("value, kind, message", [
    (-1, OverflowError, "argument 'threads': can't convert negative int to unsigned"),
    (2**64, OverflowError, "argument 'threads': int too large to convert to an unsigned 64-bit integer"),
    (1025, ValueError, "threads must be at most 1024, got 1025"),
    (2**63, ValueError, f"threads must be at most 1024, got {2**63}"),
    (1.0, TypeError, None),
    ("1", TypeError, None),
])
def test_refused_values_leave_the_scope_as_it_was(value, kind, message):
    veskar.set_thread_scope(3)
    try:
        with pytest.raises(kind) as e:
            veskar.set_thread_scope(value)
        if message is not None:
            assert str(e.value) == message
    finally:
        assert veskar.set_thread_scope(0) == 3
