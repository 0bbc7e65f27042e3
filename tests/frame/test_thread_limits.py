"""Thread pools under an address-space limit (ulimit -v, a batch scheduler's memory cap): a large
`threads` must neither end the process nor leave anything behind that ends it at a later call."""
import pytest

from helpers.processes import address_sanitizer_loaded, run_python

pytestmark = pytest.mark.skipif(address_sanitizer_loaded(),
                                reason="the address sanitizer reserves more address space than any limit")

_CHILD = """
    import resource, sys, time
    import numpy as np
    import veskar

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

    rng = np.random.default_rng(7)
    n, m = 200, 3000
    y = rng.normal(size=n)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    ixx = np.linalg.inv(x.T @ x)
    g = rng.binomial(2, 0.3, size=(m, n)).astype(np.float32)
    expected = veskar.glmf32(y, x, ixx, g, threads=1)

    limit = {limit}
    if limit is None:
        limit = vm_size() + (1 << 30)
    elif vm_size() > limit - (256 << 20):
        print("skip: the interpreter alone is near the limit")
        sys.exit(0)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    # A pool of one worker starts no thread and needs no room for one.
    assert np.array_equal(veskar.glmf32(y, x, ixx, g, threads=1, step=0), expected)
    try:
        # Many small blocks: the pool asks for its workers again and again.
        for _ in range(3):
            got = veskar.glmf32(y, x, ixx, g, step=16, threads={threads})
            assert np.array_equal(got, expected), "a clamped pool changed the result"
        print("same")
    except RuntimeError as e:
        print("refused", e)
    # Later, unrelated calls: nothing of the large call may be left to start threads now.
    for threads in (0, 2, 1):
        assert np.array_equal(veskar.glmf32(y, x, ixx, g, threads=threads), expected)
        time.sleep(0.1)
    print("alive")
"""


@pytest.mark.parametrize("threads, limit", [(1024, None), (128, 4 << 30), (1 << 20, None)],
                         ids=["1024-with-1GiB-headroom", "128-under-4GiB", "2^20-with-1GiB-headroom"])
def test_large_threads_under_address_space_limit_keeps_the_interpreter(threads, limit):
    out = run_python(_CHILD.format(threads=threads, limit=limit), VESKAR_NUM_THREADS="")
    if out.startswith("skip:"):
        pytest.skip(out.strip())
    lines = out.split()
    # Enough room for one pool per processor: the call runs, clamped, and gives threads=1's bits.
    assert lines[0] == "same", out
    assert lines[-1] == "alive", out


def test_pool_without_room_for_its_threads_is_a_runtime_error():
    # Too little address space for even one more thread stack: the call fails cleanly, and a
    # serial call still runs afterwards.
    out = run_python("""
        import os, resource
        import numpy as np
        import veskar
        if len(os.sched_getaffinity(0)) < 2:
            print("skip: one processor needs no worker threads")
            raise SystemExit(0)
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        y = np.arange(6.0); x = np.ones((6, 1)); ixx = np.linalg.inv(x.T @ x)
        g = np.arange(12, dtype=np.float32).reshape(2, 6)
        expected = veskar.glmf32(y, x, ixx, g, threads=1)
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 20), vm + (1 << 20)))
        try:
            veskar.glmf32(y, x, ixx, g, threads=64)
            print("ran")
        except RuntimeError as e:
            print("refused:", e)
        assert np.array_equal(veskar.glmf32(y, x, ixx, g, threads=1), expected)
        print("alive")
    """, VESKAR_NUM_THREADS="")
    if out.startswith("skip:"):
        pytest.skip(out.strip())
    assert out.startswith("refused: thread pool:"), out
    assert out.split()[-1] == "alive", out
