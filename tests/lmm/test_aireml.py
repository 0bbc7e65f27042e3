"""Average-information REML, one kernel on rotated data and several dense kernels: against GEMMA,
a REML maximised by scipy, the REML search of lmm_reml_null_f32, and numpy restatements of the
iterations (halved steps, components held on the floor, failures, probe traces that hand over
to exact ones); layouts, determinism, argument checks, Ctrl+C and memory."""
import re
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest
from scipy.optimize import minimize_scalar

import veskar
from aireml_reference import (
    ai_reml_multi_ref,
    ai_reml_null_ref,
    const,
    fit_reml_bounded,
    fit_reml_dense,
    multi_eval,
    probe_block,
)
from gemma_peer import GEMMA, gemma_lmm_null, gemma_vc_reml
from helpers.blas_threads import openblas_threads
from helpers.layout import assert_same_outcome, contiguous
from helpers.messages import older_text
from helpers.processes import address_sanitizer_loaded, python_env, run_python
from lmm_reference import ml_ref, reml_ref

needs_gemma = pytest.mark.skipif(GEMMA is None, reason="gemma is not installed")


@pytest.fixture(autouse=True, scope="module")
def one_blas_thread():
    # These fits are small: BLAS threads gain nothing, and on a busy machine their spinning
    # workers slow a factorisation a hundredfold.
    with openblas_threads(1):
        yield


def standardized(rng, n, m):
    g = rng.binomial(2, rng.uniform(0.05, 0.5, size=(m, 1)), size=(m, n)).astype(float)
    return (g - g.mean(1, keepdims=True)) / (g.std(1, keepdims=True) + 1e-12)


def two_kernel_cohort(rng, n):
    """A genome-wide kinship, a kinship of one region (60 markers), two covariates, and a
    phenotype drawn from V = 0.6 K1 + 0.4 K2 + 0.8 I."""
    z = standardized(rng, n, 600)
    k1 = z.T @ z / 600
    k2 = z[:60].T @ z[:60] / 60
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    v = 0.6 * k1 + 0.4 * k2 + 0.8 * np.eye(n)
    y = x @ [1.0, 0.3] + np.linalg.cholesky(v) @ rng.normal(size=n)
    return np.stack([k1, k2]), x, y


@pytest.fixture(scope="module")
def cohort300():
    return two_kernel_cohort(np.random.default_rng(300), 300)


@pytest.fixture(scope="module")
def cohort769():
    # One sample above the exact-trace limit.
    return two_kernel_cohort(np.random.default_rng(769), 769)


def rotate(k, x, y):
    s, u = np.linalg.eigh(k)
    return s, u.T @ x, u.T @ y


def profile_components(s, x, y, lbd):
    """REML (vg, ve) at the ratio lbd = ve/vg of the rotated model."""
    w = 1.0 / (s + lbd)
    beta = np.linalg.solve(x.T @ (x * w[:, None]), x.T @ (w * y))
    vg = np.sum(w * (y - x @ beta) ** 2) / (len(y) - x.shape[1])
    return vg, lbd * vg


# ---- one kernel ---------------------------------------------------------------------------

def test_null_fit_matches_reml_search_numpy_and_gemma(cohort300, tmp_path):
    k, x, y = cohort300
    s, xr, yr = rotate(k[0], x, y)
    ratio, ml, reml, scale, scaled, iterations, converged = veskar.ai_reml_null_f64(s, xr, yr)
    assert converged and 0 < iterations < 100
    lbd, _, _ = veskar.lmm_reml_null_f32(s, xr, yr, -5.0, 5.0, max_iter=500, tol=1e-12)
    assert ratio == pytest.approx(lbd, rel=1e-5)
    # Its likelihoods are the profile ML and REML of the rotated model at its ratio.
    assert ml == pytest.approx(ml_ref(s, xr, yr, np.log10(ratio)), rel=1e-9)
    assert reml == pytest.approx(reml_ref(s, xr, yr, np.log10(ratio)), rel=1e-9)
    # At the REML optimum yPy / (n - q) is 1.
    assert scale == pytest.approx(1.0, abs=1e-4)
    assert scaled == pytest.approx(ratio * scale, rel=1e-12)
    if GEMMA:
        vg, ve = profile_components(s, xr, yr, ratio)
        g_vg, g_ve = gemma_lmm_null(tmp_path, k[0], y, covar=x)
        assert vg == pytest.approx(g_vg, rel=1e-4)
        assert ve == pytest.approx(g_ve, rel=1e-4)


def test_one_kernel_multi_equals_null_fit(cohort300):
    k, x, y = cohort300
    null = veskar.ai_reml_null_f64(*rotate(k[0], x, y))
    theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(k[:1], x, y)
    assert converged and null[6]
    assert theta[1] / theta[0] == pytest.approx(null[0], rel=1e-5)
    assert ml == pytest.approx(null[1], rel=1e-9)
    assert reml == pytest.approx(null[2], rel=1e-9)


# ---- several kernels, exact traces -----------------------------------------------------------

