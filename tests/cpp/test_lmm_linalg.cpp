// Small dense linear algebra, the bounded minimiser, the rotation chunking and the
// likelihood sentinels of the mixed-model code.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "common/call_context.hpp"
#include "math/brent.hpp"
#include "math/linalg/blas.hpp"
#include "math/linalg/cholesky.hpp"
#include "math/linalg/dot.hpp"
#include "stats/lmm/marker_rows.hpp"
#include "stats/lmm/rotated_model.hpp"

using namespace veskar;

TEST(Cholesky, IdentityFactorsToItselfAndSolvesToB) {
  std::vector<double> a = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_TRUE(linalg::cholesky_in_place(a.data(), 3));
  EXPECT_EQ(a, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  const double b[3] = {3, -2, 5};
  std::vector<double> x(3);
  linalg::cholesky_solve_into(a.data(), 3, b, x.data());
  EXPECT_EQ(x, (std::vector<double>{3, -2, 5}));
}

TEST(Cholesky, PivotFloorIsInclusive) {
  double four = 4;
  ASSERT_TRUE(linalg::cholesky_in_place(&four, 1));
  EXPECT_EQ(four, 2.0);
  double at_floor = 1e-18, above = 1.0000001e-18;
  EXPECT_FALSE(linalg::cholesky_in_place(&at_floor, 1));
  EXPECT_TRUE(linalg::cholesky_in_place(&above, 1));
  std::vector<double> singular = {1, 1, 1, 1};
  EXPECT_FALSE(linalg::cholesky_in_place(singular.data(), 2));
  EXPECT_TRUE(linalg::cholesky_in_place(nullptr, 0));
  linalg::cholesky_solve_into(nullptr, 0, nullptr, nullptr);  // touches nothing
  EXPECT_EQ(linalg::dot_pairwise(nullptr, nullptr, 0), 0.0);
}

TEST(Cholesky, ReadsOnlyTheLowerTriangleAndSolvesSpdSystems) {
  // A = M*M' + I for a fixed M; the upper triangle is overwritten with garbage first.
  const std::size_t n = 4;
  const double m[16] = {2, 0.5, -1, 0.3, 0.1, 1.5, 0.2, -0.7, 0.4, -0.3, 1.1, 0.6, -0.2, 0.8, 0.5, 1.9};
  std::vector<double> a(n * n), garbage(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = i == j ? 1.0 : 0.0;
      for (std::size_t k = 0; k < n; ++k) s += m[i * n + k] * m[j * n + k];
      a[i * n + j] = s;
    }
  garbage = a;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) garbage[i * n + j] = 1e30;
  std::vector<double> l = a;
  ASSERT_TRUE(linalg::cholesky_in_place(l.data(), n));
  ASSERT_TRUE(linalg::cholesky_in_place(garbage.data(), n));
  EXPECT_EQ(l, garbage);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) EXPECT_EQ(l[i * n + j], 0.0);
  // L*L' reproduces A, and the solve inverts A.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < n; ++k) s += l[i * n + k] * l[j * n + k];
      EXPECT_NEAR(s, a[i * n + j], 1e-12);
    }
  const double b[4] = {1, -2, 0.5, 3};
  std::vector<double> x(n);
  linalg::cholesky_solve_into(l.data(), n, b, x.data());
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < n; ++j) s += a[i * n + j] * x[j];
    EXPECT_NEAR(s, b[i], 1e-12);
  }
}

TEST(DotPairwise, FixedOrder) {
  const double a[3] = {1, 2, 3};
  EXPECT_EQ(linalg::dot_pairwise(a, a, 3), 14.0);
  // Even and odd indices are summed apart: (1e16 + -1e16) + (1 + 1) = 2, where a left-to-right
  // sum would give ((1e16 + 1) - 1e16) + 1 = 1.
  const double p[5] = {1e16, 1, -1e16, 1, 0.5}, ones[5] = {1, 1, 1, 1, 1};
  EXPECT_EQ(linalg::dot_pairwise(p, ones, 4), 2.0);
  EXPECT_EQ(linalg::dot_pairwise(p, ones, 5), 2.5);  // the odd tail comes last
}

