"""Adam steps toward an EM target: allocating, in place, float32."""
import numpy as np
import pytest

import veskar
from helpers.messages import older_text


def int_power(base, t, dtype):
    r, b = dtype(1), dtype(base)
    while True:
        if t & 1:
            r = dtype(r * b)
        t >>= 1
        if t == 0:
            return r
        b = dtype(b * b)


def adam_reference(x0, x1, m, v, alpha, beta1, beta2, eps, t, q_rows, dtype=np.float64):
    """The Adam element rule, evaluated in `dtype` in the stated order."""
    f = lambda a: np.asarray(a, dtype=dtype)  # noqa: E731
    guard = 1e-14 if dtype == np.float64 else 1e-8
    one = dtype(1)
    b1, b2 = int_power(beta1, t, dtype), int_power(beta2, t, dtype)
    c1 = one if abs(one - b1) < guard else one / (one - b1)
    c2 = one if abs(one - b2) < guard else one / (one - b2)
    alpha, beta1, beta2, eps = dtype(alpha), dtype(beta1), dtype(beta2), dtype(eps)
    d = f(x1) - f(x0)
    m1 = beta1 * f(m) + d * (one - beta1)
    v1 = beta2 * f(v) + d * (d * (one - beta2))
    x = f(x0) + alpha * (m1 * c1) / (eps + np.sqrt(v1 * c2))
    x = np.clip(x, dtype(1e-5), dtype(0.99999))
    if q_rows:
        s = x.sum(axis=1, keepdims=True)
        ok = np.isfinite(s) & (s > 0)
        x = np.where(ok, x / np.where(ok, s, 1), dtype(1) / dtype(x.shape[1]))
    return x.astype(dtype), m1.astype(dtype), v1.astype(dtype)


@pytest.fixture
def state(rng):
    r, k = 23, 4
    x0 = rng.dirichlet(np.ones(k), size=r)
    x1 = rng.dirichlet(np.ones(k), size=r)
    m = rng.normal(0, 0.01, size=(r, k))
    v = rng.uniform(0, 1e-3, size=(r, k))
    return x0, x1, m, v


HYPER = [(0.01, 0.8, 0.88, 1e-8, 3), (0.05, 0.9, 0.999, 1e-8, 1), (0.01, 0.8, 0.88, 1e-8, 0),
         (0.01, 1.0, 0.88, 1e-8, 4), (0.2, 0.5, 0.5, 1e-3, 40)]


@pytest.mark.parametrize("hyper", HYPER)
@pytest.mark.parametrize("family", ["p", "q"])
def test_float64_steps_match_reference(state, hyper, family):
    x0, x1, m, v = state
    q_rows = family == "q"
    ref = adam_reference(x0, x1, m, v, *hyper, q_rows)
    new = getattr(veskar, f"admx_adam_update_{family}")(x0, x1, m, v, *hyper)
    for got, want in zip(new, ref):
        np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-16)
    a, mm, vv = x0.copy(), m.copy(), v.copy()
    assert getattr(veskar, f"admx_adam_update_{family}_inplace")(a, x1, mm, vv, *hyper) is None
    for got, want in zip((a, mm, vv), new):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("hyper", HYPER)
@pytest.mark.parametrize("family", ["p", "q"])
def test_float32_steps_match_reference(state, hyper, family):
    x0, x1, m, v = (a.astype(np.float32) for a in state)
    ref = adam_reference(x0, x1, m, v, *hyper, family == "q", dtype=np.float32)
    a, mm, vv = x0.copy(), m.copy(), v.copy()
    getattr(veskar, f"admx_adam_update_{family}_inplace_f32")(a, x1, mm, vv, *hyper)
    for got, want in zip((a, mm, vv), ref):
        np.testing.assert_allclose(got, want, rtol=2e-6, atol=1e-9)


def test_target_equal_to_start_with_zero_moments_keeps_the_start(state):
    x0 = state[0].copy()
    x0[0, 0] = 0.0
    z = np.zeros_like(x0)
    p, m, v = veskar.admx_adam_update_p(x0, x0, z, z, 0.1, 0.8, 0.88, 1e-8, 5)
    np.testing.assert_array_equal(p, np.clip(x0, 1e-5, 0.99999))
    assert not m.any() and not v.any()


def test_q_row_with_nan_becomes_uniform(state):
    x0, x1, m, v = state
    x1 = x1.copy()
    x1[2, 1] = np.nan
    q, m_new, _ = veskar.admx_adam_update_q(x0, x1, m, v, 0.01, 0.8, 0.88, 1e-8, 2)
    np.testing.assert_array_equal(q[2], 0.25)
    assert np.isnan(m_new[2, 1])  # the moments are stored before renormalisation
    np.testing.assert_allclose(q.sum(axis=1), 1.0, rtol=1e-15)


def test_empty_rows_give_empty_results():
    z = np.zeros((0, 3))
    out = veskar.admx_adam_update_p(z, z, z, np.zeros((0, 3)).T.T, 0.1, 0.8, 0.9, 1e-8, 1)
    assert [a.shape for a in out] == [(0, 3)] * 3


def _args(dt, r=4, k=3, **changes):
    a = dict(x0=np.full((r, k), 0.3, dt), x1=np.full((r, k), 0.4, dt), m=np.zeros((r, k), dt),
             v=np.zeros((r, k), dt))
    a.update(changes)
    return a


def _call(fn, family, a):
    names = {"x0": f"{family}0", "x1": f"{family}1", "m": f"m_{family}", "v": f"v_{family}"}
    kw = {names[k]: v for k, v in a.items()}
    return fn(**kw, alpha=0.1, beta1=0.8, beta2=0.9, epsilon=1e-8, t=1)


