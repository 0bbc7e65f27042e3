import numpy as np
import pytest

from helpers.plink import pack_bed_rows
from helpers.structure import structured_cohort


@pytest.fixture(scope="module")
def cohort():
    """Three populations (Fst 0.08), 2400 markers x 240 samples, 2% missing: (dosages, labels,
    packed rows)."""
    g, labels = structured_cohort(np.random.default_rng(20261214), 2400, 240)
    return g, labels, pack_bed_rows(g)
