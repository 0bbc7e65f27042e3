#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/float_order.hpp"

using veskar::total_order_key;

namespace {

double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// IEEE 754 totalOrder(a, b) restated on the sign and the magnitude bits: a negative value comes
// before a positive one; two positives order by their magnitude bits, two negatives the other way.
bool total_order_less(double a, double b) {
  const auto ua = std::bit_cast<std::uint64_t>(a), ub = std::bit_cast<std::uint64_t>(b);
  const bool na = (ua >> 63) != 0, nb = (ub >> 63) != 0;
  const std::uint64_t ma = ua & ~(std::uint64_t{1} << 63), mb = ub & ~(std::uint64_t{1} << 63);
  if (na != nb) return na;
  return na ? ma > mb : ma < mb;
}

}  // namespace

TEST(FloatOrder, KeysFollowTheTotalOrder) {
  using L = std::numeric_limits<double>;
  // In total order, each strictly before the next.
  const std::vector<double> ordered = {
      from_bits(0xFFFF'FFFF'FFFF'FFFF),  // -NaN, largest payload
      from_bits(0xFFF8'0000'0000'0000),  // -NaN, quiet
      from_bits(0xFFF0'0000'0000'0001),  // -NaN, signalling
      -L::infinity(),
      -L::max(),
      -1.0,
      -L::min(),
      -L::denorm_min(),
      -0.0,
      0.0,
      L::denorm_min(),
      L::min(),
      1.0,
      L::max(),
      L::infinity(),
      from_bits(0x7FF0'0000'0000'0001),  // +NaN, signalling
      L::quiet_NaN(),
      from_bits(0x7FFF'FFFF'FFFF'FFFF),  // +NaN, largest payload
  };
  for (std::size_t i = 0; i < ordered.size(); ++i)
    for (std::size_t j = i + 1; j < ordered.size(); ++j)
      EXPECT_LT(total_order_key(ordered[i]), total_order_key(ordered[j])) << i << " " << j;
}

TEST(FloatOrder, KeysAgreeWithTheRestatementOnRandomBits) {
  std::mt19937_64 rng(20261214);
  std::vector<double> values;
  for (int i = 0; i < 4000; ++i) values.push_back(from_bits(rng()));
  // Neighbours that differ in the last bit, then only in the sign.
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t b = rng();
    values.push_back(from_bits(b));
    values.push_back(from_bits(b ^ 1));
    values.push_back(from_bits(b ^ 1 ^ (std::uint64_t{1} << 63)));
  }
  for (std::size_t i = 0; i + 1 < values.size(); ++i)
    for (std::size_t j : {i + 1, (i * 7919) % values.size()}) {
      const double a = values[i], b = values[j];
      EXPECT_EQ(total_order_key(a) < total_order_key(b), total_order_less(a, b));
      EXPECT_EQ(total_order_key(a) == total_order_key(b),
                std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b));
    }
}