def test_two_kernels_match_scipy_reml_and_gemma(cohort300, tmp_path):
    k, x, y = cohort300
    theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(k, x, y)
    assert converged and theta.shape == (3,) and theta.dtype == np.float64
    np.testing.assert_allclose(theta, fit_reml_dense(list(k), x, y, theta * 1.3), rtol=1e-5)
    ev = multi_eval(list(k), x, y, theta)
    assert (ml, reml) == pytest.approx((ev["ml"], ev["reml"]), rel=1e-10)
    if GEMMA:
        np.testing.assert_allclose(theta, gemma_vc_reml(tmp_path, list(k), y, covar=x), rtol=1e-4)


# ---- components on the floor ------------------------------------------------------------------

def region_without_variance():
    """Two kernels of 300 markers each; the phenotype takes a little from 6 markers of the first
    region and 3 of the second, so the second kernel's REML variance is 0."""
    rng = np.random.default_rng(23)
    n = 220
    w = rng.binomial(2, 0.3, size=(n, 600)).astype(float)
    w -= w.mean(0)
    k1, k2 = w[:, :300] @ w[:, :300].T / 300, w[:, 300:] @ w[:, 300:].T / 300
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = x @ [1, -0.3] + w[:, :6] @ rng.normal(size=6) * 0.5 + w[:, 300:303] @ rng.normal(size=3) * 0.3
    y += rng.normal(size=n)
    return np.stack([k1, k2]), x, y


def assert_at_reml_maximum(theta, reml, k, x, y, ref, rtol=1e-5):
    """theta agrees with the reference maximum for every component above 1e-3 of the total and
    stays below that for the others, and its REML is not below the reference's."""
    total = ref.sum()
    big = ref > 1e-3 * total
    np.testing.assert_allclose(theta[big], ref[big], rtol=rtol)
    assert np.all(theta[~big] < 1e-3 * total), (theta, ref)
    assert reml >= multi_eval(list(k), x, y, np.maximum(ref, 1e-12))["reml"] - 1e-9


@pytest.mark.parametrize("kw", [dict(tol=1e-8, max_iter=200), {}], ids=["tol 1e-8", "defaults"])
def test_a_component_on_the_floor_does_not_stall_the_others(kw, tmp_path):
    k, x, y = region_without_variance()
    theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(k, x, y, **kw)
    ref = fit_reml_bounded(list(k), x, y)
    assert ref[1] < 1e-6 * ref.sum()  # the maximum lies on the bound
    assert converged and iterations < 30
    assert_at_reml_maximum(theta, reml, k, x, y, ref)
    if GEMMA:
        g = gemma_vc_reml(tmp_path, list(k), y, covar=x)
        big = g > 1e-3 * g.sum()
        np.testing.assert_allclose(theta[big], g[big], rtol=1e-4)


@pytest.mark.parametrize("tol", [1e-6, 1e-8])
@pytest.mark.parametrize("data", ["two kernels", "second kernel on the floor"])
def test_the_steps_do_not_depend_on_the_phenotypes_units(data, tol, cohort300):
    # In smaller units the likelihoods grow (ln of the variances), and with them their rounding:
    # the last, tiny steps must not be halved for it, so the fit takes the same steps.
    k, x, y = cohort300 if data == "two kernels" else region_without_variance()
    base = veskar.ai_reml_multi_f64(k, x, y, tol=tol)
    for scale in (1e-2, 1e-3, 1e-4):
        theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(k, x, y * scale, tol=tol)
        assert (iterations, converged) == base[3:], scale
        np.testing.assert_allclose(theta / scale**2, base[0], rtol=1e-9)



SCALES = [1e-8, 1e-6, 1e-3, 1.0, 1e3, 1e6, 1e8]


def best_ratio(s, xr, yr):
    """The ratio ve/vg of the profile REML maximum over log10(ratio), by scipy, and that REML."""
    best = minimize_scalar(lambda t: -reml_ref(s, xr, yr, t), bounds=(-4.0, 8.0), method="bounded",
                           options=dict(xatol=1e-10))
    return 10.0 ** best.x, -best.fun


@pytest.mark.parametrize("data", ["one kernel", "one kernel, genetic variance on its floor", "two kernels",
                                  "second kernel on the floor"])
