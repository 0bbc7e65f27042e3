"""Mixed-model fits against independent numpy/scipy/statsmodels computations."""
import numpy as np
import pytest
import statsmodels.api as sm
from scipy import optimize, special, stats

import veskar
from lmm_reference import make_cohort, ml_ref, reml_ref, wls


def scipy_reml_argmax(s, design, y, low, high, ridge=0.0):
    res = optimize.minimize_scalar(lambda x: -reml_ref(s, design, y, x, ridge), bounds=(low, high), method="bounded",
                                   options={"xatol": 1e-12, "maxiter": 500})
    return res.x


@pytest.mark.parametrize("q_extra", [0, 2])
def test_null_fit_matches_scipy_search(rng, q_extra):
    c = make_cohort(rng, q_extra=q_extra)
    lbd, ml, reml = veskar.lmm_reml_null_f32(c.s, c.xr, c.yr, -3.0, 3.0, max_iter=200, tol=1e-10)
    x_ref = scipy_reml_argmax(c.s, c.xr, c.yr, -3.0, 3.0)
    assert -2.9 < x_ref < 2.9  # an interior optimum, so the comparison means something
    assert lbd == pytest.approx(10.0 ** x_ref, rel=1e-6)
    assert reml == pytest.approx(reml_ref(c.s, c.xr, c.yr, x_ref), abs=1e-6)
    assert ml == pytest.approx(ml_ref(c.s, c.xr, c.yr, np.log10(lbd)), abs=1e-6)


def test_null_ml_evaluation_matches_numpy(cohort):
    c = cohort
    for x in (-2.0, -0.3, 0.0, 1.7):
        assert veskar.ml_loglike_null_f32(c.s, c.xr, c.yr, x) == pytest.approx(ml_ref(c.s, c.xr, c.yr, x), abs=1e-8)
    # Without covariates the fit is the weighted sum of squares alone.
    empty = np.zeros((len(c.yr), 0))
    assert veskar.ml_loglike_null_f32(c.s, empty, c.yr, 0.5) == pytest.approx(ml_ref(c.s, empty, c.yr, 0.5), abs=1e-8)


@pytest.mark.parametrize("log10_lbd", [
    1.0 + 400.0,      # 10^x overflows
    -400.0,           # 10^x underflows to 0
])
def test_null_ml_failures_give_sentinel(cohort, log10_lbd):
    c = cohort
    assert veskar.ml_loglike_null_f32(c.s, c.xr, c.yr, log10_lbd) == -1e8


def test_null_ml_negative_eigenvalue_gives_sentinel(cohort):
    c = cohort
    s = c.s.copy()
    s[0] = -5.0
    assert veskar.ml_loglike_null_f32(s, c.xr, c.yr, 0.0) == -1e8   # 1 - 5 <= 0
    assert veskar.ml_loglike_null_f32(s, c.xr, c.yr, 1.0) == pytest.approx(ml_ref(s, c.xr, c.yr, 1.0), abs=1e-8)


def test_null_search_edges(cohort):
    c = cohort
    # No iteration: the midpoint, with the values there.
    lbd, ml, reml = veskar.lmm_reml_null_f32(c.s, c.xr, c.yr, -1.0, 2.0, max_iter=0)
    assert lbd == 10.0 ** 0.5
    assert ml == veskar.ml_loglike_null_f32(c.s, c.xr, c.yr, 0.5)
    assert reml == pytest.approx(reml_ref(c.s, c.xr, c.yr, 0.5), abs=1e-6)
    # An optimum outside the bracket ends near the nearer end.
    x_ref = scipy_reml_argmax(c.s, c.xr, c.yr, -4.0, 4.0)
    lbd, _, _ = veskar.lmm_reml_null_f32(c.s, c.xr, c.yr, x_ref + 1.0, x_ref + 2.0, max_iter=100, tol=1e-8)
    assert np.log10(lbd) == pytest.approx(x_ref + 1.0, abs=1e-6)
    # A NaN bound runs on NaN values and reports the failure sentinels.
    lbd, ml, reml = veskar.lmm_reml_null_f32(c.s, c.xr, c.yr, float("nan"), 1.0)
    assert np.isnan(lbd) and ml == -1e8 and reml == -1e8
    # A Fortran-ordered xcov reads the same values.
    assert veskar.lmm_reml_null_f32(c.s, np.asfortranarray(c.xr), c.yr, -2, 2) == \
        veskar.lmm_reml_null_f32(c.s, c.xr, c.yr, -2, 2)


