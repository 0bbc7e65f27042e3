// Decimal text to float32, correctly rounded (round to nearest, ties to even), as if the
// exact decimal value were rounded once to single precision: never through a double, whose
// first rounding can move a value across a float32 tie.
//
// Accepted, the whole text and nothing else (no white space):
//   [sign] digits [. [digits]] [exponent]  |  [sign] . digits [exponent]
//   [sign] (inf | infinity | nan)            (the words in any case)
// with sign '+' or '-' and exponent (e | E) [sign] digits. Values beyond the float32 range
// give +-infinity, values below half the smallest subnormal +-0. No hexadecimal, no "nan(...)".
#pragma once

#include <cstdint>
#include <string_view>

namespace veskar {

// True and the value in out when text has the form above; false (out unchanged) otherwise.
bool parse_f32(std::string_view text, float& out) noexcept;

// The common short form alone, [-]digits[.[digits]] or [-].digits with at most 7 digits, for
// callers that parse many cells: false (out unchanged) for anything else. The digits make an
// integer below 2^24 and the power of ten is exact in float32, so one division is the
// correctly rounded value.
inline bool parse_f32_short(std::string_view text, float& out) noexcept {
  static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p < end && *p == '-';
  p += negative;
  std::uint32_t mantissa = 0;
  int digits = 0, frac = -1;  // frac: digits after the point, -1 before one
  for (; p < end; ++p) {
    const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
    if (d < 10) {
      if (++digits > 7) return false;
      mantissa = mantissa * 10 + d;
      frac += frac >= 0;
    } else if (*p == '.' && frac < 0) {
      frac = 0;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  float v = static_cast<float>(mantissa);
  if (frac > 0) v /= kPow10[frac];
  out = negative ? -v : v;
  return true;
}

}  // namespace veskar
