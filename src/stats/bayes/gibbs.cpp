/*
 * Checks the settings and inputs, derives the priors from the data, and supplies the state and
 * steps the samplers share. Chain keeps the residual e = y - X alpha - M beta up to date as each
 * step changes a coefficient, so every step sums against the current e. keep_iteration adds kept
 * draws to running sums, and posterior_factor and posterior_h2 turn those sums into means. Every
 * sum runs in index order.
 */
#include "stats/bayes/gibbs.hpp"

#include <cstdio>
#include <string>

#include "common/error.hpp"

namespace veskar::bayes {

namespace {

void require_finite(double v, const char* name) {
  if (!std::isfinite(v)) value_error(std::string(name) + " must be finite");
}
void require_finite(const std::optional<double>& v, const char* name) {
  if (v) require_finite(*v, name);
}

// The inclusion prior of BayesB and BayesCpi, checked by the entry point and the samplers alike.
void check_inclusion_prior(BayesMethod method, const BayesSettings& s) {
  if (method == BayesMethod::A) return;
  // The open interval keeps log_odds(prob_in) finite.
  if (!(0 < s.prob_in && s.prob_in < 1)) value_error("prob_in must be in (0, 1)");
  if (s.counts < 0) value_error("counts must be >= 0");
}

}  // namespace

void check_bayes_settings(BayesMethod method, const BayesSettings& s) {
  const bool a = method == BayesMethod::A, cpi = method == BayesMethod::Cpi;
  // Refuses any burnin that leaves no iteration after it, and n_iter of 0.
  if (s.burnin >= s.n_iter) value_error("n_iter must be > burnin");
  if (s.thin == 0) value_error("thin must be >= 1");
  if (a && s.min_abs_beta <= 0) value_error("min_abs_beta must be > 0");
  if (!(0 < s.r2 && s.r2 < 1)) value_error("R2 must be in (0, 1)");
  if (s.df0_b <= 0 || s.df0_e <= 0) value_error("df0_b and df0_e must be > 0");
  if (!cpi && s.shape0 <= 0) value_error("shape0 must be > 0");
  check_inclusion_prior(method, s);
  // Only BayesCpi checks s0_b and s0_e here; the other methods meet the positivity checks in
  // derive_priors.
  if (cpi && s.s0_b && *s.s0_b <= 0) value_error("s0_b must be > 0");
  if (cpi && s.s0_e && *s.s0_e <= 0) value_error("s0_e must be > 0");
}

void check_bayes_settings_finite(BayesMethod method, const BayesSettings& s) {
  const bool a = method == BayesMethod::A, cpi = method == BayesMethod::Cpi;
  // NaN and infinities pass the comparisons of check_bayes_settings but leave the chain without meaning
  // (and a NaN distribution parameter must never reach a sampler).
  require_finite(s.df0_b, "df0_b");
  require_finite(s.df0_e, "df0_e");
  if (!cpi) {
    require_finite(s.shape0, "shape0");
    require_finite(s.rate0, "rate0");
  }
  require_finite(s.s0_b, "s0_b");
  require_finite(s.s0_e, "s0_e");
  if (a) require_finite(s.min_abs_beta, "min_abs_beta");
  if (!a) require_finite(s.counts, "counts");
}

void check_finite_values(std::span<const double> v, const char* what) {
  for (double x : v)
    if (!std::isfinite(x)) value_error(std::string(what) + " must hold only finite values");
}

void check_finite_values(const RowMajorView<double>& v, const char* what) {
  // Treats the view as rows * cols contiguous values, with no stride between rows.
  check_finite_values(std::span<const double>(v.data, v.rows * v.cols), what);
}

double bayes_genetic_variance(const double* y, const double* e, const double* X, const double* alpha, std::size_t n,
                              std::size_t q) noexcept {
  double m = 0.0, s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double xa = 0.0;
    for (std::size_t l = 0; l < q; ++l) xa += X[i * q + l] * alpha[l];
    const double g = y[i] - e[i] - xa;
    const double m_prev = m;
    // Welford update: m is the mean of the first i + 1 values and s their sum of squared
    // deviations, so for g = 1, 3 the result is m = 2, s = 2 and a variance of 2.
    m = m_prev + (g - m_prev) / static_cast<double>(i + 1);
    s += (g - m_prev) * (g - m);
  }
  // Needs n >= 2, which sampler_checks enforces.
  return s / static_cast<double>(n - 1);
}