TEST(Brent, FindsInteriorMinimumWithinTolerance) {
  int evals = 0;
  auto f = [&](double x) {
    ++evals;
    return (x - 0.7) * (x - 0.7) + 3.0;
  };
  const auto r = math::brent_minimize(f, -3.0, 5.0, 1e-10, 100);
  EXPECT_NEAR(r.x, 0.7, 1e-7);
  EXPECT_DOUBLE_EQ(r.fx, f(r.x));
  EXPECT_LE(evals, 101 + 1);
}

TEST(Brent, EdgesOfTheSearch) {
  int evals = 0;
  auto f = [&](double x) {
    ++evals;
    return std::exp(x);  // minimum beyond the low end
  };
  const auto r = math::brent_minimize(f, 2.0, -1.0, 1e-8, 200);  // reversed bracket
  EXPECT_NEAR(r.x, -1.0, 1e-6);
  evals = 0;
  const auto mid = math::brent_minimize(f, -1.0, 2.0, 1e-2, 0);
  EXPECT_EQ(mid.x, 0.5);
  EXPECT_EQ(evals, 1);
  evals = 0;
  math::brent_minimize(f, -1.0, 2.0, 1e-2, 7);
  EXPECT_LE(evals, 8);
  // A bracket narrower than the tolerance stops at the midpoint after one evaluation.
  evals = 0;
  const auto narrow = math::brent_minimize(f, 1.0, 1.0 + 1e-14, 1e-2, 50);
  EXPECT_EQ(narrow.x, (1.0 + (1.0 + 1e-14)) / 2.0);
  EXPECT_EQ(evals, 1);
  // tol = 0 and a negative tol behave like their floor and absolute value.
  auto q = [](double x) { return (x - 0.3) * (x - 0.3); };
  EXPECT_EQ(math::brent_minimize(q, -1, 1, -1e-3, 50).x, math::brent_minimize(q, -1, 1, 1e-3, 50).x);
  EXPECT_NEAR(math::brent_minimize(q, -1, 1, 0.0, 200).x, 0.3, 1e-7);
}

TEST(Brent, FromAStartPointWithAnAbsoluteTolerance) {
  int evals = 0;
  auto f = [&](double x) {
    ++evals;
    return (x - 0.02) * (x - 0.02);
  };
  // The midpoint form is the start-point form at the midpoint, to the bit.
  const auto mid = math::brent_minimize(f, -1.0, 3.0, 1e-6, 60);
  const auto from = math::brent_minimize_from(f, -1.0, 3.0, 1.0, f(1.0), 1e-6, math::kBrentEps, 60);
  EXPECT_EQ(mid.x, from.x);
  EXPECT_EQ(mid.fx, from.fx);
  // Near x = 0 a relative tolerance alone asks for ulps; an absolute one settles sooner.
  evals = 0;
  const auto loose = math::brent_minimize_from(f, -0.1, 0.1, 0.0, f(0.0), 1e-4, 1e-4, 60);
  EXPECT_NEAR(loose.x, 0.02, 1e-4);
  const int loose_evals = evals;
  evals = 0;
  math::brent_minimize_from(f, -0.1, 0.1, 0.0, f(0.0), 1e-4, math::kBrentEps, 60);
  EXPECT_LT(loose_evals, evals);
}

