// Samplers over the random stream: 10^6 draws at fixed seeds, checked by their first two
// moments and a Kolmogorov-Smirnov statistic against CDFs computed here (regularised
// incomplete gamma and beta functions written from their series and continued fractions).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/random_dist.hpp"

using namespace veskar;

namespace {

constexpr std::size_t kDraws = 1000000;
const std::uint64_t kSeeds[] = {1, 20261214, 0xDEADBEEFCAFEull};
// KS critical value at p = 0.001 for 10^6 draws.
const double kKsCritical = 1.95 / std::sqrt(static_cast<double>(kDraws));

// P(a, x), the regularised lower incomplete gamma function.
double gamma_p(double a, double x) {
  // At and below zero the CDF of a gamma variable is 0, and returning early also keeps std::log(x)
  // away from non-positive arguments.
  if (x <= 0) return 0.0;
  // The prefactor x^a e^-x / Gamma(a) is kept as a logarithm because x^a alone overflows a double
  // for shapes like 50000 long before the product comes back into range.
  const double log_front = a * std::log(x) - x - std::lgamma(a);
  // Below x = a + 1 the power series converges fast. Above it, the continued fraction for the
  // upper function Q is used and P = 1 - Q is returned.
  if (x < a + 1) {
    // term_n = 1 / (a (a+1) ... (a+n)) times x^n, built by multiplying by x / (a + n). The loop
    // stops once a term adds less than 1e-16 relative to the sum.
    double term = 1.0 / a, sum = term;
    for (int n = 1; n < 100000; ++n) {
      term *= x / (a + n);
      sum += term;
      if (term < sum * 1e-16) break;
    }
    return sum * std::exp(log_front);
  }
  // Continued fraction for Q (modified Lentz).
  const double tiny = 1e-300;
  // The Lentz state starts with h = d = 1 / (x + 1 - a). c starts huge, standing in for an
  // infinite first convergent.
  double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1; i < 100000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    // Clamping d and c to tiny keeps the next reciprocals and ratios finite when a denominator
    // cancels to zero.
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1) < 1e-16) break;
  }
  return 1.0 - std::exp(log_front) * h;
}

// I_x(a, b), the regularised incomplete beta function.
double beta_cf(double a, double b, double x) {
  const double tiny = 1e-300;
  // The even and odd partial numerators are folded into one loop step. The m-th even one is m (b -
  // m) x / ((a + 2m - 1)(a + 2m)), and the odd one that follows is the negated form on the next
  // line.
  double c = 1, d = 1 - (a + b) * x / (a + 1);
  if (std::fabs(d) < tiny) d = tiny;
  d = 1 / d;
  double h = d;
  for (int m = 1; m < 100000; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((a + m2 - 1) * (a + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    h *= d * c;
    aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1));
    d = 1 + aa * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const double del = d * c;
    h *= del;
    // The fraction is done when one step changes h by less than 1e-15 relatively. Otherwise it
    // gives up after 99999 steps and returns the current h.
    if (std::fabs(del - 1) < 1e-15) break;
  }
  return h;
}
double beta_i(double a, double b, double x) {
  if (x <= 0) return 0.0;
  if (x >= 1) return 1.0;
  const double log_front = std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
  // The fraction converges quickly only below x = (a + 1) / (a + b + 2). Above that point the
  // symmetry I_x(a, b) = 1 - I_{1-x}(b, a) is used with the shapes swapped. For beta(2, 5) the
  // split is at 1/3, so x = 0.5 takes the second branch.
  if (x < (a + 1) / (a + b + 2)) return std::exp(log_front) * beta_cf(a, b, x) / a;
  return 1.0 - std::exp(log_front) * beta_cf(b, a, 1 - x) / b;
}

// The input must be sorted ascending. At the k-th value (counting from 0) the empirical CDF steps
// from k/n to (k+1)/n, and D is the largest gap on either side of the step. With n = 4, k = 0 and
// F = 0.1, the gaps are 0.1 and 0.15.
double ks_statistic(const std::vector<double>& sorted, const std::function<double(double)>& cdf) {
  const double n = static_cast<double>(sorted.size());
  double d = 0;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const double f = cdf(sorted[k]);
    d = std::max({d, f - k / n, (k + 1) / n - f});
  }
  return d;
}