def test_fits_in_any_units_of_the_phenotype(data):
    # c*y is the same phenotype in other units: its variance components are c^2 times those of
    # y, its likelihoods shift by -(n - p) ln c (REML) and -n ln c (ML), and the fit takes the
    # same steps. The floor is min_var (1e-12) times var(c*y): a component on it moves with c^2,
    # and no c puts the floor near the fitted variances.
    if data.startswith("one kernel"):
        k, x, y = two_kernel_cohort(np.random.default_rng(300), 300) if data == "one kernel" \
            else no_genetic_variance(160)
        s, xr, yr = rotate(k[0] if k.ndim == 3 else k, x, y)
        n, p = xr.shape
        on_floor = data != "one kernel"
        resid = yr - xr @ np.linalg.lstsq(xr, yr, rcond=None)[0]
        rss = resid @ resid
        ratio_ref, reml_best = best_ratio(s, xr, yr)
        if on_floor:  # the maximum lies on the bound: the plain regression's REML
            assert ratio_ref > 0.99e8
            reml_best = const(n - p) - 0.5 * ((n - p) * np.log(rss) + np.linalg.slogdet(xr.T @ xr)[1])
        iterations = []
        for c in SCALES:
            floor = 1e-12 * np.var(yr * c, ddof=1)
            ratio, ml, reml, scale, scaled, it, converged = veskar.ai_reml_null_f64(s, xr, yr * c)
            assert converged, c
            iterations.append(it)
            if on_floor:
                # vg sits on its floor and ve is the plain regression's REML variance of c*y.
                assert ratio * floor == pytest.approx(c**2 * rss / (n - p), rel=1e-6), c
            else:
                assert ratio == pytest.approx(ratio_ref, rel=1e-5), c
            assert scale == pytest.approx(1.0, abs=1e-6), c
            assert reml + (n - p) * np.log(c) == pytest.approx(reml_best, abs=1e-7), c
            assert reml == pytest.approx(reml_ref(s, xr, yr * c, np.log10(ratio)), rel=1e-9, abs=1e-9), c
            assert ml == pytest.approx(ml_ref(s, xr, yr * c, np.log10(ratio)), rel=1e-9, abs=1e-9), c
    else:
        k, x, y = two_kernel_cohort(np.random.default_rng(300), 300) if data == "two kernels" \
            else region_without_variance()
        n, p = x.shape
        ref = fit_reml_bounded(list(k), x, y)
        on_floor = data != "two kernels"
        assert (ref[1] < 1e-6 * ref.sum()) == on_floor
        base = veskar.ai_reml_multi_f64(k, x, y)
        iterations = []
        for c in SCALES:
            floor = 1e-12 * np.var(y * c, ddof=1)
            theta, ml, reml, it, converged = veskar.ai_reml_multi_f64(k, x, y * c)
            assert converged, c
            iterations.append(it)
            assert_at_reml_maximum(theta / c**2, reml + (n - p) * np.log(c), k, x, y, ref)
            big = base[0] > 1e-3 * base[0].sum()
            np.testing.assert_allclose(theta[big] / c**2, base[0][big], rtol=1e-6, err_msg=str(c))
            np.testing.assert_allclose(theta[~big], floor, rtol=1e-12, err_msg=str(c))
            ev = multi_eval(list(k), x, y * c, theta)
            assert (ml, reml) == pytest.approx((ev["ml"], ev["reml"]), rel=1e-10), c
    assert len(set(iterations)) == 1, iterations


def centred_kinship_cohort(seed, n, h2):
    """A kinship of column-centred genotypes (K 1 = 0: V is singular along the intercept where
    the residual variance is 0), an intercept and a covariate, and a trait of heritability h2."""
    rng = np.random.default_rng(seed)
    m = 2 * n
    w = rng.binomial(2, rng.uniform(0.05, 0.5, m), size=(n, m)).astype(float)
    w = (w - w.mean(0)) / w.std(0)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = x @ [1.0, -0.5] + w @ rng.normal(size=m) * np.sqrt(h2 / m) + rng.normal(size=n) * np.sqrt(1 - h2)
    return w @ w.T / m, x, y


@pytest.mark.parametrize("seed, n, h2", [(38, 300, 0.9), (41, 300, 0.9), (31, 200, 0.9), (42, 250, 0.95)])
def test_a_heritable_trait_on_a_centred_kinship_reaches_the_reml_maximum(seed, n, h2):
    # A first step may head for the residual's floor, where V is singular along the intercept;
    # the fit must come back from near it and end at scipy's maximum, with one kernel dense or
    # rotated.
    k, x, y = centred_kinship_cohort(seed, n, h2)
    ref = fit_reml_bounded([k], x, y)
    assert ref[1] > 1e-3 * ref.sum()
    theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(k[None], x, y)
    assert converged
    assert_at_reml_maximum(theta, reml, k[None], x, y, ref, rtol=1e-4)
    s, xr, yr = rotate(k, x, y)
    ratio, *_, converged = veskar.ai_reml_null_f64(s, xr, yr)
    assert converged
    assert ratio == pytest.approx(ref[1] / ref[0], rel=1e-4)


def contrast_reml_maximum(k, x, y):
    """The REML maximum over theta_g, theta_e >= 0 of one kernel, on the contrasts L'y (L an
    orthonormal basis of the complement of X's columns), where V = theta_g K is not singular even
    at theta_e = 0: the ratio delta = theta_e / theta_g by a bounded search, compared with 0."""
    q = np.linalg.qr(x, mode="complete")[0][:, x.shape[1]:]
    s, u = np.linalg.eigh(q.T @ k @ q)
    ly2 = (u.T @ (q.T @ y)) ** 2
    f = lambda d: 0.5 * (np.log(s + d).sum() + len(s) * np.log((ly2 / (s + d)).sum()))  # noqa: E731
    best = minimize_scalar(f, bounds=(0.0, 10.0), method="bounded", options=dict(xatol=1e-14))
    delta = best.x if best.fun < f(0.0) else 0.0
    vg = (ly2 / (s + delta)).sum() / len(s)
    return np.array([vg, delta * vg])


