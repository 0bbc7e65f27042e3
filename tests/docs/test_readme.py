"""The README's quick start runs as written: its Python block, and its shell block with the
`veskar` command (run as `python -m veskar`, the same entry point as the console script)."""
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pandas as pd

from helpers.processes import python_env

README = Path(__file__).resolve().parents[2] / "README.md"


def quick_start_blocks():
    text = README.read_text()
    section = text.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    blocks = dict(re.findall(r"```(python|sh)\n(.*?)```", section, re.S))
    return blocks["python"], blocks["sh"]


def test_quick_start_python(tmp_path):
    code, _ = quick_start_blocks()
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path,
                         env=python_env(MPLBACKEND="Agg"), timeout=300)
    assert run.returncode == 0, run.stderr
    table = pd.read_csv(tmp_path / "demo.glm.tsv", sep="\t")
    assert len(table) == 20_000 and (tmp_path / "demo.manhattan.png").stat().st_size > 0
    assert "V(G)" in run.stdout and "P" in run.stdout


def test_quick_start_shell(tmp_path):
    _, script = quick_start_blocks()
    lines = [line for line in script.splitlines() if line.strip()]
    assert all(line.startswith("veskar ") for line in lines)
    for line in lines:
        args = shlex.split(line)[1:]
        run = subprocess.run([sys.executable, "-m", "veskar", *args], capture_output=True, text=True, cwd=tmp_path,
                             env=python_env(MPLBACKEND="Agg"), timeout=300)
        assert run.returncode == 0, (line, run.stderr)
    outputs = sorted(p.name for p in tmp_path.iterdir())
    assert {"demo.glm.tsv", "demo.log", "demo.glm.manhattan.png", "demo.glm.qq.png"} <= set(outputs), outputs
