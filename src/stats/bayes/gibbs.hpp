// The pieces the three Gibbs samplers share: checks, random stream, priors, chain state,
// the covariate, residual-variance and kept-iteration steps, and the marker inclusion step
// of BayesB and BayesCpi. Internal to src/stats/bayes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// Up to kDotBatch dot products against one e in one pass: out[k] = sum_i rows[k][i] * e[i],
// each summed in index order (the same bits as dot), the chains running side by side. The
// first n_ahead rows of `ahead` are prefetched meanwhile.
constexpr std::size_t kDotBatch = 4;
inline void dot_batch(const double* const* rows, std::size_t k, const double* e, std::size_t n, double* out,
                      const double* const* ahead = nullptr, std::size_t n_ahead = 0) noexcept {
  double s[kDotBatch] = {};
  auto step = [&](std::size_t i, std::size_t kk) {
    const double ei = e[i];
    for (std::size_t r = 0; r < kk; ++r) s[r] += rows[r][i] * ei;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t a = 0; a < n_ahead; ++a) prefetch_ahead(ahead[a], i);
    if (k == kDotBatch) {
      for (std::size_t t = i; t < i + 8; ++t) step(t, kDotBatch);
    } else {
      for (std::size_t t = i; t < i + 8; ++t) step(t, k);
    }
  }
  for (; i < n; ++i) step(i, k);
  for (std::size_t r = 0; r < k; ++r) out[r] = s[r];
}

// The logistic of the inclusion log-odds, without overflow for any magnitude.
inline double inclusion_probability(double lo) noexcept {
  if (lo >= 0) return 1.0 / (std::exp(-lo) + 1.0);
  const double el = std::exp(lo);
  return el / (el + 1.0);
}

// The marker inclusion step shared by BayesB and BayesCpi. precision(j, wxx) gives the
// included marker's precision from w * xx_j; prior_sd(j) the excluded marker's prior sd.
template <class Precision, class PriorSd>
void inclusion_step(Chain& c, RandomStream& rng, const std::vector<double>& xx, std::vector<std::uint8_t>& delta,
                    double w, double L, Precision precision, PriorSd prior_sd) {
  const std::size_t n = c.n, p = c.p;
  double* e = c.e.data();
  // A marker that stays excluded leaves e untouched, so the dot products of the markers
  // after it can be computed ahead, several in one pass over e. Any change of e drops
  // the ones computed ahead; the marker right after a change gets its dot product fused
  // with the residual update. Every rhs is the same index-order sum as a lone dot.
  double ahead[kDotBatch];
  std::size_t ahead_from = 0, ahead_to = 0;  // markers [ahead_from, ahead_to) hold rhs in `ahead`
  double fused_rhs = 0.0;
  bool fused = false;  // fused_rhs holds the rhs of marker j
  const double* rows[kDotBatch];
  const double* next_rows[kDotBatch];
  for (std::size_t j = 0; j < p; ++j) {
    double rhs;
    if (fused) {
      rhs = fused_rhs;
      fused = false;
    } else {
      if (j >= ahead_to) {
        const std::size_t k = std::min(kDotBatch, p - j);
        const std::size_t k_next = std::min(kDotBatch, p - j - k);
        for (std::size_t r = 0; r < k; ++r) rows[r] = c.marker(j + r);
        for (std::size_t r = 0; r < k_next; ++r) next_rows[r] = c.marker(j + k + r);
        dot_batch(rows, k, e, n, ahead, next_rows, k_next);
        ahead_from = j;
        ahead_to = j + k;
      }
      rhs = ahead[j - ahead_from];
    }
    const double* mj = c.marker(j);
    const double* next = j + 1 < p ? c.marker(j + 1) : nullptr;
    const double b = c.beta[j];
    const double sgn = delta[j] ? -1.0 : 1.0;
    const double lo = L - (w * 0.5) * (b * (sgn * b) * xx[j] - rhs * (2.0 * b));
    const std::uint8_t flag = rng.uniform() < inclusion_probability(lo) ? 1 : 0;
    double change = 0.0;  // e += change * M_j after the marker's draws
    const bool leaves = !flag && delta[j];
    if (flag && !delta[j]) {
      rhs = add_scaled_then_dot(e, mj, -b, mj, n);  // the current value enters the fit (e changes:
                                                    // the update below drops the rhs computed ahead)
      delta[j] = 1;
    } else if (!flag && delta[j]) {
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
    if (delta[j] || leaves) {
      if (next) {
        fused_rhs = add_scaled_then_dot(e, mj, change, next, n, j + 2 < p ? c.marker(j + 2) : nullptr);
        fused = true;
      } else {
        add_scaled(e, mj, change, n);
      }
      ahead_to = 0;
    }
  }
}

}  // namespace veskar::bayes::detail
