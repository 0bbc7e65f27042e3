"""Variance components by AI-REML from phenotypes and kinships by sample ID, against a REML
maximum found by scipy in the test."""
import numpy as np
import pandas as pd
import pytest
from scipy import optimize

import veskar
from helpers.processes import run_isolated
from lmm.gemma_peer import GEMMA, _numbers, _run, _write_inputs


def neg_reml(log_theta, kins, x, y):
    """Minus the restricted log-likelihood (up to a constant) at components exp(log_theta), the
    residual last."""
    theta = np.exp(log_theta)
    v = sum(t * k for t, k in zip(theta, kins)) + theta[-1] * np.eye(len(y))
    c = np.linalg.cholesky(v)
    vi_x = np.linalg.solve(c.T, np.linalg.solve(c, x))
    vi_y = np.linalg.solve(c.T, np.linalg.solve(c, y))
    xvx = x.T @ vi_x
    py = vi_y - vi_x @ np.linalg.solve(xvx, x.T @ vi_y)
    logdet_v = 2 * np.log(np.diag(c)).sum()
    return 0.5 * (logdet_v + np.linalg.slogdet(xvx)[1] + y @ py)


def scipy_reml(kins, x, y):
    start = np.log(np.full(len(kins) + 1, np.var(y) / (len(kins) + 1)))
    fit = optimize.minimize(neg_reml, start, args=(kins, x, y), method="L-BFGS-B",
                            options=dict(ftol=1e-14, gtol=1e-9, maxiter=500))
    return np.exp(fit.x), fit.fun


def grm(rng, n, m):
    z = rng.binomial(2, rng.uniform(0.1, 0.9, m), size=(n, m)).astype(float)
    z = (z - z.mean(0)) / z.std(0)
    return z @ z.T / m, z


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(21)
    n = 240
    k1, z1 = grm(rng, n, 600)
    k2, z2 = grm(rng, n, 300)
    age = rng.normal(50, 10, n)
    y = (2.0 + 0.05 * age + z1 @ rng.normal(0, np.sqrt(0.5 / 600), 600) + z2 @ rng.normal(0, np.sqrt(0.3 / 300), 300)
         + rng.normal(0, np.sqrt(0.6), n))
    ids = [f"s{i}" for i in range(n)]
    return ids, k1, k2, age, y


@pytest.mark.parametrize("two", [False, True], ids=["one kinship", "two kinships"])
def test_components_are_the_reml_maximum(data, two):
    ids, k1, k2, age, y = data
    kins = [k1, k2] if two else [k1]
    pheno = pd.Series(y, index=ids, name="y")
    covar = pd.DataFrame({"age": age}, index=ids)
    frames = [pd.DataFrame(k, index=ids, columns=ids) for k in kins]
    table = veskar.heritability(pheno, frames if two else frames[0], covar=covar)
    x = np.column_stack([np.ones(len(y)), age])
    theta, best = scipy_reml(kins, x, y)
    names = ["V(G1)", "V(G2)", "V(e)"] if two else ["V(G)", "V(e)"]
    assert list(table.index) == names and table.index.name == "SOURCE"
    np.testing.assert_allclose(table["VARIANCE"].to_numpy(), theta, rtol=2e-3)
    # the fit's point is at least as high on the restricted likelihood as scipy's
    assert neg_reml(np.log(table["VARIANCE"].to_numpy()), kins, x, y) <= best + 1e-7
    np.testing.assert_allclose(table["SHARE"].to_numpy(), theta / theta.sum(), rtol=2e-3)
    assert table.attrs["Vp"] == pytest.approx(table["VARIANCE"].sum(), rel=1e-12)
    assert table.attrs["n"] == len(y) and table.attrs["converged"]


def gemma_pve(d, kins, x, y):
    """GEMMA's REML components and PVE (-vc 2), or None without GEMMA."""
    if GEMMA is None:
        return None
    log = _run(d, _write_inputs(d, kins, y, x) + ["-vc", "2"], "vc")
    return _numbers(log, "## sigma2 estimates"), _numbers(log, "## pve estimates")


@pytest.mark.parametrize("two", [False, True], ids=["one kinship", "two kinships"])
def test_share_weighs_each_component_by_its_kinships_mean_diagonal(data, two, tmp_path):
    # Centred kinships (K 1 = 0) at scales well away from a unit diagonal: a kinship's share is
    # V(G) tr(K)/n over sum_k V(G_k) tr(K_k)/n + V(e), GEMMA's PVE, whatever its scale.
    ids, k1, k2, age, y = data
    n = len(y)
    c = np.eye(n) - 1.0 / n
    kins = [c @ k1 @ c * 0.4] + ([c @ k2 @ c * 2.5] if two else [])
    frames = [pd.DataFrame(k, index=ids, columns=ids) for k in kins]
    table = veskar.heritability(pd.Series(y, index=ids), frames if two else frames[0],
                                covar=pd.DataFrame({"age": age}, index=ids))
    theta = table["VARIANCE"].to_numpy()
    parts = theta * np.array([np.trace(k) / n for k in kins] + [1.0])
    assert abs(parts[0] / parts.sum() - theta[0] / theta.sum()) > 0.05
    np.testing.assert_allclose(table["SHARE"].to_numpy(), parts / parts.sum(), rtol=1e-12)
    assert table.attrs["Vp"] == pytest.approx(parts.sum(), rel=1e-12)
    peer = gemma_pve(tmp_path, kins, np.column_stack([np.ones(n), age]), y)
    if peer is not None:
        np.testing.assert_allclose(theta, peer[0], rtol=1e-4)
        np.testing.assert_allclose(table["SHARE"].to_numpy()[:-1], peer[1], rtol=1e-4)


