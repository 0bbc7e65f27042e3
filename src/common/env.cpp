#include "common/env.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/utf8.hpp"

namespace veskar {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For an unsigned decimal already checked against the grammar, with a non-zero digit: whether
// its value is at least 1, i.e. whether a range error is an overflow rather than an underflow.
bool decimal_order_positive(std::string_view s) {
  const std::size_t e = s.find_first_of("eE");
  const std::string_view mant = s.substr(0, e);
  const std::size_t point = std::min(mant.find('.'), mant.size());
  const std::size_t first = mant.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // Power of ten of the first non-zero digit, before the exponent (saturated: a range error
  // needs hundreds of places at most, so the clamp changes no sign).
  constexpr long long kCap = 1'000'000'000'000LL;
  long long order = first < point ? static_cast<long long>(std::min<std::size_t>(point - first - 1, kCap))
                                  : -static_cast<long long>(std::min<std::size_t>(first - point, kCap));
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    const bool neg = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    for (; i < s.size(); ++i) exp = std::min(exp * 10 + (s[i] - '0'), kCap);
    if (neg) exp = -exp;
  }
  return order + exp >= 0;
}

}  // namespace

std::optional<std::string_view> trim_env_value(std::string_view value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  return trim_unicode_space(value);
}

std::optional<std::uint64_t> parse_env_uint(std::string_view value) {
  auto t = trim_env_value(value);
  if (!t || t->empty()) return std::nullopt;
  std::string_view s = *t;
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<double> parse_env_f64(std::string_view value) {
  auto t = trim_env_value(value);
  if (!t || t->empty()) return std::nullopt;
  std::string_view s = *t;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (ascii_iequal(s, "inf") || ascii_iequal(s, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (ascii_iequal(s, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  // digits [. digits] [e [sign] digits], at least one mantissa digit
  std::size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0.0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Out of range still yields the correctly rounded limit (0 or infinity).
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v unchanged on range errors: the decimal magnitude of the value (the
    // place of its first non-zero digit plus the exponent) tells underflow from overflow, so
    // 0.000…1 and 1000…0e-5 go the right way however many digits they carry.
    v = decimal_order_positive(s) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -v : v;
}

std::optional<bool> parse_env_bool(std::string_view value) {
  auto t = trim_env_value(value);
  if (!t) return std::nullopt;
  for (std::string_view w : {"1", "y", "on", "yes", "true"})
    if (ascii_iequal(*t, w)) return true;
  return false;
}

double env_f64(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  return parse_env_f64(v).value_or(fallback);
}

bool env_bool(const char* name, bool fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  return parse_env_bool(v).value_or(fallback);
}

std::uint64_t env_uint(const char* name, std::uint64_t fallback) { return env_opt_uint(name).value_or(fallback); }

std::optional<std::uint64_t> env_opt_uint(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return parse_env_uint(v);
}

std::optional<EnvWord> env_word(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  const auto t = trim_env_value(v);
  if (!t) return std::nullopt;
  return EnvWord{v, std::string(*t)};
}

}  // namespace veskar
