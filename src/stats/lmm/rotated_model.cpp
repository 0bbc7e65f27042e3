/*
 * Evaluates the rotated mixed model at x = log10(lbd): wls_core turns 10^x into per-sample
 * variances d = lbd + s[i], weights w = 1/d, accumulates X'WX and X'Wy, solves the ridged system
 * by Cholesky and sums the weighted squared residuals. The ML, REML, Wald and slope evaluations
 * each start with that core and finish through the *_from_fit helpers, which the batched scans
 * also call on fits they build themselves. After a successful core the work buffers hold d, w, the
 * factor (in a) and beta, and the later steps read them, so they must follow the core on the same
 * LikelihoodWork. Any failure ends as kLoglikeFailed, a NaN Wald pair or false.
 */
#include "stats/lmm/rotated_model.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "math/linalg/cholesky.hpp"
#include "math/student_t.hpp"

namespace veskar::lmm {

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
// Added to every diagonal entry before factoring, so the factor, beta and the REML log-determinant
// are those of X'WX + 1e-6·I.
constexpr double kRidge = 1e-6;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lambda is kept apart from later failures so that wald_at_lambda reports a NaN lbd only when 10^x
// itself was unusable.
enum class Fail { None, Lambda, Other };

// Column l of sample i of the design: covariates, then the marker when present.
struct Design {
  const RotatedModel& m;
  const double* marker;
  std::size_t p;
  // Columns below q0 read the covariate row; column q0 reads the marker, which is reached only
  // when p = q0 + 1.
  double at(std::size_t i, std::size_t l) const { return l < m.q0 ? m.xcov[i * m.q0 + l] : marker[i]; }
};

// Accumulates c = X'Wy and the lower triangle of A = X'WX over the samples in order. P > 0
// is the column count known at compile time, so the sums stay in registers; P = 0 serves
// any width through the buffers.
template <std::size_t P>
void accumulate(const Design& x, const double* w, const double* y, std::size_t n, double* a, double* c) {
  const std::size_t p = P ? P : x.p;
  if constexpr (P > 0) {
    std::array<double, P * P> acc_a{};
    std::array<double, P> acc_c{};
    for (std::size_t i = 0; i < n; ++i) {
      // Read straight from the rows: a staged copy of the sample's values costs a store
      // forwarding stall per sample.
      const double wi = w[i], yi = y[i];
      for (std::size_t l = 0; l < P; ++l) {
        const double wx = wi * x.at(i, l);
        acc_c[l] += yi * wx;
        // Only the lower triangle (k <= l) is summed; factor_and_solve mirrors it upwards.
        for (std::size_t k = 0; k <= l; ++k) acc_a[l * P + k] += wx * x.at(i, k);
      }
    }
    for (std::size_t l = 0; l < P; ++l) {
      c[l] = acc_c[l];
      for (std::size_t k = 0; k <= l; ++k) a[l * P + k] = acc_a[l * P + k];
    }
  } else {
    // The general path sums straight into the buffers, so they start from zero.
    for (std::size_t i = 0; i < p * p; ++i) a[i] = 0.0;
    for (std::size_t l = 0; l < p; ++l) c[l] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t l = 0; l < p; ++l) {
        const double wx = w[i] * x.at(i, l);
        c[l] += y[i] * wx;
        for (std::size_t k = 0; k <= l; ++k) a[l * p + k] += wx * x.at(i, k);
      }
    }
  }
}

// The weighted least-squares core shared by the three evaluations. On success the work
// holds d, w, the factor L of X'WX + ridge*I (in a) and beta, and r_sum is the weighted
// residual sum.
Fail wls_core(const RotatedModel& m, MarkerColumn marker, double x, LikelihoodWork& wk, double& lbd, double& r_sum) {
  lbd = ::exp10(x);
  // Checked before any buffer is touched, so the work still holds the previous evaluation.
  if (!usable_lambda(lbd)) return Fail::Lambda;
  if (marker.data && marker.len != m.n) return Fail::Other;
  const std::size_t n = m.n;
  const std::size_t p = m.q0 + (marker.data ? 1 : 0);
  // p >= n leaves no residual degrees of freedom; reml_from_fit and wald_from_fit rely on n - p >
  // 0.
  if (p >= n) return Fail::Other;

  wk.d.resize(n);
  wk.w.resize(n);
  double* d = wk.d.data();
  double* w = wk.w.data();
  for (std::size_t i = 0; i < n; ++i) d[i] = lbd + m.s[i];
  for (std::size_t i = 0; i < n; ++i) {
    // A non-positive lbd + s[i] is no variance, so it fails before any weight is formed.
    if (d[i] <= 0.0) return Fail::Other;
  }
  for (std::size_t i = 0; i < n; ++i) w[i] = 1.0 / d[i];

  wk.a.assign(p * p, 0.0);
  wk.c.assign(p, 0.0);
  double* a = wk.a.data();
  double* c = wk.c.data();
  const Design des{m, marker.data, p};
  // Widths 1 to 6 take the fixed-size sums; wider designs take the buffered path; p = 0
  // accumulates nothing.
  switch (p) {
    case 0: break;
    case 1: accumulate<1>(des, w, m.y_rot, n, a, c); break;
    case 2: accumulate<2>(des, w, m.y_rot, n, a, c); break;
    case 3: accumulate<3>(des, w, m.y_rot, n, a, c); break;
    case 4: accumulate<4>(des, w, m.y_rot, n, a, c); break;
    case 5: accumulate<5>(des, w, m.y_rot, n, a, c); break;
    case 6: accumulate<6>(des, w, m.y_rot, n, a, c); break;
    default: accumulate<0>(des, w, m.y_rot, n, a, c); break;
  }
  wk.beta.assign(p, 0.0);
  if (!factor_and_solve(a, c, p, wk.beta.data())) return Fail::Other;
  const double* beta = wk.beta.data();
  double r = 0.0;
  // Residuals use the beta of the ridged system, so r is consistent with the factor kept in a.
  for (std::size_t i = 0; i < n; ++i) {
    double xb = 0.0;
    for (std::size_t l = 0; l < p; ++l) xb += des.at(i, l) * beta[l];
    const double res = m.y_rot[i] - xb;
    r += w[i] * (res * res);
  }
  r_sum = r;
  return Fail::None;
}

