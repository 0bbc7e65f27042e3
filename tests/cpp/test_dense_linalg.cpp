// Dense LAPACK-backed factorisations: Cholesky factor, solve, inverse and log-determinant on
// the lower triangle; LU solves; and the failures each one reports.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "common/error.hpp"
#include "math/linalg/dense.hpp"

using namespace veskar;

namespace {

// A = M M' + I for a fixed M (column-major and row-major alike: A is symmetric).
std::vector<double> spd4() {
  const std::size_t n = 4;
  const double m[16] = {2, 0.5, -1, 0.3, 0.1, 1.5, 0.2, -0.7, 0.4, -0.3, 1.1, 0.6, -0.2, 0.8, 0.5, 1.9};
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = i == j ? 1.0 : 0.0;
      for (std::size_t k = 0; k < n; ++k) s += m[i * n + k] * m[j * n + k];
      a[i * n + j] = s;
    }
  return a;
}

double at(const std::vector<double>& a, std::size_t n, std::size_t i, std::size_t j) { return a[j * n + i]; }

}  // namespace

TEST(DenseSpd, FactorSolveInverseAndLogDetReadOnlyTheLowerTriangle) {
  const std::size_t n = 4;
  const std::vector<double> a = spd4();
  std::vector<double> l = a;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < j; ++i) l[j * n + i] = 1e300;  // upper triangle: never read
  ASSERT_TRUE(linalg::spd_factor(l.data(), n));
  // L L' reproduces A.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0;
      for (std::size_t k = 0; k <= j; ++k) s += at(l, n, i, k) * at(l, n, j, k);
      EXPECT_NEAR(s, at(a, n, i, j), 1e-12);
    }
  // Two right-hand sides at once.
  std::vector<double> b = {1, -2, 0.5, 3, 0, 1, 0, -1};
  const std::vector<double> rhs = b;
  linalg::spd_solve(l.data(), n, b.data(), 2);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0;
      for (std::size_t j = 0; j < n; ++j) s += at(a, n, i, j) * b[c * n + j];
      EXPECT_NEAR(s, rhs[c * n + i], 1e-12);
    }
  // log det from the factor equals the product of the pivots of a plain elimination.
  std::vector<double> e = a;
  double det = 1;
  for (std::size_t k = 0; k < n; ++k) {
    det *= e[k * n + k];
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = e[i * n + k] / e[k * n + k];
      for (std::size_t j = k; j < n; ++j) e[i * n + j] -= f * e[k * n + j];
    }
  }
  EXPECT_NEAR(linalg::spd_log_det(l.data(), n), std::log(det), 1e-12);
  // The inverse, mirrored to both triangles, times A is the identity.
  ASSERT_TRUE(linalg::spd_inverse(l.data(), n));
  linalg::mirror_lower(l.data(), n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < n; ++k) s += at(l, n, i, k) * at(a, n, k, j);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
    }
}

TEST(DenseSpd, ReportsMatricesThatAreNotPositiveDefinite) {
  std::vector<double> singular = {1, 1, 1, 1};
  EXPECT_FALSE(linalg::spd_factor(singular.data(), 2));
  std::vector<double> negative = {-1};
  EXPECT_FALSE(linalg::spd_factor(negative.data(), 1));
  // A NaN or an infinity anywhere in the lower triangle, diagonal or not, last row included.
  for (const std::size_t at : {2u, 5u, 3u, 15u, 11u})
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
      std::vector<double> m = spd4();
      m[at] = bad;
      EXPECT_FALSE(linalg::spd_factor(m.data(), 4)) << "element " << at << " = " << bad;
    }
  EXPECT_TRUE(linalg::spd_factor(nullptr, 0));
  EXPECT_EQ(linalg::spd_log_det(nullptr, 0), 0.0);
}

TEST(DenseLu, SolvesGeneralSystemsAndReportsSingularOnes) {
  // Column-major [[0, 2], [3, 1]]: needs a row exchange.
  std::vector<double> a = {0, 3, 2, 1};
  std::vector<double> b = {4, 5};
  ASSERT_TRUE(linalg::lu_solve(a.data(), 2, b.data()));
  EXPECT_NEAR(b[0], 1.0, 1e-15);  // 0*x + 2*y = 4, 3*x + y = 5
  EXPECT_NEAR(b[1], 2.0, 1e-15);
  std::vector<double> s = {1, 2, 2, 4};
  std::vector<double> c = {1, 1};
  EXPECT_FALSE(linalg::lu_solve(s.data(), 2, c.data()));
  std::vector<double> nan = {std::numeric_limits<double>::quiet_NaN(), 0, 0, 1};
  std::vector<double> d = {1, 1};
  const bool ok = linalg::lu_solve(nan.data(), 2, d.data());
  EXPECT_TRUE(!ok || std::isnan(d[0]));  // refused, or the NaN reaches the solution
}

TEST(DenseLinalg, DimensionsBeyondTheLapackIndexRangeAreRefused) {
  EXPECT_EQ(linalg::lapack_dim(static_cast<std::size_t>(INT_MAX), "n"), INT_MAX);
  try {
    linalg::lapack_dim(static_cast<std::size_t>(INT_MAX) + 1, "n in k_stack");
    FAIL() << "no error";
  } catch (const BoundaryError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::RuntimeError);
    EXPECT_EQ(e.message(), "n in k_stack exceeds the LAPACK index range");
  }
}