namespace detail {

void sampler_checks(BayesMethod method, const BayesSettings& s, std::size_t n, const RowMajorView<double>& M,
                    const RowMajorView<double>& X) {
  // Both variances below divide by n - 1.
  if (n < 2) value_error("n must be > 1");
  check_inclusion_prior(method, s);
  // p markers of n values each, n samples of q covariates each.
  if (M.rows > 0 && M.cols != n) value_error("M has incompatible dimensions");
  if (X.cols > 0 && X.rows != n) value_error("X has incompatible dimensions");
}

RandomStream make_stream(const BayesSettings& s) {
  if (s.seed) return RandomStream(*s.seed);
  std::string err;
  // When the OS refuses, err holds its message for the warning below.
  if (auto key = os_entropy_key(&err)) return RandomStream::from_key(*key);
  std::fprintf(stderr, "False to generate random seed: %s, try to use fixed seed\n", err.c_str());
  std::array<std::uint8_t, 32> fixed;
  fixed.fill(0x2A);
  return RandomStream::from_key(fixed);
}

Priors derive_priors(BayesMethod method, const BayesSettings& s, std::span<const double> y,
                     const RowMajorView<double>& M) {
  const std::size_t n = y.size(), p = M.rows;
  Priors pr;
  pr.xx.resize(p);
  const double dn = static_cast<double>(n);
  double sum_xx = 0.0, sum_mean_sq = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    const double* mj = M.row(j);
    double ss = 0.0, sx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      ss += mj[i] * mj[i];
      sx += mj[i];
    }
    pr.xx[j] = ss;
    const double mean = sx / dn;
    sum_xx += ss;
    sum_mean_sq += mean * mean;
  }
  // The sum over markers of each marker's variance with divisor n; a marker holding 0 and 2 adds
  // 4/2 - 1 = 1.
  const double msx = sum_xx / dn - sum_mean_sq;

  double sy = 0.0;
  for (std::size_t i = 0; i < n; ++i) sy += y[i];
  const double ybar = sy / dn;
  double syy = 0.0;
  for (std::size_t i = 0; i < n; ++i) syy += (y[i] - ybar) * (y[i] - ybar);
  const double var_y = syy / static_cast<double>(n - 1);

  if (s.s0_b) {
    pr.s0_b = *s.s0_b;
  } else {
    if (msx <= 0) value_error("MSx must be positive to compute S0_b");
    // S0_b = (df0_b + 2) * R2 * varY / MSx; df0_b = 5, R2 = 0.5, varY = 2 and MSx = 1 give 7, and
    // prob_in = 0.5 then doubles it to 14 for B and Cpi.
    pr.s0_b = (s.df0_b + 2) * ((s.r2 * var_y) / msx);
    if (method != BayesMethod::A) pr.s0_b /= s.prob_in;
  }
  if (pr.s0_b <= 0) value_error("S0_b must be positive");

  if (method != BayesMethod::Cpi) {
    if (s.rate0) {
      pr.rate = *s.rate0;
    } else {
      if (s.shape0 <= 1) value_error("shape0 must be > 1 when rate0 is not provided");
      // shape0 = 1.1 and S0_b = 7 give a rate of 0.1 / 7; shape0 <= 1 would give a rate of zero or
      // below.
      pr.rate = (s.shape0 - 1) / pr.s0_b;
    }
    if (pr.rate <= 0) value_error("rate0 must be positive");
  }

  // The residual variance's starting value and the base of S0_e: (1 - R2) * varY.
  pr.var_e0 = (1 - s.r2) * var_y;
  if (pr.var_e0 <= 0) value_error("varE must be positive; check R2");
  pr.s0_e = s.s0_e ? *s.s0_e : (s.df0_e + 2) * pr.var_e0;
  if (pr.s0_e <= 0) value_error("S0_e must be positive");
  return pr;
}