TEST(Rotation, TilesFollowWorkersAndShape) {
  using lmm::rotation_tiles;
  const auto tiles = [](std::size_t r, std::size_t n, std::size_t w) {
    const auto t = rotation_tiles(r, n, w);
    return std::pair{t.row_chunks, t.col_panels};
  };
  // One worker, an empty block or a small product: one tile.
  EXPECT_EQ(tiles(512, 5000, 1), std::pair(std::size_t{1}, std::size_t{1}));
  EXPECT_EQ(tiles(0, 5000, 8), std::pair(std::size_t{1}, std::size_t{1}));
  EXPECT_EQ(tiles(3, 40, 8), std::pair(std::size_t{1}, std::size_t{1}));
  // Wide rows: column panels only, two per worker.
  EXPECT_EQ(tiles(512, 5000, 8), std::pair(std::size_t{1}, std::size_t{16}));
  EXPECT_EQ(tiles(1, 5000, 8), std::pair(std::size_t{1}, std::size_t{16}));
  // Few panels: row chunks of at least 64 rows make up the rest.
  EXPECT_EQ(tiles(512, 1000, 8), std::pair(std::size_t{3}, std::size_t{7}));
  EXPECT_EQ(tiles(100, 1000, 8), std::pair(std::size_t{1}, std::size_t{7}));
  EXPECT_EQ(tiles(4096, 200, 8), std::pair(std::size_t{16}, std::size_t{1}));
  // An absurd worker count must not wrap into a zero count or a division by zero.
  for (std::size_t w : {std::numeric_limits<std::size_t>::max(), std::size_t{1} << 63}) {
    const auto t = rotation_tiles(512, 5000, w);
    EXPECT_GE(t.row_chunks, 1u);
    EXPECT_LE(t.row_chunks, 512u / 64u);
    EXPECT_EQ(t.col_panels, 5000u / 128u);
  }
}

namespace {
// Random raw rows a (m x n) and U' (n x n), and their whole product as one BLAS call.
struct RotationCase {
  std::vector<float> a, u, whole;
  RotationCase(std::mt19937& gen, std::size_t m, std::size_t n) : a(m * n), u(n * n), whole(m * n) {
    std::normal_distribution<float> nd;
    for (auto& v : a) v = nd(gen);
    for (auto& v : u) v = nd(gen);
    linalg::BlasSingleThread one;
    linalg::sgemm_a_bt(a.data(), m, n, u.data(), n, whole.data());
  }
};
}  // namespace

TEST(Rotation, ElementsDoNotDependOnTheTile) {
  // The scans cut their products by worker count into row chunks and column panels; every
  // element must come out the same.
  std::mt19937 gen(3);
  for (std::size_t n : {5u, 40u, 130u, 1100u}) {
    const std::size_t m = 37;
    const RotationCase rc(gen, m, n);
    const auto &a = rc.a, &u = rc.u, &whole = rc.whole;
    std::vector<float> part(m * n);
    linalg::BlasSingleThread one;
    // Tiles small enough to be padded and large enough not to be, with ragged edges.
    for (std::size_t c : {1u, 16u, 33u, 37u}) {
      for (std::size_t w : {std::size_t{3}, std::size_t{64}, std::size_t{129}, n}) {
        if (c * w < 64 && n > 40) continue;  // a tiny tile of a wide product: slow to pad, nothing new
        std::fill(part.begin(), part.end(), -1.0f);
        for (std::size_t r0 = 0; r0 < m; r0 += c)
          for (std::size_t j0 = 0; j0 < n; j0 += w) {
            const std::size_t rows = std::min(c, m - r0), cols = std::min(w, n - j0);
            linalg::sgemm_a_bt(a.data() + r0 * n, rows, n, u.data() + j0 * n, cols, part.data() + r0 * n + j0, n);
          }
        EXPECT_EQ(part, whole) << "n=" << n << " rows=" << c << " cols=" << w;
      }
    }
    // And the product is U' times each row.
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < n; ++k) s += static_cast<double>(a[k]) * u[j * n + k];
      EXPECT_NEAR(whole[j], s, 1e-3 * (1 + std::fabs(s)));
    }
  }
}

TEST(Rotation, BlockTilesGiveTheWholeProduct) {
  // rotate_marker_block with any worker count writes the same scratch as one product.
  std::mt19937 gen(4);
  for (std::size_t n : {96u, 700u}) {
    for (std::size_t r : {1u, 75u, 300u}) {
      const RotationCase rc(gen, r, n);
      std::vector<float> tiled(r * n);
      linalg::BlasSingleThread one;
      for (std::size_t w : {2u, 3u, 8u, 64u}) {
        const Pool pool(PoolPolicy::per_call(w));
        ASSERT_EQ(pool.workers(), pool_size(w));  // clamped to the processors
        std::fill(tiled.begin(), tiled.end(), -1.0f);
        lmm::rotate_marker_block(rc.a.data(), r, rc.u.data(), n, tiled.data(), pool);
        EXPECT_EQ(tiled, rc.whole) << "n=" << n << " r=" << r << " workers=" << w;
      }
    }
  }
}

