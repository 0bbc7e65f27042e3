# The site: install, quick start, the user guide, the API reference from the module's own
# docstrings (numpydoc layout, a page per function and class), the command line from its parser
# and the changelog. The guide's and the quick start's examples run as doctests
# (`sphinx-build -b doctest`, tests/docs) and the plots are drawn at build time.
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "_ext"))

from veskar._version import __version__ as release

project = "veskar"
copyright = "2026, the veskar developers"
version = release
extensions = ["sphinx.ext.autodoc", "sphinx.ext.autosummary", "sphinx.ext.doctest", "numpydoc",
              "matplotlib.sphinxext.plot_directive", "cli_reference"]
# api/<topic>.rst list their names in autosummary tables; the page of each is generated into
# api/generated/ (git-ignored, rewritten by every build) from _templates/autosummary.
autosummary_generate = True
autosummary_generate_overwrite = True
templates_path = ["_templates"]
autodoc_default_options = {"members": True, "undoc-members": True}
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
html_theme = "alabaster"
html_static_path = ["_static"]
html_css_files = ["wrap.css"]
html_show_sphinx = False
html_title = f"veskar {release}"
# The whole tree in every page's sidebar, down to the guide's and the reference's topic pages: a
# function is two clicks away (its topic, then its name in the topic's table).
html_sidebars = {"**": ["about.html", "navigation.html", "relations.html", "searchbox.html"]}
html_theme_options = {
    "description": "Fast kernels for statistical genetics, from Python and the shell",
    "sidebar_collapse": False,
    "page_width": "1100px",
}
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
