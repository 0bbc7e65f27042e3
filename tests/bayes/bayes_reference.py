"""Plain NumPy Gibbs chains for BayesA and BayesB (Meuwissen, Hayes & Goddard 2001) and BayesCpi
(Habier et al. 2011), their priors set from R2 as in Perez & de los Campos (2014), with NumPy's
own generator. They share no draws with veskar, so they are compared by their posterior means
within Monte Carlo error, not bit for bit.
Returns (beta, alpha, var_b, var_e, h2) posterior means."""
import numpy as np


def _priors(method, y, m, r2, df0_b, shape0, rate0, df0_e, prob_in):
    n = len(y)
    xx = (m * m).sum(axis=1)
    msx = xx.sum() / n - ((m.sum(axis=1) / n) ** 2).sum()
    var_y = y.var(ddof=1)
    s0_b = (df0_b + 2) * r2 * var_y / msx
    if method != "A":
        s0_b /= prob_in
    rate = (shape0 - 1) / s0_b if rate0 is None else rate0
    var_e = (1 - r2) * var_y
    return xx, s0_b, rate, var_e, (df0_e + 2) * var_e


def chain(method, y, m, n_iter, burnin, seed, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, df0_e=5.0,
          prob_in=0.5, counts=10.0):
    rng = np.random.default_rng(seed)
    p, n = m.shape
    xx, s0_b, rate0, var_e, s0_e = _priors(method, y, m, r2, df0_b, shape0, rate0, df0_e, prob_in)
    beta, alpha, e = np.zeros(p), 0.0, y.astype(float).copy()
    var_b = np.full(p, s0_b / (df0_b + 2))
    scale = s0_b
    var_common = s0_b
    pi = prob_in
    a0, b0 = prob_in * counts, counts - prob_in * counts
    included = rng.random(p) < prob_in
    kept = []
    for it in range(n_iter):
        w = 1 / var_e
        # intercept
        prec = w * n + 1e-10
        new = (w * e.sum() + w * n * alpha) / prec + rng.standard_normal() / np.sqrt(prec)
        e += alpha - new
        alpha = new
        if method == "A":
            for j in range(p):
                prec = w * xx[j] + 1 / var_b[j]
                new = (w * (m[j] @ e) + w * xx[j] * beta[j]) / prec + rng.standard_normal() / np.sqrt(prec)
                e += (beta[j] - new) * m[j]
                beta[j] = new
        else:
            prior_var = var_b if method == "B" else np.full(p, var_common)
            log_odds = np.log(pi / (1 - pi))
            for j in range(p):
                rhs = m[j] @ e
                # log-odds of inclusion given beta_j: prior odds plus half the drop in RSS / varE
                if included[j]:
                    rss_in, rss_out = e @ e, (e + beta[j] * m[j]) @ (e + beta[j] * m[j])
                else:
                    rss_in, rss_out = (e - beta[j] * m[j]) @ (e - beta[j] * m[j]), e @ e
                lo = log_odds + 0.5 * w * (rss_out - rss_in)
                now = rng.random() < 1 / (1 + np.exp(-np.clip(lo, -700, 700)))
                if now and not included[j]:
                    e -= beta[j] * m[j]
                elif included[j] and not now:
                    e += beta[j] * m[j]
                included[j] = now
                if now:
                    rhs = m[j] @ e
                    prec = w * xx[j] + 1 / prior_var[j]
                    new = w * (rhs + beta[j] * xx[j]) / prec + rng.standard_normal() / np.sqrt(prec)
                    e += (beta[j] - new) * m[j]
                    beta[j] = new
                else:
                    beta[j] = rng.standard_normal() * np.sqrt(prior_var[j])
        if method in ("A", "B"):
            var_b = (scale + beta ** 2) / rng.chisquare(df0_b + 1, p)
            scale = rng.gamma(shape0 + df0_b * p / 2, 1 / (rate0 + 0.5 * (1 / var_b).sum()))
        else:
            chi = rng.chisquare(df0_b + p)
        if method != "A":
            k = included.sum()
            pi = rng.beta(a0 + k + 1, b0 + p - k + 1)
        var_e = (s0_e + e @ e) / rng.chisquare(df0_e + n)
        if method == "Cpi":
            var_common = (s0_b + beta @ beta) / chi
        if it >= burnin:
            g = y - e - alpha
            vg = g.var(ddof=1)
            kept.append((beta.copy(), alpha, var_b.copy() if method != "Cpi" else var_common, var_e,
                         vg / (var_e + vg)))
    return tuple(np.mean([k[i] for k in kept], axis=0) for i in range(5))