// KS for a gamma with a large shape: P at the smallest draw directly, then the density
// integrated (composite Simpson, in log form) between consecutive sorted draws, which is
// exact to far below the statistic's resolution and avoids 10^6 slow series evaluations.
double ks_gamma_large_shape(const std::vector<double>& sorted, double a) {
  const double n = static_cast<double>(sorted.size());
  const double lg = std::lgamma(a);
  // The density is exponentiated from logs for the same overflow reason as gamma_p. It assumes
  // unit scale, so callers divide their draws by the scale first.
  auto density = [&](double x) { return std::exp((a - 1) * std::log(x) - x - lg); };
  double f = gamma_p(a, sorted[0]);
  // The first draw's two KS gaps are F itself and 1/n - F, the k = 0 case of the loop below.
  double d = std::max(f, 1 / n - f);
  for (std::size_t k = 1; k < sorted.size(); ++k) {
    const double lo = sorted[k - 1], hi = sorted[k];
    // Tied draws add no mass, so F is carried unchanged and only the step in the empirical CDF
    // counts.
    if (hi > lo) {
      // Simpson's rule needs an even number of subintervals. With 8 the weights run 1, 4, 2, 4, 2,
      // 4, 2, 4, 1 times h / 3.
      const int m = 8;
      const double h = (hi - lo) / m;
      double s = density(lo) + density(hi);
      for (int i = 1; i < m; ++i) s += (i % 2 ? 4 : 2) * density(lo + i * h);
      f += s * h / 3;
    }
    d = std::max({d, f - k / n, (k + 1) / n - f});
  }
  return d;
}

struct Moments {
  double mean, var;
};
Moments moments(const std::vector<double>& v) {
  double m = 0;
  // The running mean m_i = m_{i-1} + (x_i - m_{i-1}) / i avoids one huge sum. The second pass then
  // takes squared deviations from that mean.
  for (std::size_t i = 0; i < v.size(); ++i) m += (v[i] - m) / static_cast<double>(i + 1);
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  // The unbiased n - 1 divisor means the vector needs at least two values.
  return {m, s / static_cast<double>(v.size() - 1)};
}

// mean within 5 standard errors; variance within 5 standard errors, the latter from the
// distribution's excess kurtosis.
void expect_moments(const std::vector<double>& v, double mean, double var, double excess_kurtosis,
                    const std::string& what) {
  const auto got = moments(v);
  const double n = static_cast<double>(v.size());
  // The standard error of the mean is sqrt(var / n). For 10^6 unit-variance draws that is 0.001,
  // so the tolerance is 0.005.
  EXPECT_NEAR(got.mean, mean, 5 * std::sqrt(var / n)) << what;
  // The sample variance has a standard error of about var * sqrt((2 + excess kurtosis) / n). For
  // the uniform (excess -1.2) the factor is sqrt(0.8 / n).
  EXPECT_NEAR(got.var, var, 5 * var * std::sqrt((2 + excess_kurtosis) / n)) << what;
}

template <class Draw>
std::vector<double> draws(std::uint64_t seed, Draw draw) {
  // A fresh stream per call means each seed always yields the same vector, filled in index order.
  RandomStream rng(seed);
  std::vector<double> v(kDraws);
  for (auto& x : v) x = draw(rng);
  return v;
}

// Using erfc(-x / sqrt 2) keeps full relative precision deep in the lower tail, where 1 - Phi
// would round away.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

}  // namespace

TEST(RandomSamplers, StandardNormal) {
  for (auto seed : kSeeds) {
    auto v = draws(seed, [](RandomStream& r) { return standard_normal(r); });
    expect_moments(v, 0.0, 1.0, 0.0, "normal seed " + std::to_string(seed));
    std::sort(v.begin(), v.end());
    EXPECT_LT(ks_statistic(v, normal_cdf), kKsCritical) << "seed " << seed;
    // The tail beyond the base layer is reached and follows the normal tail mass.
    const double beyond = static_cast<double>(
        std::count_if(v.begin(), v.end(), [](double x) { return std::fabs(x) > 3.6541528853610088; }));
    // The expected count is the two-sided tail mass times the number of draws. The count is
    // roughly Poisson, so its spread is sqrt(expect).
    const double expect = kDraws * 2 * normal_cdf(-3.6541528853610088);
    EXPECT_NEAR(beyond, expect, 5 * std::sqrt(expect)) << "seed " << seed;
  }
}

