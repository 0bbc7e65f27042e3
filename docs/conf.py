# The user guide and the API reference, from the module's own docstrings (numpydoc layout).
# The guide's examples run as doctests (`sphinx-build -b doctest`, tests/docs) and its plots are
# drawn at build time.
project = "veskar"
extensions = ["sphinx.ext.autodoc", "sphinx.ext.autosummary", "sphinx.ext.doctest", "numpydoc",
              "matplotlib.sphinxext.plot_directive"]
autodoc_default_options = {"members": True, "undoc-members": True}
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
html_theme = "alabaster"
# docstrings/ holds the module's docstring sources, compiled into it, not pages.
exclude_patterns = ["_build", "docstrings"]

# Every page's examples run in a fresh temporary folder (their setup writes the example data
# there), removed afterwards.
doctest_global_setup = """
import os, shutil, tempfile
import numpy as np
import veskar
_guide_home = os.getcwd()
_guide_dir = tempfile.mkdtemp(prefix="veskar-guide-")
os.chdir(_guide_dir)
"""
doctest_global_cleanup = """
os.chdir(_guide_home)
shutil.rmtree(_guide_dir, ignore_errors=True)
"""
# Only the guide's doctest directives: the docstrings' examples run in tests/frame.
doctest_test_doctest_blocks = ""
plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 100)]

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
