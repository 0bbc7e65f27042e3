"""The Adam-accelerated EM fit in float32."""
import itertools
import re

import numpy as np
import pytest

import veskar
from admx_reference import random_start, simulate
from helpers.messages import older_text
from helpers.processes import run_isolated


def best_permutation_rmse(q_fit, q_true):
    k = q_true.shape[1]
    return min(np.sqrt(np.mean((q_fit[:, list(perm)] - q_true) ** 2)) for perm in itertools.permutations(range(k)))


@pytest.fixture(scope="module")
def fit_case():
    rng = np.random.default_rng(7)
    g, p, q = simulate(rng, 3000, 150, 3, fst=0.2)
    p0, q0 = random_start(rng, 3000, 150, 3, np.float32)
    return g, p, q, p0, q0


def test_fit_beats_plain_em_and_recovers_q(fit_case):
    g, _, q_true, p0, q0 = fit_case
    p_keep, q_keep = p0.copy(), q0.copy()
    p_fit, q_fit, ll, iters = veskar.admx_adam_optimize_f32(g, p0, q0)
    np.testing.assert_array_equal(p0, p_keep)
    np.testing.assert_array_equal(q0, q_keep)
    assert p_fit.dtype == q_fit.dtype == np.float32
    assert 0 < iters <= 1500
    assert ll == veskar.admx_loglikelihood_f32(g, p_fit, q_fit)
    p, q = p0.astype(np.float64), q0.astype(np.float64)
    for _ in range(50):
        p, q = veskar.admx_em_step(g, p, q)
    assert veskar.admx_loglikelihood(g, p_fit.astype(np.float64), q_fit.astype(np.float64)) >= \
        veskar.admx_loglikelihood(g, p, q)
    assert best_permutation_rmse(q_fit, q_true) <= 0.05
    np.testing.assert_allclose(q_fit.sum(axis=1), 1.0, rtol=1e-5)
    assert (p_fit >= np.float32(1e-5)).all() and (p_fit <= np.float32(0.99999)).all()


def test_tiled_fit_reaches_the_same_optimum(fit_case):
    g, _, _, p0, q0 = fit_case
    _, q_a, ll_a, _ = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=60)
    _, q_b, ll_b, _ = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=60, tile_cols=37)
    assert ll_b == pytest.approx(ll_a, rel=1e-5)
    np.testing.assert_allclose(q_b, q_a, atol=1e-3)


def test_iteration_budget_and_check_period(rng):
    g, _, _ = simulate(rng, 200, 40, 2)
    p0, q0 = random_start(rng, 200, 40, 2, np.float32)
    p, q, ll, it = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=0)
    np.testing.assert_array_equal(p, p0)
    np.testing.assert_array_equal(q, q0)
    assert it == 0 and ll == veskar.admx_loglikelihood_f32(g, p0, q0)
    # Fewer iterations than the period: the last state is returned with its likelihood.
    p3, q3, ll3, it3 = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=3)
    assert it3 == 3 and ll3 == veskar.admx_loglikelihood_f32(g, p3, q3)
    # 7 iterations with checks every 5: the state of iteration 5 is kept.
    p5, q5, ll5, _ = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=5, check_every=5)
    p7, q7, ll7, it7 = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=7, check_every=5)
    assert it7 == 7 and ll7 == ll5
    np.testing.assert_array_equal(p7, p5)
    np.testing.assert_array_equal(q7, q5)
    # check_every=0 behaves as 1, tile_cols=0 as 1.
    a = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=4, check_every=0)
    b = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=4, check_every=1)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[2:] == b[2:]
    c = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=4, tile_cols=0)
    d = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=4, tile_cols=1)
    np.testing.assert_array_equal(c[0], d[0])


def test_two_failed_checks_stop_the_run(rng):
    g, _, _ = simulate(rng, 200, 40, 2)
    p0, q0 = random_start(rng, 200, 40, 2, np.float32)
    # A huge step size makes every check after the first worse than the best one: checks 2
    # and 3 fail, and the state of check 1 is returned.
    kw = dict(lr=5.0, beta1=0.0, beta2=0.0, check_every=1, lr_decay=1.0, min_lr=5.0)
    p, q, ll, it = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=1000, **kw)
    assert it == 3
    first = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=1, **kw)
    assert ll == first[2]
    np.testing.assert_array_equal(q, first[1])


OPT_ERRORS = [
    (dict(p0=np.zeros((5, 2), np.float32)), r"^shape mismatch: G=\(6,4\), P0=\(5,2\), Q0=\(4,2\)$"),
    (dict(q0=np.zeros((4, 3), np.float32)), r"^shape mismatch: G=\(6,4\), P0=\(6,2\), Q0=\(4,3\)$"),
    (dict(g=np.zeros((0, 4), np.uint8), p0=np.zeros((0, 2), np.float32)),
     "^invalid empty input matrix for ADAM optimization$"),
    (dict(p0=np.zeros((6, 0), np.float32), q0=np.zeros((4, 0), np.float32)),
     "^invalid empty input matrix for ADAM optimization$"),
    (dict(p0=np.zeros((2, 6), np.float32).T), "^p0: P0 not contiguous$"),
    (dict(q0=np.zeros((2, 4), np.float32).T), "^q0: Q0 not contiguous$"),
]


@pytest.mark.parametrize("changes,message", OPT_ERRORS)
def test_optimizer_checks(changes, message):
    args = dict(g=np.zeros((6, 4), np.uint8), p0=np.full((6, 2), 0.5, np.float32),
                q0=np.full((4, 2), 0.5, np.float32))
    args.update(changes)
    with pytest.raises(RuntimeError) as err:
        veskar.admx_adam_optimize_f32(**args)
    assert re.search(message, older_text(err.value)), str(err.value)


