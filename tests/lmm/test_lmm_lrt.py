"""Likelihood-ratio tests of the fixed-lambda scan against a float64 weighted least-squares
restatement: the statistic must not depend on the phenotype's mean or the covariates' scale; and
the per-marker test between maximised ML likelihoods against scipy's maxima."""
import numpy as np
import pytest
from scipy import optimize, special

import veskar
from lmm_reference import make_cohort, ml_ref
from lowrank_reference import make_lowrank_cohort

N, M = 600, 240


@pytest.fixture(scope="module")
def structured():
    rng = np.random.default_rng(2)
    z = rng.binomial(2, 0.3, size=(1200, N)).astype(np.float64)
    z -= z.mean(1, keepdims=True)
    s, u = np.linalg.eigh(z.T @ z / z.shape[0])
    polygenic = z[:100].T @ rng.normal(size=100)
    polygenic *= 0.4 / polygenic.std()
    noise = rng.normal(size=N)
    raw = rng.binomial(2, rng.uniform(0.05, 0.5, size=(M, 1)), size=(M, N)).astype(np.float32)
    effect = np.zeros(M)
    effect[:6] = 0.25
    g_rot = (raw.astype(np.float64) @ u).astype(np.float32)
    return dict(s=s, u=u, raw=raw, g_rot=g_rot, base=polygenic + noise + effect @ raw, pcs=u[:, -3:])


def wls_residual_sum(design, y, w):
    sw = np.sqrt(w)
    beta, *_ = np.linalg.lstsq(design * sw[:, None], y * sw, rcond=None)
    res = y - design @ beta
    return float(np.sum(w * res * res))


def reference_statistics(s, xr, yr, g_rot, lbd):
    n = len(yr)
    w = 1.0 / (lbd + s)
    r0 = wls_residual_sum(xr, yr, w)
    r1 = np.array([wls_residual_sum(np.column_stack([xr, g.astype(np.float64)]), yr, w) for g in g_rot])
    return n * np.log(r0 / r1), r0


def statistic_from_p(p):
    return 2.0 * special.erfcinv(p) ** 2


@pytest.mark.parametrize("mean", [0.0, 170.0, 1700.0])
@pytest.mark.parametrize("covariates", ["intercept", "pcs", "pcs_x1e3"])
def test_lrt_statistic_equals_weighted_least_squares(structured, mean, covariates):
    c = structured
    s, u = c["s"], c["u"]
    x = np.ones((N, 1))
    if covariates != "intercept":
        x = np.column_stack([x, c["pcs"] * (1e3 if covariates == "pcs_x1e3" else 1.0)])
    xr = np.ascontiguousarray(u.T @ x)
    yr = u.T @ (mean + c["base"])
    lbd, nullml, _ = veskar.lmm_reml_null_f32(s, xr, yr, -5.0, 5.0, max_iter=200, tol=1e-8)
    log10_lbd = np.log10(lbd)
    ref, r0 = reference_statistics(s, xr, yr, c["g_rot"], 10.0**log10_lbd)

    # The caller's null likelihood is the float64 one of the restatement.
    d = 10.0**log10_lbd + s
    ml0 = 0.5 * N * (np.log(N) - 1.0 - np.log(2 * np.pi)) - 0.5 * (N * np.log(r0) + np.sum(np.log(d)))
    assert nullml == pytest.approx(ml0, rel=1e-10)

    out = veskar.lmm_assoc_chunk_f32(s, xr, yr, log10_lbd, c["g_rot"], nullml=nullml)
    assert np.all(ref > 0.0)
    # Undefined tests give 1; none is undefined here, so none may sit at 1.
    assert np.mean(out[:, 3] == 1.0) == 0.0
    np.testing.assert_allclose(statistic_from_p(out[:, 3]), ref, rtol=1e-6, atol=1e-7)
    # The markers without effect spread over (0, 1) as a chi-square's p-values do.
    assert np.mean(out[6:, 3] > 0.99) < 0.05
    assert 0.3 < np.median(out[6:, 3]) < 0.7

    # Raw markers rotated by the scan give the statistics of their own rotation.
    ut = np.ascontiguousarray(u.T, dtype=np.float32)
    raw = c["raw"][:40]
    rotated = (raw @ ut.T).astype(np.float32)
    ref_raw, _ = reference_statistics(s, xr, yr, rotated, 10.0**log10_lbd)
    snp = veskar.lmm_assoc_chunk_from_snp_f32(s, xr, yr, log10_lbd, raw, ut, nullml=nullml)
    np.testing.assert_allclose(statistic_from_p(snp[:, 3]), ref_raw, rtol=1e-4, atol=1e-6)


