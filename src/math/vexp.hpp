// Exponential from plain IEEE double operations, for loops that must vectorise.
//
// The reduction and rational form are the classic fdlibm ones: x = k ln2 + r with |r| <= ln2/2
// (k ln2 in two parts, the first exact), c = r - r^2 P(r^2) and e^r = 1 - ((lo - r c/(2 - c)) - hi);
// the error stays within one ulp. Like vlog.hpp, only adds, multiplies, divides and integer
// operations (built without contraction), so the scalar code and every vector clone give the
// same bits on every machine.
#pragma once

#include <bit>
#include <cstdint>

namespace veskar::math {

// Only for -708 <= x <= 709, where e^x is a normal number.
[[gnu::always_inline]] inline double exp_regular(double x) {
  constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10,
                   inv_ln2 = 1.44269504088896338700e+00;
  constexpr double P1 = 1.66666666666666019037e-01, P2 = -2.77777777770155933842e-03, P3 = 6.61375632143793436117e-05,
                   P4 = -1.65339022054652515390e-06, P5 = 4.13813679705723846039e-08;
  // Adding 1.5·2^52 rounds to an integer k held in the low mantissa bits.
  constexpr double shifter = 6755399441055744.0;
  const double shifted = x * inv_ln2 + shifter;
  const double kd = shifted - shifter;
  const double hi = x - kd * ln2_hi;  // kd·ln2_hi is exact
  const double lo = kd * ln2_lo;
  const double r = hi - lo;
  const double t = r * r;
  const double c = r - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
  const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
  // 2^k: the low twelve bits of the shifted sum are k's, two's complement.
  const std::uint64_t scale = (std::bit_cast<std::uint64_t>(shifted) + 1023u) << 52;
  return y * std::bit_cast<double>(scale);
}

}  // namespace veskar::math
