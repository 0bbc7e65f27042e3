"""Tree builders reuse their thread pools: repeated calls do not grow the process."""
import subprocess
import sys

import pytest

from helpers.processes import address_sanitizer_loaded, python_env

# Pinned to one processor, a pool of four workers outnumbers the free processors: a builder
# that made a fresh pool on every call left memory behind each time (about 13 kB a call).
_SCRIPT = """
import os, sys
import numpy as np
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import veskar

build = getattr(veskar, sys.argv[1])
calls = int(sys.argv[2])
rng = np.random.default_rng(1)
aln = rng.choice(np.frombuffer(b"ACGT", np.uint8), size=(6, 40))
names = [f"s{i}" for i in range(6)]


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


first = build(aln, names, threads=4)
for _ in range(100):
    build(aln, names, threads=4)
before = resident()
for _ in range(calls):
    assert build(aln, names, threads=4) == first
print(resident() - before)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and pins the process")
@pytest.mark.skipif(sys.platform.startswith("linux") and address_sanitizer_loaded(),
                    reason="the address sanitizer holds freed memory back: the resident size is no measure")
@pytest.mark.parametrize("function, calls", [("nj_newick_from_alignment_u8", 3000),
                                             ("ml_newick_from_alignment_u8", 600)])
def test_repeated_calls_pinned_to_one_processor_keep_memory_flat(function, calls):
    run = subprocess.run([sys.executable, "-c", _SCRIPT, function, str(calls)], capture_output=True, text=True,
                         check=True, timeout=300, env=python_env())
    growth = int(run.stdout.strip())
    # The leak grew the process by 8 MB (ML) to 39 MB (NJ) over these calls.
    assert growth < 2_000_000, f"resident size grew by {growth} bytes over {calls} calls"


# One worker means the calling thread alone: a call that borrowed the process-wide pool for its
# site loops started that pool's workers, which stay in the process after it returns.
_ONE_WORKER_SCRIPT = """
import os, sys
import numpy as np
import veskar

rng = np.random.default_rng(3)
aln = rng.choice(np.frombuffer(b"ACGT", np.uint8), size=(10, 600))
names = [f"s{i}" for i in range(10)]
before = len(os.listdir("/proc/self/task"))
if sys.argv[1] == "nj":
    veskar.nj_newick_from_alignment_u8(aln, names, threads=1)
else:
    veskar.ml_newick_from_alignment_u8(aln, names, ml_mode=sys.argv[1], bootstrap_niter=4, threads=1)
print(before, len(os.listdir("/proc/self/task")))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts the threads in /proc")
@pytest.mark.parametrize("mode", ["nj", "exact", "approx", "compat"])
def test_one_worker_starts_no_thread(mode):
    run = subprocess.run([sys.executable, "-c", _ONE_WORKER_SCRIPT, mode], capture_output=True, text=True,
                         check=True, timeout=120, env=python_env(VESKAR_NUM_THREADS=4))
    before, after = map(int, run.stdout.split())
    assert after == before