def test_phenotype_mean_moves_nothing(structured):
    c = structured
    s, u = c["s"], c["u"]
    xr = np.ascontiguousarray(u.T @ np.column_stack([np.ones(N), c["pcs"]]))
    outs = []
    for mean in (0.0, 1700.0):
        yr = u.T @ (mean + c["base"])
        lbd, nullml, _ = veskar.lmm_reml_null_f32(s, xr, yr, -5.0, 5.0, max_iter=200, tol=1e-8)
        outs.append(veskar.lmm_assoc_chunk_f32(s, xr, yr, np.log10(lbd), c["g_rot"], nullml=nullml))
    # The same lambda within the search's tolerance: the columns agree to that precision.
    np.testing.assert_allclose(outs[1][:, :2], outs[0][:, :2], rtol=1e-5)
    np.testing.assert_allclose(statistic_from_p(outs[1][:, 3]), statistic_from_p(outs[0][:, 3]), rtol=1e-5, atol=1e-7)


def test_lrt_threads_invariant(structured):
    c = structured
    s, u = c["s"], c["u"]
    xr = np.ascontiguousarray(u.T @ np.column_stack([np.ones(N), c["pcs"]]))
    yr = u.T @ (170.0 + c["base"])
    lbd, nullml, _ = veskar.lmm_reml_null_f32(s, xr, yr, -5.0, 5.0)
    one = veskar.lmm_assoc_chunk_f32(s, xr, yr, np.log10(lbd), c["g_rot"], threads=1, nullml=nullml)
    four = veskar.lmm_assoc_chunk_f32(s, xr, yr, np.log10(lbd), c["g_rot"], threads=4, nullml=nullml)
    np.testing.assert_array_equal(one, four)


def _per_marker_reml(mean):
    c = make_cohort(np.random.default_rng(3), n=200, m=30)
    yr = c.yr + c.ut @ np.full(len(c.yr), mean)
    _, nullml, _ = veskar.lmm_reml_null_f32(c.s, c.xr, yr, -5.0, 5.0, max_iter=200, tol=1e-8)
    return veskar.lmm_reml_chunk_f32(c.s, c.xr, yr, -5.0, 5.0, c.grot, max_iter=200, tol=1e-8, nullml=nullml)


def _lowrank_null(mean):
    c = make_lowrank_cohort(np.random.default_rng(5), n=200, k=30, m=30)
    c.y = c.y + mean
    a = c.model_args()
    args = (a["s"], a["u1tx"], a["u2tx"], a["u1ty"], a["u2ty"])
    delta, nullml, _ = veskar.fastlmm_reml_null_f32(*args, -5.0, 5.0, max_iter=200, tol=1e-8)
    return c, args, delta, nullml


def _lowrank_fixed(mean):
    c, args, delta, nullml = _lowrank_null(mean)
    u1g, u2g = c.parts(c.g.astype(np.float64).T)
    u1g = np.ascontiguousarray(u1g.T, dtype=np.float32)
    u2g = np.ascontiguousarray(u2g.T, dtype=np.float32)
    return veskar.fastlmm_assoc_chunk_f32(*args, np.log10(delta), u1g, u2g, nullml=nullml)


def _lowrank_per_marker(mean):
    c, args, _, nullml = _lowrank_null(mean)
    return veskar.fastlmm_reml_chunk_f32(*args, c.g, c.u1t32, -5.0, 5.0, max_iter=200, tol=1e-8, nullml=nullml)