@pytest.mark.parametrize("min_var", [None, 1e-9])
@pytest.mark.parametrize("seed, n", [(2, 300), (28, 300), (2, 200)])
def test_a_residual_on_its_floor_with_a_centred_kinship_is_reached_and_converged(seed, n, min_var):
    # The REML maximum has theta_e = 0, where V is singular along the intercept: the fit must
    # reach that boundary in full precision and say it converged.
    k, x, y = centred_kinship_cohort(seed, n, 0.95)
    ref = contrast_reml_maximum(k, x, y)
    assert ref[1] <= 1e-12 * ref[0]  # the case: a maximum on the boundary (to the search's resolution)
    kw = {} if min_var is None else dict(min_var=min_var)
    theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(k[None], x, y, **kw)
    assert converged
    assert theta[0] == pytest.approx(ref[0], rel=1e-7)
    assert theta[1] <= 10 * (min_var or 1e-12) * np.var(y)
    # The restricted likelihood at theta, on the contrasts: log|V| + log|X'V^-1X| = log|L'VL| +
    # log|X'X|, and y'Py = (L'y)'(L'VL)^-1 L'y (V's own factors lose it near the boundary).
    q = np.linalg.qr(x, mode="complete")[0][:, x.shape[1]:]
    lvl = theta[0] * q.T @ k @ q + theta[1] * np.eye(q.shape[1])
    ly = q.T @ y
    df = q.shape[1]
    want = const(df) - 0.5 * (df * np.log(ly @ np.linalg.solve(lvl, ly)) + np.linalg.slogdet(lvl)[1]
                              + np.linalg.slogdet(x.T @ x)[1])
    assert reml == pytest.approx(want, abs=1e-8)


@pytest.mark.parametrize("seed", [5, 10])
def test_probe_fits_of_one_kernel_reach_the_exact_trace_maximum(seed):
    # Probe steps whose gain stops falling hand over to exact traces instead of circling the
    # probe scores' root until max_iter.
    k, x, y = centred_kinship_cohort(seed, 1000, 0.5)
    exact = veskar.ai_reml_multi_f64(k[None], x, y, trace_probes=0)
    assert exact[4]
    theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(k[None], x, y)
    assert converged and iterations < 20
    np.testing.assert_allclose(theta, exact[0], rtol=1e-5)
    assert reml == pytest.approx(exact[2], abs=1e-8)


