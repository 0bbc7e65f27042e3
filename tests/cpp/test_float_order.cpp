#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "common/float_order.hpp"

using veskar::total_order_key;

namespace {

template <class T>
using BitsOf = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

template <class T>
T from_bits(BitsOf<T> b) {
  return std::bit_cast<T>(b);
}

// IEEE 754 totalOrder(a, b) restated on the sign and the magnitude bits: a negative value comes
// before a positive one; two positives order by their magnitude bits, two negatives the other way.
template <class T>
bool total_order_less(T a, T b) {
  using U = BitsOf<T>;
  constexpr U sign = U{1} << (8 * sizeof(T) - 1);
  const U ua = std::bit_cast<U>(a), ub = std::bit_cast<U>(b);
  const bool na = (ua & sign) != 0, nb = (ub & sign) != 0;
  const U ma = ua & ~sign, mb = ub & ~sign;
  if (na != nb) return na;
  return na ? ma > mb : ma < mb;
}

// In total order, each strictly before the next.
template <class T>
std::vector<T> ordered_values() {
  using L = std::numeric_limits<T>;
  using U = BitsOf<T>;
  constexpr U sign = U{1} << (8 * sizeof(T) - 1);
  const U inf = std::bit_cast<U>(L::infinity()), quiet = std::bit_cast<U>(L::quiet_NaN());
  return {
      from_bits<T>(~U{0}),             // -NaN, largest payload
      from_bits<T>(quiet | sign),      // -NaN, quiet
      from_bits<T>((inf + 1) | sign),  // -NaN, signalling
      -L::infinity(),
      -L::max(),
      T(-1),
      -L::min(),
      -L::denorm_min(),
      T(-0.0),
      T(0.0),
      L::denorm_min(),
      L::min(),
      T(1),
      L::max(),
      L::infinity(),
      from_bits<T>(inf + 1),  // +NaN, signalling
      L::quiet_NaN(),
      from_bits<T>(~sign),  // +NaN, largest payload
  };
}

template <class T>
void expect_total_order() {
  const std::vector<T> ordered = ordered_values<T>();
  for (std::size_t i = 0; i < ordered.size(); ++i)
    for (std::size_t j = i + 1; j < ordered.size(); ++j)
      EXPECT_LT(total_order_key(ordered[i]), total_order_key(ordered[j])) << sizeof(T) << ": " << i << " " << j;
}

template <class T>
void expect_restatement_on_random_bits() {
  using U = BitsOf<T>;
  constexpr U sign = U{1} << (8 * sizeof(T) - 1);
  std::mt19937_64 rng(20261214);
  std::vector<T> values;
  for (int i = 0; i < 4000; ++i) values.push_back(from_bits<T>(static_cast<U>(rng())));
  // Neighbours that differ in the last bit, then only in the sign.
  for (int i = 0; i < 1000; ++i) {
    const U b = static_cast<U>(rng());
    values.push_back(from_bits<T>(b));
    values.push_back(from_bits<T>(b ^ 1));
    values.push_back(from_bits<T>(b ^ 1 ^ sign));
  }
  for (std::size_t i = 0; i + 1 < values.size(); ++i)
    for (std::size_t j : {i + 1, (i * 7919) % values.size()}) {
      const T a = values[i], b = values[j];
      EXPECT_EQ(total_order_key(a) < total_order_key(b), total_order_less(a, b)) << sizeof(T);
      EXPECT_EQ(total_order_key(a) == total_order_key(b), std::bit_cast<U>(a) == std::bit_cast<U>(b)) << sizeof(T);
    }
}

}  // namespace

TEST(FloatOrder, KeysFollowTheTotalOrder) {
  expect_total_order<double>();
  expect_total_order<float>();
}

TEST(FloatOrder, KeysAgreeWithTheRestatementOnRandomBits) {
  expect_restatement_on_random_bits<double>();
  expect_restatement_on_random_bits<float>();
}
