"""Low-rank (FaST-LMM) mixed-model fits against dense numpy/scipy computations of the same model
and against the full-rank mixed-model scans."""
import numpy as np
import pytest
from scipy import optimize, special, stats

import veskar
from helpers.plink import pack_codes, packed_dosages
from lowrank_reference import (
    dense_v,
    float32_parts,
    gls,
    make_lowrank_cohort,
    make_packed,
    ml_loglike,
    projected_gls,
    recode,
    reml_loglike,
)

TINY = 2.2250738585072014e-308


def wald_p(beta, se):
    return special.erfc(np.abs(beta / se) / np.sqrt(2.0))


def dense_argmax(objective, low, high):
    res = optimize.minimize_scalar(lambda x: -objective(x), bounds=(low, high), method="bounded",
                                   options={"xatol": 1e-10, "maxiter": 500})
    return res.x


def seen_marker(c, g1, g2):
    """The marker in sample space whose parts are g1 along U1 and g2 in the complement. A
    float32 g2 keeps a trace along U1 that the scans do not see; it is projected out."""
    g2 = g2.astype(np.float64)
    return g1.astype(np.float64) @ c.u1.T + (g2 - (g2 @ c.u1) @ c.u1.T)


def chunk_parts(c, g):
    """The float32 parts that a caller hands to fastlmm_assoc_chunk_f32, and the marker that the
    scan then sees in sample space."""
    g1, g2 = c.parts(g.astype(np.float64).T)
    g1, g2 = np.ascontiguousarray(g1.T, np.float32), np.ascontiguousarray(g2.T, np.float32)
    return g1, g2, seen_marker(c, g1, g2)


@pytest.mark.parametrize("q_extra", [0, 2])
def test_assoc_chunk_equals_dense_gls(rng, q_extra):
    c = make_lowrank_cohort(rng, q_extra=q_extra)
    x, delta, nullml = 0.25, 10.0 ** 0.25, -300.0
    g1, g2, seen = chunk_parts(c, c.g)
    out = veskar.fastlmm_assoc_chunk_f32(log10_lbd=x, u1tsnp_chunk=g1, u2tsnp_chunk=g2, nullml=nullml,
                                         **c.model_args())
    assert out.shape == (len(c.g), 4)
    for j in range(len(c.g)):
        design = np.column_stack([c.x, seen[j]])
        beta, se, _, _, _ = gls(c.u1, c.s, delta, design, c.y)
        # The scan's residual variance has n - p - 1 degrees of freedom, as the reference's.
        assert out[j, 0] == pytest.approx(beta[-1], rel=1e-6, abs=1e-9)
        assert out[j, 1] == pytest.approx(se[-1], rel=1e-6)
        assert out[j, 2] == pytest.approx(wald_p(beta[-1], se[-1]), rel=1e-5, abs=1e-300)
        stat = 2.0 * (ml_loglike(c.u1, c.s, delta, design, c.y) - nullml)
        assert out[j, 3] == pytest.approx(stats.chi2.sf(stat, 1), rel=1e-5, abs=1e-300)
    # The causal markers stand out.
    assert out[:2, 2].max() < 1e-2


def test_assoc_chunk_without_covariates(rng):
    c = make_lowrank_cohort(rng)
    g1, g2, seen = chunk_parts(c, c.g)
    args = c.model_args(x=np.zeros((len(c.y), 0)))
    out = veskar.fastlmm_assoc_chunk_f32(log10_lbd=-0.5, u1tsnp_chunk=g1, u2tsnp_chunk=g2, **args)
    assert out.shape == (len(c.g), 3)
    for j in range(0, len(c.g), 3):
        beta, se, _, _, _ = gls(c.u1, c.s, 10.0 ** -0.5, seen[j][:, None], c.y)
        assert out[j, 0] == pytest.approx(beta[0], rel=1e-6)
        assert out[j, 1] == pytest.approx(se[0], rel=1e-6)


