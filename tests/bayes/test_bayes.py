"""Bayesian whole-genome regression: bayesa, bayesb, bayescpi."""
import inspect
import math
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import veskar
from bayes_reference import chain
from bayes_sim import simulate_cohort
from helpers.messages import older_text
from helpers.processes import python_env

SAMPLERS = {"A": veskar.bayesa, "B": veskar.bayesb, "Cpi": veskar.bayescpi}


def run(fn, y, m, **kw):
    kw.setdefault("seed", 1)
    return fn(y, m, **kw)


def assert_identical(a, b):
    assert len(a) == len(b) == 6
    for u, v in zip(a, b):
        if isinstance(u, np.ndarray):
            np.testing.assert_array_equal(u, v)
        else:
            assert u == v


# ---- signatures, results ----------------------------------------------------------------

def test_text_signatures():
    assert str(inspect.signature(veskar.bayesa)) == (
        "(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, s0_b=None, "
        "df0_e=5.0, s0_e=None, min_abs_beta=1e-09, seed=None)")
    assert str(inspect.signature(veskar.bayesb)) == (
        "(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, s0_b=None, "
        "prob_in=0.5, counts=10.0, df0_e=5.0, s0_e=None, seed=None)")
    assert str(inspect.signature(veskar.bayescpi)) == (
        "(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, s0_b=None, prob_in=0.5, "
        "counts=10.0, df0_e=5.0, s0_e=None, seed=None)")


@pytest.mark.parametrize("method", ["A", "B", "Cpi"])
def test_result_shapes_and_types(small_data, method):
    y, m = small_data
    p, n = m.shape
    x = np.column_stack([np.ones(n), np.linspace(-1, 1, n)])
    res = run(SAMPLERS[method], y, m, x=x, n_iter=20, burnin=5)
    assert isinstance(res, tuple) and len(res) == 6
    beta, alpha, var_b, var_e, h2, h2_var = res
    assert beta.dtype == np.float64 and beta.shape == (p,) and beta.flags.c_contiguous and beta.flags.writeable
    assert alpha.dtype == np.float64 and alpha.shape == (2,)
    if method == "Cpi":
        assert type(var_b) is float and var_b > 0
    else:
        assert var_b.dtype == np.float64 and var_b.shape == (p,) and (var_b > 0).all()
    for v in (var_e, h2, h2_var):
        assert type(v) is float and math.isfinite(v)
    assert var_e > 0 and 0 <= h2 <= 1 and h2_var >= 0


@pytest.mark.parametrize("method", ["A", "B", "Cpi"])
def test_covariates_default_zero_columns_and_layouts(small_data, method):
    y, m = small_data
    fn = SAMPLERS[method]
    base = run(fn, y, m, n_iter=15, burnin=5)
    assert base[1].shape == (1,)
    # x=None is an intercept column.
    assert_identical(base, run(fn, y, m, x=np.ones((len(y), 1)), n_iter=15, burnin=5))
    # Any strides and orders read the same values.
    assert_identical(base, run(fn, y.copy()[::-1][::-1], np.asfortranarray(m), n_iter=15, burnin=5))
    big = np.zeros((m.shape[0] * 2, m.shape[1] * 2))
    big[::2, ::2] = m
    y2 = np.zeros(2 * len(y))
    y2[::2] = y
    assert_identical(base, run(fn, y2[::2], big[::2, ::2], n_iter=15, burnin=5))
    # A covariate matrix with no columns: no covariates, empty alpha.
    res = run(fn, y, m, x=np.zeros((len(y), 0)), n_iter=15, burnin=5)
    assert res[1].shape == (0,)
    assert all(np.isfinite(res[0]))


