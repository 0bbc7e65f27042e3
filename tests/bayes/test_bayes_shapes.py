"""BayesA/B/Cpi refuse y, m and x of samples out of step, naming the argument and both shapes."""
import numpy as np
import pytest

import veskar
from helpers.shape_refusals import assert_shape_refusal

N, P = 6, 3
RNG = np.random.default_rng(50)
Y, M, X = RNG.normal(size=N), RNG.integers(0, 3, size=(P, N)).astype(float), np.ones((N, 2))
X[:, 1] = np.arange(N)
SAMPLERS = [veskar.bayesa, veskar.bayesb, veskar.bayescpi]

# (arguments, blamed argument, shape given, shape expected, the older text that follows)
SHAPES = [
    # without x, m against y: m is blamed (y sets the count)
    (dict(m=M[:, :-1]), "m", "(3, 5)", "(3, 6)", "M cols must match len(y)"),
    (dict(m=M.T.copy()), "m", "(6, 3)", "(6, 6)", "M cols must match len(y)"),
    # y one sample short while m and x agree: y is blamed, not m
    (dict(y=Y[:-1], x=X), "y", "(5,)", "(6,)", "M cols must match len(y)"),
    (dict(m=M[:, :-1], x=X), "m", "(3, 5)", "(3, 6)", "M cols must match len(y)"),
    (dict(x=np.vstack([X, X[:1]])), "x", "(7, 2)", "(6, 2)", "X rows must match len(y)"),
    # a shape refusal comes before a non-finite setting, as before
    (dict(x=X[:-1], df0_b=np.inf), "x", "(5, 2)", "(6, 2)", "X rows must match len(y)"),
]


@pytest.mark.parametrize("sampler", SAMPLERS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("kw, arg, given, expected, older", SHAPES,
                         ids=[f"{s[1]}{s[2]}-{sorted(s[0])}" for s in SHAPES])
def test_wrong_shape_names_the_argument_and_both_shapes(sampler, kw, arg, given, expected, older):
    kw = dict(kw)
    y, m = kw.pop("y", Y), kw.pop("m", M)
    assert_shape_refusal(lambda: sampler(y, m, n_iter=20, burnin=5, seed=1, **kw), arg, given, expected, older)


@pytest.mark.parametrize("sampler", SAMPLERS, ids=lambda f: f.__name__)
def test_a_bad_setting_is_still_reported_before_the_shapes(sampler):
    with pytest.raises(ValueError) as info:
        sampler(Y, M[:, :-1], n_iter=20, burnin=5, r2=2.0)
    assert str(info.value) == "R2 must be in (0, 1)"