// The rotated covariance is diagonal, so its log-determinant is the sum of ln d[i].
double sum_log(const double* v, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += std::log(v[i]);
  return s;
}

}  // namespace

// For m = 1: 0.5·(0 − 1 − 1.8379) ≈ −1.419.
double profile_constant(double m) { return 0.5 * m * (std::log(m) - 1.0 - kLn2Pi); }

double ml_constant(std::size_t n) { return profile_constant(static_cast<double>(n)); }

bool factor_and_solve(double* a, const double* c, std::size_t p, double* beta) {
  // The ridge goes on first, then the lower triangle is copied over the upper, leaving a symmetric
  // p x p matrix for the factorisation.
  for (std::size_t l = 0; l < p; ++l) a[l * p + l] += kRidge;
  for (std::size_t l = 0; l < p; ++l)
    for (std::size_t k = 0; k < l; ++k) a[k * p + l] = a[l * p + k];
  if (!linalg::cholesky_in_place(a, p)) return false;
  linalg::cholesky_solve_into(a, p, c, beta);
  return true;
}

double ml_from_fit(std::size_t n, double r, double logdet_v) {
  // ln r needs r finite and positive; otherwise the evaluation counts as failed.
  if (!(std::isfinite(r) && r > 0.0)) return kLoglikeFailed;
  const double nf = static_cast<double>(n);
  const double ll = ml_constant(n) - 0.5 * (nf * std::log(r) + logdet_v);
  return std::isfinite(ll) ? ll : kLoglikeFailed;
}

double reml_from_fit(std::size_t n, std::size_t p, const double* factor, double r, double logdet_v) {
  double sum_ln_l = 0.0;
  // det(L·L') is the product of squared diagonal entries: for p = 1 with a = 4, L = 2 and logdet_a
  // = 2·ln 2 = ln 4.
  for (std::size_t l = 0; l < p; ++l) sum_ln_l += std::log(factor[l * p + l]);
  const double logdet_a = 2.0 * sum_ln_l;
  // p < n holds after the core; the difference is taken in signed arithmetic all the same.
  const double rf = static_cast<double>(static_cast<std::int64_t>(n) - static_cast<std::int64_t>(p));
  // REML replaces n by n − p in the profile constant and in the n·ln r term, and subtracts half
  // the log-determinant of X'WX as well.
  const double ll = 0.5 * rf * (std::log(rf) - 1.0 - kLn2Pi) - 0.5 * (logdet_a + (rf * std::log(r) + logdet_v));
  return std::isfinite(ll) ? ll : kLoglikeFailed;
}

WaldResult wald_from_fit(std::size_t n, std::size_t p, const double* factor, double beta_p, double r, double lbd,
                         LikelihoodWork& wk) {
  wk.e.assign(p, 0.0);
  // Solving against the last unit vector gives the last column of the inverse; its last entry
  // scales the marker coefficient's variance.
  wk.e[p - 1] = 1.0;
  wk.v.assign(p, 0.0);
  linalg::cholesky_solve_into(factor, p, wk.e.data(), wk.v.data());
  const double dfree = static_cast<double>(static_cast<std::int64_t>(n) - static_cast<std::int64_t>(p));
  // With r = 10, n − p = 5 and that entry 0.2: var = 10 / 5 · 0.2 = 0.4, so se ≈ 0.632.
  const double var = r / dfree * wk.v[p - 1];
  if (!(std::isfinite(var) && var > 0.0)) return {kNaN, kNaN, lbd};
  return {beta_p, std::sqrt(var), lbd};
}

double ml_loglike_rotated(const RotatedModel& m, MarkerColumn marker, double x, LikelihoodWork& wk) {
  double lbd = 0.0, r = 0.0;
  if (wls_core(m, marker, x, wk, lbd, r) != Fail::None) return kLoglikeFailed;
  return ml_from_fit(m.n, r, sum_log(wk.d.data(), m.n));
}

