// The dense factorisations of the randomised SVDs: modified Gram-Schmidt, LU with its
// Gram-Schmidt fallback, the thin SVD through the Gram matrix, and the shifted power rules.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/random.hpp"
#include "common/random_dist.hpp"
#include "stats/rsvd/factor.hpp"
#include "stats/rsvd/packed_subset.hpp"
#include "stats/rsvd/power.hpp"

using namespace veskar;
using namespace veskar::rsvd;

namespace {

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const BoundaryError& e) {
    return e.message();
  }
  return "no failure";
}

std::vector<float> random_matrix(std::size_t r, std::size_t c, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n;
  std::vector<float> m(r * c);
  for (auto& v : m) v = n(rng);
  return m;
}

double dot_col(const std::vector<float>& a, const std::vector<float>& b, std::size_t r, std::size_t c, std::size_t i,
               std::size_t j) {
  double s = 0.0;
  for (std::size_t k = 0; k < r; ++k) s += static_cast<double>(a[k * c + i]) * static_cast<double>(b[k * c + j]);
  return s;
}

// Largest residual of m's columns after projection onto the span of q's (orthonormal) columns.
double projection_residual(const std::vector<float>& m, const std::vector<float>& q, std::size_t r, std::size_t c) {
  double worst = 0.0;
  for (std::size_t j = 0; j < c; ++j) {
    std::vector<double> res(r);
    for (std::size_t k = 0; k < r; ++k) res[k] = m[k * c + j];
    for (std::size_t i = 0; i < c; ++i) {
      const double d = dot_col(q, m, r, c, i, j);
      for (std::size_t k = 0; k < r; ++k) res[k] -= d * q[k * c + i];
    }
    double n = 0.0, mn = 0.0;
    for (std::size_t k = 0; k < r; ++k) {
      n += res[k] * res[k];
      mn += static_cast<double>(m[k * c + j]) * m[k * c + j];
    }
    worst = std::max(worst, std::sqrt(n / mn));
  }
  return worst;
}

}  // namespace

TEST(RsvdFactor, GramSchmidtGivesAnOrthonormalBasisOfTheSameSpan) {
  const std::size_t r = 50, c = 8;
  const auto m = random_matrix(r, c, 1);
  const auto q = qr_normalize_mgs(m, r, c);
  for (std::size_t i = 0; i < c; ++i)
    for (std::size_t j = 0; j < c; ++j) EXPECT_NEAR(dot_col(q, q, r, c, i, j), i == j ? 1.0 : 0.0, 1e-6);
  EXPECT_LT(projection_residual(m, q, r, c), 1e-6);
  // Column 0 is column 0 of m, scaled.
  const double scale = q[0] / m[0];
  for (std::size_t k = 0; k < r; ++k) EXPECT_NEAR(q[k * c], m[k * c] * scale, 1e-6);
}

TEST(RsvdFactor, GramSchmidtStaysOrthonormalOnANearlyDependentColumn) {
  // Column 2 is column 0 plus a thousandth of a new direction: one pass would leave the float32
  // rounding of column 0 in it; the second pass takes it out.
  const std::size_t r = 64, c = 3;
  auto m = random_matrix(r, c, 8);
  const auto extra = random_matrix(r, 1, 9);
  for (std::size_t k = 0; k < r; ++k) m[k * c + 2] = m[k * c] + 1e-3f * extra[k];
  const auto q = qr_normalize_mgs(m, r, c);
  for (std::size_t i = 0; i < c; ++i)
    for (std::size_t j = 0; j < c; ++j) EXPECT_NEAR(dot_col(q, q, r, c, i, j), i == j ? 1.0 : 0.0, 1e-6);
}

