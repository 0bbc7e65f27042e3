"""A refused shape: an InputError naming the argument, the shape given and the one expected before
the older text, raised before anything is written."""
import numpy as np
import pytest

import veskar


def assert_shape_refusal(call, arg, given, expected, older):
    """call() raises veskar.InputError (a ValueError and the RuntimeError callers once caught)
    whose text starts "{arg} has shape {given}, expected {expected}" and ends with the older text.
    Returns the text."""
    with pytest.raises(veskar.InputError) as info:
        call()
    err = info.value
    assert isinstance(err, ValueError) and isinstance(err, RuntimeError)  # older handlers still catch it
    text = str(err)
    assert text.startswith(f"{arg} has shape {given}, expected {expected}"), text
    assert text.endswith(": " + older), text
    return text


def assert_shape_refused(fn, kwargs, arg, given, expected, older):
    """As assert_shape_refusal for fn(**kwargs), which must leave its array arguments unchanged."""
    before = {k: v.copy() for k, v in kwargs.items() if isinstance(v, np.ndarray)}
    assert_shape_refusal(lambda: fn(**kwargs), arg, given, expected, older)
    for k, v in before.items():
        np.testing.assert_array_equal(kwargs[k], v)
