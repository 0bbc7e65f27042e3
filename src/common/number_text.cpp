#include "common/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "common/utf8.hpp"

namespace veskar {

namespace {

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

template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (ascii_iequal(s, "inf") || ascii_iequal(s, "infinity")) {
    const T inf = std::numeric_limits<T>::infinity();
    return negative ? -inf : inf;
  }
  if (ascii_iequal(s, "nan")) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    return negative ? -nan : nan;
  }
  // digits [. digits] [e [sign] digits], at least one mantissa digit
  std::size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  const std::size_t int_digits = mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if constexpr (std::is_same_v<T, double>) {
    // At most 15 digits make an exact integer M below 2^53, and 10^k is exact for k <= 22: then
    // M * 10^k or M / 10^k is one correctly rounded operation, the same value the general
    // conversion gives.
    if (mantissa_digits <= 15 && s.size() - mantissa_end <= 4) {
      std::uint64_t u = 0;
      for (std::size_t j = 0; j < mantissa_end; ++j)
        if (s[j] != '.') u = u * 10 + static_cast<std::uint64_t>(s[j] - '0');
      int e10 = -static_cast<int>(mantissa_digits - int_digits);
      if (mantissa_end < s.size()) {
        std::size_t j = mantissa_end + 1;
        const bool neg_exp = s[j] == '-';
        if (s[j] == '+' || s[j] == '-') ++j;
        int e = 0;
        for (; j < s.size(); ++j) e = e * 10 + (s[j] - '0');
        e10 += neg_exp ? -e : e;
      }
      if (e10 >= -22 && e10 <= 22) {
        static constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const auto m = static_cast<double>(u);
        const double v = e10 < 0 ? m / kPow10[-e10] : m * kPow10[e10];
        return negative ? -v : v;
      }
    }
  } else {
    if (mantissa_end == s.size() && mantissa_digits <= 7) {
      std::uint32_t u = 0;
      for (char c : s)
        if (c != '.') u = u * 10 + static_cast<std::uint32_t>(c - '0');
      return f32_from_short_decimal(u, static_cast<int>(mantissa_digits - int_digits), negative);
    }
  }
  T v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Out of range still yields the correctly rounded limit (0 or infinity).
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v unchanged on range errors: the decimal magnitude of the value (the
    // place of its first non-zero digit plus the exponent) tells underflow from overflow, so
    // 0.000…1 and 1000…0e-5 go the right way however many digits they carry.
    v = decimal_order_positive(s) ? std::numeric_limits<T>::infinity() : T{0};
  }
  return negative ? -v : v;
}

}  // namespace

std::optional<double> parse_f64(std::string_view s) { return parse_decimal<double>(s); }
std::optional<float> parse_f32(std::string_view s) { return parse_decimal<float>(s); }

void append_fixed(std::string& out, double value, int decimals) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  if (value == 0.0) value = 0.0;  // drop the sign of -0.0
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, decimals);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  // A tiny negative value rounds to "-0.000…": print it without the sign.
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string_view::npos) text.remove_prefix(1);
  out.append(text);
}

}  // namespace veskar
