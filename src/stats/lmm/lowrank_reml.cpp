/*
 * Evaluates the low-rank REML fit at one x = log10(δ) and drives Brent searches over x.
 * lowrank_normal_equations fills a reused workspace with the weighted normal equations for the
 * covariates and an optional marker projection. solve factors them, and the objective and the ML
 * likelihood combine the log-determinants with the weighted residual sum. lowrank_reml_null
 * searches the covariates alone. lowrank_marker_test projects each marker onto U1 and its
 * complement, searches δ afresh, then derives beta, se and the p-values. lowrank_reml_chunk_scan
 * runs that test per marker, with one workspace per task.
 */
#include "stats/lmm/lowrank_reml.hpp"

#include <cmath>
#include <limits>

#include "math/brent.hpp"
#include "math/linalg/cholesky.hpp"
#include "stats/lmm/lowrank_residuals.hpp"
#include "stats/lmm/rotated_model.hpp"

namespace veskar::lmm {

namespace {

// Added to every diagonal entry of A before factoring, so beta is a ridge-regularised estimate;
// the ridge also enters the log-determinant ld of the objective.
constexpr double kRidge = 1e-6;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The residual of the fit: (y − x·β) − bg·g, the marker's term taken off last.
constexpr ResidualOrder kOrder = ResidualOrder::MarkerLast;

// Σ_j w[j]·r1[j]² + inv·Σ_t r2[t]² at ws.beta, the marker's terms included when there is one.
double residual_sum(const LowRankNullModel& m, const MarkerProjection* marker, const LowRankWorkspace& ws, double inv) {
  const double* beta = ws.beta.data();
  // The marker's coefficient follows the p covariate coefficients, at index p.
  const double bg = marker ? beta[m.p] : 0.0;
  // The U1 part uses the weights w = 1/(s[j] + δ) left by the last normal-equation call, so ws
  // must still hold the equations of the same x; the complement part is unweighted and scaled by
  // inv = 1/δ.
  const double s1 = weighted_residuals<kOrder>(m.u1tx, m.u1ty, beta, ws.w.data(), marker ? marker->g1 : nullptr, bg);
  const double s2 = weighted_residuals<kOrder>(m.u2tx, m.u2ty, beta, nullptr, marker ? marker->g2 : nullptr, bg);
  return s1 + inv * s2;
}

// Factor A and solve for beta; false when the factorisation fails.
bool solve(LowRankWorkspace& ws) {
  // cholesky_in_place overwrites a with its factor; the standard-error solve in
  // lowrank_marker_test reuses that factor.
  if (!linalg::cholesky_in_place(ws.a.data(), ws.d)) return false;
  linalg::cholesky_solve_into(ws.a.data(), ws.d, ws.b.data(), ws.beta.data());
  return true;
}

}  // namespace

LowRankWorkspace::LowRankWorkspace(std::size_t k, std::size_t d_)
    : d(d_), a(d_ * d_, 0.0), b(d_, 0.0), beta(d_, 0.0), w(k, 0.0), e(d_, 0.0), z(d_, 0.0) {}

LowRankFit lowrank_normal_equations(const LowRankNullModel& m, const MarkerProjection* marker, LowRankWorkspace& ws,
                                    double x) {
  // x is log10(δ): x = -1 gives δ = 0.1. A δ that usable_lambda rejects returns a default fit with
  // ok false.
  const double delta = ::exp10(x);
  if (!usable_lambda(delta)) return {};
  const std::size_t p = m.p, d = ws.d, k = m.k;
  double* a = ws.a.data();
  double* b = ws.b.data();
  double* w = ws.w.data();
  for (std::size_t i = 0; i < d * d; ++i) a[i] = 0.0;
  for (std::size_t i = 0; i < d; ++i) b[i] = 0.0;
  double log_h = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    // h must be positive for its weight and its log: s[j] = 2 and δ = 0.5 give w = 0.4 and add ln
    // 2.5 to log_h.
    const double h = delta + m.s[j];
    if (h <= 0.0) return {};
    w[j] = 1.0 / h;
    log_h += std::log(h);
  }
  const double inv = 1.0 / delta;
  // Each element is its own sum over j = 0 .. k-1 in order; the complement term comes last.
  for (std::size_t j = 0; j < k; ++j) {
    const double* xj = m.u1tx.row(j);
    const double wj = w[j];
    for (std::size_t i = 0; i < p; ++i) {
      const double wx = wj * xj[i];
      b[i] += wx * m.u1ty[j];
      // Only the lower triangle (l <= i) is accumulated; it is mirrored after the ridge is added.
      for (std::size_t l = 0; l <= i; ++l) a[i * d + l] += wx * xj[l];
    }
  }
  // The complement terms X2'X2/δ and X2'y2/δ come from the precomputed cross-products and are
  // added after all k eigen terms.
  for (std::size_t i = 0; i < p; ++i) {
    b[i] += inv * m.x2y2[i];
    for (std::size_t l = 0; l <= i; ++l) a[i * d + l] += inv * m.x2x2[i * p + l];
  }
  if (marker) {
    double bp = 0.0, app = 0.0;
    // ap is row p of A: ap[i] for i < p is the marker's cross term with covariate i, and ap[p] is
    // its diagonal, all in the lower triangle.
    double* ap = a + p * d;
    for (std::size_t j = 0; j < k; ++j) {
      const double* xj = m.u1tx.row(j);
      const double g = marker->g1[j];
      bp += m.u1ty[j] * w[j] * g;
      for (std::size_t i = 0; i < p; ++i) ap[i] += w[j] * xj[i] * g;
      app += w[j] * (g * g);
    }
    b[p] = bp + inv * marker->g2y2;
    for (std::size_t i = 0; i < p; ++i) ap[i] += inv * marker->x2g2[i];
    ap[p] = app + inv * marker->g2g2;
  }
  for (std::size_t i = 0; i < d; ++i) a[i * d + i] += kRidge;
  // Copies the lower triangle to the upper one, so A is fully symmetric for the factorisation.
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t l = 0; l < i; ++l) a[l * d + i] = a[i * d + l];
  // logdet_h is Σ ln(s[j] + δ) + (n − k)·ln δ; complement_rank keeps n − k a real number.
  return {true, log_h + complement_rank(m.n, k) * std::log(delta), inv};
}

