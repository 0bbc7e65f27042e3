"""Other processes started by the tests: child interpreters that import veskar, and keeping a
sanitizer run's preloaded runtimes away from the peer programs (plink, bcftools, quicktree...)."""
import os
import sys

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


def address_sanitizer_loaded():
    """Whether this process runs with the address sanitizer (which reserves terabytes of address
    space and holds freed memory back)."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()
