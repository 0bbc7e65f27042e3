"""The guide's and the quick start's examples: every page under docs/guide and the quick start run
their doctest blocks, in a fresh folder, through Sphinx's doctest builder, and every such page has
some."""
import pathlib
import re
import subprocess
import sys

from helpers.processes import python_env

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
# Pages outside docs/guide whose examples are required too.
EXAMPLE_PAGES = ["quickstart"]


def test_every_guide_page_runs_its_examples(tmp_path):
    run = subprocess.run(
        # The reference's generated pages hold no examples of their own: not written into the
        # source tree by a test.
        [sys.executable, "-m", "sphinx", "-b", "doctest", "-q", "-D", "autosummary_generate=0",
         "-d", str(tmp_path / "doctrees"), str(DOCS), str(tmp_path / "out")],
        capture_output=True, text=True, env=python_env(MPLBACKEND="Agg"), cwd=tmp_path, timeout=600)
    report = (tmp_path / "out" / "output.txt").read_text() if (tmp_path / "out" / "output.txt").exists() else ""
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:] + report[-4000:]
    # One "Document: <page>" section per page with doctests; its first "N passed." counts the
    # examples (the cleanup code comes after). Python before 3.13 words it "N passed and 0 failed.".
    counts = {}
    for section in re.split(r"^Document: ", report, flags=re.M)[1:]:
        name, _, body = section.partition("\n")
        passed = re.search(r"^(\d+) passed(?: and 0 failed)?\.$", body, re.M)
        counts[name.strip()] = int(passed.group(1)) if passed else 0
    pages = sorted(f"guide/{p.stem}" for p in (DOCS / "guide").glob("*.rst") if p.stem != "index") + EXAMPLE_PAGES
    assert [p for p in pages if counts.get(p, 0) == 0] == [], report[-4000:]


def directive_blocks(text, name):
    """The bodies of the page's ``.. name::`` directives, options left out, dedented."""
    out = []
    for m in re.finditer(rf"^\.\. {name}::.*\n((?:   .*\n|\n)+)", text, re.M):
        lines = [line[3:] for line in m.group(1).splitlines()]
        out.append("\n".join(line for line in lines if not line.startswith(":")))
    return out


def test_quick_start_runs_the_commands_it_shows():
    """Each ``$ veskar ...`` line of the quick start's console blocks is run, as written, by its
    hidden test block."""
    text = (DOCS / "quickstart.rst").read_text()
    shown = [line[2:] for block in directive_blocks(text, "code-block") for line in block.splitlines()
             if line.startswith("$ veskar ")]
    hidden = "\n".join(b for b in directive_blocks(text, "testcode"))
    run = re.findall(r'"(veskar [^"]*)"', hidden)
    assert len(shown) == 2
    assert run == shown


def test_quick_start_is_the_readmes():
    """The page's Python lines are the README's quick start, in its order; its shell lines too."""
    readme = (DOCS.parent / "README.md").read_text().split("## Quick start", 1)[1].split("\n## ", 1)[0]
    blocks = dict(re.findall(r"```(python|sh)\n(.*?)```", readme, re.S))
    text = (DOCS / "quickstart.rst").read_text()
    page = [line[4:] for block in directive_blocks(text, "doctest") for line in block.splitlines()
            if line.startswith(">>> ")]
    wanted = [line for line in blocks["python"].splitlines() if line.strip()]
    assert [line for line in page if line in wanted] == wanted
    shown = [line[2:] for block in directive_blocks(text, "code-block") for line in block.splitlines()
             if line.startswith("$ ")]
    assert shown == [line for line in blocks["sh"].splitlines() if line.strip()]