@pytest.mark.parametrize("method", ["A", "B"])
def test_no_markers_with_given_scale(small_data, method):
    y, _ = small_data
    beta, alpha, var_b, var_e, h2, _ = run(SAMPLERS[method], y, np.zeros((0, len(y))), s0_b=1.0, n_iter=30,
                                           burnin=10)
    assert beta.shape == (0,) and var_b.shape == (0,)
    assert alpha[0] == pytest.approx(y.mean(), abs=0.5)
    assert h2 < 1e-12  # the genetic values are only rounding noise


def test_inputs_are_not_modified(small_data):
    y, m = small_data
    y0, m0 = y.copy(), m.copy()
    for fn in SAMPLERS.values():
        run(fn, y, m, n_iter=5, burnin=1)
    np.testing.assert_array_equal(y, y0)
    np.testing.assert_array_equal(m, m0)


PEAK_GROWTH = textwrap.dedent("""
    import resource, sys, threading, time, numpy as np, veskar
    p, n = 12_500, 1_000  # 100 MB of markers
    m = np.empty((p, n), order=sys.argv[1])
    rng = np.random.default_rng(1)
    for j in range(0, p, 500):
        m[j:j + 500] = rng.integers(0, 3, size=(500, n))
    y = m[:50].sum(0) + rng.normal(size=n)
    high = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    now = lambda: int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()
    high0, now0, top, done = high(), now(), [0], []

    def watch():  # the resident size while the call runs (it releases the interpreter lock)
        while not done:
            top[0] = max(top[0], now())
            time.sleep(0.0005)

    t = threading.Thread(target=watch)
    t.start()
    veskar.bayescpi(y, m, n_iter=3, burnin=1, seed=1)
    done.append(1)
    t.join()
    print(max(high() - high0, top[0] - now0) / m.nbytes)
""")


@pytest.mark.parametrize("order, copied", [("C", False), ("F", True)])
def test_c_ordered_markers_are_read_in_place(order, copied):
    """A C-contiguous float64 marker matrix is not copied: the call's peak memory stays far below
    a second matrix. A Fortran-ordered one must be copied (its rows are read as runs), which
    shows that the measure sees a copy."""
    out = subprocess.run([sys.executable, "-c", PEAK_GROWTH, order], capture_output=True, text=True, check=True,
                         env=python_env())
    growth = float(out.stdout)
    assert (growth > 0.75) if copied else (growth < 0.25), growth


# ---- seeding --------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["A", "B", "Cpi"])
def test_same_seed_is_bit_identical_and_entropy_path_varies(small_data, method):
    y, m = small_data
    fn = SAMPLERS[method]
    a = run(fn, y, m, seed=123, n_iter=30, burnin=10)
    assert_identical(a, run(fn, y, m, seed=123, n_iter=30, burnin=10))
    assert not np.array_equal(a[0], run(fn, y, m, seed=124, n_iter=30, burnin=10)[0])
    u = fn(y, m, n_iter=30, burnin=10)
    v = fn(y, m, n_iter=30, burnin=10, seed=None)
    assert not np.array_equal(u[0], v[0]) and u[4] != v[4]


