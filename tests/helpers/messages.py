"""Messages of refused arguments: a prefix naming the argument's shape, the older text after it."""
import re

# The argument (or one row of it, "x[1]"), its shape, the one expected, the others it was held to.
SHAPE_PREFIX = re.compile(r"^(\w+(?:\[\d+\])?) has shape \(([\d, ]*)\), expected \(([\d, ]*)\)"
                          r"(?: \(as (?:[^()]|\([^()]*\))*\))?: ")


def older_text(error):
    """The text after the shape prefix (all of it when there is none). A prefixed refusal must be
    a ValueError as well as the RuntimeError callers once caught, and name a different shape."""
    text = str(error)
    m = SHAPE_PREFIX.match(text)
    if not m:
        return text
    assert isinstance(error, ValueError) and isinstance(error, RuntimeError), type(error).__mro__
    assert m.group(2) != m.group(3), text
    return text[m.end():]
