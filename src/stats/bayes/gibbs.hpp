// The pieces the three Gibbs samplers share: checks, random stream, priors, chain state,
// the covariate, residual-variance and kept-iteration steps, and the marker inclusion step
// of BayesB and BayesCpi. Internal to src/stats/bayes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/call_context.hpp"
#include "common/random.hpp"
#include "common/random_dist.hpp"
#include "stats/bayes/bayes.hpp"

namespace veskar::bayes::detail {

// sum_i a[i] * b[i], in index order.
inline double dot(const double* a, const double* b, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}
// e[i] += c * x[i].
inline void add_scaled(double* e, const double* x, double c, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) e[i] += c * x[i];
}
// Asks for the cache line of a row that a later step will read. Issued once per line from
// inside a sum whose chain of additions leaves the load ports idle, it has the next-but-one
// marker row stream in from memory meanwhile; the arithmetic is untouched.
inline void prefetch_ahead(const double* row, std::size_t i) noexcept { __builtin_prefetch(row + i, 0, 2); }

// e[i] += c * x[i], then sum_i next[i] * e[i] in index order, in one pass over e: the same
// operations in the same order as add_scaled followed by dot, so the same bits, with the
// update's loads and stores hidden under the sum's dependency chain. `ahead` (optional): a
// row to prefetch meanwhile.
inline double add_scaled_then_dot(double* e, const double* x, double c, const double* next, std::size_t n,
                                  const double* ahead = nullptr) noexcept {
  double s = 0.0;
  std::size_t i = 0;
  if (ahead) {
    for (; i + 8 <= n; i += 8) {
      prefetch_ahead(ahead, i);
      for (std::size_t k = i; k < i + 8; ++k) {
        e[k] += c * x[k];
        s += next[k] * e[k];
      }
    }
  }
  for (; i < n; ++i) {
    e[i] += c * x[i];
    s += next[i] * e[i];
  }
  return s;
}

// The sampler's own checks (n, prob_in and counts for B and Cpi, the shapes of M and X).
void sampler_checks(BayesMethod method, const BayesSettings& s, std::size_t n, const RowMajorView<double>& M,
                    const RowMajorView<double>& X);

// The seeded stream, or one keyed by 32 bytes of OS entropy; when the OS refuses, a warning
// on standard error and the fixed key of 32 bytes 0x2A.
RandomStream make_stream(const BayesSettings& s);

struct Priors {
  std::vector<double> xx;  // per-marker sums of squares
  double s0_b = 0, rate = 0, var_e0 = 0, s0_e = 0;
};
Priors derive_priors(BayesMethod method, const BayesSettings& s, std::span<const double> y,
                     const RowMajorView<double>& M);

struct Chain {
  Chain(std::span<const double> y, const RowMajorView<double>& M, const RowMajorView<double>& X, double var_e0);

  const double* y;
  const double* M;
  const double* X;
  std::size_t n, p, q;
  std::vector<double> beta, alpha, e, xxc;
  double var_e;
  // Sums over the kept iterations.
  std::vector<double> sum_beta, sum_alpha;
  double sum_var_e = 0, sum_h2 = 0, sum_h2_sq = 0;
  std::uint64_t kept = 0;

  const double* marker(std::size_t j) const noexcept { return M + j * n; }
};

// Covariate step with w = 1 / varE. clamp_min_abs > 0 stores |alpha| below it as +clamp
// (BayesA); 0 stores the draw unchanged.
void covariate_step(Chain& c, RandomStream& rng, double w, double clamp_min_abs);

// varE = (S0_e + sum e_i^2) / chi2(df0_e + n).
void residual_variance_step(Chain& c, RandomStream& rng, const ChiSquared& chi_e, double s0_e);

// Iteration i is kept when i >= burnin and (i - burnin) is a multiple of thin.
inline bool is_kept(std::uint64_t i, const BayesSettings& s) noexcept {
  return i >= s.burnin && (i - s.burnin) % s.thin == 0;
}

// The kept-iteration bookkeeping after marker variances were summed by the caller: adds
// beta and alpha, computes h2 with the current varE, adds varE, h2, h2^2 and counts.
void keep_iteration(Chain& c);

// Throws "No posterior samples kept (check burnin/thin)" when nothing was kept; else 1/k.
double posterior_factor(const Chain& c);
// h2 mean and h2_var from the sums (h2_var clamped at 0).
void posterior_h2(const Chain& c, double f, double& h2, double& h2_var);

// Initial inclusion flags: delta_j = uniform < prob_in, j in order.
std::vector<std::uint8_t> initial_flags(RandomStream& rng, std::size_t p, double prob_in);

// ln(pi / (1 - pi)).
inline double log_odds(double pi) noexcept { return std::log(pi / (1.0 - pi)); }

// One pass over e: first e[i] += c * x[i] when Update, then out[r] = sum_i rows[r][i] * e[i]
// for the K rows, each summed in index order against the updated e (the same bits as
// add_scaled followed by K lone dots), the K chains running side by side under the update.
// The first n_pf rows of `pf` are prefetched meanwhile, one cache line per eight values.
template <bool Update, std::size_t K>
inline void update_then_dots(double* e, const double* x, double c, const double* const* rows, std::size_t n,
                             double* out, const double* const* pf, std::size_t n_pf) noexcept {
  double s[K > 0 ? K : 1] = {};
  auto step = [&](std::size_t i) {
    if constexpr (Update) e[i] += c * x[i];
    const double ei = e[i];
    for (std::size_t r = 0; r < K; ++r) s[r] += rows[r][i] * ei;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t a = 0; a < n_pf; ++a) prefetch_ahead(pf[a], i);
    for (std::size_t t = i; t < i + 8; ++t) step(t);
  }
  for (; i < n; ++i) step(i);
  for (std::size_t r = 0; r < K; ++r) out[r] = s[r];
}