namespace {
struct Toy {
  std::vector<double> s, x, y;
  lmm::RotatedModel model() const { return {s.data(), x.data(), y.data(), y.size(), x.size() / y.size()}; }
};
Toy toy(std::size_t n, std::size_t q0) {
  Toy t;
  std::mt19937 gen(11);
  std::normal_distribution<double> nd;
  for (std::size_t i = 0; i < n; ++i) {
    t.s.push_back(0.2 + 0.1 * static_cast<double>(i));
    for (std::size_t j = 0; j < q0; ++j) t.x.push_back(j == 0 ? 1.0 : nd(gen));
    t.y.push_back(nd(gen));
  }
  return t;
}
}  // namespace

TEST(RotatedLikelihood, SentinelsAndBounds) {
  using namespace lmm;
  const Toy t = toy(6, 2);
  const auto m = t.model();
  const MarkerColumn none{};
  EXPECT_EQ(ml_loglike_rotated(m, none, 400.0), kLoglikeFailed);
  EXPECT_EQ(reml_loglike_rotated(m, none, -400.0), kLoglikeFailed);
  const std::vector<double> g = {0.5, 1.0, -0.2, 0.3, 2.0, 0.0};
  const auto w = wald_at_lambda(m, g.data(), 400.0);
  EXPECT_TRUE(std::isnan(w.beta) && std::isnan(w.se) && std::isnan(w.lbd));
  // A marker column of the wrong length fails the likelihoods.
  EXPECT_EQ(ml_loglike_rotated(m, MarkerColumn{g.data(), 5}, 0.0), kLoglikeFailed);
  // lbd + s[i] <= 0: the ratio is reported with NaN effects.
  Toy neg = t;
  neg.s[2] = -5.0;
  const auto wn = wald_at_lambda(neg.model(), g.data(), 0.0);
  EXPECT_TRUE(std::isnan(wn.beta) && std::isnan(wn.se));
  EXPECT_EQ(wn.lbd, 1.0);
  EXPECT_EQ(reml_loglike_rotated(neg.model(), none, 0.0), kLoglikeFailed);
  // p = n - 1 still evaluates, p = n fails.
  const Toy five = toy(6, 5);
  EXPECT_NE(ml_loglike_rotated(five.model(), none, 0.0), kLoglikeFailed);
  EXPECT_EQ(ml_loglike_rotated(five.model(), MarkerColumn{g.data(), 6}, 0.0), kLoglikeFailed);
  EXPECT_TRUE(std::isnan(wald_at_lambda(five.model(), g.data(), 0.0).beta));
}

TEST(RotatedLikelihood, NoCovariatesClosedForm) {
  using namespace lmm;
  const Toy t = toy(7, 0);
  const double x = 0.3, lbd = std::pow(10.0, x);
  double r = 0, logdet = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    r += t.y[i] * t.y[i] / (lbd + t.s[i]);
    logdet += std::log(lbd + t.s[i]);
  }
  const double expect = 0.5 * 7 * (std::log(7.0) - 1 - std::log(2 * M_PI)) - 0.5 * (7 * std::log(r) + logdet);
  EXPECT_NEAR(ml_loglike_rotated(t.model(), MarkerColumn{}, x), expect, 1e-12);
}

