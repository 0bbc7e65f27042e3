/*
 * Fits the covariates-only low-rank mixed model at one variance ratio and tests markers against
 * it. The null fit builds the weights 1/(s[j] + δ) over the k eigen-directions and the complement
 * term scaled by 1/δ. From those it gets X'V⁻¹X, X'V⁻¹y and log|V|. The marker test borders that
 * system with one marker column and solves the (p+1)-square system by Cholesky. The chunk scan
 * runs the test over chunk rows in parallel. A null fit and settings carrying 1/δ, df and the
 * reference likelihood must exist before any marker is tested.
 */
#include "stats/lmm/lowrank_scan.hpp"

#include <cmath>
#include <limits>

#include "common/error.hpp"
#include "math/linalg/cholesky.hpp"
#include "stats/lmm/lowrank_residuals.hpp"
#include "stats/lmm/rotated_model.hpp"

namespace veskar::lmm {

namespace {

// Added to every diagonal just before factorising, in both the null fit and the marker test, so a
// nearly singular X'V⁻¹X still factors; the stored xtvx never carries it.
constexpr double kRidge = 1e-6;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The residual of the test: y − (x·β + g·bg), the marker joining the fitted value.
constexpr ResidualOrder kOrder = ResidualOrder::FittedFirst;

// Rejects NaN, both infinities, zero and negatives in one test.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// X'V⁻¹X (full symmetric) and X'V⁻¹y at weights w: the complement term first, then the
// eigen-directions j = 0 .. k-1 in order.
void weighted_cross_products(const LowRankNullModel& m, const double* w, double inv, double* xtvx, double* xtvy) {
  // Only the lower triangle (l <= i) is accumulated, starting from the complement term times 1/δ;
  // the upper half is mirrored at the end.
  const std::size_t p = m.p;
  for (std::size_t i = 0; i < p; ++i) {
    xtvy[i] = m.x2y2[i] * inv;
    for (std::size_t l = 0; l <= i; ++l) xtvx[i * p + l] = m.x2x2[i * p + l] * inv;
  }
  for (std::size_t j = 0; j < m.k; ++j) {
    const double* xj = m.u1tx.row(j);
    for (std::size_t i = 0; i < p; ++i) {
      // wx = w[j]·x_j[i] serves both the X'V⁻¹y and the X'V⁻¹X update of this direction.
      const double wx = w[j] * xj[i];
      xtvy[i] += m.u1ty[j] * wx;
      for (std::size_t l = 0; l <= i; ++l) xtvx[i * p + l] += wx * xj[l];
    }
  }
  // Fills the upper triangle so callers can copy xtvx as a full p x p matrix, as the marker test
  // does.
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t l = 0; l < i; ++l) xtvx[l * p + i] = xtvx[i * p + l];
}

}  // namespace

std::optional<FastLmmNullFit> fastlmm_null_fit(const LowRankNullModel& m, double x, double tau, double c_reml,
                                               double c_ml) {
  // x is on the log10 scale: x = -1 gives λ = 0.1, and with τ = 0.05 then δ = 0.15.
  const double lambda = ::exp10(x);
  if (!usable_lambda(lambda)) return std::nullopt;
  const double delta = lambda + tau;
  if (!positive_finite(delta)) return std::nullopt;
  const std::size_t k = m.k, n = m.n, p = m.p;
  FastLmmNullFit f;
  f.w.resize(k);
  double log_h = 0.0;
  // Any single non-positive or non-finite s[j] + δ abandons the whole fit; log_h collects the
  // eigen part of log|V|.
  for (std::size_t j = 0; j < k; ++j) {
    const double h = m.s[j] + delta;
    if (!positive_finite(h)) return std::nullopt;
    f.w[j] = 1.0 / h;
    log_h += std::log(h);
  }
  const double ln_delta = std::log(delta);
  const double inv = 1.0 / delta;
  f.xtvx.resize(p * p);
  f.xtvy.resize(p);
  weighted_cross_products(m, f.w.data(), inv, f.xtvx.data(), f.xtvy.data());

  // A copy, so the ridge and the factor do not overwrite f.xtvx, which the marker test reuses
  // unridged.
  std::vector<double> g(f.xtvx);
  for (std::size_t i = 0; i < p; ++i) g[i * p + i] += kRidge;
  if (!linalg::cholesky_in_place(g.data(), p)) return std::nullopt;
  double sum_ln = 0.0;
  for (std::size_t i = 0; i < p; ++i) sum_ln += std::log(g[i * p + i]);
  // With g = L·L', ln|A| = 2·Σ ln L_ii, read from the factor's diagonal.
  const double logdet_a = 2.0 * sum_ln;
  std::vector<double> beta(p, 0.0);
  linalg::cholesky_solve_into(g.data(), p, f.xtvy.data(), beta.data());

  const double h1 = weighted_residuals<kOrder>(m.u1tx, m.u1ty, beta.data(), f.w.data(), NoMarker{}, 0.0);
  const double h2 = weighted_residuals<kOrder>(m.u2tx, m.u2ty, beta.data(), nullptr, NoMarker{}, 0.0);
  // The eigen residuals are already weighted by w; the complement residuals are scaled here by
  // 1/δ.
  const double h = h1 + inv * h2;
  if (!positive_finite(h)) return std::nullopt;

  const double nf = static_cast<double>(n);
  const double rf = nf - static_cast<double>(p);
  f.lambda = lambda;
  // Each complement direction counted by complement_rank adds ln δ to log|V|.
  f.logdet_v = log_h + complement_rank(n, k) * ln_delta;
  // ML uses n·ln h; REML uses (n − p)·ln h plus ln|X'V⁻¹X| of the ridged matrix.
  f.ll_ml = c_ml - 0.5 * (f.logdet_v + nf * std::log(h));
  f.ll_reml = c_reml - 0.5 * (logdet_a + (f.logdet_v + rf * std::log(h)));
  return f;
}

