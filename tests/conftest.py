import os

# The references' dense algebra runs on numpy's OpenBLAS; with its own worker threads a small
# inverse stalls for seconds on a machine that parallel builds keep busy. Single-threaded it
# takes milliseconds (the module's scans run on their own pools either way).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import pytest

from helpers.processes import keep_sanitizer_preload_from_children

keep_sanitizer_preload_from_children()


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)