double reml_loglike_rotated(const RotatedModel& m, MarkerColumn marker, double x, LikelihoodWork& wk) {
  double lbd = 0.0, r = 0.0;
  if (wls_core(m, marker, x, wk, lbd, r) != Fail::None) return kLoglikeFailed;
  const std::size_t p = m.q0 + (marker.data ? 1 : 0);
  return reml_from_fit(m.n, p, wk.a.data(), r, sum_log(wk.d.data(), m.n));
}

WaldResult wald_at_lambda(const RotatedModel& m, const double* marker, double x, LikelihoodWork& wk) {
  double lbd = 0.0, r = 0.0;
  switch (wls_core(m, MarkerColumn{marker, m.n}, x, wk, lbd, r)) {
    case Fail::Lambda: return {kNaN, kNaN, kNaN};
    case Fail::Other: return {kNaN, kNaN, lbd};
    case Fail::None: break;
  }
  // The marker is always present here, so it is the last of q0 + 1 columns.
  const std::size_t p = m.q0 + 1;
  return wald_from_fit(m.n, p, wk.a.data(), wk.beta[p - 1], r, lbd, wk);
}

bool ml_loglike_slope(const RotatedModel& m, MarkerColumn marker, double x, LikelihoodWork& wk, MlSlope& out) {
  double lbd = 0.0, r = 0.0;
  if (wls_core(m, marker, x, wk, lbd, r) != Fail::None) return false;
  if (!(std::isfinite(r) && r > 0.0)) return false;
  const std::size_t n = m.n;
  const std::size_t p = m.q0 + (marker.data ? 1 : 0);
  const Design des{m, marker.data, p};
  const double* w = wk.w.data();
  const double* beta = wk.beta.data();
  // e = X'W(Py), for (Py)'P(Py) = (Py)'W(Py) - e'(X'WX)^-1 e.
  wk.e.assign(p, 0.0);
  double a = 0.0, wvv = 0.0, sw = 0.0, sw2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double xb = 0.0;
    for (std::size_t l = 0; l < p; ++l) xb += des.at(i, l) * beta[l];
    // v is one entry of Py = W times the residual; a sums v², wvv sums w·v².
    const double v = w[i] * (m.y_rot[i] - xb);
    const double wv = w[i] * v;
    a += v * v;
    wvv += wv * v;
    sw += w[i];
    sw2 += w[i] * w[i];
    for (std::size_t l = 0; l < p; ++l) wk.e[l] += des.at(i, l) * wv;
  }
  wk.v.assign(p, 0.0);
  linalg::cholesky_solve_into(wk.a.data(), p, wk.e.data(), wk.v.data());
  double etv = 0.0;
  for (std::size_t l = 0; l < p; ++l) etv += wk.e[l] * wk.v[l];
  // b = (Py)'P(Py) by the identity above, using v = (X'WX)^-1 e from the factor.
  const double b = wvv - etv;
  const double nf = static_cast<double>(n);
  const double d_lbd = 0.5 * (nf * a / r - sw);
  const double d2_lbd = 0.5 * (nf * (a * a - 2.0 * b * r) / (r * r) + sw2);
  constexpr double kLn10 = 2.302585092994046;
  // By the chain rule dl/dx = dl/dlbd · lbd·ln 10; since d(lbd·ln 10)/dx = ln 10 · lbd·ln 10, the
  // curvature gains the s·ln 10·d_lbd term. At x = 0, s = ln 10 ≈ 2.303.
  const double s = lbd * kLn10;
  out = {s * d_lbd, s * s * d2_lbd + s * kLn10 * d_lbd};
  return std::isfinite(out.d1) && std::isfinite(out.d2);
}

// Each of these allocates fresh work buffers per call.
double ml_loglike_rotated(const RotatedModel& m, MarkerColumn marker, double x) {
  LikelihoodWork wk;
  return ml_loglike_rotated(m, marker, x, wk);
}
double reml_loglike_rotated(const RotatedModel& m, MarkerColumn marker, double x) {
  LikelihoodWork wk;
  return reml_loglike_rotated(m, marker, x, wk);
}
WaldResult wald_at_lambda(const RotatedModel& m, const double* marker, double x) {
  LikelihoodWork wk;
  return wald_at_lambda(m, marker, x, wk);
}

double wald_p_value(double beta, double se) {
  if (!(std::isfinite(beta) && std::isfinite(se) && se > 0.0)) return 1.0;
  // Two-sided normal tail of z = beta/se: z = 1.96 gives erfc(1.386) ≈ 0.05.
  return math::clamp_p_value(std::erfc(std::fabs(beta / se) / 1.4142135623730951));
}

double lrt_p_value(double statistic) {
  if (!(std::isfinite(statistic) && statistic > 0.0)) return 1.0;
  // Upper tail of a chi-square with one degree of freedom: a statistic of 3.84 gives erfc(1.386) ≈
  // 0.05.
  return math::clamp_p_value(std::erfc(std::sqrt(statistic / 2.0)));
}

}  // namespace veskar::lmm
