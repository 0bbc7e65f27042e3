"""Every analysis of the package gives the same bits whatever the thread count of OpenBLAS
(OPENBLAS_NUM_THREADS) and of the process-wide pool (VESKAR_NUM_THREADS): each read when a process
starts, so the analyses run in child interpreters with both at 1 and at 4, on a cohort large
enough for OpenBLAS to share a product or factorisation of this size among its threads."""
import numpy as np
import pytest

from helpers.plink import write_plink
from helpers.processes import run_isolated

N, M = 420, 900

CHILD = """
prefix, pheno, covar = {prefix!r}, {pheno!r}, {covar!r}
out = {{}}


def keep(name, table, attrs=()):
    out[name + ":table"] = table.to_numpy(dtype=float)
    if attrs:
        out[name + ":attrs"] = np.array([table.attrs[a] for a in attrs], dtype=float)


mixed = ("LAMBDA", "LOGL_ML", "LOGL_REML", "VG", "VE", "H2")
keep("lmm", veskar.gwas(prefix, pheno, covar=covar, model="lmm").iloc[:, 6:], mixed)
keep("lmm at the null's lambda", veskar.gwas(prefix, pheno, covar=covar, model="lmm", lambda_per_marker=False,
                                             pcs=2).iloc[:, 6:], mixed)
keep("lowrank", veskar.gwas(prefix, pheno, covar=covar, model="lowrank", rank=60).iloc[:, 6:], mixed)
keep("glm", veskar.gwas(prefix, pheno, covar=covar, pcs=3).iloc[:, 6:])
kin = veskar.kinship(prefix)
keep("heritability", veskar.heritability(pheno, kin, covar=covar), ("Vp", "logL", "logL_ML"))
keep("heritability of two kinships", veskar.heritability(pheno, [kin, veskar.kinship(prefix, standardize=False)]))
pca = veskar.pca(prefix, k=4)
keep("pca", pca.pcs)
out["pca:eigenvalues"] = np.concatenate([pca.eigenvalues, pca.explained_variance_ratio])
fit = veskar.admixture(prefix, K=3, max_iter=40)
keep("admixture", fit.q)
out["admixture:p"] = fit.p.to_numpy()
out["admixture:loglik"] = np.array([fit.loglik])
np.savez(OUT, **out)
"""


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    d = tmp_path_factory.mktemp("analyses_blas_threads")
    rng = np.random.default_rng(8)
    # Three populations; a phenotype with polygenic, population and marker effects; a covariate.
    pop = rng.integers(0, 3, N)
    freq = rng.uniform(0.05, 0.95, size=(M, 3))
    g = rng.binomial(2, freq[:, pop]).astype(np.int8)
    cov = rng.normal(size=N)
    y = (g[:300].T @ rng.normal(0, 0.05, 300) + 0.5 * pop + 0.8 * g[400] + 0.3 * cov + rng.normal(size=N))
    ids = [f"s{i}" for i in range(N)]
    prefix = write_plink(d / "cohort", g, sample_ids=ids)
    for name, values in (("y", y), ("c", cov)):
        (d / f"{name}.txt").write_text(f"FID IID {name}\n" + "".join(f"f{j} {i} {float(v)!r}\n"
                                                                     for j, (i, v) in enumerate(zip(ids, values))))
    code = CHILD.format(prefix=prefix, pheno=str(d / "y.txt"), covar=str(d / "c.txt"))
    return [run_isolated(d, code, env_threads=t, name=f"threads{t}", extra_env={"OPENBLAS_NUM_THREADS": t})
            for t in (1, 4)]


ANALYSES = ["lmm", "lmm at the null's lambda", "lowrank", "glm", "heritability", "heritability of two kinships",
            "pca", "admixture"]


@pytest.mark.parametrize("analysis", ANALYSES)
def test_the_same_bits_for_any_blas_thread_count(runs, analysis):
    one, four = runs
    keys = sorted(k for k in one if k.split(":")[0] == analysis)
    assert keys and keys == sorted(k for k in four if k.split(":")[0] == analysis)
    for key in keys:
        assert one[key].size and np.isfinite(one[key]).any(), key
        assert one[key].tobytes() == four[key].tobytes(), (key, np.abs(one[key] - four[key]).max())