def test_assoc_chunk_edge_rows(rng):
    c = make_lowrank_cohort(rng, m=4)
    g1, g2, _ = chunk_parts(c, c.g)
    g1[1] = 0.0
    g2[1] = 0.0
    args = dict(log10_lbd=0.0, u1tsnp_chunk=g1, u2tsnp_chunk=g2, **c.model_args())
    out = veskar.fastlmm_assoc_chunk_f32(nullml=-300.0, **args)
    # A marker that is zero everywhere: the ridge keeps the fit, its effect is exactly 0.
    assert out[1, 0] == 0.0 and np.isfinite(out[1, 1]) and out[1, 1] > 0
    assert out[1, 2] == 1.0 and out[1, 3] == 1.0
    # Statistics beyond the range of a double clamp to the smallest normal p-value; a null
    # likelihood above the marker model's gives the undefined test's 1.
    assert np.all(veskar.fastlmm_assoc_chunk_f32(nullml=-1e12, **args)[[0, 2, 3], 3] == TINY)
    assert np.all(veskar.fastlmm_assoc_chunk_f32(nullml=1e12, **args)[:, 3] == 1.0)
    # A NaN eigenvalue is not refused: every row fails its fit.
    nan_args = dict(args)
    nan_args["s"] = c.s.copy()
    nan_args["s"][3] = np.nan
    bad = veskar.fastlmm_assoc_chunk_f32(nullml=-300.0, **nan_args)
    assert np.all(np.isnan(bad[:, :3])) and np.all(bad[:, 3] == 1.0)


def test_reml_null_full_rank_equals_rotated_search(rng):
    c = make_lowrank_cohort(rng, n=120, k=120)
    args = c.model_args()
    ours = veskar.fastlmm_reml_null_f32(low=-3.0, high=3.0, max_iter=200, tol=1e-10, **args)
    full = veskar.lmm_reml_null_f32(c.s, args["u1tx"], args["u1ty"], -3.0, 3.0, max_iter=200, tol=1e-10)
    np.testing.assert_allclose(ours, full, rtol=1e-6)


@pytest.mark.parametrize("with_nullml", [False, True])
def test_reml_chunk_full_rank_equals_rotated_scan(rng, with_nullml):
    c = make_lowrank_cohort(rng, n=120, k=120, m=10)
    args = c.model_args()
    u1t = c.u1t32
    # The rotated markers as the low-rank scan forms them (float32, in sample order).
    g_rot, _ = float32_parts(c.g, u1t)
    kw = {}
    if with_nullml:
        _, ml, _ = veskar.lmm_reml_null_f32(c.s, args["u1tx"], args["u1ty"], -3.0, 3.0)
        kw["nullml"] = ml
    ours = veskar.fastlmm_reml_chunk_f32(snp_chunk=c.g, u1t=u1t, low=-3.0, high=3.0, **args, **kw)
    full = veskar.lmm_reml_chunk_f32(c.s, args["u1tx"], args["u1ty"], -3.0, 3.0, g_rot, **kw)
    assert ours.shape == full.shape == (10, 4 if with_nullml else 3)
    np.testing.assert_allclose(ours, full, rtol=1e-5, atol=1e-12)


def test_reml_null_low_rank_matches_dense_search(rng):
    c = make_lowrank_cohort(rng)
    delta, ml, reml = veskar.fastlmm_reml_null_f32(low=-3.0, high=3.0, max_iter=200, tol=1e-10, **c.model_args())
    x_ref = dense_argmax(lambda x: reml_loglike(c.u1, c.s, 10.0 ** x, c.x, c.y), -3.0, 3.0)
    assert -2.9 < x_ref < 2.9  # an interior optimum, so the comparison means something
    assert np.log10(delta) == pytest.approx(x_ref, abs=1e-5)
    assert reml == pytest.approx(reml_loglike(c.u1, c.s, delta, c.x, c.y), abs=1e-6)
    assert ml == pytest.approx(ml_loglike(c.u1, c.s, delta, c.x, c.y), abs=1e-6)


def test_reml_chunk_low_rank_matches_dense_refit(rng):
    c = make_lowrank_cohort(rng, m=6)
    args = c.model_args()
    _, nullml, _ = veskar.fastlmm_reml_null_f32(low=-3.0, high=3.0, max_iter=200, tol=1e-10, **args)
    out = veskar.fastlmm_reml_chunk_f32(snp_chunk=c.g, u1t=c.u1t32, low=-3.0, high=3.0, max_iter=200, tol=1e-10,
                                        nullml=nullml, **args)
    seen = seen_marker(c, *float32_parts(c.g, c.u1t32))
    for j in range(len(c.g)):
        design = np.column_stack([c.x, seen[j]])
        x_ref = dense_argmax(lambda x: reml_loglike(c.u1, c.s, 10.0 ** x, design, c.y), -3.0, 3.0)
        beta, se, _, _, _ = gls(c.u1, c.s, 10.0 ** x_ref, design, c.y)
        assert out[j, 0] == pytest.approx(beta[-1], rel=1e-4)
        assert out[j, 1] == pytest.approx(se[-1], rel=1e-4)
        assert out[j, 2] == pytest.approx(wald_p(beta[-1], se[-1]), rel=1e-3)
        stat = 2.0 * (ml_loglike(c.u1, c.s, 10.0 ** x_ref, design, c.y) - nullml)
        assert out[j, 3] == pytest.approx(stats.chi2.sf(stat, 1), rel=1e-3)