// Up to kDotBatch rows summed in one pass; x == nullptr skips the update.
constexpr std::size_t kDotBatch = 4;
inline void update_then_dots(double* e, const double* x, double c, const double* const* rows, std::size_t k,
                             std::size_t n, double* out, const double* const* pf, std::size_t n_pf) noexcept {
  auto run = [&]<bool U>() {
    switch (k) {
      case 0: return update_then_dots<U, 0>(e, x, c, rows, n, out, pf, n_pf);
      case 1: return update_then_dots<U, 1>(e, x, c, rows, n, out, pf, n_pf);
      case 2: return update_then_dots<U, 2>(e, x, c, rows, n, out, pf, n_pf);
      case 3: return update_then_dots<U, 3>(e, x, c, rows, n, out, pf, n_pf);
      default: return update_then_dots<U, kDotBatch>(e, x, c, rows, n, out, pf, n_pf);
    }
  };
  if (x) {
    run.template operator()<true>();
  } else {
    run.template operator()<false>();
  }
}

// The logistic of the inclusion log-odds, without overflow for any magnitude.
inline double inclusion_probability(double lo) noexcept {
  if (lo >= 0) return 1.0 / (std::exp(-lo) + 1.0);
  const double el = std::exp(lo);
  return el / (el + 1.0);
}

// Markers a sweep updates between two calls of the interrupt hook (rate-limited by the entry).
inline constexpr std::size_t kMarkersPerCheck = 1024;

// The marker inclusion step shared by BayesB and BayesCpi. precision(j, wxx) gives the
// included marker's precision from w * xx_j; prior_sd(j) the excluded marker's prior sd. The
// interrupt hook is called every kMarkersPerCheck markers.
template <class Precision, class PriorSd>
void inclusion_step(Chain& c, RandomStream& rng, const std::vector<double>& xx, std::vector<std::uint8_t>& delta,
                    double w, double L, Precision precision, PriorSd prior_sd, const CallHooks& hooks = {}) {
  const std::size_t n = c.n, p = c.p;
  double* e = c.e.data();
  // e changes after marker j only when j is included now (its update) or enters the fit;
  // the flags of the markers after j still hold last sweep's values, so the run of markers
  // up to and including the next included one can be summed against the current e in one
  // pass, and that pass rides on the residual update of the marker before them. A marker
  // that enters the fit drops the sums computed ahead. Every rhs is the same index-order
  // sum as a lone dot.
  auto stable_run = [&](std::size_t from) {
    std::size_t k = 0;
    while (k < kDotBatch && from + k < p)
      if (delta[from + k++]) break;
    return k;
  };
  double ahead[kDotBatch];
  std::size_t ahead_from = 0, ahead_to = 0;  // markers [ahead_from, ahead_to) hold rhs in `ahead`
  // Rows are requested a fixed distance ahead of the furthest row a pass reads, each once.
  const std::size_t rows_ahead = std::clamp<std::size_t>(32768 / std::max<std::size_t>(n, 1), 2, 16);
  std::size_t fetched = 0;
  const double* rows[kDotBatch];
  const double* pf[kDotBatch];
  // One pass: e += c * x (x == nullptr: none), then the rhs of markers [first, first + k).
  auto pass = [&](const double* x, double cx, std::size_t first, std::size_t k) {
    for (std::size_t r = 0; r < k; ++r) rows[r] = c.marker(first + r);
    const std::size_t hi = first + k, pf_from = std::max(fetched, hi);
    const std::size_t pf_to = std::min({p, hi + rows_ahead, pf_from + kDotBatch});
    std::size_t n_pf = 0;
    for (std::size_t r = pf_from; r < pf_to; ++r) pf[n_pf++] = c.marker(r);
    fetched = std::max(fetched, pf_to);
    update_then_dots(e, x, cx, rows, k, n, ahead, pf, n_pf);
    ahead_from = first;
    ahead_to = first + k;
  };
  for (std::size_t j = 0; j < p; ++j) {
    if (j % kMarkersPerCheck == 0) hooks.check_interrupt();
    if (j < ahead_from || j >= ahead_to) pass(nullptr, 0.0, j, stable_run(j));
    double rhs = ahead[j - ahead_from];
    const double* mj = c.marker(j);
    const double b = c.beta[j];
    const double sgn = delta[j] ? -1.0 : 1.0;
    const double lo = L - (w * 0.5) * (b * (sgn * b) * xx[j] - rhs * (2.0 * b));
    const std::uint8_t flag = rng.uniform() < inclusion_probability(lo) ? 1 : 0;
    double change = 0.0;  // e += change * M_j after the marker's draws
    const bool leaves = !flag && delta[j];
    if (flag && !delta[j]) {
      pass(mj, -b, j, 1);  // the current value enters the fit; rhs again from the new e
      rhs = ahead[0];
      delta[j] = 1;
    } else if (leaves) {
      delta[j] = 0;
      change = b;  // the current value leaves the fit
    }
    if (delta[j]) {
      const double prec = precision(j, w * xx[j]);
      const double b_new = (w * (rhs + b * xx[j])) / prec + standard_normal(rng) * std::sqrt(1.0 / prec);
      c.beta[j] = b_new;
      change = b - b_new;
    } else {
      c.beta[j] = standard_normal(rng) * prior_sd(j);
    }
    if (delta[j] || leaves) pass(mj, change, j + 1, stable_run(j + 1));
  }
}

}  // namespace veskar::bayes::detail
