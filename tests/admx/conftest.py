import pytest

from admx_reference import simulate


@pytest.fixture
def cohort(rng):
    """A small admixed cohort: (g, true P, true Q)."""
    return simulate(rng, 300, 120, 3)
