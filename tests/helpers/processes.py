"""Other processes started by the tests: child interpreters that import veskar, and keeping a
sanitizer run's preloaded runtimes away from the peer programs (plink, bcftools, quicktree...)."""
import os
import subprocess
import sys
import textwrap

import numpy as np

_KEPT_PRELOAD = "VESKAR_SANITIZER_PRELOAD"


def keep_sanitizer_preload_from_children():
    """A sanitizer run preloads its runtimes into the test interpreter. Taken out of the
    environment here, they reach no peer program; python_env() hands them to child interpreters."""
    preload = os.environ.get("LD_PRELOAD", "")
    if "libasan" in preload or "libubsan" in preload:
        os.environ[_KEPT_PRELOAD] = os.environ.pop("LD_PRELOAD")


def python_env(**extra):
    """The environment of a child interpreter that imports veskar and the test helpers: this
    process's import path, the sanitizer runtimes when this run has them, and `extra`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if env.get(_KEPT_PRELOAD):
        env["LD_PRELOAD"] = env[_KEPT_PRELOAD]
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_isolated(tmp_path, code, env_threads=None, name="out", extra_env=None):
    """Runs `code` in a fresh interpreter, which builds its own process-wide pool; the code saves
    arrays to the path in OUT with np.savez. env_threads sets VESKAR_NUM_THREADS (unset when None).
    Returns the loaded arrays."""
    env = python_env(**(extra_env or {}))
    env.pop("VESKAR_NUM_THREADS", None)
    if env_threads is not None:
        env["VESKAR_NUM_THREADS"] = str(env_threads)
    out = tmp_path / f"{name}.npz"
    prog = f"import numpy as np, veskar\nOUT = {str(out)!r}\n" + textwrap.dedent(code)
    subprocess.run([sys.executable, "-c", prog], check=True, env=env, cwd=tmp_path)
    with np.load(out) as z:
        return {k: z[k] for k in z.files}


def python_command(code):
    """The command line of a child interpreter that runs `code` (dedented)."""
    return [sys.executable, "-c", textwrap.dedent(code)]


def run_python(code, timeout=60, **extra):
    """Runs `code` in a child interpreter (python_env(**extra)), for what must not take the test
    process down (a fatal signal) or needs process-wide settings; it must exit with status 0.
    Returns its standard output."""
    out = subprocess.run(python_command(code), capture_output=True, text=True, timeout=timeout,
                         env=python_env(**extra))
    assert out.returncode == 0, f"exit {out.returncode}: {out.stderr}"
    return out.stdout


def address_sanitizer_loaded():
    """Whether this process runs with the address sanitizer (which reserves terabytes of address
    space and holds freed memory back)."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()
