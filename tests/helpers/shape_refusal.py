"""A refused argument of the wrong shape: named, with the shape given and the one expected."""
import pytest

import veskar


def assert_shape_refusal(call, arg, given, expected, older):
    """call() raises veskar.InputError (a ValueError and the RuntimeError callers once caught)
    whose text starts "{arg} has shape {given}, expected {expected}" and ends with the older text."""
    with pytest.raises(ValueError) as info:
        call()
    err = info.value
    assert isinstance(err, veskar.InputError) and isinstance(err, RuntimeError), type(err).__mro__
    text = str(err)
    assert text.startswith(f"{arg} has shape {given}, expected {expected}"), text
    assert text.endswith(": " + older), text
    return text
