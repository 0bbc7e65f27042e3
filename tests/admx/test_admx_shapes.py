"""Wrong shapes in the ADMIXTURE entries: the argument out of step is named with the shape it has
and the one expected, before the older text, as a ValueError that is still a RuntimeError."""
import numpy as np
import pytest

import veskar
from helpers.shape_refusals import assert_shape_refused

M, N, K = 6, 5, 2  # markers, samples, ancestries
ADAM = dict(alpha=0.1, beta1=0.8, beta2=0.9, epsilon=1e-8, t=1)


def gpq(dt=np.float64, names=("p", "q"), **over):
    p, q = names
    args = {"g": np.zeros((M, N), np.uint8), p: np.full((M, K), 0.5, dt), q: np.full((N, K), 0.5, dt)}
    return dict(args, **over)


def em_inplace(dt=np.float64, **over):
    return dict(gpq(dt), p_em=np.zeros((M, K), dt), q_em=np.zeros((N, K), dt)) | over


def adam(f, dt=np.float64, **over):
    base = {f"{f}0": np.full((4, 3), 0.3, dt), f"{f}1": np.full((4, 3), 0.4, dt), f"m_{f}": np.zeros((4, 3), dt),
            f"v_{f}": np.zeros((4, 3), dt)}
    return dict(base, **ADAM) | over


def pair(dt, q2):
    return dict(q1=np.full((2, 3), 0.5, dt), q2=np.zeros(q2, dt))


F32 = np.float32
GPQ_OLD = "shape mismatch: G=({}), P=({}), Q=({})"
EM_OUT_OLD = "output shape mismatch: p_em=[{}], q_em=[{}], expected (6,2) and (5,2)"
Z = np.zeros

# (entry, arguments, blamed argument, shape given, shape expected, the older text that follows)
SHAPES = [
    # One extent out of step: the argument that disagrees with g (or, for K, the later of p and q).
    ("admx_loglikelihood", gpq(q=Z((4, K))), "q", "(4, 2)", "(5, 2)", GPQ_OLD.format("6,5", "6,2", "4,2")),
    ("admx_loglikelihood_f32", gpq(F32, p=Z((7, K), F32)), "p", "(7, 2)", "(6, 2)",
     GPQ_OLD.format("6,5", "7,2", "5,2")),
    ("admx_em_step", gpq(q=Z((N, 3))), "q", "(5, 3)", "(5, 2)", GPQ_OLD.format("6,5", "6,2", "5,3")),
    # A transposed g is out of step with both p and q: g is blamed, not p.
    ("admx_loglikelihood", gpq(g=Z((N, M), np.uint8)), "g", "(5, 6)", "(6, 5)", GPQ_OLD.format("5,6", "6,2", "5,2")),
    ("admx_em_step_inplace", em_inplace(g=Z((N, M), np.uint8)), "g", "(5, 6)", "(6, 5)",
     GPQ_OLD.format("5,6", "6,2", "5,2")),
    ("admx_adam_optimize_f32", gpq(F32, ("p0", "q0"), g=Z((N, M), np.uint8)), "g", "(5, 6)", "(6, 5)",
     "shape mismatch: G=(5,6), P0=(6,2), Q0=(5,2)"),
    ("admx_adam_optimize_f32", gpq(F32, ("p0", "q0"), p0=Z((5, K), F32)), "p0", "(5, 2)", "(6, 2)",
     "shape mismatch: G=(6,5), P0=(5,2), Q0=(5,2)"),
    # The outputs of the in-place EM step have their shapes fixed by g and p.
    ("admx_em_step_inplace", em_inplace(p_em=Z((M, 3))), "p_em", "(6, 3)", "(6, 2)", EM_OUT_OLD.format("6, 3", "5, 2")),
    ("admx_em_step_inplace_f32", em_inplace(F32, q_em=Z((K, N), F32)), "q_em", "(2, 5)", "(5, 2)",
     EM_OUT_OLD.format("6, 2", "2, 5")),
    ("admx_em_step_inplace", em_inplace(p_em=Z(M * K)), "p_em", "(12,)", "(6, 2)", EM_OUT_OLD.format("12", "5, 2")),
    # The four Adam arrays share one shape: the odd one out is blamed.
    ("admx_adam_update_p", adam("p", m_p=Z((4, 2))), "m_p", "(4, 2)", "(4, 3)",
     "shape mismatch in admx_adam_update_p (p0/p1/m_p/v_p)"),
    ("admx_adam_update_q", adam("q", q1=Z((3, 4))), "q1", "(3, 4)", "(4, 3)",
     "shape mismatch in admx_adam_update_q (q0/q1/m_q/v_q)"),
    ("admx_adam_update_p_inplace", adam("p", v_p=Z((3, 3))), "v_p", "(3, 3)", "(4, 3)",
     "shape mismatch in admx_adam_update_p_inplace: p0=[4, 3], m_p=[4, 3], v_p=[3, 3]"),
    ("admx_adam_update_q_inplace_f32", adam("q", F32, q0=Z(12, F32)), "q0", "(12,)", "(4, 3)",
     "shape mismatch in admx_adam_update_q_inplace_f32: q0=[12], m_q=[4, 3], v_q=[4, 3]"),
    ("admx_adam_update_p_inplace_f32", adam("p", F32, p1=Z((4, 2), F32)), "p1", "(4, 2)", "(4, 3)",
     "shape mismatch: p1=[4, 2], expected [4,3]"),
    # Two Q matrices compared: the second is measured against the first.
    ("admx_rmse_f32", pair(F32, (3, 2)), "q2", "(3, 2)", "(2, 3)", "shape mismatch in admx_rmse_f32"),
    ("admx_rmse_f64", pair(np.float64, (2, 4)), "q2", "(2, 4)", "(2, 3)", "shape mismatch in admx_rmse_f64"),
    ("admx_kl_divergence", pair(np.float64, (1, 3)), "q2", "(1, 3)", "(2, 3)", "shape mismatch in admx_kl_divergence"),
]


