// Numbers as text, shared by the setting readers, the tree writers and the table readers and
// writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veskar {

// The standard decimal floating-point syntax, nothing around it: an optional sign, then
// digits with an optional point (at least one digit) and an optional exponent (e or E, an
// optional sign, digits); or inf, infinity, nan in any case, optionally signed. No hex, no
// white space. Correctly rounded; magnitudes beyond the range give infinity or zero.
std::optional<double> parse_f64(std::string_view s);

// The same syntax rounded once to single precision, from the exact decimal value: never
// through a double, whose first rounding can move a value across a float32 tie.
std::optional<float> parse_f32(std::string_view s);

// A decimal of at most 7 digits as float32, given its digits as one integer and how many of
// them follow the point: both operands of the one division are exact (an integer below 2^24
// and a power of ten up to 10^7), so the quotient is correctly rounded.
inline float f32_from_short_decimal(std::uint32_t digits, int after_point, bool negative) noexcept {
  static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};
  float v = static_cast<float>(digits);
  if (after_point > 0) v /= kPow10[after_point];
  return negative ? -v : v;
}

// Plain fixed-point text with `decimals` digits after the point, correctly rounded (exact
// ties to even); never "-0.000…" (a value that rounds to zero has no sign). NaN is written
// "NaN" and infinities "inf" / "-inf".
void append_fixed(std::string& out, double value, int decimals);

// The shortest text that reads back as the same double (exponent form where that is shorter,
// as "1e-300"); NaN, infinities and the sign of zero as append_fixed writes them. For messages
// that show a value the caller gave.
std::string shortest_text(double value);
// The same text written at `out` (at least 32 bytes); returns its end.
char* shortest_chars(double value, char* out);

}  // namespace veskar