@pytest.mark.parametrize("model", ["dom", "Dom", "rec", "het", "HET", "aDd"])
def test_reml_chunk_genetic_models_recode_in_single_precision(rng, model):
    c = make_lowrank_cohort(rng, m=6)
    raw = c.g.copy()
    raw[0, :12] = [0.5, 1.7, -9.0, 1.0000005, 1.00001, 1.9999995, 2.0, 1.0, 0.0, -0.0, 2.00001, np.nan]
    raw[1, 5:9] = -9.0  # missing calls enter as values
    kw = dict(u1t=c.u1t32, low=-2.0, high=2.0, nullml=-280.0, **c.model_args())
    ours = veskar.fastlmm_reml_chunk_f32(snp_chunk=raw, model=model, **kw)
    recoded = recode(raw, model.lower())
    if model.lower() != "add":
        assert set(np.unique(recoded)) <= {0.0, 1.0}
    np.testing.assert_array_equal(ours, veskar.fastlmm_reml_chunk_f32(snp_chunk=recoded, **kw))


def test_reml_scans_edges(rng):
    c = make_lowrank_cohort(rng, m=5)
    args = c.model_args()
    # No iteration: the midpoint, for the null fit and for every marker.
    delta, ml, reml = veskar.fastlmm_reml_null_f32(low=-1.0, high=2.0, max_iter=0, **args)
    assert delta == 10.0 ** 0.5
    assert reml == pytest.approx(reml_loglike(c.u1, c.s, delta, c.x, c.y), abs=1e-6)
    assert ml == pytest.approx(ml_loglike(c.u1, c.s, delta, c.x, c.y), abs=1e-6)
    g = c.g.copy()
    g[2] = 0.0  # nothing to fit: effect exactly 0 under the ridge, Wald p 1
    out = veskar.fastlmm_reml_chunk_f32(snp_chunk=g, u1t=c.u1t32, low=-1.0, high=2.0, max_iter=0, nullml=ml, **args)
    seen = seen_marker(c, *float32_parts(g, c.u1t32))
    for j in (0, 3):
        beta, se, _, _, _ = gls(c.u1, c.s, delta, np.column_stack([c.x, seen[j]]), c.y)
        assert out[j, 0] == pytest.approx(beta[-1], rel=1e-5)
        assert out[j, 1] == pytest.approx(se[-1], rel=1e-5)
    assert out[2, 0] == 0.0 and out[2, 2] == 1.0 and out[2, 3] == 1.0
    # Every evaluation failing (a NaN bound): the failure values, not an error.
    delta, ml, reml = veskar.fastlmm_reml_null_f32(low=float("nan"), high=1.0, **args)
    assert np.isnan(delta) and np.isnan(ml) and reml == -1e100
    # An optimum outside the bracket ends next to the nearer end.
    x_ref = dense_argmax(lambda x: reml_loglike(c.u1, c.s, 10.0 ** x, c.x, c.y), -4.0, 4.0)
    delta, _, _ = veskar.fastlmm_reml_null_f32(low=x_ref + 1.0, high=x_ref + 2.0, max_iter=100, tol=1e-8, **args)
    assert np.log10(delta) == pytest.approx(x_ref + 1.0, abs=1e-6)


# ---- the packed scan ------------------------------------------------------------------


@pytest.fixture(scope="module")
def packed_cohort():
    rng = np.random.default_rng(41)
    n_samples, m = 150, 45
    pc = make_packed(rng, n_samples, m)
    ref = rng.binomial(2, 0.3, size=(300, n_samples)).astype(np.float64)
    z = ref - ref.mean(1, keepdims=True)
    s, u = np.linalg.eigh(z.T @ z / 300)
    s, u = s[::-1].copy(), np.ascontiguousarray(u[:, ::-1])
    x = rng.normal(size=(n_samples, 2))
    dos = packed_dosages(pc.codes, pc.flip, pc.maf)
    y = x @ [0.4, -0.2] + z[:100].sum(0) * 0.05 + 0.6 * (dos[3] - dos[3].mean()) + rng.normal(size=n_samples)
    return dict(pc=pc, u=u.astype(np.float32), s=s.astype(np.float32), x=x, y=y)