double lowrank_reml_objective(const LowRankNullModel& m, const MarkerProjection* marker, LowRankWorkspace& ws, double x,
                              double dof, double c) {
  // Written with ! so that a NaN dof also counts as a failure.
  if (!(dof > 0.0)) return kObjectiveFailed;
  const LowRankFit fit = lowrank_normal_equations(m, marker, ws, x);
  if (!fit.ok || !solve(ws)) return kObjectiveFailed;
  double ld = 0.0;
  // With A = L·L', the sum of ln L_ii is half of ln det A, hence the 2·ld below.
  for (std::size_t i = 0; i < ws.d; ++i) ld += std::log(ws.a[i * ws.d + i]);
  const double rss = residual_sum(m, marker, ws, fit.inv);
  if (!(std::isfinite(rss) && rss > 0.0)) return kObjectiveFailed;
  // Brent minimises this value, so it is minus the restricted log-likelihood: 0.5·(ln det A +
  // logdet_h + dof·ln rss) − c.
  return 0.5 * (2.0 * ld + fit.logdet_h + dof * std::log(rss)) - c;
}

double lowrank_ml_loglike(const LowRankNullModel& m, const MarkerProjection* marker, LowRankWorkspace& ws, double x,
                          double dof, double c) {
  const LowRankFit fit = lowrank_normal_equations(m, marker, ws, x);
  if (!fit.ok || !solve(ws)) return kNaN;
  const double rss = residual_sum(m, marker, ws, fit.inv);
  if (!(std::isfinite(rss) && rss > 0.0)) return kNaN;
  // The ML form drops the ln det A term that the restricted objective carries.
  const double ll = c - 0.5 * (fit.logdet_h + dof * std::log(rss));
  return std::isfinite(ll) ? ll : kNaN;
}

LowRankNullResult lowrank_reml_null(const LowRankNullModel& m, double low, double high, double tol,
                                    std::uint64_t max_iter) {
  LowRankWorkspace ws(m.k, m.p);
  // The null fit has p columns, so REML uses n − p degrees of freedom.
  const double dof = static_cast<double>(m.n) - static_cast<double>(m.p);
  const double c_reml = profile_constant(dof);
  const double n = static_cast<double>(m.n);
  const auto best = math::brent_minimize(
      [&](double x) { return lowrank_reml_objective(m, nullptr, ws, x, dof, c_reml); }, low, high, tol, max_iter);
  // ML is evaluated at the REML optimum with m = n and c(n); best.fx is negated below to give the
  // restricted log-likelihood.
  const double ml = lowrank_ml_loglike(m, nullptr, ws, best.x, n, profile_constant(n));
  return {::exp10(best.x), ml, -best.fx};
}

// fit gets d = p + 1, leaving room for the marker column.
MarkerWorkspace::MarkerWorkspace(std::size_t k, std::size_t n, std::size_t p)
    : fit(k, p + 1), x2g2(p, 0.0), g(n, 0.0f), g1(k, 0.0f), g2(n, 0.0f) {}

