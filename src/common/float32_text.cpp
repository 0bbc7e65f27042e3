/*
 * Converts decimal text to a float. The short form goes through parse_f32_short; anything else is
 * checked here against the grammar, one character at a time, and then handed to std::from_chars.
 * While scanning, the code records the decimal order of the first non-zero digit and the exponent.
 * Those two values decide between infinity and zero when from_chars reports a range error.
 */
#include "common/float32_text.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace veskar {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Lowers only the text's ASCII capitals, so `word` must already be lower case; a length mismatch
// fails at once.
bool word_iequal(const char* p, const char* end, std::string_view word) noexcept {
  if (static_cast<std::size_t>(end - p) != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Exponents are saturated here: a range error needs a few hundred places at most.
constexpr long long kExpCap = 1'000'000'000'000LL;

}  // namespace

bool parse_f32(std::string_view text, float& out) noexcept {
  if (parse_f32_short(text, out)) return true;
  const char* p = text.data();
  const char* const end = p + text.size();
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* const body = p;
  float value;

  int n_digits = 0, n_frac = 0;
  long long first_nonzero_order = 0;  // power of ten of the first non-zero digit
  bool nonzero = false;
  int n_int = 0;
  for (; p < end && is_digit(*p); ++p, ++n_int) {
    if (!nonzero && *p != '0') nonzero = true, first_nonzero_order = -n_int;  // adjusted below
    ++n_digits;
  }
  // An integer digit at index k of n_int digits has order n_int - 1 - k: for "00123" the first
  // non-zero digit has k = 2 and n_int = 5, giving order 2.
  if (nonzero) first_nonzero_order += n_int - 1;
  if (p < end && *p == '.') {
    ++p;
    for (; p < end && is_digit(*p); ++p) {
      ++n_frac;
      if (!nonzero && *p != '0') nonzero = true, first_nonzero_order = -n_frac;
      ++n_digits;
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
  long long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    const char* const exp_digits = p;
    for (; p < end && is_digit(*p); ++p) exponent = std::min(exponent * 10 + (*p - '0'), kExpCap);
    if (p == exp_digits) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (p != end) return false;

  // body starts after the sign, which from_chars refuses when it is '+'; the sign is applied to
  // the result afterwards.
  const auto r = std::from_chars(body, end, value, std::chars_format::general);
  if (r.ptr != end) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves value unset: the magnitude tells overflow from underflow.
    value = first_nonzero_order + exponent >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

}  // namespace veskar
