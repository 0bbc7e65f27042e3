#include "common/float32_text.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace veskar {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool word_iequal(const char* p, const char* end, std::string_view word) noexcept {
  if (static_cast<std::size_t>(end - p) != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Powers of ten that float32 holds exactly (5^10 < 2^24).
constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};
// Fewer digits than this make an integer below 2^24, exact in float32.
constexpr int kFastDigits = 7;
// Exponents are saturated here: a range error needs a few hundred places at most.
constexpr long long kExpCap = 1'000'000'000'000LL;

}  // namespace

bool parse_f32(std::string_view text, float& out) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* const body = p;
  float value;

  std::uint32_t mantissa = 0;  // the digits while there are at most kFastDigits
  int n_digits = 0, n_frac = 0;
  long long first_nonzero_order = 0;  // power of ten of the first non-zero digit
  bool nonzero = false;
  int n_int = 0;
  for (; p < end && is_digit(*p); ++p, ++n_int) {
    if (!nonzero && *p != '0') nonzero = true, first_nonzero_order = -n_int;  // adjusted below
    if (++n_digits <= kFastDigits) mantissa = mantissa * 10 + static_cast<std::uint32_t>(*p - '0');
  }
  if (nonzero) first_nonzero_order += n_int - 1;
  if (p < end && *p == '.') {
    ++p;
    for (; p < end && is_digit(*p); ++p) {
      ++n_frac;
      if (!nonzero && *p != '0') nonzero = true, first_nonzero_order = -n_frac;
      if (++n_digits <= kFastDigits) mantissa = mantissa * 10 + static_cast<std::uint32_t>(*p - '0');
    }
  }
  if (n_digits == 0) {
    if (word_iequal(body, end, "inf") || word_iequal(body, end, "infinity")) {
      value = std::numeric_limits<float>::infinity();
    } else if (word_iequal(body, end, "nan")) {
      value = std::numeric_limits<float>::quiet_NaN();
    } else {
      return false;
    }
    out = negative ? -value : value;
    return true;
  }
  bool has_exponent = false;
  long long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    has_exponent = true;
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    const char* const exp_digits = p;
    for (; p < end && is_digit(*p); ++p) exponent = std::min(exponent * 10 + (*p - '0'), kExpCap);
    if (p == exp_digits) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (p != end) return false;

  if (!has_exponent && n_digits <= kFastDigits) {
    // Both operands are exact, so the one IEEE division is the correctly rounded quotient.
    value = static_cast<float>(mantissa) / kPow10[n_frac];
  } else {
    const auto r = std::from_chars(body, end, value, std::chars_format::general);
    if (r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves value unset: the magnitude tells overflow from underflow.
      value = first_nonzero_order + exponent >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (r.ec != std::errc()) {
      return false;
    }
  }
  out = negative ? -value : value;
  return true;
}

}  // namespace veskar
