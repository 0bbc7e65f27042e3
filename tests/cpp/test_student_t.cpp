/*
 * Checks the two-sided Student t p-value: special inputs and the floor kMinPValue, symmetry in t,
 * agreement with the Cauchy formula at one degree of freedom and with the normal tail at very
 * large df, and continuity where the continued fraction switches form. The batched routine and the
 * eight-lane AVX-512 continued fraction must match the scalar functions bit for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "math/student_t.hpp"
#include "math/student_t_lanes.hpp"

using veskar::math::kMinPValue;
using veskar::math::student_t_two_sided_p;

TEST(StudentT, SpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // t = 0 gives exactly 1 for every tested df.
  for (std::uint32_t df : {1u, 2u, 7u, 1000u}) EXPECT_EQ(student_t_two_sided_p(df, 0.0), 1.0) << df;
  EXPECT_TRUE(std::isnan(student_t_two_sided_p(5, std::nan(""))));
  EXPECT_EQ(student_t_two_sided_p(5, inf), kMinPValue);
  EXPECT_EQ(student_t_two_sided_p(5, -inf), kMinPValue);
  // df 0 returns the floor for any nonzero t and 1 for t = 0.
  EXPECT_EQ(student_t_two_sided_p(0, 1.5), kMinPValue);
  EXPECT_EQ(student_t_two_sided_p(0, 0.0), 1.0);
  EXPECT_EQ(student_t_two_sided_p(10, 1e200), kMinPValue);  // t·t overflows
  EXPECT_EQ(student_t_two_sided_p(10, 1e-200), 1.0);        // t·t + d == d
}

TEST(StudentT, SymmetricInT) {
  // Exact equality: the result depends only on |t|.
  for (double t : {0.3, 1.7, 4.2, 25.0, 400.0})
    for (std::uint32_t df : {1u, 3u, 40u, 5000u})
      EXPECT_EQ(student_t_two_sided_p(df, t), student_t_two_sided_p(df, -t));
}

TEST(StudentT, CauchyCaseAndNormalLimit) {
  for (double t : {0.01, 0.5, 1.0, 3.0, 50.0, 1e4}) {
    // With df 1 the distribution is Cauchy, so p = 1 − (2/π)·atan|t|.
    const double cauchy = 1.0 - 2.0 / std::numbers::pi * std::atan(std::fabs(t));
    EXPECT_NEAR(student_t_two_sided_p(1, t), cauchy, 1e-13) << t;
  }
  for (double t : {0.5, 2.0, 4.0}) {
    const double normal = std::erfc(t / std::sqrt(2.0));
    // the t tail exceeds the normal one by about (t^4 + 2t^2 ... )/(4 df) relative
    EXPECT_NEAR(student_t_two_sided_p(4000000, t), normal, 1e-4 * normal) << t;
  }
}

TEST(StudentT, BranchesMeetSmoothly) {
  // The two continued-fraction branches switch at x = (a + 1)/(a + 2.5).
  for (std::uint32_t df : {2u, 9u, 60u}) {
    const double a = df / 2.0;
    // Inverting x = df/(df + t²) gives t0 = √(df(1 − x0)/x0); for df 2, a = 1, x0 = 2/3.5 and t0 =
    // √1.5 ≈ 1.22, and scaling t0 by 1 ± 1e-12 lands just either side of the switch.
    const double x0 = (a + 1.0) / (a + 2.5);
    const double t0 = std::sqrt(df * (1.0 - x0) / x0);
    const double below = student_t_two_sided_p(df, t0 * (1 + 1e-12));
    const double above = student_t_two_sided_p(df, t0 * (1 - 1e-12));
    EXPECT_NEAR(below, above, 1e-10 * above) << df;
  }
}

TEST(StudentT, ManyEqualsOneByOneBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> t = {0.0, -0.0, std::nan(""), inf, -inf, 1e200, 1e-200, 37.0, -1e5};
  std::uint64_t state = 88172645463325252ull;
  // A xorshift64 step; the top 53 bits over 2⁵³ give u in [0, 1), and k % 7 scales u − 0.5 by a
  // power of ten from 10⁻² to 10⁴.
  for (int k = 0; k < 400; ++k) {  // both continued-fraction forms, all magnitudes
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
    t.push_back((u - 0.5) * std::pow(10.0, static_cast<double>(k % 7) - 2.0));
  }
  for (std::uint32_t df : {0u, 1u, 2u, 5u, 31u, 4988u, 1000000u}) {
    const veskar::math::StudentT dist(df);
    std::vector<double> many(t.size());
    // uneven batch sizes: full groups of eight, partial groups and single values
    std::vector<double> whole(t.size());
    // Batch lengths cycle 1, 2, …, 13, 1, …, and the last one is clipped to the values that
    // remain.
    for (std::size_t start = 0, len = 1; start < t.size(); start += len, len = len % 13 + 1) {
      const std::size_t count = std::min(len, t.size() - start);
      veskar::math::student_t_two_sided_p_many(dist, t.data() + start, many.data() + start, count);
    }
    // and in one call: full pieces that mix every form and tail
    veskar::math::student_t_two_sided_p_many(dist, t.data(), whole.data(), t.size());
    for (std::size_t k = 0; k < t.size(); ++k) {
      const double one = student_t_two_sided_p(df, t[k]);
      // NaN results are checked with isnan, not by bits.
      if (std::isnan(one)) {
        EXPECT_TRUE(std::isnan(many[k]) && std::isnan(whole[k]));
      } else {
        EXPECT_EQ(std::memcmp(&one, &many[k], sizeof one), 0)
            << "df=" << df << " t=" << t[k] << " " << one << " " << many[k];
        EXPECT_EQ(std::memcmp(&one, &whole[k], sizeof one), 0)
            << "df=" << df << " t=" << t[k] << " " << one << " " << whole[k];
      }
    }
  }
}

TEST(StudentT, EightLaneFractionEqualsScalarBitForBit) {
  // The AVX-512 lanes called directly (the dispatcher picks them only on such processors),
  // each lane with its own arguments of either form so that lanes stop at different terms.
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512dq")) GTEST_SKIP() << "no AVX-512";
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto uniform = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int round = 0; round < 300; ++round) {
    double a[8], b[8], x[8], got[8];
    veskar::math::CfTerms tables[8];
    const veskar::math::CfTerms* terms[8];
    for (int l = 0; l < 8; ++l) {
      // half_df runs from 0.5·2 = 1 up to about 5·10⁶; upper lanes take a = 0.5, b = half_df and x
      // at most 0.5, the others swap a and b with x up to 1, and x reaches down to 10⁻¹².
      const double half_df = 0.5 * std::floor(std::pow(10.0, 7.0 * uniform()) + 1.0);
      const bool upper = uniform() < 0.5;
      a[l] = upper ? 0.5 : half_df;
      b[l] = upper ? half_df : 0.5;
      x[l] = std::pow(10.0, -12.0 * uniform()) * (upper ? 0.5 : 1.0);
      // Each lane's terms are filled from its own a and b before the eight-lane call, which reads
      // them through the terms pointers.
      veskar::math::fill_cf_terms(a[l], b[l], tables[l]);
      terms[l] = &tables[l];
    }
    veskar::math::incomplete_beta_cf8_avx512(terms, x, got);
    for (int l = 0; l < 8; ++l) {
      const double want = veskar::math::incomplete_beta_cf(a[l], b[l], x[l]);
      EXPECT_EQ(std::memcmp(&want, &got[l], sizeof want), 0) << "a=" << a[l] << " b=" << b[l] << " x=" << x[l];
    }
  }
}