def test_strided_g_gives_the_same_fit(rng):
    g, _, _ = simulate(rng, 150, 40, 2)
    p0, q0 = random_start(rng, 150, 40, 2, np.float32)
    transposed = np.ascontiguousarray(g.T).T
    for tile in (None, 7):
        a = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=12, tile_cols=tile)
        b = veskar.admx_adam_optimize_f32(transposed, p0, q0, max_iter=12, tile_cols=tile)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])
        assert a[2:] == b[2:]


def adam_em_transcription(g, p0, q0, lr, beta1, beta2, eps, max_iter, check_every, lr_decay, min_lr, tile):
    """The fit written out step by step on the library's own EM step and likelihood, with the
    Adam rule in float32 and the bias factors from running products of the decay rates."""
    f = np.float32
    lr, beta1, beta2, eps, lr_decay, min_lr = map(f, (lr, beta1, beta2, eps, lr_decay, min_lr))
    one = f(1)
    p, q = p0.copy(), q0.copy()
    pb, qb = p.copy(), q.copy()
    moments = {id(p): (np.zeros_like(p), np.zeros_like(p)), id(q): (np.zeros_like(q), np.zeros_like(q))}
    b1 = b2 = one
    best, bad, it = -np.inf, False, 0

    def step(x, target, c1, c2, q_rows):
        m, v = moments[id(x)]
        d = target - x
        m[:] = beta1 * m + d * (one - beta1)
        v[:] = beta2 * v + d * (d * (one - beta2))
        x[:] = np.clip(x + lr * (m * c1) / (eps + np.sqrt(v * c2)), f(1e-5), f(0.99999))
        if q_rows:
            s = np.add.reduce(x, axis=1, keepdims=True)  # K < 8: summed in index order
            x[:] = np.where(np.isfinite(s) & (s > 0), x / s, one / f(x.shape[1]))

    while it < max_iter:
        p_em, q_em = np.zeros_like(p), np.zeros_like(q)
        veskar.admx_em_step_inplace_f32(g, p, q, p_em, q_em, tile_cols=tile)
        b1, b2 = f(b1 * beta1), f(b2 * beta2)
        c1 = one if abs(one - b1) < f(1e-8) else one / (one - b1)
        c2 = one if abs(one - b2) < f(1e-8) else one / (one - b2)
        step(p, p_em, c1, c2, False)
        step(q, q_em, c1, c2, True)
        it += 1
        if it % max(check_every, 1):
            continue
        ll = veskar.admx_loglikelihood_f32(g, p, q)
        if abs(ll - best) < 0.1:
            break
        if ll > best:
            pb, qb, best, bad = p.copy(), q.copy(), ll, False
        else:
            lr = max(f(lr * lr_decay), min_lr)
            if bad:
                break
            bad = True
    if not np.isfinite(best):
        best, pb, qb = veskar.admx_loglikelihood_f32(g, p, q), p.copy(), q.copy()
    return pb, qb, best, it


@pytest.mark.parametrize("options", [
    dict(max_iter=40),
    dict(lr=0.5, lr_decay=0.9, check_every=3, max_iter=200),  # decays, then two failed checks
    dict(lr=0.05, beta1=0.9, beta2=0.999, max_iter=30, tile_cols=7),
])
def test_fit_follows_the_adam_em_transcription(rng, options):
    g, _, _ = simulate(rng, 120, 40, 3)
    p0, q0 = random_start(rng, 120, 40, 3, np.float32)
    full = dict(lr=0.005, beta1=0.80, beta2=0.88, epsilon=1e-8, max_iter=1500, check_every=5, lr_decay=0.5,
                min_lr=1e-6, tile_cols=None)
    full.update(options)
    got = veskar.admx_adam_optimize_f32(g, p0, q0, **full)
    ref = adam_em_transcription(g, p0, q0, *full.values())
    np.testing.assert_array_equal(got[0], ref[0])
    np.testing.assert_array_equal(got[1], ref[1])
    assert got[2:] == ref[2:]


def test_fit_and_em_step_are_the_same_for_every_thread_count(tmp_path, rng):
    # The per-sample sums are folded over chunks of markers: the chunks may not follow the
    # number of workers, or Q (and through it P and the stopping point) changes with it.
    g, _, _ = simulate(rng, 2000, 120, 3)
    p0, q0 = random_start(rng, 2000, 120, 3, np.float32)
    np.savez(tmp_path / "in.npz", g=g, p0=p0, q0=q0)
    code = f"""
    z = np.load({str(tmp_path / "in.npz")!r})
    g, p0, q0 = z["g"], z["p0"], z["q0"]
    p, q, ll, it = veskar.admx_adam_optimize_f32(g, p0, q0, max_iter=40)
    pe, qe = np.zeros_like(p0), np.zeros_like(q0)
    veskar.admx_em_step_inplace_f32(g, p0, q0, pe, qe)
    pt, qt = np.zeros_like(p0), np.zeros_like(q0)
    veskar.admx_em_step_inplace_f32(g, p0, q0, pt, qt, tile_cols=50)
    p64, q64 = veskar.admx_em_step(g, p0.astype(np.float64), q0.astype(np.float64))
    np.savez(OUT, p=p, q=q, ll=ll, it=it, pe=pe, qe=qe, pt=pt, qt=qt, p64=p64, q64=q64)
    """
    runs = [run_isolated(tmp_path, code, env_threads=t, name=f"t{t}") for t in (1, 2, 5)]
    for other in runs[1:]:
        for key in runs[0]:
            np.testing.assert_array_equal(other[key], runs[0][key], err_msg=key)
