"""numpy restatements of the average-information REML fits (Gilmour, Thompson & Cullis 1995),
one rotated kernel or several dense ones, with dense matrices and numpy solves, and Hutchinson's
trace estimates (1989) from +-1 probes drawn from the plain-Python stream; plus a REML maximised
by scipy. They share nothing with the module's code."""
import itertools

import numpy as np
from scipy.linalg import cho_factor, cho_solve
from scipy.optimize import minimize

from helpers.stream_reference import Stream

LN2PI = 1.8378770664093453
TRIALS = 24


def const(m):
    return 0.5 * m * (np.log(m) - 1.0 - LN2PI)


def positive_or(v, fallback):
    return v if np.isfinite(v) and v > 0 else fallback


def accepted(cand, cur):
    """A trial is taken when neither the REML profiled over the scale nor the REML at the
    variances as they are falls by more than 1e-10 of its size (their rounding; 1e-12 at least
    for the profiled one)."""
    if cand is None or not (np.isfinite(cand["reml"]) and np.isfinite(cand["lik"])):
        return False
    return bool(cand["reml"] >= cur["reml"] - max(1e-12, 1e-10 * max(1.0, abs(cur["reml"])))
                and cand["lik"] >= cur["lik"] - 1e-10 * max(1.0, abs(cur["lik"])))


def step_floor(theta, min_var):
    """The lowest a component may go in one step: a thousandth of its value, or the floor."""
    return np.maximum(1e-3 * theta, min_var)


def floored_step(ai, g, theta, min_var):
    """The maximum of g'd - d'Ad/2 over theta + d >= step_floor, found by trying every set of
    components on the floor (the model is strictly concave, so exactly one set meets the
    optimality conditions): (d, held)."""
    c = len(g)
    lo = np.minimum(step_floor(theta, min_var) - theta, 0.0)
    for size in range(c + 1):
        for held in itertools.combinations(range(c), size):
            h = np.zeros(c, bool)
            h[list(held)] = True
            d = np.where(h, lo, 0.0)
            f = ~h
            if f.any():
                d[f] = np.linalg.solve(ai[np.ix_(f, f)], g[f] - ai[np.ix_(f, h)] @ lo[h])
            if np.any(d[f] < lo[f]):
                continue
            if np.any((ai @ d - g)[h] < 0):
                continue
            return d, h
    raise AssertionError("no optimum of the floored model")


def halved_step(theta, delta, held, min_var, cur, evaluate, trials):
    """The first of the steps theta + t delta (t = 1, 1/2, ..., floored at min_var, a held
    component exactly on min_var at t = 1) that `accepted` takes: (theta', evaluation), or
    (None, None) after TRIALS failures. `trials`, a list or None, receives the number of
    trials taken (TRIALS + 1 when all of them failed)."""
    t = 1.0
    for used in range(1, TRIALS + 1):
        lo = step_floor(theta, min_var)
        cand_theta = np.maximum(theta + t * delta, lo)
        if t == 1.0:
            cand_theta[held] = lo[held]
        cand = evaluate(cand_theta)
        if accepted(cand, cur):
            if trials is not None:
                trials.append(used)
            return cand_theta, cand
        t /= 2
    if trials is not None:
        trials.append(TRIALS + 1)
    return None, None