@pytest.mark.parametrize("entry, kwargs, arg, given, expected, older", SHAPES,
                         ids=[f"{s[0]}-{s[2]}{s[3]}" for s in SHAPES])
def test_wrong_shape_names_the_argument_and_both_shapes(entry, kwargs, arg, given, expected, older):
    assert_shape_refused(getattr(veskar, entry), kwargs, arg, given, expected, older)


def test_the_others_are_named_with_their_shapes():
    with pytest.raises(ValueError) as info:
        veskar.admx_loglikelihood(**gpq(g=np.zeros((N, M), np.uint8)))
    assert str(info.value) == ("g has shape (5, 6), expected (6, 5) (as p (6, 2), q (5, 2)): "
                               "shape mismatch: G=(5,6), P=(6,2), Q=(5,2)")
    with pytest.raises(ValueError) as info:
        veskar.admx_adam_update_p(**adam("p", m_p=np.zeros((4, 2))))
    assert str(info.value) == ("m_p has shape (4, 2), expected (4, 3) (as p0 (4, 3), p1 (4, 3), v_p (4, 3)): "
                               "shape mismatch in admx_adam_update_p (p0/p1/m_p/v_p)")


def test_targets_of_no_two_dimensional_shape_take_it_from_the_input():
    # p0, m_p and v_p agree with each other but are 3-D: p1 gives the shape they must have.
    three = {k: np.zeros((4, 3, 1)) for k in ("p0", "m_p", "v_p")}
    with pytest.raises(ValueError) as info:
        veskar.admx_adam_update_p_inplace(**adam("p", **three))
    assert str(info.value).startswith("p0 has shape (4, 3, 1), expected (4, 3) (as p1 (4, 3)): "), str(info.value)
