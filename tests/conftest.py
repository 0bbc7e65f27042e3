import numpy as np
import pytest

from helpers.processes import keep_sanitizer_preload_from_children

keep_sanitizer_preload_from_children()


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)