TEST(RsvdFactor, DependentColumnsFailWithTheirIndex) {
  // Columns whose unit vectors are exact in float32, so the repeat leaves an exact zero.
  const std::vector<float> m{1, 1, 1, 1, -1, -1, 1, 1, 1, 1, -1, -1};  // 4 x 3, column 2 repeats column 1
  const std::string dup = "QR normalization failed: near-dependent column at j=2";
  EXPECT_EQ(failure([&] { qr_normalize_mgs(m, 4, 3); }), dup);
  EXPECT_EQ(failure([&] { lu_normalize_with_qr_fallback(m, 4, 3); }), dup);  // pivot 0, then the fallback
  std::vector<float> z = random_matrix(4, 2, 3);
  z[0] = z[2] = z[4] = z[6] = 0.0f;
  EXPECT_EQ(failure([&] { qr_normalize_mgs(z, 4, 2); }), "QR normalization failed: near-dependent column at j=0");
  const std::vector<float> nan{1, NAN, 2, 3};
  EXPECT_EQ(failure([&] { qr_normalize_mgs(nan, 2, 2); }), "QR normalization failed: near-dependent column at j=1");
  EXPECT_EQ(failure([&] { qr_normalize_mgs(z, 3, 2); }), "buffer size mismatch in qr_normalize_mgs");
  EXPECT_EQ(failure([&] { lu_normalize_with_qr_fallback(z, 4, 3); }),
            "buffer size mismatch in lu_normalize_with_qr_fallback");
}

// Largest |Q'Q - I| entry.
double off_identity(const std::vector<float>& q, std::size_t r, std::size_t c) {
  double worst = 0.0;
  for (std::size_t i = 0; i < c; ++i)
    for (std::size_t j = 0; j < c; ++j) worst = std::max(worst, std::fabs(dot_col(q, q, r, c, i, j) - (i == j)));
  return worst;
}

TEST(RsvdFactor, DependentColumnsCanBeReplaced) {
  const auto replace = DependentColumn::Replace;
  // Column 2 repeats column 1: a unit vector orthogonal to the first two takes its place, and
  // those two are the same bits as without it.
  const std::vector<float> m{1, 1, 1, 1, -1, -1, 1, 1, 1, 1, -1, -1};
  const auto q = qr_normalize_mgs(m, 4, 3, replace);
  EXPECT_LT(off_identity(q, 4, 3), 1e-6);
  const std::vector<float> first_two{1, 1, 1, -1, 1, 1, 1, -1};
  const auto q2 = qr_normalize_mgs(first_two, 4, 2);
  for (std::size_t a = 0; a < 4; ++a)
    for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(q[a * 3 + j], q2[a * 2 + j]);
  const LuBasis lu = lu_normalize_with_qr_fallback(m, 4, 3, replace);
  EXPECT_TRUE(lu.orthonormal);
  EXPECT_EQ(lu.basis, q);

  // Three centred columns (exact in float32) and their sum: the one direction left is the
  // constant one, which has only a quarter of each unit vector's length.
  const std::vector<float> centred{1, 1, 1, 3, 1, -1, -1, -1, -1, 1, -1, -1, -1, -1, 1, -1};
  EXPECT_EQ(failure([&] { qr_normalize_mgs(centred, 4, 4); }), "QR normalization failed: near-dependent column at j=3");
  const auto full = qr_normalize_mgs(centred, 4, 4, replace);
  EXPECT_LT(off_identity(full, 4, 4), 1e-6);
  for (std::size_t a = 0; a < 4; ++a) EXPECT_NEAR(std::fabs(full[a * 4 + 3]), 0.5, 1e-6);

  // Every column after the first without length: still a whole orthonormal basis.
  std::vector<float> one(25, 0.0f);
  for (std::size_t a = 0; a < 5; ++a) one[a * 5] = 1.0f;
  EXPECT_LT(off_identity(qr_normalize_mgs(one, 5, 5, replace), 5, 5), 1e-6);

  // Columns that do not fail are untouched; no room (j >= r) and non-finite values still fail.
  const auto random = random_matrix(30, 6, 12);
  EXPECT_EQ(qr_normalize_mgs(random, 30, 6, replace), qr_normalize_mgs(random, 30, 6));
  EXPECT_EQ(failure([&] { qr_normalize_mgs(random_matrix(2, 3, 4), 2, 3, replace); }),
            "QR normalization failed: near-dependent column at j=2");
  const std::vector<float> nan{1, NAN, 2, 3};
  EXPECT_EQ(failure([&] { qr_normalize_mgs(nan, 2, 2, replace); }),
            "QR normalization failed: near-dependent column at j=1");
}

