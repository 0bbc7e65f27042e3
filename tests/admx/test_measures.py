"""Likelihoods, distances between Q matrices, projections, allele frequencies, pool sizing."""
import numpy as np
import pytest

import veskar
from admx_reference import loglik_reference
from helpers.messages import older_text
from helpers.processes import run_isolated


def views(a):
    """The same matrix as a transposed copy and as a stepped slice (both non-contiguous)."""
    t = np.ascontiguousarray(a.T).T
    big = np.zeros((a.shape[0], 2 * a.shape[1]), a.dtype)
    big[:, 1::2] = a
    return [t, big[:, 1::2]]


def test_loglikelihood_f64_matches_numpy(cohort):
    g, p, q = cohort
    ll = veskar.admx_loglikelihood(g, p, q)
    assert ll == pytest.approx(loglik_reference(g, p, q), rel=1e-12)
    for gv, pv, qv in zip(views(g), views(p), views(q)):
        assert veskar.admx_loglikelihood(gv, pv, qv) == ll


def test_loglikelihood_f32_matches_numpy(cohort):
    g, p, q = cohort
    p32, q32 = p.astype(np.float32), q.astype(np.float32)
    # pq in float32 (summed over k in order), clipped in float32, logarithms in float64.
    pq = np.zeros((g.shape[0], g.shape[1]), np.float32)
    for k in range(p.shape[1]):
        pq = (pq + np.outer(p32[:, k], q32[:, k]).astype(np.float32)).astype(np.float32)
    pq = np.clip(pq, np.float32(1e-6), np.float32(0.999999)).astype(np.float64)
    obs = g != 3
    x = np.where(obs, g, 0)
    want = np.sum(np.where(obs, x * np.log(pq) + (2 - x) * np.log(1 - pq), 0.0))
    ll = veskar.admx_loglikelihood_f32(g, p32, q32)
    assert ll == pytest.approx(want, rel=1e-12)
    for gv, pv, qv in zip(views(g), views(p32), views(q32)):
        assert veskar.admx_loglikelihood_f32(gv, pv, qv) == ll


def test_loglikelihood_edge_values():
    g = np.array([[0, 2, 3], [3, 3, 3], [1, 1, 2]], np.uint8)
    p = np.array([[0.0], [0.3], [1.0]])
    q = np.ones((3, 1))
    # P·Q of exactly 0 or 1 is clipped: the result stays finite; the all-missing marker adds 0.
    cases = [(veskar.admx_loglikelihood, np.float64, 1e-12), (veskar.admx_loglikelihood_f32, np.float32, 1e-6)]
    for fn, dt, lo in cases:
        ll = fn(g, p.astype(dt), q.astype(dt))
        assert np.isfinite(ll)
        hi = float(dt(1) - dt(lo))
        lo = float(dt(lo))
        want = 2 * np.log1p(-lo) + 2 * np.log(lo) + 2 * (np.log(hi) + np.log1p(-hi)) + 2 * np.log(hi)
        assert ll == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize("fn", [veskar.admx_loglikelihood, veskar.admx_loglikelihood_f32])
def test_loglikelihood_shape_check(fn):
    dt = np.float64 if fn is veskar.admx_loglikelihood else np.float32
    with pytest.raises(RuntimeError) as err:
        fn(np.zeros((3, 4), np.uint8), np.zeros((3, 2), dt), np.zeros((4, 3), dt))
    assert older_text(err.value) == "shape mismatch: G=(3,4), P=(3,2), Q=(4,3)"


def test_rmse_and_kl_match_numpy(rng):
    a = rng.dirichlet(np.ones(4), size=30)
    b = rng.dirichlet(np.ones(4), size=30)
    want = np.sqrt(np.mean((a - b) ** 2))
    assert veskar.admx_rmse_f64(a, b) == pytest.approx(want, rel=1e-14)
    a32, b32 = a.astype(np.float32), b.astype(np.float32)
    d = (a32 - b32).astype(np.float64)
    want32 = np.sqrt(np.float32(np.sum(d * d)) / np.float32(a.size), dtype=np.float32)
    assert veskar.admx_rmse_f32(a32, b32) == float(want32)
    kl = np.sum(a * np.log(a / ((a + b) * 0.5) + 1e-10)) / a.shape[0]
    assert veskar.admx_kl_divergence(a, b) == pytest.approx(kl, rel=1e-12)
    for av, bv in zip(views(a), views(b)):
        assert veskar.admx_rmse_f64(av, bv) == veskar.admx_rmse_f64(a, b)
        assert veskar.admx_kl_divergence(av, bv) == veskar.admx_kl_divergence(a, b)
    for av, bv in zip(views(a32), views(b32)):
        assert veskar.admx_rmse_f32(av, bv) == veskar.admx_rmse_f32(a32, b32)


