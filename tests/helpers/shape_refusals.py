"""A refused shape: an InputError naming the argument, the shape given and the one expected before
the older text, raised before anything is written."""
import numpy as np
import pytest

import veskar


def assert_shape_refused(fn, kwargs, arg, given, expected, older):
    before = {k: v.copy() for k, v in kwargs.items() if isinstance(v, np.ndarray)}
    with pytest.raises(veskar.InputError) as info:
        fn(**kwargs)
    err = info.value
    assert isinstance(err, ValueError) and isinstance(err, RuntimeError)  # older handlers still catch it
    text = str(err)
    assert text.startswith(f"{arg} has shape {given}, expected {expected}"), text
    assert text.endswith(": " + older), text
    for k, v in before.items():
        np.testing.assert_array_equal(kwargs[k], v)
