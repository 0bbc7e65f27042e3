// The vectorisable logarithm: within one ulp of the C library's, exact where it must be, and
// the array form equal to the scalar one for every input, irregular ones included.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "math/vlog.hpp"

using veskar::math::vlog;
using veskar::math::vlog_array;

namespace {

// Measures the distance in units of the last place by comparing bit patterns as integers, since
// doubles of one sign order like their bits: 1.0 and the next double up give 1. Equal values, +0
// and -0 included, give 0, and a sign mismatch gives the maximum so it always fails.
std::int64_t ulps(double a, double b) {
  if (a == b) return 0;
  const auto ia = std::bit_cast<std::int64_t>(a), ib = std::bit_cast<std::int64_t>(b);
  if ((ia < 0) != (ib < 0)) return std::numeric_limits<std::int64_t>::max();
  return ia > ib ? ia - ib : ib - ia;
}

}  // namespace

TEST(Vlog, WithinOneUlpOfTheLibrary) {
  std::mt19937_64 g(7);
  // exp of -708 to 709 keeps x normal and finite while spanning nearly every exponent.
  std::uniform_real_distribution<double> near1(0.999, 1.001), mid(0.5, 2.0), expo(-708.0, 709.0);
  std::int64_t worst = 0;
  for (int i = 0; i < 300000; ++i) {
    const double x = i % 3 == 0 ? near1(g) : i % 3 == 1 ? mid(g) : std::exp(expo(g));
    worst = std::max(worst, ulps(vlog(x), std::log(x)));
  }
  EXPECT_LE(worst, 1);
  for (double x : {1.0, 2.0, 0.5, 1e-300, 2.2250738585072014e-308, 1.7976931348623157e308, 0.25, 4.0})
    EXPECT_LE(ulps(vlog(x), std::log(x)), 1) << x;
  // The result must be exactly +0, not merely within one ulp.
  EXPECT_EQ(vlog(1.0), 0.0);
  EXPECT_FALSE(std::signbit(vlog(1.0)));
}

TEST(Vlog, IrregularInputsAndArrays) {
  const double inf = std::numeric_limits<double>::infinity();
  const double sub = 4.9406564584124654e-324;
  EXPECT_EQ(vlog(0.0), -inf);
  EXPECT_EQ(vlog(-0.0), -inf);
  EXPECT_TRUE(std::isnan(vlog(-1.0)));
  EXPECT_TRUE(std::isnan(vlog(std::nan(""))));
  EXPECT_EQ(vlog(inf), inf);
  // The smallest subnormal must match the library exactly.
  EXPECT_EQ(vlog(sub), std::log(sub));
  std::vector<double> in{0.3, 0.0, 7.5, -2.0, sub, inf, 1.0, std::nan(""), 1e-200, 123.0, 0.999999};
  // Appends 40 regular values, giving 51 inputs in all.
  for (int i = 0; i < 40; ++i) in.push_back(0.01 * (i + 1));
  std::vector<double> out(in.size());
  vlog_array(in.data(), out.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double want = vlog(in[i]);
    // NaN never equals itself, so two NaNs count as a match.
    EXPECT_TRUE(out[i] == want || (std::isnan(out[i]) && std::isnan(want))) << in[i];
  }
}