TEST(RotatedLikelihood, ZeroMarkerAndZeroPhenotype) {
  using namespace lmm;
  Toy t = toy(8, 2);
  const std::vector<double> zero(8, 0.0), g = {0.5, 1.0, -0.2, 0.3, 2.0, 0.0, 1.0, 1.0};
  // The ridge keeps a zero marker estimable: effect 0, variance R/(n-p)*1e6.
  const auto w = wald_at_lambda(t.model(), zero.data(), 0.0);
  EXPECT_EQ(w.beta, 0.0);
  EXPECT_TRUE(std::isfinite(w.se) && w.se > 0);
  EXPECT_EQ(wald_p_value(w.beta, w.se), 1.0);
  // y identically 0: R = 0 gives the sentinels.
  std::fill(t.y.begin(), t.y.end(), 0.0);
  EXPECT_EQ(ml_loglike_rotated(t.model(), MarkerColumn{}, 0.0), kLoglikeFailed);
  EXPECT_EQ(reml_loglike_rotated(t.model(), MarkerColumn{}, 0.0), kLoglikeFailed);
  const auto wz = wald_at_lambda(t.model(), g.data(), 0.0);
  EXPECT_TRUE(std::isnan(wz.beta) && std::isnan(wz.se));
  EXPECT_EQ(wz.lbd, 1.0);
}

TEST(RotatedLikelihood, MlSlopeIsTheDerivativeOfTheLikelihood) {
  using namespace lmm;
  const Toy t = toy(9, 2);
  const std::vector<double> g = {0.5, 1.0, -0.2, 0.3, 2.0, 0.0, 1.0, 1.0, -1.5};
  for (const MarkerColumn col : {MarkerColumn{}, MarkerColumn{g.data(), 9}}) {
    for (const double x : {-1.3, -0.2, 0.4, 1.1}) {
      LikelihoodWork wk;
      MlSlope sl{};
      ASSERT_TRUE(ml_loglike_slope(t.model(), col, x, wk, sl));
      // Central differences, of the likelihood and of the slope.
      const double h = 1e-4;
      const double lp = ml_loglike_rotated(t.model(), col, x + h), lm = ml_loglike_rotated(t.model(), col, x - h);
      const double l0 = ml_loglike_rotated(t.model(), col, x);
      EXPECT_NEAR(sl.d1, (lp - lm) / (2 * h), 1e-6 * (1 + std::fabs(sl.d1)));
      EXPECT_NEAR(sl.d2, (lp - 2 * l0 + lm) / (h * h), 1e-3 * (1 + std::fabs(sl.d2)));
      MlSlope up{}, down{};
      ASSERT_TRUE(ml_loglike_slope(t.model(), col, x + h, wk, up));
      ASSERT_TRUE(ml_loglike_slope(t.model(), col, x - h, wk, down));
      // The slopes are those of the exact least-squares fit; the likelihood's fit carries the
      // 1e-6 ridge on X'WX, a part in 1e-7 of it here.
      EXPECT_NEAR(sl.d2, (up.d1 - down.d1) / (2 * h), 1e-5 * (1 + std::fabs(sl.d2)));
    }
  }
  LikelihoodWork wk;
  MlSlope sl{};
  EXPECT_FALSE(ml_loglike_slope(t.model(), MarkerColumn{}, 400.0, wk, sl));
  EXPECT_FALSE(ml_loglike_slope(t.model(), MarkerColumn{g.data(), 5}, 0.0, wk, sl));
}

TEST(PValues, ClampsAndUndefinedTests) {
  using namespace lmm;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(wald_p_value(nan, 1.0), 1.0);
  EXPECT_EQ(wald_p_value(1.0, 0.0), 1.0);
  EXPECT_EQ(wald_p_value(1e300, 1e-300), 2.2250738585072014e-308);
  EXPECT_NEAR(wald_p_value(1.959963984540054, 1.0), 0.05, 1e-12);
  EXPECT_EQ(lrt_p_value(0.0), 1.0);
  EXPECT_EQ(lrt_p_value(-3.0), 1.0);
  EXPECT_EQ(lrt_p_value(nan), 1.0);
  EXPECT_EQ(lrt_p_value(1e6), 2.2250738585072014e-308);
  EXPECT_NEAR(lrt_p_value(3.841458820694124), 0.05, 1e-12);
}
