"""Wrong shapes in the Omega products and the packed randomised SVD: the argument out of step is
named with the shape it has and the one expected, before the older text, as a ValueError that is
still a RuntimeError."""
import numpy as np
import pytest

import veskar
from helpers.shape_refusals import assert_shape_refused

M, N, K = 4, 3, 2  # markers, samples, columns of omega
Z = np.zeros
F32 = np.float32


def product(n_omega_rows, **over):
    return dict(g=Z((M, N), np.uint8), omega=Z((n_omega_rows, K), F32), f=np.full(M, 0.5, F32)) | over


def a_inplace(**over):
    return product(N, out=Z((M, K), F32)) | over


def at_inplace(**over):
    return product(M, out=Z((N, K), F32)) | over


def power_step(**over):
    return product(N, y_out=Z((N, K), F32), g_small_out=Z((M, K), F32)) | over


def packed(**over):
    return dict(packed=np.full((4, 3), 0b10011100, np.uint8), n_samples=10, k=2) | over


LENGTH = "shape mismatch: {} length={} expected {}"

# (entry, arguments, blamed argument, shape given, shape expected, the older text that follows)
SHAPES = [
    ("admx_multiply_a_omega", product(M), "omega", "(4, 2)", "(3, 2)",
     "shape mismatch: G is (4,3), omega is (4,2), expected omega rows == G cols"),
    ("admx_multiply_a_omega", product(N, f=Z(N, F32)), "f", "(3,)", "(4,)", LENGTH.format("f", 3, 4)),
    ("admx_multiply_at_omega", product(N), "omega", "(3, 2)", "(4, 2)",
     "shape mismatch: G is (4,3), omega is (3,2), expected omega rows == G rows"),
    # g given samples by markers: omega and f agree on the markers, so g is blamed.
    ("admx_multiply_at_omega", product(M, g=Z((N, M), np.uint8)), "g", "(3, 4)", "(4, 4)",
     "shape mismatch: G is (3,4), omega is (4,2), expected omega rows == G rows"),
    ("admx_multiply_at_omega", product(M, f=Z(5, F32)), "f", "(5,)", "(4,)", LENGTH.format("f", 5, 4)),
    ("admx_multiply_a_omega_inplace", a_inplace(f=Z(2, F32)), "f", "(2,)", "(4,)", LENGTH.format("f", 2, 4)),
    ("admx_multiply_a_omega_inplace", a_inplace(omega=Z((M, K), F32)), "omega", "(4, 2)", "(3, 2)",
     LENGTH.format("omega", 8, 6)),
    ("admx_multiply_a_omega_inplace", a_inplace(out=Z((N, K), F32)), "out", "(3, 2)", "(4, 2)",
     LENGTH.format("out", 6, 8)),
    ("admx_multiply_at_omega_inplace", at_inplace(omega=Z((N, K), F32)), "omega", "(3, 2)", "(4, 2)",
     "shape mismatch: G rows=4, omega rows=3"),
    ("admx_multiply_at_omega_inplace", at_inplace(f=Z(5, F32)), "f", "(5,)", "(4,)", LENGTH.format("f", 5, 4)),
    ("admx_multiply_at_omega_inplace", at_inplace(out=Z((M, K), F32)), "out", "(4, 2)", "(3, 2)",
     LENGTH.format("out", 8, 6)),
    ("admx_rsvd_power_step_inplace", power_step(omega=Z((M, K), F32)), "omega", "(4, 2)", "(3, 2)",
     LENGTH.format("omega", 8, 6)),
    ("admx_rsvd_power_step_inplace", power_step(g_small_out=Z((M, 3), F32)), "g_small_out", "(4, 3)", "(4, 2)",
     LENGTH.format("out", 12, 8)),
    ("admx_rsvd_power_step_inplace", power_step(y_out=Z((2, K), F32)), "y_out", "(2, 2)", "(3, 2)",
     LENGTH.format("out", 4, 6)),
    ("rsvd_packed_subset", packed(n_samples=7), "packed", "(4, 3)", "(4, 2)",
     "packed second dimension mismatch: got 3, expected 2"),
    ("rsvd_packed_subset", packed(n_samples=13), "packed", "(4, 3)", "(4, 4)",
     "packed second dimension mismatch: got 3, expected 4"),
]


@pytest.mark.parametrize("entry, kwargs, arg, given, expected, older", SHAPES,
                         ids=[f"{s[0]}-{s[2]}{s[3]}" for s in SHAPES])
def test_wrong_shape_names_the_argument_and_both_shapes(entry, kwargs, arg, given, expected, older):
    assert_shape_refused(getattr(veskar, entry), kwargs, arg, given, expected, older)


def test_the_others_are_named_with_their_shapes():
    with pytest.raises(ValueError) as info:
        veskar.admx_multiply_at_omega_inplace(**at_inplace(omega=Z((N, K), F32)))
    assert str(info.value) == ("omega has shape (3, 2), expected (4, 2) (as g (4, 3), f (4,)): "
                               "shape mismatch: G rows=4, omega rows=3")

