/*
 * Parses strict signed 32-bit decimals for position fields. parse_i32_decimal accumulates digits
 * in 64 bits and stops as soon as the magnitude passes the limit for its sign. parse_position
 * turns any failure into 0.
 */
#include "io/gfcore/site_info.hpp"

namespace veskar::gfcore {

bool parse_i32_decimal(std::string_view text, std::int32_t& out) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  std::int64_t value = 0;
  // The limit depends on the sign, so "-2147483648" is accepted and "+2147483648" is refused.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > limit) return false;
  }
  out = static_cast<std::int32_t>(negative ? -value : value);
  return true;
}

std::int32_t parse_position(std::string_view text) noexcept {
  std::int32_t value = 0;
  return parse_i32_decimal(text, value) ? value : 0;
}

}  // namespace veskar::gfcore
