"""The FarmCPU loop of examples/farmcpu.py recovers the causal markers of a simulated cohort,
one of them inside a block of markers in strong linkage with it."""
import importlib.util
from pathlib import Path

import numpy as np

import veskar
from helpers.plink import pack_codes

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "farmcpu.py"


def load_example():
    spec = importlib.util.spec_from_file_location("farmcpu_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_example_recovers_the_causal_markers(rng):
    n, m = 800, 4000
    causal = (500, 2100, 3500)
    freq = rng.uniform(0.1, 0.9, m)
    dosage = rng.binomial(2, freq[:, None], size=(m, n))
    # Markers 501-510 copy most calls of causal marker 500: its linked neighbours.
    for r in range(501, 511):
        same = rng.random(n) < 0.9
        dosage[r, same] = dosage[500, same]
    missing = rng.random((m, n)) < 0.01
    codes = np.where(missing, 1, np.array([0, 2, 3])[dosage]).astype(np.uint8)
    covar = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = covar @ [1.0, 0.3] + rng.normal(size=n)
    for k, r in enumerate(causal):
        y += (0.35 + 0.05 * k) * (dosage[r] - dosage[r].mean())
    packed = pack_codes(codes)
    flip = veskar.bed_packed_row_flip_mask(packed, n)
    called = ~missing
    p2 = np.where(called, dosage, 0).sum(1) / (2.0 * called.sum(1))
    maf = np.minimum(p2, 1 - p2).astype(np.float32)
    pos = 5_000 + 250 * np.arange(m, dtype=np.int64)

    p, qtns, rounds, converged = load_example().farmcpu(packed, n, flip, maf, y, covar, pos)
    # The causal markers, or for 500 one marker of its linked block: SUPER keeps one of them.
    block = set(range(500, 511))
    assert {2100, 3500} <= set(qtns) and len(block & set(qtns)) == 1, qtns
    assert len(qtns) == 3
    top = set(np.argsort(p, kind="stable")[:3].tolist())
    assert {2100, 3500} <= top and len(block & top) == 1
    assert converged and 1 < rounds < 10