std::array<double, 4> lowrank_marker_test(const LowRankNullModel& m, const LowRankMarkers& markers, const float* u1,
                                          const LowRankSearch& search, MarkerWorkspace& ws, std::size_t row) {
  const std::size_t n = m.n, k = m.k, p = m.p;
  const float* raw = markers.snp.row(row);
  float* g = ws.g.data();
  float* g1 = ws.g1.data();
  float* g2 = ws.g2.data();
  for (std::size_t j = 0; j < n; ++j) g[j] = recode_marker(raw[j], markers.genetic_model);
  // g1[l] = Σ_j u1t[l][j]·g[j], in float32 and sample order: every l advances one sample at a
  // time, so the loop over l runs across the eigenvectors without reordering any sum.
  for (std::size_t l = 0; l < k; ++l) g1[l] = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    const float* uj = u1 + j * k;
    const float gj = g[j];
    for (std::size_t l = 0; l < k; ++l) g1[l] += uj[l] * gj;
  }
  // g2 = g − U1·g1 in float32, subtracting one eigenvector at a time in the order l = 0..k-1.
  for (std::size_t j = 0; j < n; ++j) g2[j] = g[j];
  for (std::size_t l = 0; l < k; ++l) {
    const float* ul = markers.u1t.row(l);
    const float c = g1[l];
    for (std::size_t j = 0; j < n; ++j) g2[j] = g2[j] - c * ul[j];
  }
  double* x2g2 = ws.x2g2.data();
  double g2g2 = 0.0, g2y2 = 0.0;
  // The float32 g2 is widened to double inside each sum.
  marker_complement_products(m.u2tx, m.u2ty, g2, x2g2, g2g2, g2y2);
  const MarkerProjection proj{g1, g2, x2g2, g2g2, g2y2};
  LowRankWorkspace& fw = ws.fit;

  // Each marker uses m_reml = n − p − 1 degrees of freedom, since its column adds one to the p
  // covariates.
  const auto best = math::brent_minimize(
      [&](double x) { return lowrank_reml_objective(m, &proj, fw, x, search.m_reml, search.c_reml); }, search.low,
      search.high, search.tol, search.max_iter);

  double beta = kNaN, se = kNaN;
  // Re-evaluates at best.x, because the search's last evaluation may have left fw holding another
  // δ.
  const LowRankFit fit = lowrank_normal_equations(m, &proj, fw, best.x);
  if (fit.ok && solve(fw)) {
    beta = fw.beta[p];
    const double sigma2 = residual_sum(m, &proj, fw, fit.inv) / search.m_reml;
    if (std::isfinite(sigma2) && sigma2 > 0.0) {
      // Solves A·z = e_p with the factor already in a, so z[p] is the (p,p) entry of A⁻¹ and se =
      // sqrt(σ²·z[p]).
      for (std::size_t i = 0; i < fw.d; ++i) fw.e[i] = 0.0;
      fw.e[p] = 1.0;
      linalg::cholesky_solve_into(fw.a.data(), fw.d, fw.e.data(), fw.z.data());
      const double v = sigma2 * fw.z[p];
      if (std::isfinite(v) && v > 0.0) se = std::sqrt(v);
    }
  }
  const double p_wald = wald_p_value(beta, se);
  double p_lrt = 0.0;
  // Without nullml, p_lrt stays 0 and the chunk scan writes only the first 3 columns.
  if (search.nullml) {
    const double ll = lowrank_ml_loglike(m, &proj, fw, best.x, search.n, search.c_n);
    p_lrt = lrt_p_value((ll - *search.nullml) * 2.0);  // 1 for a statistic that is not finite and positive
  }
  return {beta, se, p_wald, p_lrt};
}

void lowrank_reml_chunk_scan(const LowRankNullModel& m, const LowRankMarkers& markers, const LowRankSearch& search,
                             const Pool& pool, double* out, const CallHooks& hooks) {
  const std::size_t n = m.n, k = m.k, cols = search.nullml ? 4 : 3;
  if (markers.snp.rows == 0) return;
  // U1 (n x k) from U1' (k x n), once per call.
  std::vector<float> u1(n * k);
  // Transposed once per call, so each marker test reads one contiguous row of k values per sample.
  for (std::size_t l = 0; l < k; ++l) {
    const float* src = markers.u1t.row(l);
    for (std::size_t j = 0; j < n; ++j) u1[j * k + l] = src[j];
  }
  auto body = [&] {
    parallel_for_rounds(pool, hooks, 0, markers.snp.rows, [&](std::size_t b, std::size_t e) {
      // One workspace per range of rows, reused by every marker in that range.
      MarkerWorkspace ws(k, n, m.p);
      for (std::size_t i = b; i < e; ++i) {
        const auto r = lowrank_marker_test(m, markers, u1.data(), search, ws, i);
        for (std::size_t c = 0; c < cols; ++c) out[i * cols + c] = r[c];
      }
    });
  };
  pool.run(body);
}

}  // namespace veskar::lmm
