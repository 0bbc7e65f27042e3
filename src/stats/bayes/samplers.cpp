// The three chains. Draw order per iteration is part of the contract:
//   A:   q normals, p normals, p chi2(df0_b + 1), one gamma, one chi2(df0_e + n);
//   B:   q normals, per marker a uniform then a normal, p chi2(df0_b + 1), one gamma,
//        one beta, one chi2(df0_e + n)  (p uniforms for the flags before the first);
//   Cpi: q normals, per marker a uniform then a normal, chi2(df0_b + p), one beta,
//        chi2(df0_e + n)  (p uniforms for the flags before the first).
#include <cmath>

#include "common/error.hpp"
#include "stats/bayes/gibbs.hpp"

namespace veskar::bayes {

using namespace detail;

namespace {

// Per-marker variances of BayesA and BayesB with the scale S of their prior.
struct MarkerVariances {
  std::vector<double> var_b, sum;
  double S;
  MarkerVariances(std::size_t p, const Priors& pr, double df0_b)
      : var_b(p, pr.s0_b / (df0_b + 2)), sum(p, 0.0), S(pr.s0_b) {}

  // varB_j = (S + beta_j^2) / chi2(df0_b + 1), j in order; then
  // S ~ Gamma(shape0 + df0_b * p / 2, scale 1 / (r + sum_j (1 / varB_j) / 2)).
  void update(const Chain& c, RandomStream& rng, const ChiSquared& chi_b, const BayesSettings& s, double r) {
    for (std::size_t j = 0; j < c.p; ++j) var_b[j] = (S + c.beta[j] * c.beta[j]) / chi_b(rng);
    double inv_sum = 0.0;
    for (double v : var_b) inv_sum += 1.0 / v;
    const double rate = r + 0.5 * inv_sum;
    if (rate <= 0) value_error("Gamma rate became non-positive while updating S");
    const Gamma g(s.shape0 + (s.df0_b * static_cast<double>(var_b.size())) * 0.5, 1.0 / rate);
    S = g(rng);
  }
  void keep() {
    for (std::size_t j = 0; j < var_b.size(); ++j) sum[j] += var_b[j];
  }
};

double draw_pi(const std::vector<std::uint8_t>& delta, RandomStream& rng, double a0, double b0) {
  std::size_t k = 0;
  for (auto d : delta) k += d;
  const double kk = static_cast<double>(k), out = static_cast<double>(delta.size() - k);
  const Beta beta(a0 + kk + 1, b0 + out + 1);
  return beta(rng);
}

struct Setup {
  RandomStream rng;
  Priors pr;
};

Setup set_up(BayesMethod method, std::span<const double> y, const RowMajorView<double>& M,
             const RowMajorView<double>& X, const BayesSettings& s) {
  sampler_checks(method, s, y.size(), M, X);
  RandomStream rng = make_stream(s);
  Priors pr = derive_priors(method, s, y, M);
  return {std::move(rng), std::move(pr)};
}

// The posterior means both result kinds share, with f = posterior_factor(c): beta, alpha,
// varE and h2. The caller adds its marker variances.
template <class Result>
Result posterior_means(const Chain& c, double f) {
  Result r;
  r.beta.resize(c.p);
  r.alpha.resize(c.q);
  for (std::size_t j = 0; j < c.p; ++j) r.beta[j] = f * c.sum_beta[j];
  for (std::size_t l = 0; l < c.q; ++l) r.alpha[l] = f * c.sum_alpha[l];
  r.var_e = f * c.sum_var_e;
  posterior_h2(c, f, r.h2, r.h2_var);
  return r;
}

BayesResult finish(const Chain& c, const std::vector<double>& sum_var_b) {
  const double f = posterior_factor(c);
  BayesResult r = posterior_means<BayesResult>(c, f);
  r.var_b.resize(c.p);
  for (std::size_t j = 0; j < c.p; ++j) r.var_b[j] = f * sum_var_b[j];
  return r;
}

}  // namespace

BayesResult bayesa_sampler(std::span<const double> y, const RowMajorView<double>& M, const RowMajorView<double>& X,
                           const BayesSettings& s, const CallHooks& hooks) {
  auto [rng, pr] = set_up(BayesMethod::A, y, M, X, s);
  Chain c(y, M, X, pr.var_e0);
  const std::size_t n = c.n, p = c.p;
  MarkerVariances mv(p, pr, s.df0_b);
  const std::vector<double>& var_b = mv.var_b;
  const ChiSquared chi_b(s.df0_b + 1), chi_e(s.df0_e + static_cast<double>(n));
  const double min_abs = s.min_abs_beta;
  double* e = c.e.data();

  for (std::uint64_t it = 0; it < s.n_iter; ++it) {
    const double w = 1.0 / c.var_e;
    covariate_step(c, rng, w, min_abs);
    // The residual update of marker j is fused with the dot product of marker j + 1.
    double rhs = p ? dot(c.marker(0), e, n) : 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      if (j % kMarkersPerCheck == 0) hooks.check_interrupt();
      const double prec = w * pr.xx[j] + 1.0 / var_b[j];
      const double mean = (w * rhs + w * (pr.xx[j] * c.beta[j])) / prec;
      const double b_new = mean + standard_normal(rng) * std::sqrt(1.0 / prec);
      const double d = c.beta[j] - b_new;
      if (j + 1 < p) {
        rhs = add_scaled_then_dot(e, c.marker(j), d, c.marker(j + 1), n, j + 2 < p ? c.marker(j + 2) : nullptr);
      } else {
        add_scaled(e, c.marker(j), d, n);
      }
      c.beta[j] = std::fabs(b_new) < min_abs ? min_abs : b_new;
    }
    mv.update(c, rng, chi_b, s, pr.rate);
    residual_variance_step(c, rng, chi_e, pr.s0_e);
    if (is_kept(it, s)) {
      mv.keep();
      keep_iteration(c);
    }
  }
  return finish(c, mv.sum);
}