TEST(RsvdFactor, LuBasisOfAWorkedExample) {
  // Pivots 5 (row 2) then 0.8 (row 1 after the first swap): P·M = L·U with
  // L = [[1, 0], [0.2, 1], [0.6, 0.5]] and rows back in place H = [[0.2, 1], [0.6, 0.5], [1, 0]].
  const std::vector<float> m{1, 2, 3, 4, 5, 6};
  const LuBasis b = lu_normalize_with_qr_fallback(m, 3, 2);
  EXPECT_FALSE(b.orthonormal);
  const double n0 = std::sqrt(0.04 + 0.36 + 1.0), n1 = std::sqrt(1.0 + 0.25);
  const double want[6] = {0.2 / n0, 1.0 / n1, 0.6 / n0, 0.5 / n1, 1.0 / n0, 0.0};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(b.basis[i], want[i], 1e-6) << i;
}

TEST(RsvdFactor, LuFallsBackToGramSchmidt) {
  auto m = random_matrix(20, 4, 5);
  EXPECT_FALSE(lu_normalize_with_qr_fallback(m, 20, 4).orthonormal);
  // Fewer rows than columns (and so a dependent column); a pivot not above 1e-10; pivots whose
  // ratio is below 1e-8; a NaN.
  const auto wide = random_matrix(2, 3, 4);
  EXPECT_EQ(failure([&] { lu_normalize_with_qr_fallback(wide, 2, 3); }),
            "QR normalization failed: near-dependent column at j=2");
  auto tiny = m;
  for (std::size_t k = 0; k < 20; ++k) tiny[k * 4 + 3] *= 1e-11f;
  auto skewed = m;
  for (std::size_t k = 0; k < 20; ++k) skewed[k * 4 + 3] *= 1e-9f;
  auto nan = m;
  nan[5] = NAN;
  for (const auto& input : {tiny, skewed}) {
    const LuBasis b = lu_normalize_with_qr_fallback(input, 20, 4);
    EXPECT_TRUE(b.orthonormal);
    EXPECT_EQ(b.basis, qr_normalize_mgs(input, 20, 4));
  }
  EXPECT_EQ(failure([&] { lu_normalize_with_qr_fallback(nan, 20, 4); }),
            "QR normalization failed: near-dependent column at j=1");
}

TEST(RsvdFactor, ThinSvdRecoversAKnownDecomposition) {
  // M = U0 diag(s0) V0' with orthonormal U0 (from Gram-Schmidt) and V0 a rotation.
  const std::size_t r = 40, c = 3;
  const auto u0 = qr_normalize_mgs(random_matrix(r, c, 6), r, c);
  const double s0[3] = {5.0, 2.0, 0.5};
  const double a = 0.3, ca = std::cos(a), sa = std::sin(a);
  const double v0[9] = {ca, -sa, 0, sa, ca, 0, 0, 0, 1};
  std::vector<float> m(r * c);
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) {
      double v = 0;
      for (std::size_t k = 0; k < c; ++k) v += u0[i * c + k] * s0[k] * v0[j * 3 + k];
      m[i * c + j] = static_cast<float>(v);
    }
  const ThinSvd svd = thin_svd_gram(m, r, c, false);
  for (std::size_t k = 0; k < c; ++k) EXPECT_NEAR(svd.s[k], s0[k], 1e-5 * s0[0]);
  // M = U diag(s) V' again, and U has orthonormal columns.
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) {
      double v = 0;
      for (std::size_t k = 0; k < c; ++k) v += svd.u[i * c + k] * svd.s[k] * svd.v[j * c + k];
      EXPECT_NEAR(v, m[i * c + j], 1e-5);
    }
  for (std::size_t i = 0; i < c; ++i)
    for (std::size_t j = 0; j < c; ++j) EXPECT_NEAR(dot_col(svd.u, svd.u, r, c, i, j), i == j ? 1.0 : 0.0, 1e-5);
}

