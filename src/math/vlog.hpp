// Natural logarithm from plain IEEE double operations, for loops that must vectorise.
//
// The reduction and polynomial are the classic fdlibm ones: x = 2^k (1 + f) with
// sqrt(2)/2 <= 1 + f < sqrt(2), s = f / (2 + f), an even polynomial R in s, and
// log x = s (f^2/2 + R) + k ln2_lo - f^2/2 + f + k ln2_hi, summed left to right; the error stays
// within one ulp and log(1) is exactly 0. Every step is a plain add, multiply, divide or integer operation
// (built without contraction), so the scalar code and every vector clone give the same bits on
// every machine. Values that are not positive, normal and finite take std::log.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace veskar::math {

// ln(x) + tiny, tiny far below one ulp of the result (added among the low-order terms, so that
// it costs no rounding of its own). Only for positive, normal, finite x.
[[gnu::always_inline]] inline double log_regular_plus(double x, double tiny) {
  constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
  constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01, Lg3 = 2.857142874366239149e-01,
                   Lg4 = 2.222219843214978396e-01, Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                   Lg7 = 1.479819860511658591e-01;
  const std::uint64_t ix = std::bit_cast<std::uint64_t>(x);
  // Offset the high word so that mantissas from sqrt(2)/2 up fall into exponent k.
  const std::uint64_t hx = (ix >> 32) + (0x3ff00000u - 0x3fe6a09eu);
  const std::uint64_t e = hx >> 20;  // k + 1023
  const std::uint64_t m = ((hx & 0x000fffffu) + 0x3fe6a09eu) << 32 | (ix & 0xffffffffu);
  // k as a double without an int64 conversion: (2^52 + e) - 2^52 - 1023, all exact.
  const double dk = (std::bit_cast<double>(0x4330000000000000ULL | e) - 4503599627370496.0) - 1023.0;
  const double f = std::bit_cast<double>(m) - 1.0;
  const double hfsq = 0.5 * f * f;
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
  const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
  const double R = t2 + t1;
  return (((s * (hfsq + R) + (dk * ln2_lo + tiny)) - hfsq) + f) + dk * ln2_hi;
}

// Only for positive, normal, finite x. (Adding a zero tiny changes no bit.)
[[gnu::always_inline]] inline double log_regular(double x) { return log_regular_plus(x, 0.0); }

// Branch-free (bitwise and) so that loops testing it still vectorise.
[[gnu::always_inline]] inline bool log_is_regular(double x) {
  return static_cast<bool>(static_cast<int>(x >= 2.2250738585072014e-308) &
                           static_cast<int>(x <= 1.7976931348623157e308));
}

// ln(1 + y) for y > 0 with 1 + y finite: the logarithm of the rounded sum plus the rounding
// error it dropped (exact by Fast2Sum) over the sum.
[[gnu::always_inline]] inline double log1p_positive(double y) {
  const double w = 1.0 + y;
  // Both forms computed, then chosen bitwise: a branch would keep loops scalar.
  const double c_large = 1.0 - (w - y), c_small = y - (w - 1.0);
  const std::uint64_t large = 0 - static_cast<std::uint64_t>(y >= 1.0);
  const double c = std::bit_cast<double>((std::bit_cast<std::uint64_t>(c_large) & large) |
                                         (std::bit_cast<std::uint64_t>(c_small) & ~large));
  return log_regular_plus(w, c / w);
}

inline double vlog(double x) { return log_is_regular(x) ? log_regular(x) : std::log(x); }

// out[i] = vlog(in[i]) for i < n (in and out must not overlap): a branch-free pass the compiler
// vectorises, then the rare irregular inputs through std::log.
[[gnu::always_inline]] inline void vlog_array(const double* __restrict in, double* __restrict out, std::size_t n) {
  int irregular = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = log_regular(in[i]);
    irregular |= 1 - static_cast<int>(log_is_regular(in[i]));
  }
  if (!irregular) return;
  for (std::size_t i = 0; i < n; ++i)
    if (!log_is_regular(in[i])) out[i] = std::log(in[i]);
}

}  // namespace veskar::math
