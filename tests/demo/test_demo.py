"""The demo pipeline (examples/demo.py) runs to its end on the module under test and writes its
pictures as PNG files into the folder it is given, printing their paths."""
import re
import subprocess
import sys
from pathlib import Path

from helpers.processes import python_env

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"
PLOTS = ["gwas_manhattan.png", "gwas_qq.png", "gwas_pcs.png", "ancestry.png", "bsa_delta_snp_index.png"]


def png_size(data):
    """Width and height from a PNG's header chunk."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_demo_runs_and_writes_its_plots(tmp_path):
    out = tmp_path / "plots"
    r = subprocess.run([sys.executable, str(DEMO), "--out", str(out)], capture_output=True, text=True, timeout=1800,
                       cwd=tmp_path, env=python_env())
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
    printed = [Path(line.split("plot: ", 1)[1]) for line in r.stdout.splitlines() if line.lstrip().startswith("plot: ")]
    assert [p.name for p in printed] == PLOTS
    assert sorted(out.iterdir()) == sorted(printed)
    for path in printed:
        width, height = png_size(path.read_bytes())
        assert width >= 500 and height >= 300, path


def test_long_steps_of_the_scripts_say_they_are_running():
    """The first build runs for minutes: the scripts' ticker speaks at least every 10 s on stderr,
    and hands back the step's own exit status."""
    script = Path(__file__).resolve().parents[2] / "scripts" / "progress.sh"
    r = subprocess.run(["bash", "-c", f". {script}; progress step sleep 11 && progress fail sh -c 'exit 3'"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 3 and r.stdout == ""
    # One tick for the 11 s step, at 10 s (11 where the machine is slow to wake the ticker).
    assert len(r.stderr.splitlines()) == 1 and re.fullmatch(r"step: still running \(1[01] s\)", r.stderr.strip())
