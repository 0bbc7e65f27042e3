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

#include <string_view>

namespace veskar {

// True and the value in out when text has the form above; false (out unchanged) otherwise.
bool parse_f32(std::string_view text, float& out) noexcept;

}  // namespace veskar