@pytest.mark.parametrize("q_extra", [0, 1, 3])
def test_wald_scan_equals_weighted_least_squares(rng, q_extra):
    c = make_cohort(rng, q_extra=q_extra)
    x = 0.2
    lbd_weights = 1.0 / (10.0 ** x + c.s)
    d = 10.0 ** x + c.s
    const = 0.5 * len(c.yr) * (np.log(len(c.yr)) - 1.0 - np.log(2 * np.pi))
    nullml = -200.0
    out = veskar.lmm_assoc_chunk_f32(c.s, c.xr, c.yr, x, c.grot, nullml=nullml)
    assert out.shape == (c.g.shape[0], 4)
    for j in range(c.g.shape[0]):
        design = np.column_stack([c.xr, c.grot[j].astype(np.float64)])
        fit = sm.WLS(c.yr, design, weights=lbd_weights).fit()
        beta, se = fit.params[-1], fit.bse[-1]
        # The ridge on the covariates' block leaves no trace on well-determined covariates.
        assert out[j, 0] == pytest.approx(beta, rel=1e-9, abs=1e-13)
        assert out[j, 1] == pytest.approx(se, rel=1e-9, abs=1e-13)
        assert out[j, 2] == pytest.approx(2 * stats.norm.sf(abs(beta / se)), rel=1e-5, abs=1e-300)
        r1 = float(np.sum(lbd_weights * fit.resid ** 2))
        ml1 = const - 0.5 * (len(c.yr) * np.log(r1) + np.sum(np.log(d)))
        lrt = 2.0 * (ml1 - nullml)
        assert out[j, 3] == pytest.approx(stats.chi2.sf(lrt, 1), rel=1e-5, abs=1e-300)


def test_wald_scan_pvalues_clamp_and_undefined(cohort):
    c = cohort
    x = 0.0
    # A huge null likelihood makes every statistic negative: p = 1.
    out = veskar.lmm_assoc_chunk_f32(c.s, c.xr, c.yr, x, c.grot, nullml=1e12)
    assert np.all(out[:, 3] == 1.0)
    # A very small null likelihood drives every p-value to the smallest normal double.
    out = veskar.lmm_assoc_chunk_f32(c.s, c.xr, c.yr, x, c.grot, nullml=-1e12)
    assert np.all(out[:, 3] == 2.2250738585072014e-308)


def test_marker_without_variation(cohort):
    c = cohort
    g = c.grot[:3].copy()
    g[1] = 0.0
    _, ml, _ = veskar.lmm_reml_null_f32(c.s, c.xr, c.yr, -3, 3)
    wald = veskar.lmm_assoc_chunk_f32(c.s, c.xr, c.yr, 0.0, g, nullml=ml)
    assert np.all(np.isnan(wald[1, :3]))
    # Never tested: the likelihood-ratio column holds the undefined test's 1, not 0.
    assert wald[1, 3] == 1.0
    assert np.all(np.isfinite(wald[[0, 2]]))
    reml = veskar.lmm_reml_chunk_f32(c.s, c.xr, c.yr, -3, 3, g, nullml=ml)
    assert reml[1, 0] == 0.0 and np.isfinite(reml[1, 1]) and reml[1, 1] > 0
    assert reml[1, 2] == 1.0 and 0.0 < reml[1, 3] <= 1.0


def test_reml_scan_matches_numpy_refit(cohort):
    c = cohort
    low, high = -3.0, 3.0
    _, nullml, _ = veskar.lmm_reml_null_f32(c.s, c.xr, c.yr, low, high, max_iter=200, tol=1e-10)
    out = veskar.lmm_reml_chunk_f32(c.s, c.xr, c.yr, low, high, c.grot, max_iter=200, tol=1e-10, nullml=nullml)
    assert out.shape == (c.g.shape[0], 4)
    for j in (0, 1, 5, 11, 17):
        design = np.column_stack([c.xr, c.grot[j].astype(np.float64)])
        # The model's own 1e-6 ridge on X'WX, kept in the reference.
        x_ref = scipy_reml_argmax(c.s, design, c.yr, low, high, ridge=1e-6)
        assert low + 0.1 < x_ref < high - 0.1
        beta, r, a, _ = wls(c.s, design, c.yr, x_ref, ridge=1e-6)
        se = np.sqrt(r / (len(c.yr) - design.shape[1]) * np.linalg.inv(a)[-1, -1])
        assert out[j, 0] == pytest.approx(beta[-1], rel=1e-5)
        assert out[j, 1] == pytest.approx(se, rel=1e-5)
        assert out[j, 2] == pytest.approx(special.erfc(abs(beta[-1] / se) / np.sqrt(2)), rel=1e-4)
        lrt = 2.0 * (ml_ref(c.s, design, c.yr, x_ref) - nullml)
        assert out[j, 3] == pytest.approx(stats.chi2.sf(lrt, 1), rel=1e-4)