def test_distance_edge_cases(rng):
    a = rng.dirichlet(np.ones(3), size=5)
    assert veskar.admx_rmse_f32(a.astype(np.float32), a.astype(np.float32)) == 0.0
    assert veskar.admx_rmse_f64(np.zeros((0, 3)), np.zeros((0, 3))) == 0.0
    assert veskar.admx_rmse_f32(np.zeros((4, 0), np.float32), np.zeros((4, 0), np.float32)) == 0.0
    assert veskar.admx_kl_divergence(np.zeros((0, 2)), np.zeros((0, 2))) == 0.0
    assert veskar.admx_kl_divergence(a, a) == pytest.approx(np.log1p(1e-10), rel=1e-9)
    z = np.array([[0.0, 1.0]])
    assert veskar.admx_kl_divergence(z, np.array([[0.5, 0.5]])) == pytest.approx(np.log(2 / 1.5 + 1e-10))
    assert np.isnan(veskar.admx_kl_divergence(z, z))  # a + b = 0 in the first column


@pytest.mark.parametrize("fn,dt,name", [
    (veskar.admx_rmse_f32, np.float32, "admx_rmse_f32"),
    (veskar.admx_rmse_f64, np.float64, "admx_rmse_f64"),
    (veskar.admx_kl_divergence, np.float64, "admx_kl_divergence"),
])
def test_distance_shapes_must_match(fn, dt, name):
    with pytest.raises(RuntimeError) as err:
        fn(np.zeros((2, 3), dt), np.zeros((3, 2), dt))
    assert older_text(err.value) == f"shape mismatch in {name}"


def test_map_p_and_map_q():
    p = np.array([[0.0, 0.5, 1.0], [-1.0, np.nan, 0.3]], np.float32)
    keep = p.copy()
    out = veskar.admx_map_p_f32(p)
    np.testing.assert_array_equal(out, np.array([[1e-5, 0.5, 0.99999], [1e-5, np.nan, 0.3]], np.float32))
    np.testing.assert_array_equal(p, keep)
    q = np.array([[0.0, 0.0, 0.0, 0.0], [0.2, 0.2, 0.5, 0.1], [2.0, 0.0, 0.0, 0.0], [np.nan, 0.1, 0.1, 0.1]],
                 np.float32)
    out = veskar.admx_map_q_f32(q)
    np.testing.assert_array_equal(out[0], np.float32(0.25))  # clamped to 1e-5 each, then renormalised
    c = np.clip(q[1:3], np.float32(1e-5), np.float32(0.99999))
    np.testing.assert_allclose(out[1:3], c / c.sum(axis=1, keepdims=True), rtol=1e-6)
    assert np.isnan(out[3]).all()  # a NaN entry makes the whole row NaN
    for v in views(q[:3]):
        np.testing.assert_array_equal(veskar.admx_map_q_f32(v), out[:3])


def test_allele_frequency(rng, cohort):
    g = cohort[0].copy()
    g[3] = 3
    obs = g != 3
    want = np.where(obs, g, 0).sum(axis=1) / (2.0 * obs.sum(axis=1)).clip(min=1)
    got = veskar.admx_allele_frequency(g)
    assert got.dtype == np.float32 and got.shape == (g.shape[0],)
    np.testing.assert_allclose(got, want, rtol=1e-6)
    assert got[3] == 0.0
    for v in views(g):
        np.testing.assert_array_equal(veskar.admx_allele_frequency(v), got)
    np.testing.assert_array_equal(veskar.admx_allele_frequency(np.zeros((4, 0), np.uint8)), np.zeros(4, np.float32))
    assert veskar.admx_allele_frequency(np.zeros((0, 4), np.uint8)).shape == (0,)


def test_set_threads_argument_errors():
    with pytest.raises(RuntimeError, match="^admx_set_threads expects a positive thread count$"):
        veskar.admx_set_threads(0)
    with pytest.raises(OverflowError):
        veskar.admx_set_threads(-1)
    assert veskar.admx_set_threads(4) is None  # the pool may already exist: no error


SET_THREADS = """
import os
from admx_reference import simulate, random_start
rng = np.random.default_rng(11)
g, _, _ = simulate(rng, 4000, 64, 3)
p, q = random_start(rng, 4000, 64, 3, np.float32)
before = len(os.listdir("/proc/self/task"))
def q_em():
    pe, qe = np.zeros_like(p), np.zeros_like(q)
    veskar.admx_em_step_inplace_f32(g, p, q, pe, qe)
    return qe
def save(qe):
    np.savez(OUT, q=qe, started=len(os.listdir("/proc/self/task")) - before)
{body}
"""


def test_set_threads_sizes_the_pool_only_when_first(tmp_path):
    # A pool of one runs on the calling thread and starts no thread; a larger one starts its
    # workers as the work asks. The result is the same bits whatever the size.
    run = lambda body, env, name: run_isolated(tmp_path, SET_THREADS.format(body=body), env_threads=env,  # noqa: E731
                                               name=name)
    one = run("save(q_em())", 1, "one")
    six = run("save(q_em())", 6, "six")
    assert one["started"] == 0 and six["started"] >= 1
    set_first = run("veskar.admx_set_threads(1)\nsave(q_em())", 6, "set_first")
    late = run("q_em()\nveskar.admx_set_threads(1)\nsave(q_em())", 6, "set_late")
    assert set_first["started"] == 0
    assert late["started"] >= 1
    for r in (six, set_first, late):
        np.testing.assert_array_equal(r["q"], one["q"])
