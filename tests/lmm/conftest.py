"""Fixtures of the mixed-model tests."""
import pytest

from lmm_reference import make_cohort


@pytest.fixture
def cohort(rng):
    return make_cohort(rng)