BayesResult bayesb_sampler(std::span<const double> y, const RowMajorView<double>& M, const RowMajorView<double>& X,
                           const BayesSettings& s, const CallHooks& hooks) {
  auto [rng, pr] = set_up(BayesMethod::B, y, M, X, s);
  Chain c(y, M, X, pr.var_e0);
  const std::size_t n = c.n, p = c.p;
  MarkerVariances mv(p, pr, s.df0_b);
  const std::vector<double>& var_b = mv.var_b;
  double pi = s.prob_in;
  const double a0 = s.prob_in * s.counts, b0 = s.counts - s.prob_in * s.counts;
  std::vector<std::uint8_t> delta = initial_flags(rng, p, s.prob_in);
  const ChiSquared chi_b(s.df0_b + 1), chi_e(s.df0_e + static_cast<double>(n));

  for (std::uint64_t it = 0; it < s.n_iter; ++it) {
    const double w = 1.0 / c.var_e;
    covariate_step(c, rng, w, 0.0);
    const double L = log_odds(pi);
    inclusion_step(
        c, rng, pr.xx, delta, w, L, [&](std::size_t j, double wxx) { return wxx + 1.0 / var_b[j]; },
        [&](std::size_t j) { return std::sqrt(var_b[j]); }, hooks);
    mv.update(c, rng, chi_b, s, pr.rate);
    pi = draw_pi(delta, rng, a0, b0);
    residual_variance_step(c, rng, chi_e, pr.s0_e);
    if (is_kept(it, s)) {
      mv.keep();
      keep_iteration(c);
    }
  }
  return finish(c, mv.sum);
}

BayesCpiResult bayescpi_sampler(std::span<const double> y, const RowMajorView<double>& M, const RowMajorView<double>& X,
                                const BayesSettings& s, const CallHooks& hooks) {
  auto [rng, pr] = set_up(BayesMethod::Cpi, y, M, X, s);
  Chain c(y, M, X, pr.var_e0);
  const std::size_t n = c.n, p = c.p;
  double var_beta = pr.s0_b, sum_var_beta = 0.0;
  double pi = s.prob_in;
  const double a0 = s.prob_in * s.counts, b0 = s.counts - s.prob_in * s.counts;
  std::vector<std::uint8_t> delta = initial_flags(rng, p, s.prob_in);
  const ChiSquared chi_b(s.df0_b + static_cast<double>(p)), chi_e(s.df0_e + static_cast<double>(n));

  for (std::uint64_t it = 0; it < s.n_iter; ++it) {
    const double w = 1.0 / c.var_e;
    covariate_step(c, rng, w, 0.0);
    const double L = log_odds(pi);
    const double inv_var = 1.0 / var_beta, sd = std::sqrt(var_beta);
    inclusion_step(
        c, rng, pr.xx, delta, w, L, [&](std::size_t, double wxx) { return inv_var + wxx; },
        [&](std::size_t) { return sd; }, hooks);
    double ss_beta = 0.0;
    for (double b : c.beta) ss_beta += b * b;
    const double chi = chi_b(rng);
    pi = draw_pi(delta, rng, a0, b0);
    residual_variance_step(c, rng, chi_e, pr.s0_e);
    var_beta = (pr.s0_b + ss_beta) / chi;
    if (is_kept(it, s)) {
      sum_var_beta += var_beta;
      keep_iteration(c);
    }
  }
  const double f = posterior_factor(c);
  BayesCpiResult r = posterior_means<BayesCpiResult>(c, f);
  r.var_b = f * sum_var_beta;
  return r;
}

}  // namespace veskar::bayes
