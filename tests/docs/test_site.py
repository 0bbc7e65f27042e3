"""The site's frame. The API reference's topic pages: every public name of the package is listed
on exactly one of them, every listed name exists, and each topic page sits in the reference's table
of contents beside a link to its guide page. The front page lists the site, the install page the
package's extras and oldest Python, and the changelog opens with this release."""
import importlib
import pathlib
import re

import pytest

import veskar

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
API = DOCS / "api"
# Topics without a guide page of their own.
NO_GUIDE = {"plot", "threads"}


def listed(text):
    """(module, name) of every entry of the page's autosummary tables, in order; each table takes
    the module of the last ``currentmodule`` (or ``module``) above it."""
    module, out, in_table = None, [], False
    for line in text.splitlines():
        if m := re.match(r"\.\. (?:current)?module:: (\S+)$", line):
            module = m.group(1)
        elif line.startswith(".. autosummary::"):
            in_table = True
        elif in_table:
            if not line.strip() or line.lstrip().startswith(":"):
                continue
            if line.startswith("   "):
                out.append((module, line.strip().lstrip("~")))
            else:
                in_table = False
    return out


def topic_pages():
    return sorted(p for p in API.glob("*.rst") if p.stem != "index")


def test_listing_reads_tables_and_modules():
    text = """Title
=====

.. currentmodule:: veskar

.. autosummary::
   :toctree: generated

   gwas
   ~glmf32

Other
-----

Prose that names pca.

.. module:: veskar.plot

.. autosummary::

   qq

.. currentmodule:: veskar.mixed

.. autosummary::

   LmmScanner
"""
    assert listed(text) == [("veskar", "gwas"), ("veskar", "glmf32"), ("veskar.plot", "qq"),
                            ("veskar.mixed", "LmmScanner")]


def test_every_public_name_is_on_exactly_one_topic_page():
    places = {}
    for page in topic_pages():
        for module, name in listed(page.read_text()):
            if module == "veskar":
                places.setdefault(name, []).append(page.stem)
    twice = {name: pages for name, pages in places.items() if len(pages) > 1}
    assert twice == {}
    assert sorted(set(veskar.__all__) - set(places)) == []
    assert sorted(set(places) - set(veskar.__all__)) == []


@pytest.mark.parametrize("module", ["veskar.plot", "veskar.structure", "veskar.varcomp"])
def test_every_public_name_of_a_package_module_is_listed(module):
    """Under its own module, or under veskar where the package exports the same object."""
    everywhere = {entry for page in topic_pages() for entry in listed(page.read_text())}
    mod = importlib.import_module(module)
    missing = [name for name in mod.__all__ if (module, name) not in everywhere
               and not (("veskar", name) in everywhere and getattr(veskar, name, None) is getattr(mod, name))]
    assert missing == []


def test_every_listed_name_exists_in_its_module():
    missing = []
    for page in topic_pages():
        entries = listed(page.read_text())
        assert entries, f"{page.name} lists nothing"
        for module, name in entries:
            if not hasattr(importlib.import_module(module), name):
                missing.append(f"{page.stem}: {module}.{name}")
    assert missing == []


def test_every_table_gives_each_name_a_page():
    """A table without its toctree would list names that lead nowhere from the sidebar."""
    for page in topic_pages():
        tables = re.findall(r"^\.\. autosummary::\n((?:   :.*\n)*)", page.read_text(), re.M)
        assert tables, page.name
        assert all("   :toctree: generated\n" in options for options in tables), page.name


def test_topic_pages_are_in_the_reference_and_link_their_guide_page():
    index = (API / "index.rst").read_text()
    toc = re.search(r"\.\. toctree::\n((?:   .*\n|\n)+)", index).group(1)
    entries = [line.strip() for line in toc.splitlines() if line.strip() and not line.strip().startswith(":")]
    assert sorted(entries) == sorted(p.stem for p in topic_pages())
    for page in topic_pages():
        if page.stem in NO_GUIDE:
            continue
        assert f":doc:`/guide/{page.stem}`" in page.read_text(), page.name


@pytest.mark.parametrize("page", ["install", "quickstart", "guide/index", "api/index", "cli", "changelog"])
def test_front_page_lists_the_site(page):
    text = (DOCS / "index.rst").read_text()
    toc = text[text.index(".. toctree::"):]
    assert f"\n   {page}\n" in toc + "\n"
    assert (DOCS / f"{page}.rst").exists()
    assert not (DOCS / f"{page}.rst").read_text().startswith(":orphan:")


def test_changelog_opens_with_this_release():
    """A new version number needs its entry in the changelog."""
    text = (DOCS / "changelog.rst").read_text()
    first = re.search(r"^(\S+)\n-+\n", text, re.M)
    assert first is not None and first.group(1) == veskar._version.__version__


def test_install_page_names_the_packages_extras_and_oldest_python():
    pyproject = (DOCS.parent / "pyproject.toml").read_text()
    extras = re.search(r"^\[project\.optional-dependencies\]\n((?:\w+ = .*\n)+)", pyproject, re.M).group(1)
    names = re.findall(r"^(\w+) = ", extras, re.M)
    oldest = re.search(r'^requires-python = ">=(\d+\.\d+)"', pyproject, re.M).group(1)
    text = (DOCS / "install.rst").read_text()
    table = re.findall(r"^``(\w+)``  ", text, re.M)
    assert names and sorted(table) == sorted(names)
    assert f"CPython {oldest} or later" in text


def test_front_page_renders_its_purpose_its_scan_and_the_task_pages(tmp_path):
    """The front page alone, built to HTML with the site's configuration (the pages it links
    stand in as stubs): it says what the package is for, shows the one-call scan and its plot,
    and links every task page of the guide."""
    import shutil
    import subprocess
    import sys

    from helpers.processes import python_env

    src = tmp_path / "src"
    src.mkdir()
    shutil.copy(DOCS / "conf.py", src / "conf.py")
    shutil.copytree(DOCS / "_ext", src / "_ext")
    shutil.copytree(DOCS / "_static", src / "_static")
    shutil.copy(DOCS / "index.rst", src / "index.rst")
    guide = sorted(p.stem for p in (DOCS / "guide").glob("*.rst") if p.stem != "index")
    for page in ["install", "quickstart", "cli", "changelog", "api/index", "guide/index",
                 *(f"guide/{g}" for g in guide)]:
        (src / page).parent.mkdir(parents=True, exist_ok=True)
        (src / f"{page}.rst").write_text(f"{page}\n{'=' * len(page)}\n")
    run = subprocess.run([sys.executable, "-m", "sphinx", "-b", "html", "-q", "-D", "autosummary_generate=0",
                          str(src), str(tmp_path / "html")], capture_output=True, text=True,
                         env=python_env(MPLBACKEND="Agg"), timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    html = (tmp_path / "html" / "index.html").read_text()
    text = re.sub(r"\s+", " ", re.sub(r"<[^>]+>", "", html))
    assert "takes a statistical-genetics study from its files to its answers" in text
    assert "veskar.gwas(" in text and "veskar gwas --bfile cohort" in text
    import matplotlib

    # pyplot adopts a figure it did not make (the page's plt.figure(fig)) from matplotlib 3.11 on;
    # the site is built with that.
    if tuple(int(v) for v in matplotlib.__version__.split(".")[:2]) >= (3, 11):
        assert re.search(r'<img[^>]+src="[^"]*index-1\.png"', html)
    for page in guide:
        assert f'href="guide/{page}.html"' in html, page
    assert "©." not in html and "Powered by" not in html
