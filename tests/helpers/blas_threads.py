"""The thread count of every OpenBLAS loaded in this process: the module's (the
scipy-openblas32 wheel's) and numpy's own copy."""
import ctypes
from contextlib import contextmanager

# (getter, setter) names of the builds we meet: the wheels prefix every symbol, numpy's 64-bit
# integer build adds a suffix as well.
_NAMES = [("scipy_openblas_get_num_threads", "scipy_openblas_set_num_threads"),
          ("scipy_openblas_get_num_threads64_", "scipy_openblas_set_num_threads64_"),
          ("openblas_get_num_threads", "openblas_set_num_threads")]


def _controls():
    paths = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "openblas" in path and ".so" in path:
                paths.add(path)
    found = []
    for path in sorted(paths):
        lib = ctypes.CDLL(path)
        for get_name, set_name in _NAMES:
            if hasattr(lib, get_name) and hasattr(lib, set_name):
                setter = getattr(lib, set_name)
                setter.argtypes = [ctypes.c_int]
                found.append((getattr(lib, get_name), setter))
                break
    return found


@contextmanager
def openblas_threads(count):
    """Every loaded OpenBLAS runs `count` threads inside the block."""
    controls = _controls()
    before = [get() for get, _ in controls]
    for _, set_threads in controls:
        set_threads(count)
    try:
        yield
    finally:
        for (_, set_threads), b in zip(controls, before):
            set_threads(b)
