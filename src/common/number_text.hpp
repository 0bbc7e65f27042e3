// Numbers as text, shared by the setting readers, the tree writers and the table readers and
// writers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veskar {

// The standard decimal floating-point syntax, nothing around it: an optional sign, then
// digits with an optional point (at least one digit) and an optional exponent (e or E, an
// optional sign, digits); or inf, infinity, nan in any case, optionally signed. No hex, no
// white space. Correctly rounded; magnitudes beyond the range give infinity or zero.
std::optional<double> parse_f64(std::string_view s);

// Plain fixed-point text with `decimals` digits after the point, correctly rounded (exact
// ties to even); never "-0.000…" (a value that rounds to zero has no sign). NaN is written
// "NaN" and infinities "inf" / "-inf".
void append_fixed(std::string& out, double value, int decimals);

}  // namespace veskar
