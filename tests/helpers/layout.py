"""Checks that a call reads a strided 1-D input as its contiguous copy."""
import numpy as np


def contiguous(kwargs):
    """The same arguments with every array made C-contiguous."""
    return {k: np.ascontiguousarray(v) if isinstance(v, np.ndarray) else v for k, v in kwargs.items()}


def outcome(call):
    """('ok', result) or ('raised', type, message) of a call."""
    try:
        return ("ok", call())
    except Exception as e:
        return ("raised", type(e), str(e))


def assert_same_outcome(strided_call, contiguous_call):
    """The strided call returns what the contiguous one returns, or raises as it does."""
    got, want = outcome(strided_call), outcome(contiguous_call)
    assert got[0] == want[0], (got, want)
    if got[0] == "raised":
        assert got[1:] == want[1:]
        return
    a, b = got[1], want[1]
    a = a if isinstance(a, tuple) else (a,)
    b = b if isinstance(b, tuple) else (b,)
    assert len(a) == len(b)
    for u, v in zip(a, b):
        if isinstance(u, np.ndarray):
            np.testing.assert_array_equal(u, v)
        else:
            assert u == v or (u != u and v != v)