def no_genetic_variance(seed):
    """A small cohort (40 to 200 samples) whose phenotype takes almost nothing from its markers,
    so that the REML genetic variance is 0."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(40, 200))
    m = int(rng.integers(n // 2, 3 * n))
    w = rng.binomial(2, 0.3, size=(n, m)).astype(float)
    w -= w.mean(0)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = x @ [1, -0.3] + rng.normal(size=n) + w[:, :3] @ rng.normal(size=3) * rng.uniform(0, 0.2)
    return w @ w.T / m, x, y


@pytest.mark.parametrize("seed", [160, 316, 343])
def test_one_kernel_fit_ends_with_the_genetic_variance_on_the_floor(seed):
    k, x, y = no_genetic_variance(seed)
    s, xr, yr = rotate(k, x, y)
    n, p = x.shape
    ratio, ml, reml, scale, scaled, iterations, converged = veskar.ai_reml_null_f64(s, xr, yr)
    # The REML of the plain regression (no genetic variance), and the profile REML over the
    # ratio ve/vg, which rises towards it: the maximum is on the floor of vg.
    resid = y - x @ np.linalg.lstsq(x, y, rcond=None)[0]
    ols = const(n - p) - 0.5 * ((n - p) * np.log(resid @ resid) + np.linalg.slogdet(x.T @ x)[1])
    best = minimize_scalar(lambda t: -reml_ref(s, xr, yr, t), bounds=(-4.0, 8.0), method="bounded",
                           options=dict(xatol=1e-10))
    assert best.x > 7.9 and -best.fun < ols
    assert converged and iterations < 30
    assert ratio > 1e9
    # yPy / (n - p) is 1 where the residual variance is at its REML value.
    assert scale == pytest.approx(1.0, abs=1e-8)
    assert reml == pytest.approx(ols, abs=1e-8)


def cohort(seed, n, weights, residual):
    """Kernels of disjoint blocks of 200 standardised markers, two covariates, and a phenotype
    drawn from V = sum weights_k K_k + residual I (a zero weight gives a component near 0)."""
    rng = np.random.default_rng(seed)
    z = standardized(rng, n, 200 * len(weights))
    k = np.stack([z[i:i + 200].T @ z[i:i + 200] / 200 for i in range(0, 200 * len(weights), 200)])
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    v = np.tensordot(weights, k, axes=1) + residual * np.eye(n)
    y = x @ [1.0, 0.3] + np.linalg.cholesky(v) @ rng.normal(size=n)
    return k, x, y


COHORTS = [
    # (id, seed, n, kernel weights, residual)
    ("one kernel without variance", 1, 250, [0.0], 1.0),
    ("one kernel", 2, 300, [0.5], 0.5),
    ("two kernels, one without variance", 3, 300, [0.6, 0.0], 0.8),
    ("three kernels, one without variance", 4, 400, [0.5, 0.0, 0.3], 0.7),
    ("three kernels, two without variance", 5, 350, [0.0, 0.4, 0.0], 1.0),
    ("two kernels with probe traces", 6, 800, [0.5, 0.3], 0.7),
]


@pytest.mark.parametrize("seed, n, weights, residual", [c[1:] for c in COHORTS], ids=[c[0] for c in COHORTS])
def test_fits_end_at_the_reml_maximum(seed, n, weights, residual):
    k, x, y = cohort(seed, n, weights, residual)
    theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(k, x, y)
    assert converged and iterations < 30
    assert_at_reml_maximum(theta, reml, k, x, y, fit_reml_bounded(list(k), x, y))


# ---- the iteration: halved steps, failures, fallbacks, limits ------------------------------------

def diagonal_model(s_min=None, constant_y=False, intercept=True, units=1.0, first_fitted=False):
    """Rotated data with U = I, so that the one-kernel fit on (s, x, y) and the multi-kernel
    fit on diag(s) are the same model. s_min replaces the smallest eigenvalue; y is given in
    `units`; first_fitted puts the first sample (that of s_min) on its mean, so that the scores
    drive its variance, and V, towards 0."""
    rng = np.random.default_rng(11)
    n = 120
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    s = np.sort(rng.gamma(1.0, 1.0, size=n))
    y = (x @ [1.0, 0.5] + rng.normal(size=n) * np.sqrt(0.8 * s + 0.5)) * units
    if s_min is not None:
        s[0] = s_min
    if first_fitted:
        y[0] = x[0] @ [1.0, 0.5] * units
    if constant_y:
        y = np.full(n, 3.0)
    if not intercept:
        x = x[:, 1:].copy()
    return s, x, y


def halved(trials, _):
    return any(t > 1 for t in trials)


def all_trials_failed(trials, _):
    return trials[-1] == 25


def stops_after(n):
    # n iterations, each of which took a step.
    return lambda trials, it: it == n and len(trials) == n and max(trials, default=1) <= 24


FITS = [
    # (id, model, call arguments, property of the reference run, same result as the defaults)
    ("halved first step", {}, {}, halved, False),
    ("24 failed trials", dict(s_min=-1 + 1e-12, first_fitted=True), {}, all_trials_failed, False),
    ("max_iter reached", {}, dict(max_iter=3), stops_after(3), False),
    ("max_iter 0", {}, dict(max_iter=0), stops_after(0), False),
    ("constant y, no intercept, max_iter 0", dict(constant_y=True, intercept=False), dict(max_iter=0),
     stops_after(0), False),
    ("min_var floors every component", {}, dict(min_var=2.0), None, False),
    ("y in units of 1e5", dict(units=1e5), {}, None, False),
    ("y in units of 1e-3, min_var floors every component", dict(units=1e-3), dict(min_var=1e-6), None, False),
    ("failed start", dict(s_min=-2.0), {}, None, False),
    ("tol 0", {}, dict(tol=0.0), None, True),
    ("tol negative", {}, dict(tol=-1e-3), None, True),
    ("tol NaN", {}, dict(tol=np.nan), None, True),
    ("tol inf", {}, dict(tol=np.inf), None, True),
    ("min_var 0", {}, dict(min_var=0.0), None, True),
    ("min_var negative", {}, dict(min_var=-1.0), None, True),
    ("min_var NaN", {}, dict(min_var=np.nan), None, True),
]


@pytest.mark.parametrize("name, model, kw, prop, as_default", FITS, ids=[f[0] for f in FITS])
def test_iterations_follow_the_numpy_restatement(name, model, kw, prop, as_default):
    s, x, y = diagonal_model(**model)
    # One kernel on rotated data.
    trials = []
    try:
        ref = ai_reml_null_ref(s, x, y, trials=trials, **kw)
    except RuntimeError as e:
        with pytest.raises(RuntimeError, match=f"^{e}$"):
            veskar.ai_reml_null_f64(s, x, y, **kw)
        ref = None
    if ref is not None:
        got = veskar.ai_reml_null_f64(s, x, y, **kw)
        assert got[5:] == ref[5:]
        np.testing.assert_allclose(got[:5], ref[:5], rtol=1e-9)
        if prop:
            assert prop(trials, got[5]), trials
        if as_default:
            assert got == veskar.ai_reml_null_f64(s, x, y)
    # The same model as one dense kernel.
    trials = []
    ref = ai_reml_multi_ref([np.diag(s)], x, y, trials=trials, **kw)
    theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(np.diag(s)[None], x, y, **kw)
    assert (iterations, converged) == ref[3:]
    np.testing.assert_allclose(theta, ref[0], rtol=1e-9)
    np.testing.assert_allclose([ml, reml], ref[1:3], rtol=1e-9)  # NaN matches NaN
    if prop:
        assert prop(trials, iterations), trials
    if as_default:
        default = veskar.ai_reml_multi_f64(np.diag(s)[None], x, y)
        np.testing.assert_array_equal(theta, default[0])
        assert (ml, reml, iterations, converged) == default[1:]


def test_failed_start_of_the_multi_fit_returns_the_starting_components():
    s, x, y = diagonal_model(s_min=-2.0)
    theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(np.diag(s)[None], x, y, min_var=1e-3)
    total = ss = 0.0
    for v in y.tolist():  # summed in order, as the fit does (sum() compensates)
        total += v
    for v in y.tolist():
        ss += (v - total / len(y)) ** 2
    var = ss / (len(y) - 1)
    np.testing.assert_array_equal(theta, [max(var / 2, 1e-3)] * 2)
    assert np.isnan(ml) and np.isnan(reml) and iterations == 1 and not converged
    # max_iter 0 returns the same start without evaluating it.
    theta0, ml0, reml0, it0, conv0 = veskar.ai_reml_multi_f64(np.diag(s)[None], x, y, min_var=1e-3, max_iter=0)
    np.testing.assert_array_equal(theta0, theta)
    assert np.isnan(ml0) and np.isnan(reml0) and it0 == 0 and not conv0


def test_start_values():
    # One kernel: sg2 = se2 = max(var/2, min_var), so the starting ratio is 1.
    s, x, y = diagonal_model()
    assert veskar.ai_reml_null_f64(s, x, y, max_iter=0)[0] == 1.0
    # Several kernels: every component max(var'/(q+1), min_var), var' = 1 for a constant y.
    theta = veskar.ai_reml_multi_f64(np.stack([np.diag(s)] * 3), x[:, 1:], np.full(len(y), 2.0), max_iter=0)[0]
    np.testing.assert_array_equal(theta, [0.25] * 4)
    # The floor is min_var times var(y).
    theta = veskar.ai_reml_multi_f64(np.stack([np.diag(s)] * 3), x, y, max_iter=0, min_var=50.0)[0]
    np.testing.assert_allclose(theta, [50.0 * np.var(y, ddof=1)] * 4, rtol=1e-13)


# ---- stochastic traces ------------------------------------------------------------------------

# With 3 probes at 769 samples no probe step pays: the fit is exact from its first step.
@pytest.mark.parametrize("seed, probes, first", [(42, 8, "probes"), (7, 3, "exact")])
def test_probe_traces_follow_the_seeded_stream(cohort769, seed, probes, first):
    k, x, y = cohort769
    z = probe_block(len(y), probes, seed)
    modes = []
    ref = ai_reml_multi_ref(list(k), x, y, probes=z, modes=modes)
    assert modes[0] == first and modes[-1] == "exact", modes
    theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(k, x, y, trace_probes=probes, trace_seed=seed)
    assert (iterations, converged) == ref[3:]
    np.testing.assert_allclose(theta, ref[0], rtol=1e-9)
    np.testing.assert_allclose([ml, reml], ref[1:3], rtol=1e-11)


def test_probe_fits_end_at_the_reml_maximum_whatever_the_seed(cohort769):
    # The probes steer only the first steps (other seeds, other bits); every fit ends on exact
    # traces, at the maximum and not at the root of its probes' scores.
    k, x, y = cohort769
    ref = fit_reml_bounded(list(k), x, y)
    fits = [veskar.ai_reml_multi_f64(k, x, y, trace_probes=8, trace_seed=seed) for seed in range(6)]
    assert len({tuple(f[0]) for f in fits}) == 6
    for theta, _, reml, _, converged in fits:
        assert converged
        assert_at_reml_maximum(theta, reml, k, x, y, ref)


def test_exact_traces_up_to_768_samples_and_seeded_repeats(cohort769):
    k, x, y = cohort769
    small = (k[:, :768, :768], x[:768], y[:768])
    base = veskar.ai_reml_multi_f64(*small, trace_probes=0)
    assert base[4]
    for probes, seed in ((8, 42), (3, 1), (100, 2**64 - 1)):
        got = veskar.ai_reml_multi_f64(*small, trace_probes=probes, trace_seed=seed)
        np.testing.assert_array_equal(got[0], base[0])
        assert got[1:] == base[1:]
    # Above 768 samples the probes count: the same seed repeats to the bit, trace_probes 0 is exact.
    first = veskar.ai_reml_multi_f64(k, x, y, trace_seed=5)
    again = veskar.ai_reml_multi_f64(k, x, y, trace_seed=5)
    np.testing.assert_array_equal(first[0], again[0])
    assert first[1:] == again[1:]
    exact = ai_reml_multi_ref(list(k), x, y)
    got = veskar.ai_reml_multi_f64(k, x, y, trace_probes=0)
    np.testing.assert_allclose(got[0], exact[0], rtol=1e-9)
    assert got[3:] == exact[3:]
    assert not np.array_equal(first[0], got[0])


# ---- layouts ------------------------------------------------------------------------------------

def test_kernel_and_covariate_layouts_give_identical_fits(cohort300):
    k, x, y = cohort300
    base = veskar.ai_reml_multi_f64(k, x, y)
    rng = np.random.default_rng(1)
    noise = rng.normal(size=k.shape) * 0.05
    asym = k + noise - noise.transpose(0, 2, 1) * 0.5  # symmetric part differs from k
    sym_part = (asym + asym.transpose(0, 2, 1)) / 2
    big = np.zeros((2, 600, 600))
    big[:, ::2, ::2] = k
    variants = {
        "Fortran k_stack": (np.asfortranarray(k), x),
        "transposed kernels": (k.transpose(0, 2, 1), x),
        "strided kernels": (big[:, ::2, ::2], x),
        "Fortran xcov": (k, np.asfortranarray(x)),
        "kernel stack with a negative stride": (k[::-1][::-1], x),
    }
    for name, (kk, xx) in variants.items():
        got = veskar.ai_reml_multi_f64(kk, xx, y)
        np.testing.assert_array_equal(got[0], base[0], err_msg=name)
        assert got[1:] == base[1:], name
    # An asymmetric kernel is read as its symmetric part.
    got, want = veskar.ai_reml_multi_f64(asym, x, y), veskar.ai_reml_multi_f64(sym_part, x, y)
    np.testing.assert_array_equal(got[0], want[0])
    assert got[1:] == want[1:]
    # One kernel on rotated data: a Fortran-ordered xcov.
    s, xr, yr = rotate(k[0], x, y)
    assert veskar.ai_reml_null_f64(s, np.asfortranarray(xr), yr) == veskar.ai_reml_null_f64(s, xr, yr)


# ---- arguments ----------------------------------------------------------------------------------

def null_args(**over):
    s, x, y = diagonal_model()
    kw = dict(s=s, xcov=x, y_rot=y)
    kw.update(over)
    return kw


def multi_args(**over):
    s, x, y = diagonal_model()
    kw = dict(k_stack=np.stack([np.diag(s), np.eye(len(s))]), xcov=x, y=y)
    kw.update(over)
    return kw


N = 120  # samples of diagonal_model
BAD = [
    ("ai_reml_null_f64", null_args(s=np.zeros(2 * N)[::2]), None, None),
    ("ai_reml_null_f64", null_args(y_rot=np.zeros(2 * N)[::2], xcov=np.zeros((3, 2))), None,
     None),
    ("ai_reml_null_f64", null_args(xcov=np.zeros((N - 1, 2)), s=np.zeros(3)), RuntimeError,
     r"^Xcov.n_rows must equal len\(y_rot\)$"),
    ("ai_reml_null_f64", null_args(s=np.zeros(N + 1)), RuntimeError, r"^len\(S\) must equal len\(y_rot\)$"),
    ("ai_reml_null_f64", null_args(xcov=np.zeros((N, N))), RuntimeError, "^n must be > p_cov$"),
    ("ai_reml_null_f64", null_args(s=np.zeros(N, np.float32)), TypeError, "^argument 's': expected a numpy.ndarray"),
    ("ai_reml_null_f64", null_args(xcov=np.zeros(N)), TypeError, "^argument 'xcov': expected a numpy.ndarray"),
    ("ai_reml_null_f64", null_args(max_iter=-1), OverflowError, None),
    ("ai_reml_multi_f64", multi_args(k_stack=np.zeros((2, N, N + 1)), y=np.zeros(2 * N)[::2]), RuntimeError,
     r"^k_stack must be \(q, n, n\)$"),
    ("ai_reml_multi_f64", multi_args(k_stack=np.zeros((0, N, N))), RuntimeError,
     "^k_stack requires at least one kernel$"),
    ("ai_reml_multi_f64", multi_args(y=np.zeros(2 * N)[::2], xcov=np.zeros((3, 1))), None,
     None),
    ("ai_reml_multi_f64", multi_args(y=np.zeros(N - 1), xcov=np.zeros((3, 1))), RuntimeError,
     r"^len\(y\) must equal n in k_stack$"),
    ("ai_reml_multi_f64", multi_args(xcov=np.zeros((N + 1, 0))), RuntimeError,
     r"^xcov.n_rows must equal n in k_stack$"),
    ("ai_reml_multi_f64", multi_args(xcov=np.zeros((N, 0))), RuntimeError, "^xcov must have at least one column$"),
    ("ai_reml_multi_f64", multi_args(xcov=np.zeros((N, N))), RuntimeError, "^n must be > p in xcov$"),
    ("ai_reml_multi_f64", multi_args(k_stack=np.eye(N)), TypeError, "^argument 'k_stack': expected a numpy.ndarray"),
    ("ai_reml_multi_f64", multi_args(k_stack=np.zeros((1, N, N), np.float32)), TypeError,
     "^argument 'k_stack': expected a numpy.ndarray"),
    ("ai_reml_multi_f64", multi_args(trace_probes=-1), OverflowError, None),
    ("ai_reml_multi_f64", multi_args(trace_seed=2**64), OverflowError, None),
    ("ai_reml_multi_f64", multi_args(max_iter=-1), OverflowError, None),
]


@pytest.mark.parametrize("name, kw, kind, message", BAD, ids=[f"{b[0]}-{i}" for i, b in enumerate(BAD)])
def test_argument_checks(name, kw, kind, message):
    if kind is None:  # a strided 1-D input is read as its contiguous copy
        fn = getattr(veskar, name)
        assert_same_outcome(lambda: fn(**kw), lambda: fn(**contiguous(kw)))
        return
    with pytest.raises(kind) as info:
        getattr(veskar, name)(**kw)
    if message is not None:
        assert re.search(message, older_text(info.value)), str(info.value)


def test_smallest_accepted_sizes():
    # n = q + 1 for the one-kernel fit; p = n - 1 for the multi-kernel fit.
    s, x, y = np.array([0.5, 1.5]), np.array([[1.0], [1.0]]), np.array([0.3, -1.2])
    got = veskar.ai_reml_null_f64(s, x, y)
    ref = ai_reml_null_ref(s, x, y)
    assert got[5:] == ref[5:]
    # With one degree of freedom left the scores are differences of nearly equal traces, so
    # the two restatements part in the 7th digit.
    np.testing.assert_allclose(got[:5], ref[:5], rtol=1e-6)
    theta, ml, reml, iterations, converged = veskar.ai_reml_multi_f64(np.diag(s)[None], x, y)
    ref = ai_reml_multi_ref([np.diag(s)], x, y)
    np.testing.assert_allclose(theta, ref[0], rtol=1e-6)
    assert (iterations, converged) == ref[3:]


# ---- Ctrl+C and memory, in a child interpreter --------------------------------------------------

CHILD_PRELUDE = """
import os, sys, time
import numpy as np
import veskar
rng = np.random.default_rng(3)
n = int(sys.argv[1])
z = rng.normal(size=(n, 200))
k = np.stack([z @ z.T / 200, np.eye(n) + 0.1])
x = np.ones((n, 1))
y = rng.normal(size=n)
"""


def run_child(body, *args, signal_after=None):
    env = python_env(OPENBLAS_NUM_THREADS=1)
    code = CHILD_PRELUDE + textwrap.dedent(body)
    proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline().strip() == "ready"
    if signal_after is not None:
        time.sleep(signal_after)
        proc.send_signal(2)  # SIGINT, as Ctrl+C sends it
    out, _ = proc.communicate(timeout=600)
    assert proc.returncode == 0
    return out.split()


def test_ctrl_c_stops_a_long_fit_between_iterations():
    out = run_child("""
        print("ready", flush=True)
        t0 = time.perf_counter()
        try:
            veskar.ai_reml_multi_f64(k, x, y, trace_probes=0, max_iter=10**6, tol=1e-300)
            print("finished", time.perf_counter() - t0)
        except KeyboardInterrupt:
            print("interrupted", time.perf_counter() - t0)
    """, 2500, signal_after=0.5)
    # Raised inside the call (not before it), and long before the fit could finish.
    assert out[0] == "interrupted" and float(out[1]) > 0.3


@pytest.mark.skipif(not Path("/proc/self/clear_refs").exists(), reason="needs Linux's peak-RSS reset")
@pytest.mark.parametrize("kernels", ["symmetric", "asymmetric"])
def test_peak_memory_of_a_fit(kernels):
    # Beyond its inputs a fit holds one n x n buffer, plus a symmetrised copy of each kernel
    # that is not already symmetric: never an identity.
    n = 2500
    out = run_child(f"""
        if "{kernels}" == "asymmetric":
            k[0, 0, 1] += 1e-3
        veskar.ai_reml_multi_f64(k[:, :300, :300], x[:300], y[:300], trace_probes=0, max_iter=1)  # BLAS buffers
        from helpers.memory import peak, reset_peak
        before = reset_peak()
        print("ready", flush=True)
        veskar.ai_reml_multi_f64(k, x, y, trace_probes=0, max_iter=1)
        print(peak() - before)
    """, n)
    matrices = int(out[0]) / (8 * n * n)
    assert matrices < (1.3 if kernels == "symmetric" else 2.3), matrices


@pytest.mark.skipif(address_sanitizer_loaded(), reason="the address sanitizer reserves more than the address limit")
def test_a_fit_that_does_not_fit_in_memory_raises_memory_error():
    # A kernel of 40,000 samples read through zero strides needs no memory of its own, but the
    # fit's n x n matrices (12.8 GB each) cannot be had within 3 GiB of address space.
    out = run_python("""
        import resource
        import numpy as np
        import veskar
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        n = 40000
        k = np.broadcast_to(np.float64(0.5), (1, n, n))
        try:
            veskar.ai_reml_multi_f64(k, np.ones((n, 1)), np.arange(n, dtype=np.float64), max_iter=1)
        except MemoryError:
            print("MemoryError")
    """, OPENBLAS_NUM_THREADS=1)
    assert out.strip() == "MemoryError"
