"""Tree builds answer Ctrl+C and let other Python threads run while they work."""
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

import veskar
from helpers.processes import address_sanitizer_loaded, python_command, python_env
from helpers.trees import simulate_jc

# Each call below takes many seconds; the child prints "ready" just before it starts.
CHILD = """
import sys, time
import numpy as np
import veskar
from helpers.trees import simulate_jc

function, n, m, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
kw = eval(sys.argv[5])
build = getattr(veskar, function)
aln, names, _ = simulate_jc(n, m, np.random.default_rng(3))
small = simulate_jc(12, 60, np.random.default_rng(4))[:2]
small_kw = dict(kw, bootstrap_niter=20) if "bootstrap_niter" in kw else kw
before = build(*small, threads=threads, **small_kw)
print("ready", flush=True)
try:
    build(aln, names, max_taxa=n, threads=threads, **kw)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
assert build(*small, threads=threads, **small_kw) == before
print("usable", flush=True)
"""

NJ = "nj_newick_from_alignment_u8"
ML = "ml_newick_from_alignment_u8"
CASES = [
    (NJ, 6000, 200, 1, dict(nj_approx="exact")),
    (NJ, 6000, 200, 4, dict(nj_approx="exact")),
    (NJ, 5000, 200, 1, dict(nj_approx="top-hits")),
    (NJ, 6000, 200, 1, dict(nj_approx="rapidnj")),
    (NJ, 6000, 200, 4, dict(nj_approx="rapidnj")),
    (NJ, 5000, 200, 1, dict(nj_approx="bionj")),
    (NJ, 12000, 100, 1, dict(nj_approx="lt-lazyq")),
    (NJ, 12000, 100, 1, dict(nj_approx="rapid-core")),
    (ML, 3000, 300, 1, dict(ml_mode="exact")),
    (ML, 3000, 300, 4, dict(ml_mode="approx")),
    (ML, 3000, 300, 1, dict(ml_mode="compat")),
    (ML, 3000, 300, 4, dict(ml_mode="compat")),
    (ML, 300, 200, 1, dict(ml_mode="exact", bootstrap_niter=10000)),
    (ML, 300, 200, 4, dict(ml_mode="compat", bootstrap_niter=10000, support_mode="shlike")),
]


def case_id(case):
    function, n, m, threads, kw = case
    what = kw.get("nj_approx") or kw["ml_mode"] + (f"-{kw.get('support_mode', 'bootstrap')}" if "bootstrap_niter" in kw
                                                   else "")
    return f"{function[:2]}-{what}-{n}x{m}-t{threads}"


# The sanitizer build runs the same loops several times slower.
BOUND = 3.0 if address_sanitizer_loaded() else 1.0


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_ctrl_c_stops_the_build_within_a_second_and_leaves_the_process_usable(case):
    function, n, m, threads, kw = case
    child = subprocess.Popen(python_command(CHILD) + [function, str(n), str(m), str(threads), repr(kw)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=python_env())
    watchdog = threading.Timer(120, child.kill)
    watchdog.start()
    try:
        ready = child.stdout.readline().strip()
        assert ready == "ready", ready + child.stdout.read()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        answered = time.monotonic() - sent
        rest = child.stdout.read()  # read through the same buffer as the lines before
        child.wait()
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert line == "interrupted", line + rest
    assert answered < BOUND, f"KeyboardInterrupt came {answered:.2f} s after the signal"
    assert rest.split() == ["usable"] and child.returncode == 0, rest


LOCK_CASES = [
    (veskar.nj_newick_from_alignment_u8, 1500, dict(nj_approx="exact")),
    (veskar.nj_newick_from_alignment_u8, 1200, dict(nj_approx="top-hits")),
    (veskar.ml_newick_from_alignment_u8, 800, dict(ml_mode="exact")),
    (veskar.ml_newick_from_alignment_u8, 400, dict(ml_mode="compat", bootstrap_niter=200, support_mode="shlike")),
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("build, n, kw", LOCK_CASES, ids=["nj-exact", "nj-top-hits", "ml-exact", "ml-compat"])
def test_other_threads_run_while_a_tree_is_built(build, n, kw, threads):
    aln, names, _ = simulate_jc(n, 200, np.random.default_rng(5))
    done = []

    def builds():
        # Builds again until half a second has passed: on a fast, quiet machine one build can
        # end too soon to show whether the lock was held.
        begin = time.monotonic()
        while not done or time.monotonic() - begin < 0.5:
            done.append(build(aln, names, threads=threads, **kw))

    worker = threading.Thread(target=builds)
    # This thread counts while the build runs. A build that holds the interpreter lock lets it
    # count only when the lock happens to change hands (some thousand counts a second); one
    # without the lock leaves it free to count a million times a second.
    start = time.monotonic()
    worker.start()
    last, longest, counts = time.monotonic(), 0.0, 0
    while worker.is_alive():
        now = time.monotonic()
        longest, last = max(longest, now - last), now
        counts += 1
    worker.join()
    took = time.monotonic() - start
    assert done and done[0].endswith(";") and len(set(done)) == 1
    assert took > 0.3, "the build is too short to show anything"
    assert counts / took > 100_000, f"this thread counted {counts} times in {took:.2f} s"
    assert longest < min(0.2, took / 3), f"this thread stood still for {longest:.2f} s of {took:.2f} s"
    assert done[0] == build(aln, names, threads=threads, **kw)