// The upper tail and the wedges, where the ziggurat leaves its fast path: tail
// probabilities at several points within a few standard errors.
TEST(RandomSamplers, StandardNormalTailMass) {
  RandomStream rng(77);
  const std::size_t n = 4000000;
  const double points[] = {0.5, 2.0, 3.0, 3.6, 4.0, 4.5};
  std::vector<double> count(std::size(points), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double z = std::fabs(standard_normal(rng));
    // Every |z| is compared with all six points, so each count estimates one two-sided tail
    // probability from the same 4 million draws.
    for (std::size_t k = 0; k < std::size(points); ++k) count[k] += z > points[k];
  }
  for (std::size_t k = 0; k < std::size(points); ++k) {
    const double p = 2 * normal_cdf(-points[k]);
    // This is the binomial standard error plus a 1e-7 floor. At the point 0.5, p is about 0.617
    // and the tolerance is about 5 * 2.4e-4.
    EXPECT_NEAR(count[k] / n, p, 5 * std::sqrt(p * (1 - p) / n) + 1e-7) << "beyond " << points[k];
  }
}

TEST(RandomSamplers, Exponential) {
  for (auto seed : kSeeds) {
    auto v = draws(seed, [](RandomStream& r) { return exponential(r); });
    expect_moments(v, 1.0, 1.0, 6.0, "exponential seed " + std::to_string(seed));
    std::sort(v.begin(), v.end());
    EXPECT_GE(v.front(), 0.0);
    // Computing 1 - e^-x as -expm1(-x) keeps precision for the many draws near zero.
    EXPECT_LT(ks_statistic(v, [](double x) { return -std::expm1(-x); }), kKsCritical) << "seed " << seed;
  }
}

TEST(RandomSamplers, UniformDouble) {
  for (auto seed : kSeeds) {
    auto v = draws(seed, [](RandomStream& r) { return r.uniform(); });
    expect_moments(v, 0.5, 1.0 / 12, -1.2, "uniform seed " + std::to_string(seed));
    std::sort(v.begin(), v.end());
    EXPECT_LT(ks_statistic(v, [](double x) { return x; }), kKsCritical) << "seed " << seed;
  }
}

class GammaShapes : public ::testing::TestWithParam<double> {};

