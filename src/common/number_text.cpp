#include "common/number_text.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "common/utf8.hpp"

namespace veskar {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Eight bytes at p as one little-endian word, and whether they are all ASCII digits.
std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}
bool eight_digits(std::uint64_t w) noexcept {
  return ((w & 0xF0F0F0F0F0F0F0F0ull) | (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
         0x3333333333333333ull;
}
// The value of eight ASCII digits (eight_digits true), the first byte the most significant.
std::uint32_t eight_digit_value(std::uint64_t w) noexcept {
  constexpr std::uint64_t kMask = 0x000000FF000000FFull;
  constexpr std::uint64_t kMul1 = 100 + (1000000ull << 32), kMul2 = 1 + (10000ull << 32);
  w -= 0x3030303030303030ull;
  w = (w * 10) + (w >> 8);
  return static_cast<std::uint32_t>(((w & kMask) * kMul1 + ((w >> 16) & kMask) * kMul2) >> 32);
}

// Reads the run of digits of s from i on into u (u * 10 + digit each; it wraps past 19
// digits, which the caller ignores) and counts them; returns the index after the run.
[[gnu::always_inline]] inline std::size_t read_digits(std::string_view s, std::size_t i, std::uint64_t& u,
                                                      std::size_t& count) noexcept {
  while (s.size() - i >= 8) {
    const std::uint64_t w = load8(s.data() + i);
    if (!eight_digits(w)) break;
    u = u * 100000000u + eight_digit_value(w);
    i += 8;
    count += 8;
  }
  while (i < s.size() && is_digit(s[i])) u = u * 10 + static_cast<std::uint64_t>(s[i++] - '0'), ++count;
  return i;
}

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

// u * 10^e10 correctly rounded, for u below 10^19 (the 17 significant digits of a double's
// shortest text): through the x87's 64-bit significand, in which u and 10^k for k <= 27 (2^k
// times 5^k, below 2^64) are exact, so the product or quotient is rounded once to 64 bits.
// Rounding that to 53 bits gives the correctly rounded double unless it lies exactly on a
// midpoint between two doubles (low 11 bits 10000000000): the exact value may then lie on
// either side, and nullopt sends the caller to the general conversion, as does any other
// machine or an exponent out of that range.
std::optional<double> scaled_once(std::uint64_t u, int e10) noexcept {
#if (defined(__x86_64__) || defined(__i386__)) && LDBL_MANT_DIG == 64
  if (e10 < -27 || e10 > 27) return std::nullopt;
  static constexpr long double kPow10[28] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
                                             1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
                                             1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
  const auto m = static_cast<long double>(u);
  const long double q = e10 < 0 ? m / kPow10[-e10] : m * kPow10[e10];
  std::uint64_t significand;
  std::memcpy(&significand, &q, sizeof significand);  // the low 8 bytes of the 80-bit format
  if ((significand & 0x7FF) == 0x400) return std::nullopt;
  return static_cast<double>(q);
#else
  (void)u;
  (void)e10;
  return std::nullopt;
#endif
}

template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!s.empty() && !is_digit(s[0]) && s[0] != '.') {
    if (ascii_iequal(s, "inf") || ascii_iequal(s, "infinity")) {
      const T inf = std::numeric_limits<T>::infinity();
      return negative ? -inf : inf;
    }
    if (ascii_iequal(s, "nan")) {
      const T nan = std::numeric_limits<T>::quiet_NaN();
      return negative ? -nan : nan;
    }
    return std::nullopt;
  }
  // digits [. digits] [e [sign] digits], at least one mantissa digit
  // The digits are gathered as they are checked; the value is used only when there are at
  // most 19 of them, so the wrap-around of longer mantissas does not matter.
  std::size_t mantissa_digits = 0;
  std::uint64_t u = 0;
  std::size_t i = read_digits(s, 0, u, mantissa_digits);
  const std::size_t int_digits = mantissa_digits;
  if (i < s.size() && s[i] == '.') i = read_digits(s, i + 1, u, mantissa_digits);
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
    if (mantissa_digits <= 19 && s.size() - mantissa_end <= 4) {
      int e10 = -static_cast<int>(mantissa_digits - int_digits);
      if (mantissa_end < s.size()) {
        std::size_t j = mantissa_end + 1;
        const bool neg_exp = s[j] == '-';
        if (s[j] == '+' || s[j] == '-') ++j;
        int e = 0;
        for (; j < s.size(); ++j) e = e * 10 + (s[j] - '0');
        e10 += neg_exp ? -e : e;
      }
      if (mantissa_digits <= 15 && e10 >= -22 && e10 <= 22) {
        static constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const auto m = static_cast<double>(u);
        const double v = e10 < 0 ? m / kPow10[-e10] : m * kPow10[e10];
        return negative ? -v : v;
      }
      if (const std::optional<double> v = scaled_once(u, e10)) return negative ? -*v : *v;
    }
  } else {
    if (mantissa_end == s.size() && mantissa_digits <= 7) {
      return f32_from_short_decimal(static_cast<std::uint32_t>(u), static_cast<int>(mantissa_digits - int_digits),
                                    negative);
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

char* shortest_chars(double value, char* out) {
  const auto put = [&](std::string_view t) { return std::copy(t.begin(), t.end(), out); };
  if (std::isnan(value)) return put("NaN");
  if (std::isinf(value)) return put(value < 0 ? "-inf" : "inf");
  if (value == 0.0) value = 0.0;
  return std::to_chars(out, out + 32, value).ptr;
}

std::string shortest_text(double value) {
  char buf[32];
  return std::string(buf, shortest_chars(value, buf));
}

}  // namespace veskar