def packed_call(d, **over):
    pc = d["pc"]
    kw = dict(packed=pc.packed, n_samples=pc.n_samples, row_flip=pc.flip, row_maf=pc.maf,
              u=np.ascontiguousarray(d["u"][:, :40]), s=d["s"][:40], y=d["y"], x=d["x"])
    kw.update(over)
    return veskar.fastlmm_assoc_packed_f32(**kw)


def packed_reference_parts(d, samples, model, k, u=None):
    """The low-rank model the packed scan builds, from numpy: selected rows of u (widened), the
    centred recoded dosages and their parts."""
    u = d["u"] if u is None else u
    u1 = u[samples][:, :k].astype(np.float64)
    pc = d["pc"]
    g = recode(packed_dosages(pc.codes, pc.flip, pc.maf, samples=samples), model)
    g = g - g.mean(1, keepdims=True)
    g1 = g @ u1
    return u1, g, g1, g - g1 @ u1.T


@pytest.mark.parametrize("model", ["add", "dom", "rec", "het"])
@pytest.mark.parametrize("selection", ["all", "subset"])
def test_packed_equals_chunk_on_its_projections(packed_cohort, model, selection):
    d = packed_cohort
    n_samples = d["pc"].n_samples
    if selection == "all":
        samples, over = np.arange(n_samples), {}
    else:
        samples = np.random.default_rng(5).permutation(n_samples)[:110]
        samples[-1] = samples[0]  # a duplicate is a sample like any other
        over = dict(sample_indices=samples.astype(np.int64), y=d["y"][samples], x=d["x"][samples])
    tau = 0.3
    lam, ml, reml, out = packed_call(d, model=model.upper(), tau=tau, **over)
    n = len(samples)
    k = min(n - 1, 40)
    u1, _, g1, g2 = packed_reference_parts(d, samples, model, k)
    xd = np.column_stack([np.ones(n), d["x"][samples]])
    y = d["y"][samples]
    u1tx = u1.T @ xd
    u1ty = u1.T @ y
    chunk = veskar.fastlmm_assoc_chunk_f32(d["s"][:k].astype(np.float64), u1tx, xd - u1 @ u1tx, u1ty, y - u1 @ u1ty,
                                           np.log10(lam + tau), g1.astype(np.float32), g2.astype(np.float32),
                                           nullml=ml)
    # float32 parts differ from the scan's float64 ones by a relative 6e-8.
    np.testing.assert_allclose(chunk, out, rtol=1e-6, atol=1e-8)


def test_packed_null_fit_and_tests_match_dense_model(packed_cohort):
    d = packed_cohort
    tau = 0.2
    lam, ml, reml, out = packed_call(d, tol=1e-10, max_iter=200, tau=tau)
    n = d["pc"].n_samples
    samples = np.arange(n)
    u1, g, _, _ = packed_reference_parts(d, samples, "add", 40)
    s = d["s"][:40].astype(np.float64)
    xd = np.column_stack([np.ones(n), d["x"]])
    x_ref = dense_argmax(lambda x: reml_loglike(u1, s, 10.0 ** x + tau, xd, d["y"]), -5.0, 5.0)
    assert np.log10(lam) == pytest.approx(x_ref, abs=1e-5)
    delta = lam + tau
    assert reml == pytest.approx(reml_loglike(u1, s, delta, xd, d["y"]), abs=1e-6)
    assert ml == pytest.approx(ml_loglike(u1, s, delta, xd, d["y"]), abs=1e-6)
    for j in range(0, out.shape[0], 4):
        design = np.column_stack([xd, g[j]])
        beta, se, _, _, _ = gls(u1, s, delta, design, d["y"])
        assert out[j, 0] == pytest.approx(beta[-1], rel=1e-6, abs=1e-9)
        assert out[j, 1] == pytest.approx(se[-1], rel=1e-6)
        stat = 2.0 * (ml_loglike(u1, s, delta, design, d["y"]) - ml)
        assert out[j, 3] == pytest.approx(stats.chi2.sf(stat, 1), rel=1e-5)
    assert out[3, 2] < 1e-4  # the causal marker


@pytest.mark.parametrize("k", [40, 149])
def test_packed_tests_equal_float64_model_at_its_delta(packed_cohort, k):
    """At the scan's own δ, every marker's effect and standard error equal a float64 numpy
    restatement of the low-rank model to 1e-9 relative, k = n - 1 included (where the
    complement part almost cancels)."""
    d = packed_cohort
    tau = 0.25
    n = d["pc"].n_samples
    lam, _, _, out = packed_call(d, tau=tau, u=np.ascontiguousarray(d["u"][:, :k]), s=d["s"][:k])
    u1, g, _, _ = packed_reference_parts(d, np.arange(n), "add", k)
    s = d["s"][:k].astype(np.float64)
    xd = np.column_stack([np.ones(n), d["x"]])
    for j in range(out.shape[0]):
        beta, se = projected_gls(u1, s, lam + tau, np.column_stack([xd, g[j]]), d["y"])
        np.testing.assert_allclose(out[j, :2], [beta[-1], se[-1]], rtol=1e-9, err_msg=f"marker {j}")