TEST(RsvdFactor, ThinSvdEdgeCases) {
  for (float x : {3.5f, -2.0f, 1e-7f}) {
    const ThinSvd svd = thin_svd_gram(std::vector<float>{x}, 1, 1, false);
    const float s = std::max(std::fabs(x), std::sqrt(1e-12f));
    EXPECT_FLOAT_EQ(svd.s[0], s);
    EXPECT_FLOAT_EQ(std::fabs(svd.v[0]), 1.0f);
    EXPECT_FLOAT_EQ(svd.u[0], x / s * svd.v[0]);
  }
  const ThinSvd zero = thin_svd_gram(std::vector<float>(12, 0.0f), 4, 3, false);
  for (float s : zero.s) EXPECT_FLOAT_EQ(s, std::sqrt(1e-12f));
  for (float u : zero.u) EXPECT_EQ(u, 0.0f);
  EXPECT_EQ(failure([] { thin_svd_gram({}, 0, 3, true); }), "invalid matrix shape for thin SVD");
  EXPECT_EQ(failure([] { thin_svd_gram(std::vector<float>(5), 2, 3, false); }),
            "matrix buffer size mismatch in thin SVD: len=5, expected=6");
}

TEST(RsvdFactor, ThinSvdPollsEvery1024RowsWhenInterruptible) {
  const auto m = random_matrix(2049, 2, 7);
  int polls = 0;
  const CallHooks count{.interrupt = [&] { ++polls; }};
  thin_svd_gram(m, 2049, 2, true, count);
  EXPECT_EQ(polls, 3);  // before rows 0, 1024 and 2048
  polls = 0;
  thin_svd_gram(m, 2049, 2, false, count);
  EXPECT_EQ(polls, 0);
  // The hook's exception ends the call as the hook threw it.
  const CallHooks stop{.interrupt = [] { fail(ErrorKind::KeyboardInterrupt, kInterruptedText); }};
  try {
    thin_svd_gram(m, 2049, 2, true, stop);
    ADD_FAILURE() << "no failure";
  } catch (const BoundaryError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::KeyboardInterrupt);
    EXPECT_EQ(e.message(), "Interrupted by user (Ctrl+C).");
  }
}

TEST(RsvdPower, ConvergenceAndShiftRules) {
  ShiftedPower p(3);
  EXPECT_FALSE(p.converged(0, {10.0f, 5.0f, 1.0f}, 2, 0.5f));  // iteration 0 only records
  EXPECT_TRUE(p.converged(1, {10.5f, 5.1f, 9.0f}, 2, 0.1f));   // the third value is not checked
  EXPECT_FALSE(p.converged(2, {12.0f, 5.1f, 1.0f}, 2, 0.1f));  // 1.5 / 12 = 0.125
  EXPECT_FALSE(p.converged(3, {12.0f, NAN, 1.0f}, 2, 1e30f));  // NaN never converges
  p.update_shift(2.0f);
  EXPECT_FLOAT_EQ(p.alpha(), 1.0f);
  p.update_shift(0.5f);  // below the shift: unchanged
  EXPECT_FLOAT_EQ(p.alpha(), 1.0f);
  p.update_shift(3.0f);
  EXPECT_FLOAT_EQ(p.alpha(), 2.0f);
}

TEST(RsvdPower, SketchIsTheSeededStreamsNormalsInRowOrder) {
  // The sketch is the stream's standard normals, rounded to float, row after row: the matrix
  // and the row-by-row form both follow the stream itself.
  const auto all = gaussian_matrix(42, 5, 3);
  RandomStream stream(42);
  std::vector<float> want(15);
  for (auto& v : want) v = static_cast<float>(standard_normal(stream));
  EXPECT_EQ(all, want);
  GaussianRows rows(42, 3);
  std::vector<float> row(3);
  for (std::size_t r = 0; r < 5; ++r) {
    rows.next(row.data());
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(row[c], want[r * 3 + c]);
  }
}