F = lambda shape, dt: np.zeros(shape, dt)  # noqa: E731

ALLOC_ERRORS = [
    (lambda dt: dict(m=F((4, 2), dt)), "shape mismatch in admx_adam_update_{f} ({f}0/{f}1/m_{f}/v_{f})"),
    (lambda dt: dict(x1=F((3, 4), dt)), "shape mismatch in admx_adam_update_{f} ({f}0/{f}1/m_{f}/v_{f})"),
    (lambda dt: dict(x0=F((3, 4), dt).T), "{f}0 not contiguous"),
    (lambda dt: dict(x1=F((3, 4), dt).T, v=F((3, 4), dt).T), "{f}1 not contiguous"),
    (lambda dt: dict(m=F((3, 4), dt).T), "m_{f} not contiguous"),
    (lambda dt: dict(v=F((4, 6), dt)[:, ::2]), "v_{f} not contiguous"),
    (lambda dt: dict(x0=F((4, 0), dt), x1=F((4, 0), dt), m=F((4, 0), dt), v=F((4, 0), dt)), "K must be at least 1"),
]

INPLACE_ERRORS = [
    # The target's layout is checked before any shape.
    (lambda dt: dict(x1=F((3, 4), dt).T, m=F((1, 1), dt)), "{f}1 not contiguous"),
    (lambda dt: dict(m=F((4, 2), dt)), "shape mismatch in {fn}: {f}0=[4, 3], m_{f}=[4, 2], v_{f}=[4, 3]"),
    (lambda dt: dict(v=F((3, 3), dt)), "shape mismatch in {fn}: {f}0=[4, 3], m_{f}=[4, 3], v_{f}=[3, 3]"),
    # The arrays written in place may have any number of dimensions until this check.
    (lambda dt: dict(x0=F((12,), dt)), "shape mismatch in {fn}: {f}0=[12], m_{f}=[4, 3], v_{f}=[4, 3]"),
    (lambda dt: dict(x0=F((4, 3, 1), dt), m=F((4, 3, 1), dt), v=F((4, 3, 1), dt)),
     "shape mismatch in {fn}: {f}0=[4, 3, 1], m_{f}=[4, 3, 1], v_{f}=[4, 3, 1]"),
    (lambda dt: dict(x1=F((4, 2), dt)), "shape mismatch: {f}1=[4, 2], expected [4,3]"),
    (lambda dt: dict(x0=F((3, 4), dt).T), "{f}0 is not contiguous"),
    (lambda dt: dict(m=F((3, 4), dt).T, v=F((3, 4), dt).T), "m_{f} is not contiguous"),
    (lambda dt: dict(v=F((4, 6), dt)[:, ::2]), "v_{f} is not contiguous"),
    (lambda dt: dict(x0=F((4, 0), dt), x1=F((4, 0), dt), m=F((4, 0), dt), v=F((4, 0), dt)), "K must be at least 1"),
]


@pytest.mark.parametrize("family", ["p", "q"])
@pytest.mark.parametrize("changes,message", ALLOC_ERRORS)
def test_allocating_checks(family, changes, message):
    fn = getattr(veskar, f"admx_adam_update_{family}")
    with pytest.raises(RuntimeError) as err:
        _call(fn, family, _args(np.float64, **changes(np.float64)))
    assert older_text(err.value) == message.format(f=family)


@pytest.mark.parametrize("suffix,dt", [("", np.float64), ("_f32", np.float32)])
@pytest.mark.parametrize("family", ["p", "q"])
@pytest.mark.parametrize("changes,message", INPLACE_ERRORS)
def test_inplace_checks_in_order(family, suffix, dt, changes, message):
    name = f"admx_adam_update_{family}_inplace{suffix}"
    a = _args(dt, **changes(dt))
    before = {k: v.copy() for k, v in a.items()}
    with pytest.raises(RuntimeError) as err:
        _call(getattr(veskar, name), family, a)
    assert older_text(err.value) == message.format(f=family, fn=name)
    for k, v in a.items():
        np.testing.assert_array_equal(v, before[k])


@pytest.mark.parametrize("suffix,dt", [("", np.float64), ("_f32", np.float32)])
@pytest.mark.parametrize("case,message", [
    ("m is v", "output v_p shares memory with m_p"),
    ("target is x0", "output p0 shares memory with p1"),
    ("target overlaps m", "output m_p shares memory with p1"),
])
def test_inplace_refuses_shared_buffers(suffix, dt, case, message):
    a = _args(dt)
    if case == "m is v":
        a["v"] = a["m"]
    elif case == "target is x0":
        a["x1"] = a["x0"]
    else:
        buf = np.zeros(24, dt)
        a["m"], a["x1"] = buf[:12].reshape(4, 3), buf[6:18].reshape(4, 3)
    before = {k: v.copy() for k, v in a.items()}
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        _call(getattr(veskar, f"admx_adam_update_p_inplace{suffix}"), "p", a)
    for k, v in a.items():
        np.testing.assert_array_equal(v, before[k])


def test_conversion_errors():
    a = _args(np.float64)
    with pytest.raises(OverflowError):
        veskar.admx_adam_update_p(a["x0"], a["x1"], a["m"], a["v"], 0.1, 0.8, 0.9, 1e-8, -1)
    with pytest.raises(TypeError, match="p0"):
        veskar.admx_adam_update_p_inplace_f32(a["x0"], a["x1"], a["m"], a["v"], 0.1, 0.8, 0.9, 1e-8, 1)
    with pytest.raises(TypeError):
        veskar.admx_adam_update_p(a["x0"], a["x1"], a["m"], a["v"], "x", 0.8, 0.9, 1e-8, 1)