def test_from_snp_with_identity_equals_rotated(cohort):
    c = cohort
    n = len(c.s)
    eye = np.eye(n, dtype=np.float32)
    g = c.grot
    a = veskar.lmm_reml_chunk_f32(c.s, c.xr, c.yr, -2, 2, g, nullml=-150.0)
    b = veskar.lmm_reml_chunk_from_snp_f32(c.s, c.xr, c.yr, -2, 2, g, eye, nullml=-150.0)
    np.testing.assert_array_equal(a, b)
    a = veskar.lmm_assoc_chunk_f32(c.s, c.xr, c.yr, 0.3, g, nullml=-150.0)
    b = veskar.lmm_assoc_chunk_from_snp_f32(c.s, c.xr, c.yr, 0.3, g, eye, nullml=-150.0)
    np.testing.assert_array_equal(a, b)


def test_from_snp_with_eigenvectors_equals_numpy_rotation(cohort):
    c = cohort
    a = veskar.lmm_reml_chunk_f32(c.s, c.xr, c.yr, -2, 2, c.grot, nullml=-150.0)
    b = veskar.lmm_reml_chunk_from_snp_f32(c.s, c.xr, c.yr, -2, 2, c.g, c.ut32, nullml=-150.0)
    np.testing.assert_allclose(b, a, rtol=2e-4, atol=1e-7)
    a = veskar.lmm_assoc_chunk_f32(c.s, c.xr, c.yr, 0.3, c.grot, nullml=-150.0)
    b = veskar.lmm_assoc_chunk_from_snp_f32(c.s, c.xr, c.yr, 0.3, c.g, c.ut32, nullml=-150.0)
    np.testing.assert_allclose(b, a, rtol=2e-4, atol=1e-7)


def test_wald_scan_without_covariates(cohort):
    c = cohort
    x = -0.4
    weights = 1.0 / (10.0 ** x + c.s)
    empty = np.zeros((len(c.yr), 0))
    out = veskar.lmm_assoc_chunk_f32(c.s, empty, c.yr, x, c.grot)
    for j in range(0, len(c.grot), 5):
        fit = sm.WLS(c.yr, c.grot[j].astype(np.float64)[:, None], weights=weights).fit()
        assert out[j, 0] == pytest.approx(fit.params[0], rel=1e-10)
        assert out[j, 1] == pytest.approx(fit.bse[0], rel=1e-10)


def test_reml_scan_of_many_markers_matches_scipy_and_any_thread_count(rng):
    # More markers than the scan searches side by side, the last group ragged: each marker's
    # Wald test at its own REML optimum (scipy's search of the numpy likelihood), and the same
    # bits for any thread count or rotation block.
    c = make_cohort(rng, m=45)
    low, high = -3.0, 3.0
    out = veskar.lmm_reml_chunk_f32(c.s, c.xr, c.yr, low, high, c.grot, max_iter=200, tol=1e-10)
    for j in range(c.g.shape[0]):
        design = np.column_stack([c.xr, c.grot[j].astype(np.float64)])
        x_ref = scipy_reml_argmax(c.s, design, c.yr, low, high, ridge=1e-6)
        beta, r, a, _ = wls(c.s, design, c.yr, x_ref, ridge=1e-6)
        se = np.sqrt(r / (len(c.yr) - design.shape[1]) * np.linalg.inv(a)[-1, -1])
        p = special.erfc(abs(beta[-1] / se) / np.sqrt(2))
        assert out[j, :3] == pytest.approx([beta[-1], se, p], rel=1e-6), j
    first = veskar.lmm_reml_chunk_from_snp_f32(c.s, c.xr, c.yr, low, high, c.g, c.ut32, nullml=-250.0, threads=1)
    for threads, block in ((2, 7), (3, 256), (8, 1)):
        again = veskar.lmm_reml_chunk_from_snp_f32(c.s, c.xr, c.yr, low, high, c.g, c.ut32, nullml=-250.0,
                                                   threads=threads, rotate_block_rows=block)
        np.testing.assert_array_equal(again, first)
