"""The guide's examples: every page under docs/guide runs its doctest blocks, in a fresh folder,
through Sphinx's doctest builder, and every page has some."""
import pathlib
import re
import subprocess
import sys

from helpers.processes import python_env

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"


def test_every_guide_page_runs_its_examples(tmp_path):
    run = subprocess.run(
        [sys.executable, "-m", "sphinx", "-b", "doctest", "-q", "-d", str(tmp_path / "doctrees"), str(DOCS),
         str(tmp_path / "out")],
        capture_output=True, text=True, env=python_env(MPLBACKEND="Agg"), cwd=tmp_path, timeout=600)
    report = (tmp_path / "out" / "output.txt").read_text() if (tmp_path / "out" / "output.txt").exists() else ""
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:] + report[-4000:]
    # One "Document: <page>" section per page with doctests; its first "N passed." (before
    # Python 3.13: "N passed and M failed.") counts the examples (the cleanup code comes after).
    counts = {}
    for section in re.split(r"^Document: ", report, flags=re.M)[1:]:
        name, _, body = section.partition("\n")
        passed = re.search(r"^(\d+) passed(?: and \d+ failed)?\.$", body, re.M)
        counts[name.strip()] = int(passed.group(1)) if passed else 0
    pages = sorted(f"guide/{p.stem}" for p in (DOCS / "guide").glob("*.rst") if p.stem != "index")
    assert [p for p in pages if counts.get(p, 0) == 0] == [], report[-4000:]
