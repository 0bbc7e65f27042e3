import pytest

from bayes_sim import simulate_cohort


@pytest.fixture(scope="session")
def small_data():
    """A small problem for the chain-level tests: n=60 samples, p=40 markers."""
    y, m, _, _ = simulate_cohort(11, n=60, p=40, n_qtl=4, keep=0.3)
    return y, m
