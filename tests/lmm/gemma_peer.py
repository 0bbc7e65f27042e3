"""GEMMA as an independent peer for REML variance components: writes its text inputs under a
test's tmp_path, runs it, and reads its log."""
import re
import shutil
import subprocess

import numpy as np

GEMMA = shutil.which("gemma")


def _write_inputs(d, kernels, y, covar):
    names = []
    for i, k in enumerate(kernels):
        name = d / f"k{i}.txt"
        np.savetxt(name, k, fmt="%.17g", delimiter="\t")
        names.append(name.name)
    np.savetxt(d / "y.txt", y, fmt="%.17g")
    args = ["-p", "y.txt"]
    if covar is not None:
        # GEMMA adds no intercept when covariates are given: they go in as they are.
        np.savetxt(d / "c.txt", covar, fmt="%.17g", delimiter="\t")
        args += ["-c", "c.txt"]
    if len(kernels) == 1:
        args += ["-k", names[0]]
    else:
        (d / "mk.txt").write_text("".join(f"{d / n}\n" for n in names))
        args += ["-mk", "mk.txt"]
    return args


def _run(d, args, out):
    subprocess.run(["gemma", *args, "-o", out], cwd=d, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env={"PATH": "/usr/bin:/bin", "OPENBLAS_NUM_THREADS": "1"})
    return (d / "output" / f"{out}.log.txt").read_text()


def _numbers(log, label):
    m = re.search(re.escape(label) + r"\s*=\s*([^\n]*)", log)
    assert m, f"{label!r} not in GEMMA's log"
    return np.array([float(v) for v in m.group(1).split()])


def gemma_vc_reml(d, kernels, y, covar=None):
    """GEMMA's REML variance components (-vc 2): one per kernel, residual last."""
    args = _write_inputs(d, kernels, y, covar)
    return _numbers(_run(d, args + ["-vc", "2"], "vc"), "## sigma2 estimates")


def gemma_lmm_null(d, kinship, y, covar=None):
    """GEMMA's null-model REML estimates (vg, ve) of its linear mixed model (-lmm), which
    needs markers to scan: a few random ones in BIMBAM text."""
    args = _write_inputs(d, [kinship], y, covar)
    g = np.random.default_rng(0).integers(0, 3, size=(3, len(y)))
    (d / "g.txt").write_text("".join(f"m{j}, A, G, " + ", ".join(map(str, row)) + "\n" for j, row in enumerate(g)))
    log = _run(d, args + ["-g", "g.txt", "-lmm", "1"], "lmm")
    return _numbers(log, "## vg estimate in the null model")[0], _numbers(log, "## ve estimate in the null model")[0]