@pytest.mark.parametrize("scan", [_per_marker_reml, _lowrank_fixed, _lowrank_per_marker])
def test_other_likelihood_ratio_scans_ignore_the_mean(scan):
    # Both sides of these tests sum explicit residuals: a phenotype mean moves nothing.
    base, shifted = scan(0.0), scan(1700.0)
    stat0, stat1 = statistic_from_p(base[:, 3]), statistic_from_p(shifted[:, 3])
    assert np.mean(stat0 > 0.0) > 0.9
    # The per-marker searches end within their tolerance of the same point.
    np.testing.assert_allclose(stat1, stat0, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("mean", [0.0, 1700.0])
def test_constant_marker_is_not_tested(structured, mean):
    # A constant marker beside the intercept carries nothing new: undefined, not the effect
    # that the ridge on the covariates would leave of it.
    c = structured
    s, u = c["s"], c["u"]
    x = np.column_stack([np.ones(N), c["pcs"]])
    xr = np.ascontiguousarray(u.T @ x)
    yr = u.T @ (mean + c["base"])
    g = np.vstack([u.T @ np.full(N, 2.0), c["g_rot"][0]]).astype(np.float32)
    lbd, nullml, _ = veskar.lmm_reml_null_f32(s, xr, yr, -5.0, 5.0)
    out = veskar.lmm_assoc_chunk_f32(s, xr, yr, np.log10(lbd), g, nullml=nullml)
    assert np.all(np.isnan(out[0, :3])) and out[0, 3] == 1.0
    assert np.all(np.isfinite(out[1]))


def scipy_ml_max(s, design, y, low, high):
    """The largest ML log-likelihood over log10(lambda) in [low, high] (the model's own ridge kept),
    and where it lies."""
    res = optimize.minimize_scalar(lambda x: -ml_ref(s, design, y, x, ridge=1e-6), bounds=(low, high),
                                   method="bounded", options={"xatol": 1e-10, "maxiter": 500})
    best = max((-res.fun, res.x), (ml_ref(s, design, y, low, ridge=1e-6), low),
               (ml_ref(s, design, y, high, ridge=1e-6), high))
    return best


@pytest.mark.parametrize("heritable", [True, False], ids=["interior", "on the bound"])
def test_ml_max_gives_the_largest_ml_likelihood(heritable):
    # GEMMA's likelihood-ratio test compares two maximised ML likelihoods; at the REML lambda
    # each is short of its maximum, the marker model's and the null's by different amounts.
    rng = np.random.default_rng(12)
    c = make_cohort(rng, n=200, m=12)
    # Without a genetic part the ML maximum of these data lies past log10(lambda) = 1.
    yr = c.yr if heritable else c.ut @ rng.normal(size=len(c.yr))
    low, high = -3.0, 2.0 if heritable else 1.0
    lbd, ml_at, reml = veskar.lmm_reml_null_f32(c.s, c.xr, yr, low, high, max_iter=200, tol=1e-8)
    lbd2, ml, reml2 = veskar.lmm_reml_null_f32(c.s, c.xr, yr, low, high, max_iter=200, tol=1e-8, ml_max=True)
    assert (lbd2, reml2) == (lbd, reml) and ml_at == veskar.ml_loglike_null_f32(c.s, c.xr, yr, np.log10(lbd))
    ref0, where = scipy_ml_max(c.s, c.xr, yr, low, high)
    assert (where == high) != heritable
    assert ml == pytest.approx(ref0, abs=1e-8) and ml >= ml_at - 1e-9
    assert heritable == (ml - ml_at > 1e-4)  # where it matters

    scans = [veskar.lmm_reml_chunk_f32(c.s, c.xr, yr, low, high, c.grot, max_iter=200, tol=1e-8, nullml=ml,
                                       ml_max=True),
             veskar.lmm_reml_chunk_from_snp_f32(c.s, c.xr, yr, low, high, c.g, c.ut32, max_iter=200, tol=1e-8,
                                                nullml=ml, ml_max=True)]
    at_reml = veskar.lmm_reml_chunk_f32(c.s, c.xr, yr, low, high, c.grot, max_iter=200, tol=1e-8, nullml=ml_at)
    # The Wald columns do not move.
    np.testing.assert_array_equal(scans[0][:, :3], at_reml[:, :3])
    for out, markers in zip(scans, (c.grot, (c.g @ c.ut32.T).astype(np.float32))):
        for j in range(len(markers)):
            design = np.column_stack([c.xr, markers[j].astype(np.float64)])
            ref1, _ = scipy_ml_max(c.s, design, yr, low, high)
            stat = 2.0 * (ref1 - ref0)
            assert stat > 0.0
            assert statistic_from_p(out[j, 3]) == pytest.approx(stat, rel=1e-6, abs=1e-7)
