"""Two-sided Student-t p-values against scipy over a dense grid of statistics and degrees of
freedom, and against closed forms where p is close to 1."""
from decimal import Decimal, localcontext

import numpy as np
import pytest
from scipy import stats

import veskar

FLOOR = 2.2250738585072014e-308
# Down to |t| = 0.01: below it scipy's Cauchy p loses digits (1 minus a small part); there the
# closed forms below are the reference.
T_GRID = np.concatenate([np.linspace(0.0, 12.0, 481)[1:], np.logspace(-2, 300, 613)])


def scipy_p(t, df):
    return 2.0 * stats.t.sf(np.abs(t), df)


def even_df_p(t, df, digits=60):
    """p at an even df from the finite sum P(|T| < t) = sinθ·Σ_j c_j·cos^{2j}θ (c_0 = 1,
    c_j = c_{j-1}·(2j - 1)/(2j)), sinθ = t/√(t² + df), in decimals of `digits` digits."""
    with localcontext() as ctx:
        ctx.prec = digits
        t, nu = Decimal(t), Decimal(df)
        s = t * t + nu
        c2, term, total = nu / s, Decimal(1), Decimal(1)
        for j in range(1, df // 2):
            term = term * c2 * (2 * j - 1) / (2 * j)
            total += term
        return float(1 - t / s.sqrt() * total)


@pytest.mark.parametrize("dfs, rtol", [
    (np.unique(np.round(np.logspace(0, 3, 40)).astype(int)), 2e-13),
    (np.unique(np.round(np.logspace(3, 7, 25)).astype(int)), 2e-13),
])
def test_matches_scipy_over_the_grid(dfs, rtol):
    t = np.concatenate([T_GRID, -T_GRID[::5]])
    for df in dfs:
        got = veskar.student_t_p_f64(t, int(df))
        ref = scipy_p(t, df)
        tail = ref < FLOOR
        np.testing.assert_array_equal(got[tail], FLOOR, err_msg=f"df={df}")
        np.testing.assert_allclose(got[~tail], ref[~tail], rtol=rtol, atol=0, err_msg=f"df={df}")


@pytest.mark.parametrize("df", [2, 10, 1000, 20000])
def test_near_one_equals_the_finite_sum(df):
    """Small statistics: p = 1 − (a little), kept to the last bit of the little."""
    t = np.array([1e-9, 3e-7, 1e-5, 1e-3, 0.05, 0.4])
    got = veskar.student_t_p_f64(t, df)
    want = np.array([even_df_p(v, df) for v in t])
    np.testing.assert_allclose(got, want, rtol=5e-16, atol=0)


def test_cauchy_near_zero():
    t = np.logspace(-12, -1, 23)
    np.testing.assert_allclose(veskar.student_t_p_f64(t, 1), 1.0 - 2.0 / np.pi * np.arctan(t), rtol=5e-16, atol=0)


@pytest.mark.parametrize("df", [4, 250, 3000, 20000, 200000])
def test_mid_range_equals_the_finite_sum(df):
    """Around the switch between the fraction's two forms (|t| near 1.73 at large df), where a
    fraction at large df needs about √df terms."""
    t = np.array([0.7, 1.5, 1.7, 1.75, 1.96, 2.2, 2.6, 3.3, 4.0])
    want = np.array([even_df_p(v, df) for v in t])
    np.testing.assert_allclose(veskar.student_t_p_f64(t, df), want, rtol=4e-14, atol=0)


@pytest.mark.parametrize("df", [600, 4990, 20000])
def test_far_tail_equals_the_finite_sum(df):
    """Large df, p from 1e-2 down to the floor: the tail forms meet, each at the edge where it
    needs most terms. The exact sum in 400 digits keeps p's own digits after 1 − (1 − p)."""
    big_t = df / 2 - 0.25
    u = np.array([1.0, 2.9, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0, 12.0, 16.0, 20.0, 30.0, 50.0, 100.0, 200.0, 650.0])
    t = np.sqrt(np.expm1(u * (1 + 1e-12) / big_t) * df)
    got = veskar.student_t_p_f64(t, df)
    want = np.array([even_df_p(v, df, digits=400) for v in t])
    # Rounding t² moves p by up to u·2⁻⁵³ (u = (df/2)·ln(1 + t²/df)): allowed on top.
    bound = 2e-14 + u * 2.0**-52
    err = np.abs(got - want) / want
    assert np.all(err <= bound), (df, u[err > bound], err[err > bound])