double fastlmm_null_objective(const LowRankNullModel& m, double x, double tau, double c_reml, double c_ml) {
  const auto fit = fastlmm_null_fit(m, x, tau, c_reml, c_ml);
  // A large finite penalty rather than NaN, so a minimiser can keep comparing values and move away
  // from an unusable x.
  if (!fit || !std::isfinite(fit->ll_reml)) return 1e100;
  return -fit->ll_reml;
}

FastLmmScratch::FastLmmScratch(std::size_t p)
    : d(p + 1), m(d * d, 0.0), r(d, 0.0), beta(d, 0.0), e(d, 0.0), z(d, 0.0), a1(p, 0.0), a2(p, 0.0) {}

template <class T>
std::array<double, 4> fastlmm_marker_test(const LowRankNullModel& mod, const FastLmmNullFit& fit,
                                          const FastLmmSettings& st, std::span<const T> g1, std::span<const T> g2,
                                          FastLmmScratch& sc) {
  const std::size_t k = mod.k, p = mod.p, d = sc.d;
  const double inv = st.inv_delta;
  const double* w = fit.w.data();
  double* a1 = sc.a1.data();
  double* a2 = sc.a2.data();
  // The scratch is reused across markers, so the eigen part of X'V⁻¹g must restart from zero.
  for (std::size_t i = 0; i < p; ++i) a1[i] = 0.0;
  double t1 = 0.0, q1 = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    const double g = g1[j];
    const double* xj = mod.u1tx.row(j);
    for (std::size_t i = 0; i < p; ++i) a1[i] += w[j] * xj[i] * g;
    t1 += w[j] * g * mod.u1ty[j];
    q1 += w[j] * (g * g);
  }
  double t2 = 0.0, q2 = 0.0;
  marker_complement_products(mod.u2tx, mod.u2ty, g2, a2, q2, t2);

  double* mm = sc.m.data();
  // Bordered matrix with row stride d: the null X'V⁻¹X top-left, the marker cross products as the
  // last row and column. With p = 2 and d = 3, the border goes to mm[6], mm[7], mm[2] and mm[5],
  // and the corner to mm[8].
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t l = 0; l < p; ++l) mm[i * d + l] = fit.xtvx[i * p + l];
    const double border = a1[i] + inv * a2[i];
    mm[p * d + i] = border;
    mm[i * d + p] = border;
    sc.r[i] = fit.xtvy[i];
  }
  mm[p * d + p] = q1 + inv * q2;
  sc.r[p] = t1 + inv * t2;
  for (std::size_t i = 0; i < d; ++i) mm[i * d + i] += kRidge;
  // A failed factor leaves no estimate: NaN for beta, se and p_wald, and 1 for p_lrt.
  if (!linalg::cholesky_in_place(mm, d)) return {kNaN, kNaN, kNaN, 1.0};
  linalg::cholesky_solve_into(mm, d, sc.r.data(), sc.beta.data());
  const double* beta = sc.beta.data();
  const double bg = beta[p];

  const double s1 = weighted_residuals<kOrder>(mod.u1tx, mod.u1ty, beta, w, g1, bg);
  const double s2 = weighted_residuals<kOrder>(mod.u2tx, mod.u2ty, beta, nullptr, g2, bg);
  const double rss = s1 + inv * s2;
  if (!positive_finite(rss)) return {bg, kNaN, kNaN, 1.0};
  const double sigma2 = rss / st.df;
  if (!positive_finite(sigma2)) return {bg, kNaN, kNaN, 1.0};

  // Solving against the unit vector e_p gives the last column of the inverse. Its z[p] times σ² is
  // the variance of the marker effect.
  for (std::size_t i = 0; i < d; ++i) sc.e[i] = 0.0;
  sc.e[p] = 1.0;
  linalg::cholesky_solve_into(mm, d, sc.e.data(), sc.z.data());
  const double v = sigma2 * sc.z[p];
  const double se = positive_finite(v) ? std::sqrt(v) : kNaN;
  const double p_wald = wald_p_value(bg, se);
  double p_lrt = 0.0;
  if (st.l0) {
    // ML log-likelihood of the marker model, reusing the null log|V|. A non-finite value yields
    // stat 0 instead of a NaN statistic.
    const double l1 = st.c_n - 0.5 * (st.n * std::log(rss) + st.logdet_v);
    const double stat = std::isfinite(l1) ? 2.0 * (l1 - *st.l0) : 0.0;
    p_lrt = lrt_p_value(stat);
  }
  return {bg, se, p_wald, p_lrt};
}

