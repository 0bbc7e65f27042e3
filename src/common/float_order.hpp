// The IEEE 754 total order of floats and doubles as integer keys, for sorts and heaps that
// must give every value a place, NaN included:
//   -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN,
// NaNs among themselves by payload (a larger payload further out). Two keys are equal exactly
// when the bits are, so -0.0 and +0.0 differ and a NaN equals only itself.
#pragma once

#include <bit>
#include <cstdint>

namespace veskar {

// The bits read as a signed integer already order the non-negative values; a negative value
// flips every bit but the sign, so that a larger magnitude gives a smaller key.
constexpr std::int64_t total_order_key(double x) noexcept {
  const auto i = std::bit_cast<std::int64_t>(x);
  return i < 0 ? i ^ INT64_MAX : i;
}

constexpr std::int32_t total_order_key(float x) noexcept {
  const auto i = std::bit_cast<std::int32_t>(x);
  return i < 0 ? i ^ INT32_MAX : i;
}

}  // namespace veskar
