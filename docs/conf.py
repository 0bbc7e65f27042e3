# The API reference, generated from the module's own docstrings (numpydoc layout).
project = "veskar"
extensions = ["sphinx.ext.autodoc", "numpydoc"]
autodoc_default_options = {"members": True, "undoc-members": True}
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
html_theme = "alabaster"
exclude_patterns = ["_build"]

# The module's methods are a descriptor type of its own (fast keyword calls with the borrow
# checks); Sphinx recognises C methods only by CPython's and nanobind's type names and would
# file them as attributes without a signature.
import sphinx.util.inspect as _sphinx_inspect  # noqa: E402

import veskar  # noqa: E402

_method_type = type(veskar.BedChunkReader.next_chunk)
_isattributedescriptor = _sphinx_inspect.isattributedescriptor


def _is_attribute(obj):
    return False if type(obj) is _method_type else _isattributedescriptor(obj)


_sphinx_inspect.isattributedescriptor = _is_attribute