def fit_units(var):
    """k of the units y / 2^k the fits run in, 4^k the power of four nearest var: var / 4^k in
    [0.5, 2), |k| <= 256; 0 when var is not finite and > 0."""
    if not (np.isfinite(var) and var > 0):
        return 0
    e = np.frexp(var)[1] - 1  # var in [2^e, 2^(e+1))
    return int(min(max((e + 1) // 2, -256), 256))


def relative_change(new, old, min_var):
    return np.max(np.abs(new - old) / np.maximum(old, min_var))


# ---- one kernel, rotated data -----------------------------------------------------------

def null_state(s, x, y, sg, se):
    n, q = x.shape
    if not (np.isfinite(sg) and sg > 0 and np.isfinite(se) and se > 0) or q >= n:
        return None
    d = se + sg * s
    if not np.all(np.isfinite(d) & (d > 0)):
        return None
    w = 1.0 / d
    a = x.T @ (x * w[:, None]) + 1e-8 * np.eye(q)
    try:
        chol = np.linalg.cholesky(a)
    except np.linalg.LinAlgError:
        return None
    beta = np.linalg.solve(a, x.T @ (w * y))
    r = y - x @ beta
    py = w * r
    ypy = float(r @ py)
    if not (np.isfinite(ypy) and ypy > 0):
        return None
    minv = np.linalg.inv(a)
    ld = 2.0 * np.sum(np.log(np.diag(chol)))
    sum_ln_d = np.sum(np.log(d))
    reml = const(n - q) - 0.5 * (ld + sum_ln_d + (n - q) * np.log(ypy))
    ml = const(n) - 0.5 * (sum_ln_d + n * np.log(ypy))
    lik = -0.5 * (ld + sum_ln_d + ypy)
    return dict(w=w, minv=minv, py=py, ypy=ypy, reml=reml, ml=ml, lik=lik)


def ai_reml_null_ref(s, x, y, max_iter=100, tol=1e-6, min_var=1e-12, trials=None):
    """The 7-tuple of ai_reml_null_f64; RuntimeError when the start has no state. `trials`, a
    list, receives the number of trials each step took (TRIALS + 1 when all of them failed)."""
    n, q = x.shape
    min_var, tol = positive_or(min_var, 1e-12), positive_or(tol, 1e-6)
    var = np.sum((y - y.mean()) ** 2) / max(n - 1, 1)
    # The fit runs on y / 2^k; the ratio and the scale are the same in any units.
    k = fit_units(var)
    y, var = np.ldexp(y, -k), np.ldexp(var, -2 * k)
    floor = min_var * (var if np.isfinite(var) and var > 0 else 1.0)  # relative to var(y)
    sg = se = max(var / 2 if np.isfinite(var) and var > 0 else 0.5, floor)
    st = null_state(s, x, y, sg, se)
    if st is None:
        raise RuntimeError("AIREML init failed")

    def apply_p(v):
        wv = st["w"] * v
        return wv - st["w"] * (x @ (st["minv"] @ (x.T @ wv)))

    def trace_p(f):
        b = x.T @ (x * (f * st["w"] ** 2)[:, None])
        return np.sum(f * st["w"]) - np.trace(st["minv"] @ b)

    it, converged = 0, False
    while it < max_iter:
        it += 1
        py = st["py"]
        u = s * py
        pspy, ppy = apply_p(u), apply_p(py)
        a_gg = 0.5 * u @ pspy + 1e-10
        a_ee = 0.5 * ppy @ py + 1e-10
        a_ge = 0.5 * u @ ppy
        det = a_gg * a_ee - a_ge ** 2
        if not np.isfinite(det) or abs(det) < 1e-18:
            break
        g_g = -0.5 * (trace_p(s) - np.sum(s * py * py))
        g_e = -0.5 * (trace_p(np.ones(n)) - np.sum(py * py))
        d_g = (g_g * a_ee - g_e * a_ge) / det
        d_e = (g_e * a_gg - g_g * a_ge) / det
        if not (np.isfinite(d_g) and np.isfinite(d_e)):
            break
        theta = np.array([sg, se])
        delta, held = floored_step(np.array([[a_gg, a_ge], [a_ge, a_ee]]), np.array([g_g, g_e]), theta, floor)
        new_theta, new = halved_step(theta, delta, held, floor, st,
                                     lambda th: null_state(s, x, y, th[0], th[1]), trials)
        if new is None:
            break
        change = relative_change(new_theta, theta, floor)
        (sg, se), st = new_theta, new
        if change < tol:
            converged = True
            break
    r = max(se / sg, min_var)
    scale = max(st["ypy"] / (n - q), min_var)
    ml, reml = st["ml"] - n * k * np.log(2.0), st["reml"] - (n - q) * k * np.log(2.0)
    return (max(r * scale / scale, min_var), ml, reml, scale, r * scale, it, converged)


# ---- several dense kernels ----------------------------------------------------------------

def multi_eval(kernels, x, y, theta):
    """The fit's terms at theta. V' = V + c QQ' (Q an orthonormal basis of X's columns, c =
    tr(V)/n) stands for V: it has V's contrasts, so P and the REML are V's; log|V| for the ML
    likelihood is V's own, or where V cannot be factored log|V'| + log|X'X - c X'V'^-1X| -
    log|X'X|, whose middle factor is positive definite exactly when V is."""
    n, p = x.shape
    v = sum(t * k for t, k in zip(theta[:-1], kernels)) + theta[-1] * np.eye(n)
    c = np.trace(v) / n
    q = np.linalg.qr(x)[0]
    try:
        if not (np.isfinite(c) and c > 0):
            raise np.linalg.LinAlgError
        v = v + c * q @ q.T
        lv = np.linalg.cholesky(v)
        vinv = np.linalg.inv(v)
        vx = vinv @ x
        xvx = x.T @ vx
        lx = np.linalg.cholesky(xvx)
        lemma = np.linalg.cholesky(x.T @ x - c * xvx)
    except np.linalg.LinAlgError:
        return None
    minv = np.linalg.inv(xvx)
    beta = minv @ (x.T @ (vinv @ y))
    r = y - x @ beta
    vr = vinv @ r
    ypy = float(r @ vr)
    if not (np.isfinite(ypy) and ypy > 0):
        return None
    py = vr - vx @ (minv @ (x.T @ vr))
    logdet_v = 2 * np.sum(np.log(np.diag(lv)))
    logdet_x = 2 * np.sum(np.log(np.diag(lx)))
    reml = const(n - p) - 0.5 * ((n - p) * np.log(ypy) + logdet_v + logdet_x)
    sign, logdet_true_v = np.linalg.slogdet(v - c * q @ q.T)
    if sign <= 0:  # V's own determinant where it has one, else the lemma's
        logdet_true_v = logdet_v + 2 * np.sum(np.log(np.diag(lemma))) - np.linalg.slogdet(x.T @ x)[1]
    ml = const(n) - 0.5 * (n * np.log(ypy) + logdet_true_v)
    lik = -0.5 * (ypy + logdet_v + logdet_x)
    return dict(vinv=vinv, vx=vx, minv=minv, py=py, reml=reml, ml=ml, lik=lik)


PROBE_NOISE = 0.1


def without_controls(y, controls):
    """y (one value a probe) less its least-squares regression on the control variates (each of
    known mean 0), leaving out a control that does not vary or that the other explains: (the
    corrected values, the number of controls used)."""
    xs = [v - v.mean() for v in controls]
    keep = [i for i, v in enumerate(xs) if v @ v > 0]
    if len(keep) == 2:
        a, b = xs[keep[0]], xs[keep[1]]
        if not ((a @ a) * (b @ b) - (a @ b) ** 2 > 1e-8 * (a @ a) * (b @ b)):
            keep = keep[1:]
    if not keep:
        return y, 0
    x = np.column_stack([controls[i] for i in keep])
    beta = np.linalg.lstsq(x - x.mean(axis=0), y - y.mean(), rcond=None)[0]
    return y - x @ beta, len(keep)


def probe_estimates(ev, comps, theta, probes):
    """Each probe's estimate of every trace (components x probes), corrected by the control
    variates z'K z and z'V K z of known means tr K and tr(V K) when there are five probes or
    more, and the degrees of freedom left for their covariance."""
    r = probes.shape[1]
    kz = [kk @ probes for kk in comps]
    each = np.array([np.sum((ev["vinv"] @ probes) * kzk, axis=0) for kzk in kz])
    if r < 5:
        return each, r - 1
    q = len(comps) - 1
    zk = np.array([np.sum(probes * kz[m], axis=0) for m in range(q)])
    trk = np.array([np.trace(comps[m]) for m in range(q)])
    dof = r - 1
    for k in range(q + 1):
        if k == q:  # z'z = n: only z'V z - tr V
            controls = [sum(theta[m] * (zk[m] - trk[m]) for m in range(q))]
        else:
            zvk = sum(theta[m] * np.sum(kz[m] * kz[k], axis=0) for m in range(q)) + theta[q] * zk[k]
            tvk = sum(theta[m] * np.sum(comps[m] * comps[k]) for m in range(q)) + theta[q] * trk[k]
            controls = [zk[k] - trk[k], zvk - tvk]
        each[k], used = without_controls(each[k], controls)
        dof = min(dof, r - 1 - used)
    return each, dof


def probe_step_pays(ai, g, each, dof, theta, min_var):
    """Whether a step on the probe scores g (each: the probes' own trace estimates, components x
    probes, with dof degrees of freedom) still pays: the expected cost of their Monte-Carlo error
    on the average-information model, tr(A^-1 S) / 2 with S the covariance of g, is at most
    PROBE_NOISE of g'A^-1 g / 2, over the components not held on the floor."""
    f = ~((theta <= min_var) & (g <= 0))
    r = each.shape[1]
    if dof < 1 or not f.any():
        return False
    d = each[f] - each[f].mean(axis=1, keepdims=True)
    s = 0.25 * (d @ d.T) / (dof * r)
    a = ai[np.ix_(f, f)]
    return bool(np.trace(np.linalg.solve(a, s)) <= PROBE_NOISE * (g[f] @ np.linalg.solve(a, g[f])))


def ai_reml_multi_ref(kernels, x, y, max_iter=100, tol=1e-6, min_var=1e-12, probes=None, trials=None, modes=None):
    """(theta, ml, reml, iterations, converged) of ai_reml_multi_f64; `probes` (n x R) starts
    with the stochastic traces; `trials` as for ai_reml_null_ref; `modes`, a list or None,
    receives "probes" or "exact" for the traces each step was taken with."""
    kernels = [(k + k.T) / 2 for k in kernels]
    n = len(y)
    c = len(kernels) + 1
    min_var, tol = positive_or(min_var, 1e-12), positive_or(tol, 1e-6)
    var = np.sum((y - y.mean()) ** 2) / (n - 1)
    # The fit runs on y / 2^k and its variances come back times 4^k.
    k = fit_units(var)
    y = np.ldexp(y, -k)
    var = np.ldexp(var, -2 * k) if np.isfinite(var) and var > 0 else 1.0
    min_var *= var  # the floor is relative to var(y)
    theta = np.full(c, max(var / c, min_var))
    reml = ml = np.nan
    it, converged = 0, False
    comps = kernels + [np.eye(n)]
    probing = probes is not None
    probe_gain = np.inf
    while it < max_iter:
        it += 1
        ev = multi_eval(kernels, x, y, theta)
        if ev is None or not (np.isfinite(ev["reml"]) and np.isfinite(ev["ml"])):
            break
        reml, ml = ev["reml"], ev["ml"]
        a = np.column_stack([k @ ev["py"] for k in comps])
        ck = np.array([np.trace(ev["minv"] @ ev["vx"].T @ kk @ ev["vx"]) for kk in comps])
        e = ev["py"] @ a
        exact_t = np.array([np.sum(ev["vinv"] * kk.T) for kk in comps])
        g = -0.5 * (exact_t - ck - e)
        b = ev["vinv"] @ a - ev["vx"] @ (ev["minv"] @ (ev["vx"].T @ a))
        ai = 0.5 * a.T @ b
        ai = np.tril(ai) + np.tril(ai, -1).T + 1e-10 * np.eye(c)
        if probing:
            # Each probe's own estimate of every trace; the fit switches to exact traces once
            # their error costs too much of a step's gain.
            each, dof = probe_estimates(ev, comps, theta, probes)
            g_probe = -0.5 * (each.mean(axis=1) - ck - e)
            if probe_step_pays(ai, g_probe, each, dof, theta, min_var):
                # Probe steps go on while their model gain g'd keeps halving.
                gain = g_probe @ floored_step(ai, g_probe, theta, min_var)[0]
                if gain < 0.5 * probe_gain:
                    g = g_probe
                else:
                    probing = False
                probe_gain = gain
            else:
                probing = False
        try:
            delta, held = floored_step(ai, g, theta, min_var)
        except np.linalg.LinAlgError:
            break
        if not np.all(np.isfinite(delta)):
            break
        if modes is not None:
            modes.append("probes" if probing else "exact")
        new_theta, new = halved_step(theta, delta, held, min_var, ev, lambda th: multi_eval(kernels, x, y, th),
                                     trials)
        if new is None:
            if probing:  # no halving of a probe step was taken: on with exact traces
                probing = False
                continue
            break
        change = relative_change(new_theta, theta, min_var)
        theta, reml, ml = new_theta, new["reml"], new["ml"]
        if change < tol:
            if not probing:
                converged = True
                break
            probing = False
    p = x.shape[1]
    return np.ldexp(theta, 2 * k), ml - n * k * np.log(2.0), reml - (n - p) * k * np.log(2.0), it, converged


def probe_block(n, count, seed):
    """n x count block of +-1 probes: -1 where the stream's uniform draw is below 0.5."""
    st = Stream(seed)
    draws = [(st.next_u64() >> 11) * 2.0 ** -53 for _ in range(n * count)]
    return np.where(np.array(draws) < 0.5, -1.0, 1.0).reshape(count, n).T


def reml_full(kernels, x, y, theta):
    """Restricted log-likelihood of V = sum theta_k K_k + theta_e I with the scale not profiled
    out (so its maximum fixes every component), up to a constant; NaN where V is not PD."""
    n = len(y)
    v = sum(t * (k + k.T) / 2 for t, k in zip(theta[:-1], kernels)) + theta[-1] * np.eye(n)
    sign_v, logdet_v = np.linalg.slogdet(v)
    if sign_v <= 0:
        return np.nan
    vx = np.linalg.solve(v, x)
    xvx = x.T @ vx
    vy = np.linalg.solve(v, y)
    ypy = y @ vy - (x.T @ vy) @ np.linalg.solve(xvx, x.T @ vy)
    return -0.5 * (logdet_v + np.linalg.slogdet(xvx)[1] + ypy)


def fit_reml_dense(kernels, x, y, start):
    """REML maximised over log(theta) by scipy (independent of the average-information steps)."""
    res = minimize(lambda lt: -reml_full(kernels, x, y, np.exp(lt)), np.log(start), method="Nelder-Mead",
                   options=dict(xatol=1e-10, fatol=1e-13, maxiter=20000, maxfev=20000))
    assert res.success, res.message
    return np.exp(res.x)


def reml_with_gradient(kernels, x, y, theta):
    """REML with the variances as they are (up to a constant) and its gradient
    -1/2 (tr(P K_k) - y'P K_k P y), from a dense P; -inf where V is not positive definite."""
    n = len(y)
    comps = [(k + k.T) / 2 for k in kernels] + [np.eye(n)]
    v = sum(t * k for t, k in zip(theta, comps))
    try:
        fv = cho_factor(v, lower=True)
    except np.linalg.LinAlgError:
        return -np.inf, np.zeros(len(theta))
    vinv = cho_solve(fv, np.eye(n))
    vx = vinv @ x
    fx = cho_factor(x.T @ vx, lower=True)
    p = vinv - vx @ cho_solve(fx, vx.T)
    py = p @ y
    lik = -np.sum(np.log(np.diag(fv[0]))) - np.sum(np.log(np.diag(fx[0]))) - 0.5 * (y @ py)
    grad = np.array([-0.5 * (np.sum(p * k) - py @ k @ py) for k in comps])
    return lik, grad


def fit_reml_bounded(kernels, x, y):
    """The REML maximum over theta >= 0 (the residual kept above 1e-6 of var(y)) by scipy's
    L-BFGS-B, independent of the average-information steps and able to end on a bound."""
    c = len(kernels) + 1
    var = np.var(y)
    res = minimize(lambda t: tuple(-v for v in reml_with_gradient(kernels, x, y, t)), np.full(c, var / c),
                   jac=True, method="L-BFGS-B", bounds=[(0.0, None)] * (c - 1) + [(1e-6 * var, None)],
                   options=dict(ftol=1e-15, gtol=1e-10, maxiter=2000, maxcor=20))
    return res.x
