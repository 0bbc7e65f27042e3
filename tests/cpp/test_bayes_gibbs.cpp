// Internals of the Gibbs samplers with no Python entry: the residual bookkeeping of the
// marker inclusion step, the inclusion probability at extreme log-odds, and the running
// genetic variance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stats/bayes/gibbs.hpp"

using namespace veskar;
using namespace veskar::bayes;
using namespace veskar::bayes::detail;

namespace {

// n samples, p markers and one covariate, the intercept; M is stored marker by marker, p rows of
// n.
struct Problem {
  std::size_t n = 40, p = 25, q = 1;
  std::vector<double> y, M, X;
  explicit Problem(std::uint64_t seed, std::size_t n_ = 40, std::size_t p_ = 25) : n(n_), p(p_) {
    RandomStream rng(seed);
    y.resize(n);
    M.resize(n * p);
    X.assign(n, 1.0);
    for (auto& v : M) v = static_cast<double>(rng.uniform_int(0, 3));
    // Marker j of sample i is M[j * n + i], so markers 3 and 17 carry effects 2 and -1.5 on y.
    for (std::size_t i = 0; i < n; ++i) y[i] = 2.0 + standard_normal(rng) + 2.0 * M[3 * n + i] - 1.5 * M[17 * n + i];
  }
  Chain chain() const {
    return Chain(y, RowMajorView<double>{M.data(), p, n}, RowMajorView<double>{X.data(), n, q}, 1.0);
  }
};

// e must equal y - X alpha - sum over included markers of M_j beta_j.
double residual_error(const Chain& c, const std::vector<std::uint8_t>& delta) {
  // The largest absolute gap over samples between y - fit and the stored residual.
  double worst = 0;
  for (std::size_t i = 0; i < c.n; ++i) {
    double fit = 0;
    for (std::size_t l = 0; l < c.q; ++l) fit += c.X[i * c.q + l] * c.alpha[l];
    for (std::size_t j = 0; j < c.p; ++j)
      if (delta[j]) fit += c.M[j * c.n + i] * c.beta[j];
    worst = std::max(worst, std::fabs(c.y[i] - fit - c.e[i]));
  }
  return worst;
}

}  // namespace

TEST(BayesGibbs, InclusionStepKeepsResidualsOfIncludedMarkersOnly) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    Problem pb(seed);
    Chain c = pb.chain();
    std::vector<double> xx(pb.p);
    // Each marker's sum of squares is computed once and reused in every iteration.
    for (std::size_t j = 0; j < pb.p; ++j) xx[j] = dot(c.marker(j), c.marker(j), pb.n);
    RandomStream rng(seed + 100);
    std::vector<std::uint8_t> delta = initial_flags(rng, pb.p, 0.5);
    // A fixed marker variance of 0.3: the lambdas give the posterior precision wxx + 1/var_b and
    // the prior standard deviation.
    std::vector<double> var_b(pb.p, 0.3);
    std::size_t flips = 0;
    for (int it = 0; it < 50; ++it) {
      covariate_step(c, rng, 1.0 / c.var_e, 0.0);
      const auto before = delta;
      inclusion_step(
          c, rng, xx, delta, 1.0 / c.var_e, log_odds(0.3),
          [&](std::size_t j, double wxx) { return wxx + 1.0 / var_b[j]; },
          [&](std::size_t j) { return std::sqrt(var_b[j]); });
      for (std::size_t j = 0; j < pb.p; ++j) {
        ASSERT_LE(delta[j], 1);
        flips += delta[j] != before[j];
      }
      // The residual identity must hold after every step, whichever flags changed.
      ASSERT_LT(residual_error(c, delta), 1e-9) << "seed " << seed << " iteration " << it;
    }
    EXPECT_GT(flips, 10u);  // the flags really moved
    // The two simulated QTL are included almost always.
    EXPECT_EQ(delta[3], 1);
    EXPECT_EQ(delta[17], 1);
  }
}