def test_packed_same_output_for_any_threads_and_block(packed_cohort):
    d = packed_cohort
    base = packed_call(d, threads=1)
    for threads in (0, 2, 8):
        for every in (0, 1, 3, 16, 17, 44, 45, 1000):
            got = packed_call(d, threads=threads, progress_every=every)
            assert got[:3] == base[:3]
            np.testing.assert_array_equal(got[3], base[3], err_msg=f"threads={threads} progress_every={every}")
    # Any layout of packed reads the same rows.
    np.testing.assert_array_equal(packed_call(d, packed=np.asfortranarray(d["pc"].packed))[3], base[3])


def test_packed_marker_subsets_are_independent(packed_cohort):
    """A marker's row does not depend on the markers tested beside it."""
    d = packed_cohort
    pc = d["pc"]
    base = packed_call(d)[3]
    rows = np.array([44, 3, 3, 0, 17])
    got = packed_call(d, packed=pc.packed[rows], row_flip=pc.flip[rows], row_maf=pc.maf[rows])[3]
    np.testing.assert_array_equal(got, base[rows])


def test_packed_edges(packed_cohort):
    d = packed_cohort
    pc = d["pc"]
    # max_iter = 0: the midpoint of the bracket.
    assert packed_call(d, max_iter=0)[0] == 1.0
    assert packed_call(d, max_iter=0, low=-1.0, high=2.0)[0] == 10.0 ** 0.5
    # A marker whose calls are all alike: centred to zero, effect 0, Wald p 1.
    codes = pc.codes.copy()
    codes[2] = 2
    codes[2, :5] = 1  # missing calls filled with 2·maf: still all alike once decoded
    maf = pc.maf.copy()
    maf[2] = 0.5
    out = packed_call(d, packed=pack_codes(codes), row_maf=maf)[3]
    assert out[2, 0] == 0.0 and out[2, 2] == 1.0
    # u with more columns than n - 1: only the first n - 1 are used.
    sel = np.arange(20, dtype=np.int64)
    wide = packed_call(d, u=d["u"], s=d["s"], sample_indices=sel, y=d["y"][:20], x=d["x"][:20])
    narrow = packed_call(d, u=np.ascontiguousarray(d["u"][:, :19]), s=d["s"][:19], sample_indices=sel,
                         y=d["y"][:20], x=d["x"][:20])
    assert wide[:3] == narrow[:3]
    np.testing.assert_array_equal(wide[3], narrow[3])
    # Rows of u at unselected samples are ignored.
    u = d["u"].copy()
    u[20:] = 7.0
    other = packed_call(d, u=u, s=d["s"], sample_indices=sel, y=d["y"][:20], x=d["x"][:20])
    np.testing.assert_array_equal(other[3], wide[3])
    # Without covariates only the intercept is fitted.
    lam, ml, reml, out = packed_call(d, x=None)
    n = pc.n_samples
    u1, g, _, _ = packed_reference_parts(d, np.arange(n), "add", 40)
    s = d["s"][:40].astype(np.float64)
    ones = np.ones((n, 1))
    assert reml == pytest.approx(reml_loglike(u1, s, lam, ones, d["y"]), abs=1e-6)
    beta, se, _, _, _ = gls(u1, s, lam, np.column_stack([ones, g[7]]), d["y"])
    assert out[7, 0] == pytest.approx(beta[-1], rel=1e-6, abs=1e-9)
    assert out[7, 1] == pytest.approx(se[-1], rel=1e-6)


def test_dense_reference_is_the_low_rank_model(rng):
    """The dense reference's V is the low-rank kinship plus δ·I: its inverse splits into the
    eigen-directions and the complement exactly as the scans assume."""
    c = make_lowrank_cohort(rng, n=40, k=7)
    delta = 0.7
    vi = np.linalg.inv(dense_v(c.u1, c.s, delta))
    split = c.u1 @ np.diag(1.0 / (c.s + delta)) @ c.u1.T + (np.eye(40) - c.u1 @ c.u1.T) / delta
    np.testing.assert_allclose(vi, split, atol=1e-10)