template std::array<double, 4> fastlmm_marker_test<float>(const LowRankNullModel&, const FastLmmNullFit&,
                                                          const FastLmmSettings&, std::span<const float>,
                                                          std::span<const float>, FastLmmScratch&);
template std::array<double, 4> fastlmm_marker_test<double>(const LowRankNullModel&, const FastLmmNullFit&,
                                                           const FastLmmSettings&, std::span<const double>,
                                                           std::span<const double>, FastLmmScratch&);

// Same weights and cross products as the null fit, with δ = λ and no nugget. It throws instead of
// returning none and leaves the likelihood fields at 0.
FastLmmNullFit fastlmm_fixed_lambda(const LowRankNullModel& m, double lambda) {
  const std::size_t k = m.k, p = m.p;
  FastLmmNullFit f;
  f.lambda = lambda;
  f.w.resize(k);
  double log_h = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    const double h = m.s[j] + lambda;
    if (h <= 0.0) runtime_error("non-positive s[i]+lbd");
    f.w[j] = 1.0 / h;
    log_h += std::log(h);
  }
  const double inv = 1.0 / lambda;
  f.xtvx.resize(p * p);
  f.xtvy.resize(p);
  weighted_cross_products(m, f.w.data(), inv, f.xtvx.data(), f.xtvy.data());
  f.logdet_v = log_h + complement_rank(m.n, k) * std::log(lambda);
  return f;
}

void fastlmm_chunk_scan(const LowRankNullModel& model, const FastLmmNullFit& fit, const FastLmmSettings& settings,
                        RowMajorView<float> u1t_chunk, RowMajorView<float> u2t_chunk, const Pool& pool, double* out,
                        const CallHooks& hooks) {
  // Without a reference likelihood the p_lrt column is dropped, not written as 0.
  const std::size_t cols = settings.l0 ? 4 : 3;
  const std::size_t m = u1t_chunk.rows;
  auto body = [&] {
    parallel_for_rounds(pool, hooks, 0, m, [&](std::size_t b, std::size_t e) {
      // One scratch per task: concurrent tasks never share buffers, and the rows of one run reuse
      // it.
      FastLmmScratch scratch(model.p);
      for (std::size_t r = b; r < e; ++r) {
        const auto res = fastlmm_marker_test(model, fit, settings, std::span(u1t_chunk.row(r), u1t_chunk.cols),
                                             std::span(u2t_chunk.row(r), u2t_chunk.cols), scratch);
        // Only the first cols results of each marker are kept, at row r of out.
        for (std::size_t c = 0; c < cols; ++c) out[r * cols + c] = res[c];
      }
    });
  };
  // An empty chunk never enters the pool.
  if (m > 0) pool.run(body);
}

}  // namespace veskar::lmm