def test_samples_are_matched_by_iid(data, tmp_path):
    ids, k1, k2, age, y = data
    rng = np.random.default_rng(4)
    # kinships list the samples in their own orders; the second lacks s3; phenotypes miss s5
    # (-9), s7 (NA) and s9 (no row) and name a sample no kinship holds
    o1, o2 = rng.permutation(len(ids)), rng.permutation([i for i in range(len(ids)) if i != 3])
    kin1 = pd.DataFrame(k1[np.ix_(o1, o1)], index=[ids[i] for i in o1], columns=[ids[i] for i in o1])
    kin1 = kin1.loc[:, [ids[i] for i in rng.permutation(o1)]]  # its columns in yet another order
    kin2 = ([ids[i] for i in o2], k2[np.ix_(o2, o2)])
    lines = ["FID IID y"] + [f"f{i} {ids[i]} {'-9' if i == 5 else 'NA' if i == 7 else repr(float(y[i]))}"
                             for i in rng.permutation(len(ids)) if i != 9] + ["fx stranger 1.5"]
    pheno = tmp_path / "pheno.txt"
    pheno.write_text("\n".join(lines) + "\n")
    table = veskar.heritability(pheno, {"A": kin1, "B": kin2})
    keep = np.array([i for i in range(len(ids)) if i not in (3, 5, 7, 9)])
    direct = veskar.heritability(pd.Series(y[keep], index=[ids[i] for i in keep]),
                                 {"A": ([ids[i] for i in keep], k1[np.ix_(keep, keep)]),
                                  "B": ([ids[i] for i in keep], k2[np.ix_(keep, keep)])})
    assert list(table.index) == ["A", "B", "V(e)"] and table.attrs["n"] == len(keep)
    np.testing.assert_allclose(table["VARIANCE"].to_numpy(), direct["VARIANCE"].to_numpy(), rtol=1e-6)
    theta, _ = scipy_reml([k1[np.ix_(keep, keep)], k2[np.ix_(keep, keep)]], np.ones((len(keep), 1)), y[keep])
    np.testing.assert_allclose(table["VARIANCE"].to_numpy(), theta, rtol=2e-3)


def bad_kinships():
    ids = ["a", "b", "c"]
    k = np.array([[1.0, 0.1, 0.0], [0.1, 1.0, 0.2], [0.0, 0.2, 1.0]])
    skew = k.copy()
    skew[0, 1] = 0.5
    nan = k.copy()
    nan[1, 1] = np.nan
    return [
        ((ids, skew), ValueError, "not symmetric"),
        ((ids, nan), ValueError, "NaN"),
        ((ids, k[:2]), ValueError, "3 x 3"),
        ((["a", "a", "c"], k), ValueError, "more than once"),
        (pd.DataFrame(k, index=ids, columns=["a", "b", "z"]), ValueError, "same samples"),
        ([(ids, k), (["x", "y", "z"], k)], ValueError, "share no sample"),
        (k, TypeError, "DataFrame indexed by IID"),
        ("absent.grm.bin", FileNotFoundError, "GCTA GRM file not found"),
        # two kinships in a tuple: not read as (ids, array)
        ((pd.DataFrame(k, index=ids, columns=ids),) * 2, TypeError, "as a list"),
    ]


@pytest.mark.parametrize("kinship, kind, message", bad_kinships())
def test_bad_kinships_are_refused(kinship, kind, message):
    pheno = pd.Series([1.0, 2.0, 0.5], index=["a", "b", "c"])
    with pytest.raises(kind, match=message):
        veskar.heritability(pheno, kinship)


def test_the_same_bits_for_any_blas_thread_count(data, tmp_path):
    ids, k1, k2, age, y = data
    np.savez(tmp_path / "in.npz", k1=k1, k2=k2, age=age, y=y)
    code = f"""
        import pandas as pd
        d = np.load({str(tmp_path / "in.npz")!r})
        ids = [f"s{{i}}" for i in range(len(d["y"]))]
        y, covar = pd.Series(d["y"], index=ids), pd.DataFrame({{"age": d["age"]}}, index=ids)
        one = veskar.heritability(y, (ids, d["k1"]), covar=covar)
        two = veskar.heritability(y, [(ids, d["k1"]), (ids, d["k2"])], covar=covar)
        np.savez(OUT, one=one.to_numpy(), two=two.to_numpy())
    """
    runs = []
    for blas in (1, 4):
        d = tmp_path / f"blas{blas}"
        d.mkdir()
        runs.append(run_isolated(d, code, extra_env={"OPENBLAS_NUM_THREADS": blas}))
    for key in ("one", "two"):
        assert np.array_equal(runs[0][key], runs[1][key]), key