TEST_P(GammaShapes, MomentsAndKs) {
  const double shape = GetParam();
  const double scale = 2.5;
  const Gamma g(shape, scale);
  for (auto seed : kSeeds) {
    auto v = draws(seed, [&](RandomStream& r) { return g(r); });
    const std::string what = "gamma shape " + std::to_string(shape) + " seed " + std::to_string(seed);
    // Gamma(k, theta) has mean k theta, variance k theta^2 and excess kurtosis 6/k. For shape 0.3
    // with scale 2.5 these are 0.75, 1.875 and 20.
    expect_moments(v, shape * scale, shape * scale * scale, 6 / shape, what);
    for (auto& x : v) x /= scale;
    std::sort(v.begin(), v.end());
    EXPECT_GT(v.front(), 0.0) << what;
    const double d =
        shape > 100 ? ks_gamma_large_shape(v, shape) : ks_statistic(v, [&](double x) { return gamma_p(shape, x); });
    EXPECT_LT(d, kKsCritical) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(RandomSamplers, GammaShapes, ::testing::Values(0.3, 1.0, 5.0, 50000.0));

TEST(RandomSamplers, ChiSquareOneIsSquaredNormal) {
  const ChiSquared chi(1.0);
  for (auto seed : kSeeds) {
    RandomStream a(seed), b(seed);
    for (int i = 0; i < 1000; ++i) {
      const double z = standard_normal(b);
      // The two streams stay in step only if each chi-square(1) draw consumes exactly what one
      // standard_normal does and returns its square bit for bit.
      ASSERT_EQ(chi(a), z * z);
    }
    auto v = draws(seed, [&](RandomStream& r) { return chi(r); });
    expect_moments(v, 1.0, 2.0, 12.0, "chi2(1) seed " + std::to_string(seed));
    std::sort(v.begin(), v.end());
    // For one degree of freedom, P(Z^2 <= x) = erf(sqrt(x / 2)).
    EXPECT_LT(ks_statistic(v, [](double x) { return std::erf(std::sqrt(x / 2)); }), kKsCritical) << "seed " << seed;
  }
}

TEST(RandomSamplers, ChiSquareLargeDegreesOfFreedom) {
  const double k = 100000;
  const ChiSquared chi(k);
  for (auto seed : kSeeds) {
    auto v = draws(seed, [&](RandomStream& r) { return chi(r); });
    // Chi-square(k) has mean k, variance 2k and excess kurtosis 12/k.
    expect_moments(v, k, 2 * k, 12 / k, "chi2(1e5) seed " + std::to_string(seed));
    // Halving turns chi-square(k) into Gamma(k/2) with unit scale, the form ks_gamma_large_shape
    // expects.
    for (auto& x : v) x /= 2;
    std::sort(v.begin(), v.end());
    EXPECT_LT(ks_gamma_large_shape(v, k / 2), kKsCritical) << "seed " << seed;
  }
}

// Chi-square with k != 1 is Gamma(k/2, scale 2), draw for draw.
TEST(RandomSamplers, ChiSquareIsGammaDrawForDraw) {
  for (double k : {2.0, 5.5, 505.0}) {
    const ChiSquared chi(k);
    const Gamma g(k / 2, 2.0);
    RandomStream a(9), b(9);
    // The values of k cover a small integer, a non-integer and a large value. Each k restarts both
    // streams at seed 9.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(chi(a), g(b)) << "k " << k;
  }
}

struct BetaCase {
  double a, b;
};
class BetaParams : public ::testing::TestWithParam<BetaCase> {};

TEST_P(BetaParams, MomentsAndKs) {
  const auto [a, b] = GetParam();
  const Beta beta(a, b);
  const double mean = a / (a + b), var = a * b / ((a + b) * (a + b) * (a + b + 1));
  // This is the excess kurtosis of Beta(a, b). For a = b it reduces to -6 / (2a + 3).
  const double exk = 6 * ((a - b) * (a - b) * (a + b + 1) - a * b * (a + b + 2)) / (a * b * (a + b + 2) * (a + b + 3));
  for (auto seed : kSeeds) {
    auto v = draws(seed, [&](RandomStream& r) { return beta(r); });
    const std::string what = "beta(" + std::to_string(a) + ", " + std::to_string(b) + ") seed " + std::to_string(seed);
    expect_moments(v, mean, var, exk, what);
    std::sort(v.begin(), v.end());
    EXPECT_GE(v.front(), 0.0) << what;
    EXPECT_LE(v.back(), 1.0) << what;
    EXPECT_LT(ks_statistic(v, [&](double x) { return beta_i(a, b, x); }), kKsCritical) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(RandomSamplers, BetaParams,
                         ::testing::Values(BetaCase{2, 5}, BetaCase{0.5, 0.5}, BetaCase{0.3, 3}, BetaCase{600, 1400}));

// Shapes so small that a plain X / (X + Y) would often be 0 / 0 (both gamma draws underflow).
TEST(RandomSamplers, BetaWithTinyShapesStaysFinite) {
  const double a = 0.002, b = 0.002;
  const Beta beta(a, b);
  auto v = draws(4, [&](RandomStream& r) { return beta(r); });
  // A NaN fails both comparisons, so it is rejected here as well.
  for (double x : v) ASSERT_TRUE(x >= 0.0 && x <= 1.0) << x;
  const double exk = 6 * ((a - b) * (a - b) * (a + b + 1) - a * b * (a + b + 2)) / (a * b * (a + b + 2) * (a + b + 3));
  // By symmetry the mean is 0.5. The variance a^2 / ((2a)^2 (2a + 1)) is about 0.249, nearly the
  // 0.25 of a fair coin on {0, 1}.
  expect_moments(v, 0.5, a * b / ((a + b) * (a + b) * (a + b + 1)), exk, "tiny beta");
}

TEST(RandomSamplers, RefuseParametersThatAreNotPositiveAndFinite) {
  // Each bad value is tried in every parameter slot of the three samplers.
  const double bad[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  for (double x : bad) {
    EXPECT_THROW(Gamma(x, 1.0), BoundaryError) << x;
    EXPECT_THROW(Gamma(1.0, x), BoundaryError) << x;
    EXPECT_THROW(ChiSquared{x}, BoundaryError) << x;
    EXPECT_THROW(Beta(x, 1.0), BoundaryError) << x;
    EXPECT_THROW(Beta(1.0, x), BoundaryError) << x;
  }
  try {
    // Beyond the type, the error must carry the ValueError kind and a message naming the
    // chi-square sampler.
    ChiSquared bad_chi(std::numeric_limits<double>::quiet_NaN());
    FAIL();
  } catch (const BoundaryError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    EXPECT_NE(e.message().find("chi-square"), std::string::npos) << e.message();
  }
}

TEST(RandomSamplers, SameSeedSameDraws) {
  const Gamma g(0.7, 1.3);
  const Beta be(3.0, 4.0);
  RandomStream a(31), b(31);
  // The three samplers are interleaved on twin streams, so the results match only if what each one
  // consumes depends only on the stream's state.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(standard_normal(a), standard_normal(b));
    ASSERT_EQ(g(a), g(b));
    ASSERT_EQ(be(a), be(b));
  }
}