// beta and alpha start at zero, so the residual e starts as a copy of y.
Chain::Chain(std::span<const double> y_, const RowMajorView<double>& M_, const RowMajorView<double>& X_, double var_e0)
    : y(y_.data()),
      M(M_.data),
      X(X_.data),
      n(y_.size()),
      p(M_.rows),
      q(X_.cols),
      beta(p, 0.0),
      alpha(q, 0.0),
      e(y_.begin(), y_.end()),
      xxc(q, 0.0),
      var_e(var_e0),
      sum_beta(p, 0.0),
      sum_alpha(q, 0.0) {
  // xxc[l] is the sum of squares of covariate column l, read with stride q from the row-major X.
  for (std::size_t l = 0; l < q; ++l) {
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) ss += X[i * q + l] * X[i * q + l];
    xxc[l] = ss;
  }
}

void covariate_step(Chain& c, RandomStream& rng, double w, double clamp_min_abs) {
  const std::size_t n = c.n, q = c.q;
  double* e = c.e.data();
  for (std::size_t l = 0; l < q; ++l) {
    const double* xl = c.X + l;
    double rhs = 0.0;
    for (std::size_t i = 0; i < n; ++i) rhs += xl[i * q] * e[i];
    // The 1e-10 keeps the precision positive when a covariate column is all zero.
    const double prec = w * c.xxc[l] + 1e-10;
    // Adding xxc * alpha to X_l'e gives X_l' times the residual with covariate l's own term put
    // back.
    const double mean = (w * rhs + w * (c.xxc[l] * c.alpha[l])) / prec;
    const double a_new = mean + standard_normal(rng) * std::sqrt(1.0 / prec);
    const double d = c.alpha[l] - a_new;
    // Shifts e by (old alpha - a_new) times column l, using the unclamped draw.
    for (std::size_t i = 0; i < n; ++i) e[i] += d * xl[i * q];
    // A draw with |a_new| below the clamp is stored as +clamp_min_abs, whatever its sign.
    c.alpha[l] = clamp_min_abs > 0 && std::fabs(a_new) < clamp_min_abs ? clamp_min_abs : a_new;
  }
}

void residual_variance_step(Chain& c, RandomStream& rng, const ChiSquared& chi_e, double s0_e) {
  double ss = 0.0;
  for (double v : c.e) ss += v * v;
  // chi_e(rng) draws the chi-square denominator.
  c.var_e = (s0_e + ss) / chi_e(rng);
}

void keep_iteration(Chain& c) {
  for (std::size_t j = 0; j < c.p; ++j) c.sum_beta[j] += c.beta[j];
  for (std::size_t l = 0; l < c.q; ++l) c.sum_alpha[l] += c.alpha[l];
  const double var_g = bayes_genetic_variance(c.y, c.e.data(), c.X, c.alpha.data(), c.n, c.q);
  // Uses the varE of the current iteration.
  const double h2 = var_g / (c.var_e + var_g);
  c.sum_var_e += c.var_e;
  c.sum_h2 += h2;
  c.sum_h2_sq += h2 * h2;
  c.kept += 1;
}

double posterior_factor(const Chain& c) {
  if (c.kept == 0) value_error("No posterior samples kept (check burnin/thin)");
  return 1.0 / static_cast<double>(c.kept);
}

void posterior_h2(const Chain& c, double f, double& h2, double& h2_var) {
  h2 = f * c.sum_h2;
  // Posterior variance as E[h2^2] - E[h2]^2; rounding can push it slightly below zero, hence the
  // clamp.
  h2_var = f * c.sum_h2_sq - h2 * h2;
  if (h2_var < 0) h2_var = 0.0;
}

std::vector<std::uint8_t> initial_flags(RandomStream& rng, std::size_t p, double prob_in) {
  std::vector<std::uint8_t> delta(p);
  // One uniform per marker in index order, so the stream's later draws depend on p.
  for (auto& d : delta) d = rng.uniform() < prob_in ? 1 : 0;
  return delta;
}

}  // namespace detail

}  // namespace veskar::bayes
