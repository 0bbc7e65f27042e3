"""Code run in a fresh interpreter: for what must not take the test process down with it
(a fatal signal), or needs process-wide settings (resource limits) or several processes."""
import subprocess
import sys
import textwrap


def python_command(code: str) -> list:
    return [sys.executable, "-c", textwrap.dedent(code)]


def run_python(code: str, timeout: float = 60) -> str:
    """Runs code in a new interpreter; it must exit with status 0. Returns its standard output."""
    out = subprocess.run(python_command(code), capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stderr}"
    return out.stdout
