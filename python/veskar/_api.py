"""What the package's public functions share."""

from collections.abc import Callable
from typing import TypeVar

F = TypeVar("F", bound=Callable[..., object])


def public(fn: F) -> F:
    """Names the package as the function's home, where users import it from (as the kernels)."""
    fn.__module__ = "veskar"
    return fn
