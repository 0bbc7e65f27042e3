// Products of counts and settings that may be as large as 2^64 - 1: the result stops at the
// largest value instead of wrapping to a small one.
#pragma once

#include <cstdint>
#include <limits>

namespace veskar {

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t p;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

}  // namespace veskar
