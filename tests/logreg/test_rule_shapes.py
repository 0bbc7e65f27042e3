"""The rule fit refuses y, weights and rows of x out of step, naming the argument and both shapes."""
import pytest

import veskar
from helpers.shape_refusals import assert_shape_refusal

X = [[0, 1], [1, 0], [1, 1]]

# (arguments, blamed argument, shape given, shape expected, the older text that follows)
SHAPES = [
    (dict(x=X, y=[0.0, 1.0]), "y", "(2,)", "(3,)", "y length must match number of rows in x"),
    (dict(x=X, y=[0.0, 1.0, 1.0, 0.0]), "y", "(4,)", "(3,)", "y length must match number of rows in x"),
    (dict(x=X, y=[0.0, 1.0, 1.0], weights=[1.0, 1.0]), "weights", "(2,)", "(3,)",
     "weights length must match number of rows in x"),
    # y and weights agree: x is the one out of step
    (dict(x=X, y=[0.0, 1.0], weights=[1.0, 1.0]), "x", "(3, 2)", "(2, 2)", "y length must match number of rows in x"),
    (dict(x=[[0, 1], [1, 0, 1], [1, 1]], y=[0.0, 1.0, 1.0]), "x[1]", "(3,)", "(2,)", "x must be a rectangular matrix"),
    # a ragged row is found before a value other than 0/1 in a later row
    (dict(x=[[0, 1], [1], [2, 1]], y=[0.0, 1.0, 1.0]), "x[1]", "(1,)", "(2,)", "x must be a rectangular matrix"),
]


@pytest.mark.parametrize("kw, arg, given, expected, older", SHAPES, ids=[f"{s[1]}{s[2]}" for s in SHAPES])
def test_wrong_shape_names_the_argument_and_both_shapes(kw, arg, given, expected, older):
    assert_shape_refusal(lambda: veskar.fit_best_and_not(**kw), arg, given, expected, older)


def test_an_unknown_response_is_still_reported_before_the_shapes():
    with pytest.raises(RuntimeError) as info:
        veskar.fit_best_and_not(x=X, y=[0.0], response="gaussian")
    assert str(info.value) == "invalid response: must be 'binary' or 'continuous'"