def test_concurrent_calls_match_serial(small_data):
    y, m = small_data
    expected = {k: run(fn, y, m, seed=9, n_iter=40, burnin=10) for k, fn in SAMPLERS.items()}
    got = {}

    def work(k):
        got[k] = run(SAMPLERS[k], y, m, seed=9, n_iter=40, burnin=10)

    threads = [threading.Thread(target=work, args=(k,)) for k in SAMPLERS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in SAMPLERS:
        assert_identical(got[k], expected[k])


# ---- kept iterations --------------------------------------------------------------------

@pytest.mark.parametrize("method", ["A", "B", "Cpi"])
def test_one_kept_iteration(small_data, method):
    y, m = small_data
    fn = SAMPLERS[method]
    one = run(fn, y, m, n_iter=101, burnin=100)
    assert one[5] == 0.0
    # thin beyond the remaining iterations keeps only iteration `burnin`: the same sample.
    assert_identical(one, run(fn, y, m, n_iter=200, burnin=100, thin=1000))


@pytest.mark.parametrize("method", ["A", "Cpi"])
def test_thin_keeps_every_thin_th_iteration_from_burnin(small_data, method):
    y, m = small_data
    fn = SAMPLERS[method]
    burnin, n_iter, thin = 10, 30, 3
    res = run(fn, y, m, n_iter=n_iter, burnin=burnin, thin=thin)
    kept = list(range(burnin, n_iter, thin))
    assert len(kept) == math.ceil((n_iter - burnin) / thin) == 7
    singles = [run(fn, y, m, n_iter=i + 1, burnin=i) for i in kept]
    np.testing.assert_allclose(res[0], np.mean([s[0] for s in singles], axis=0), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(res[1], np.mean([s[1] for s in singles], axis=0), rtol=1e-12)
    np.testing.assert_allclose(res[2], np.mean([s[2] for s in singles], axis=0), rtol=1e-12)
    assert res[3] == pytest.approx(np.mean([s[3] for s in singles]), rel=1e-12)
    h2 = np.array([s[4] for s in singles])
    assert res[4] == pytest.approx(h2.mean(), rel=1e-12)
    assert res[5] == pytest.approx((h2 ** 2).mean() - h2.mean() ** 2, rel=1e-6, abs=1e-15)


def test_bayesa_clamps_small_effects_to_plus_min_abs_beta(small_data):
    y, m = small_data
    # Every first-iteration draw is smaller than 50 in magnitude, so every stored effect is +50.
    beta, alpha, *_ = run(veskar.bayesa, y, m, min_abs_beta=50.0, n_iter=1, burnin=0)
    assert (beta == 50.0).all() and (alpha == 50.0).all()
    beta_b, alpha_b, *_ = run(veskar.bayesb, y, m, n_iter=1, burnin=0)
    assert (np.abs(beta_b) < 50).all()


# ---- argument checks ------------------------------------------------------------------

Y = np.array([1.0, 2.0, 0.5, 3.0, 2.5])
M = np.array([[0.0, 1.0, 2.0, 1.0, 0.0], [1.0, 1.0, 0.0, 2.0, 2.0]])
NAN, INF = float("nan"), float("inf")

ENTRY_CASES = [
    # (samplers, kwargs, message)
    ("ABC", dict(n_iter=10, burnin=10), "n_iter must be > burnin"),
    ("ABC", dict(n_iter=10, burnin=11, thin=0), "n_iter must be > burnin"),
    ("ABC", dict(thin=0, m=np.zeros((2, 3))), "thin must be >= 1"),
    ("A", dict(min_abs_beta=0.0, r2=2.0), "min_abs_beta must be > 0"),
    ("A", dict(min_abs_beta=-1.0), "min_abs_beta must be > 0"),
    ("ABC", dict(r2=0.0), "R2 must be in (0, 1)"),
    ("ABC", dict(r2=1.0), "R2 must be in (0, 1)"),
    ("ABC", dict(r2=NAN), "R2 must be in (0, 1)"),
    ("ABC", dict(df0_b=0.0), "df0_b and df0_e must be > 0"),
    ("AB", dict(df0_e=-1.0, shape0=0.0), "df0_b and df0_e must be > 0"),
    ("C", dict(df0_e=-1.0, prob_in=0.0), "df0_b and df0_e must be > 0"),
    ("A", dict(shape0=0.0, s0_b=NAN), "shape0 must be > 0"),
    ("B", dict(shape0=0.0, prob_in=0.0), "shape0 must be > 0"),
    ("BC", dict(prob_in=1.0), "prob_in must be in (0, 1)"),
    ("BC", dict(prob_in=NAN), "prob_in must be in (0, 1)"),
    ("BC", dict(counts=-0.5, s0_b=0.0), "counts must be >= 0"),
    ("C", dict(s0_b=0.0, s0_e=0.0), "s0_b must be > 0"),
    ("C", dict(s0_e=-2.0), "s0_e must be > 0"),
    ("ABC", dict(m=np.zeros((2, 6))), "M cols must match len(y)"),
    ("ABC", dict(m=M.T.copy()), "M cols must match len(y)"),
    ("ABC", dict(x=np.ones((4, 1))), "X rows must match len(y)"),
    # non-finite values: refused before the chain starts
    ("ABC", dict(df0_b=INF), "df0_b must be finite"),
    ("ABC", dict(df0_b=NAN), "df0_b must be finite"),
    ("ABC", dict(df0_e=INF), "df0_e must be finite"),
    ("AB", dict(shape0=NAN), "shape0 must be finite"),
    ("AB", dict(shape0=INF), "shape0 must be finite"),
    ("AB", dict(rate0=NAN), "rate0 must be finite"),
    ("ABC", dict(s0_b=NAN), "s0_b must be finite"),
    ("ABC", dict(s0_b=INF), "s0_b must be finite"),
    ("ABC", dict(s0_e=NAN), "s0_e must be finite"),
    ("A", dict(min_abs_beta=INF), "min_abs_beta must be finite"),
    ("A", dict(min_abs_beta=NAN), "min_abs_beta must be finite"),
    ("BC", dict(counts=INF), "counts must be finite"),
    ("BC", dict(counts=NAN), "counts must be finite"),
    ("ABC", dict(y=np.array([1.0, NAN, 0.5, 3.0, 2.5])), "y must hold only finite values"),
    ("ABC", dict(m=np.where(M == 2.0, INF, M)), "m must hold only finite values"),
    ("ABC", dict(x=np.array([[1.0], [1.0], [NAN], [1.0], [1.0]])), "x must hold only finite values"),
    # samplers and priors: checked once the data are read
    ("ABC", dict(y=np.array([1.0]), m=np.zeros((2, 1))), "n must be > 1"),
    ("ABC", dict(m=np.ones((2, 5))), "MSx must be positive to compute S0_b"),
    ("ABC", dict(m=np.zeros((0, 5))), "MSx must be positive to compute S0_b"),
    ("ABC", dict(y=np.full(5, 2.0)), "S0_b must be positive"),
    ("ABC", dict(y=np.full(5, 2.0), s0_b=1.0), "varE must be positive; check R2"),
    ("AB", dict(shape0=1.0), "shape0 must be > 1 when rate0 is not provided"),
    ("AB", dict(rate0=0.0), "rate0 must be positive"),
    ("A", dict(s0_b=0.0), "S0_b must be positive"),
    ("A", dict(s0_e=0.0), "S0_e must be positive"),
]


def expand(cases):
    """One case per sampler named in its letters (A, B, C for BayesCpi)."""
    for letters, kw, msg in cases:
        for letter, key in (("A", "A"), ("B", "B"), ("C", "Cpi")):
            if letter in letters:
                yield pytest.param(key, kw, msg, id=f"{key}-{msg}-{sorted(kw)}")


@pytest.mark.parametrize("method,kw,message", list(expand(ENTRY_CASES)))
def test_entry_checks(method, kw, message):
    kw = dict(kw)
    y = kw.pop("y", Y)
    m = kw.pop("m", M)
    with pytest.raises(ValueError) as err:
        SAMPLERS[method](y, m, seed=1, n_iter=kw.pop("n_iter", 20), burnin=kw.pop("burnin", 5), **kw)
    assert older_text(err.value) == message


@pytest.mark.parametrize("name,value,exc", [
    ("y", np.array([1, 2, 3, 4, 5]), TypeError),
    ("m", M.astype(np.float32), TypeError),
    ("x", np.ones(5), TypeError),
    ("n_iter", -1, OverflowError),
    ("seed", 2 ** 64, OverflowError),
    ("seed", 1.5, TypeError),
    ("r2", "0.5", TypeError),
])
def test_argument_conversion(name, value, exc):
    args = dict(y=Y, m=M, seed=1)
    args[name] = value
    with pytest.raises(exc, match=name):
        veskar.bayesa(**args)


# ---- the model --------------------------------------------------------------------------

@pytest.mark.parametrize("method, prior", [
    pytest.param("A", {}, id="A"), pytest.param("B", {}, id="B"), pytest.param("Cpi", {}, id="Cpi"),
    # A given rate0 is used as it is, so shape0 may be 1 (the derived rate is (shape0 - 1) / S0_b).
    # At 500 it shrinks the scale of the marker variances enough to lower h2 by 0.06 (B) to 0.09
    # (A) against the chain with the derived rate.
    pytest.param("A", dict(shape0=1.0, rate0=0.5), id="A-rate0-0.5"),
    pytest.param("A", dict(shape0=1.0, rate0=500.0), id="A-rate0-500"),
    pytest.param("B", dict(shape0=1.0, rate0=500.0), id="B-rate0-500"),
])
def test_agrees_with_independent_numpy_chain(method, prior):
    """Posterior means against a plain NumPy chain of the same model (other draws): equal
    within Monte Carlo error on a problem with clear signal."""
    y, m, qtl, _ = simulate_cohort(5, n=150, p=60, n_qtl=3, keep=0.0)
    n_iter, burnin = 1500, 300
    ours = SAMPLERS[method](y, m, n_iter=n_iter, burnin=burnin, seed=2, **prior)
    ref = chain(method, y, m, n_iter, burnin, seed=2, **prior)
    assert np.isfinite(ours[0]).all()
    assert abs(ours[4] - ref[4]) < 0.05
    assert ours[3] == pytest.approx(ref[3], rel=0.12)
    assert np.corrcoef(ours[0], ref[0])[0, 1] > 0.95
    np.testing.assert_allclose(ours[0][qtl], ref[0][qtl], atol=0.15)
    if method == "Cpi":
        assert ours[2] == pytest.approx(ref[2], rel=0.3)
    elif method == "A":
        assert np.corrcoef(ours[2], ref[2])[0, 1] > 0.9
    # BayesB's marker variances are heavy-tailed draws dominated by their prior; their
    # means are too noisy for a comparison at this chain length.


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("method", ["A", "B", "Cpi"])
def test_recovers_qtl_and_heritability(method, seed):
    """n=500, p=2000, 10 QTL, h2=0.5: the QTL rank in the top 10% of |beta| and the
    posterior mean h2 lies in [0.35, 0.65] (BayesA: see the note below)."""
    y, m, qtl, g = simulate_cohort(seed)
    beta, alpha, var_b, var_e, h2, h2_var = SAMPLERS[method](y, m, n_iter=600, burnin=200, seed=seed)
    rank = np.argsort(np.argsort(-np.abs(beta)))
    assert rank[qtl].max() < len(beta) // 10
    assert np.corrcoef(beta @ m, g)[0, 1] > 0.8
    assert 0 < h2_var < 0.01
    if method == "A":
        # BayesA's model itself lands above 0.65 here: with one variance per marker its
        # 2,000 markers absorb part of the noise when p >> n. Measured with these settings
        # (n_iter=600, burnin=200): 0.660, 0.658, 0.628 on seeds 1-3 of this cohort and
        # 0.68-0.76 on independent binomial markers (seeds 1-5); a blocked sampler of the
        # same model that draws all marker effects jointly gives 0.683, 0.673, 0.623 on
        # seeds 1-3, and the NumPy chain above agrees on small data. Longer runs come down
        # only a little (1,000 iterations after 4,000 of burn-in: 0.61-0.65 here, 0.68-0.71
        # on independent markers). BayesB and BayesCpi stay in [0.35, 0.65] on this data.
        assert 0.35 <= h2 <= 0.75
    else:
        assert 0.35 <= h2 <= 0.65