// The inclusion step computes its dot products ahead and fuses them with residual updates;
// it must give the same bits as the plain order of operations: per marker a dot product,
// the flip passes, the update pass. Sizes: whole cache lines, and a ragged tail with runs
// of excluded markers longer than one pass holds.
TEST(BayesGibbs, InclusionStepMatchesPlainOrderBitForBit) {
  struct Case {
    std::uint64_t seed;
    std::size_t n, p;
  };
  // Sizes 43 x 61 and 7 x 130 give ragged tails and long runs of excluded markers.
  for (const Case& cs : {Case{5, 40, 25}, Case{6, 40, 25}, Case{7, 43, 61}, Case{8, 7, 130}}) {
    const std::uint64_t seed = cs.seed;
    Problem pb(seed, cs.n, cs.p);
    Chain fast = pb.chain(), plain = pb.chain();
    std::vector<double> xx(pb.p);
    for (std::size_t j = 0; j < pb.p; ++j) xx[j] = dot(fast.marker(j), fast.marker(j), pb.n);
    // Equal seeds: the plain loop must draw its uniforms and normals in the same order as
    // inclusion_step.
    RandomStream r1(seed), r2(seed);
    auto d1 = initial_flags(r1, pb.p, 0.5), d2 = initial_flags(r2, pb.p, 0.5);
    const double v = 0.2;
    for (int it = 0; it < 40; ++it) {
      // The weight and the prior log-odds change each iteration, so no value stays cached.
      const double w = 1.0 / (0.8 + 0.01 * it);
      const double L = log_odds(0.2 + 0.01 * it);
      inclusion_step(
          fast, r1, xx, d1, w, L, [&](std::size_t, double wxx) { return wxx + 1.0 / v; },
          [&](std::size_t) { return std::sqrt(v); });
      double* e = plain.e.data();
      for (std::size_t j = 0; j < pb.p; ++j) {
        const double* mj = plain.marker(j);
        const double b = plain.beta[j];
        double rhs = 0;
        for (std::size_t i = 0; i < pb.n; ++i) rhs += mj[i] * e[i];
        // rhs uses the current residuals, which exclude an included marker's effect; the sign of
        // the b * b * xx term follows that state.
        const double sgn = d2[j] ? -1.0 : 1.0;
        const double lo = L - (w * 0.5) * (b * (sgn * b) * xx[j] - rhs * (2.0 * b));
        // Each branch calls exp only on a non-positive argument, so a large |lo| cannot overflow.
        const double p1 = lo >= 0 ? 1.0 / (std::exp(-lo) + 1.0) : std::exp(lo) / (std::exp(lo) + 1.0);
        const std::uint8_t flag = r2.uniform() < p1 ? 1 : 0;
        // Newly included: the residual loses b * M_j and rhs is recomputed from it; newly
        // excluded: b * M_j is added back.
        if (flag && !d2[j]) {
          for (std::size_t i = 0; i < pb.n; ++i) e[i] -= b * mj[i];
          rhs = 0;
          for (std::size_t i = 0; i < pb.n; ++i) rhs += mj[i] * e[i];
        } else if (!flag && d2[j]) {
          for (std::size_t i = 0; i < pb.n; ++i) e[i] += b * mj[i];
        }
        d2[j] = flag;
        // Included markers draw beta from N(w(rhs + b xx)/prec, 1/prec) and move the residual by
        // (b - b_new) M_j; excluded markers draw from N(0, v) and leave it alone.
        if (flag) {
          const double prec = w * xx[j] + 1.0 / v;
          const double b_new = (w * (rhs + b * xx[j])) / prec + standard_normal(r2) * std::sqrt(1.0 / prec);
          for (std::size_t i = 0; i < pb.n; ++i) e[i] += (b - b_new) * mj[i];
          plain.beta[j] = b_new;
        } else {
          plain.beta[j] = standard_normal(r2) * std::sqrt(v);
        }
      }
      // Flags, betas and residuals must agree exactly after every iteration.
      ASSERT_EQ(d1, d2) << "iteration " << it;
      for (std::size_t j = 0; j < pb.p; ++j) ASSERT_EQ(fast.beta[j], plain.beta[j]) << "iteration " << it;
      for (std::size_t i = 0; i < pb.n; ++i) ASSERT_EQ(fast.e[i], plain.e[i]) << "iteration " << it;
    }
  }
}

TEST(BayesGibbs, InclusionProbabilityAtExtremeLogOdds) {
  // ±800 and ±max saturate to exactly 1 and 0, zero gives 0.5, and p(x) + p(-x) stays within 1e-15
  // of 1.
  const double big = std::numeric_limits<double>::max();
  EXPECT_EQ(inclusion_probability(big), 1.0);
  EXPECT_EQ(inclusion_probability(800.0), 1.0);
  EXPECT_EQ(inclusion_probability(-800.0), 0.0);
  EXPECT_EQ(inclusion_probability(-big), 0.0);
  EXPECT_EQ(inclusion_probability(0.0), 0.5);
  for (double lo : {-30.0, -2.5, -0.1, 0.1, 2.5, 30.0}) {
    EXPECT_NEAR(inclusion_probability(lo), 1.0 / (1.0 + std::exp(-lo)), 1e-15);
    EXPECT_NEAR(inclusion_probability(lo) + inclusion_probability(-lo), 1.0, 1e-15);
  }
}

TEST(BayesGibbs, GeneticVarianceIsSampleVarianceOfFittedValues) {
  Problem pb(4);
  // Two random covariates, separate from the Problem's intercept column; only its y is used.
  const std::size_t n = pb.n, q = 2;
  std::vector<double> X(n * q), e(n), alpha = {0.7, -1.3};
  RandomStream rng(8);
  for (auto& v : X) v = standard_normal(rng);
  for (auto& v : e) v = standard_normal(rng);
  std::vector<double> g(n);
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = pb.y[i] - e[i] - (X[i * q] * alpha[0] + X[i * q + 1] * alpha[1]);
    mean += g[i] / n;
  }
  double ss = 0;
  for (double v : g) ss += (v - mean) * (v - mean);
  // g = y - e - X alpha, and the expected value divides the sum of squares by n - 1.
  EXPECT_NEAR(bayes_genetic_variance(pb.y.data(), e.data(), X.data(), alpha.data(), n, q), ss / (n - 1), 1e-12);
}
