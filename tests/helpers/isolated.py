"""Running test code in a fresh interpreter, which builds its own process-wide pool."""
import os
import subprocess
import sys
import textwrap

import numpy as np


def run_isolated(tmp_path, code, env_threads=None, name="out", extra_env=None, path=()):
    """Runs `code` in a fresh interpreter; the code saves arrays to the path in OUT with np.savez.
    env_threads sets VESKAR_NUM_THREADS (unset when None); `path` adds import directories (the
    tests folder, for `helpers`, is always there). Returns the loaded arrays."""
    import veskar

    out = tmp_path / f"{name}.npz"
    env = dict(os.environ)
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(veskar.__file__)), tests, *path])
    env.pop("VESKAR_NUM_THREADS", None)
    if env_threads is not None:
        env["VESKAR_NUM_THREADS"] = str(env_threads)
    env.update(extra_env or {})
    prog = "import numpy as np, veskar\nOUT = %r\n" % str(out) + textwrap.dedent(code)
    subprocess.run([sys.executable, "-c", prog], check=True, env=env, cwd=tmp_path)
    with np.load(out) as z:
        return {k: z[k] for k in z.files}
