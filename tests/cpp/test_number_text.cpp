// Numbers as text: the decimal syntax against the C library's reading, and fixed-point output.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/number_text.hpp"

using veskar::append_fixed;
using veskar::parse_f64;
using veskar::shortest_text;

// Builds 20000 strings, cycling through five shapes by i % 5. Each must parse, equal strtod's
// result and carry the same sign bit; the first mismatch stops the test and prints the string.
TEST(NumberText, ParsesAsStrtodDoes) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    switch (i % 5) {
      case 4: {  // short mantissas with a point anywhere and exponents around the exact-power range
        std::string digits = std::to_string(rng() % 1000000000000000ull);
        const std::size_t point = rng() % (digits.size() + 1);
        s = digits.substr(0, point) + "." + digits.substr(point);
        if (point == 0 && digits.empty()) s = "0.5";
        // Exponents run from -30 to 30.
        s.append("e").append(std::to_string(static_cast<int>(rng() % 61) - 30));
        break;
      }
      case 0: s = std::to_string(rng() % 100000000000000000ull); break;  // integers up to 17 digits
      case 1: s = std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000000000); break;
      // Exponents down to -319 reach the subnormal range and underflow to zero.
      case 2: s = std::to_string(rng() % 10) + "." + std::to_string(rng()) + "e-" + std::to_string(rng() % 320); break;
      default:
        s.assign(1, '-');
        s.append(std::to_string(rng() % 1000000000000000ull)).append("e").append(std::to_string(rng() % 20));
        break;
    }
    const auto v = parse_f64(s);
    ASSERT_TRUE(v.has_value()) << s;
    const double ref = std::strtod(s.c_str(), nullptr);
    ASSERT_EQ(*v, ref) << s;
    ASSERT_EQ(std::signbit(*v), std::signbit(ref)) << s;
  }
}

TEST(NumberText, LongMantissasParseAsStrtodDoes) {
  // Mantissas of 16 to 19 digits (a double's shortest text has up to 17) with exponents around
  // the range read through 64-bit significands, and integers on and beside the midpoints
  // between doubles, where a second rounding would go wrong: bit for bit as strtod.
  std::mt19937_64 rng(19);
  std::vector<std::string> cases;
  for (int i = 0; i < 40000; ++i) {
    char buf[64];
    // A 53-bit integer scaled by 2^-150 to 2^49 is an exact double. to_chars then prints its
    // shortest round-trip text, at either sign.
    const double x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 150);
    const auto r = std::to_chars(buf, buf + sizeof buf, (rng() & 1) ? x : -x);
    cases.emplace_back(buf, r.ptr);
  }
  for (int i = 0; i < 40000; ++i) {
    // Mantissas of 16 to 19 random digits with the point anywhere; half of them also get an
    // exponent between -30 and 30.
    const std::size_t digits = 16 + rng() % 4;
    std::string m;
    for (std::size_t k = 0; k < digits; ++k) m += static_cast<char>('0' + rng() % 10);
    const std::size_t point = rng() % (digits + 1);
    m = m.substr(0, point) + "." + m.substr(point);
    if (rng() & 1) m.append("e").append(std::to_string(static_cast<int>(rng() % 61) - 30));
    cases.push_back(m);
  }
  for (int i = 0; i < 20000; ++i) {
    // d = a double in [2^54, 2^63), whose neighbours and their midpoint are integers.
    const int e = 54 + static_cast<int>(rng() % 9);
    // d has 53 significant bits shifted left by e-52, so its spacing to neighbouring doubles is
    // 2^(e-52), and half = 2^(e-53) lands exactly on the midpoint. For example, at e = 54 the
    // spacing is 4 and the midpoint is d+2, while d+1 and d+3 fall just beside it.
    const std::uint64_t d = ((rng() >> 11) | (std::uint64_t{1} << 52)) << (e - 52);
    const std::uint64_t half = std::uint64_t{1} << (e - 53);
    for (const std::uint64_t v : {d + half, d + half - 1, d + half + 1}) cases.push_back(std::to_string(v));
  }
  for (const auto& s : cases) {
    const auto v = parse_f64(s);
    ASSERT_TRUE(v.has_value()) << s;
    const double ref = std::strtod(s.c_str(), nullptr);
    // Compares bits, not values, so signed zeros and any off-by-one-ulp result count as
    // mismatches.
    ASSERT_EQ(std::memcmp(&*v, &ref, sizeof ref), 0) << s << ": " << *v << " vs " << ref;
  }
}

TEST(NumberText, Syntax) {
  // Accepted forms include a sign, leading zeros, a point with digits on only one side, either
  // exponent letter case, and the spellings inf, Infinity and NaN. Rejected forms include any
  // whitespace, a hex prefix, a digit separator, a NaN payload, a truncated word or exponent, and
  // a fullwidth digit.
  for (const char* ok : {"0", "+1", "-0", "1.", ".5", "1e5", "1E+5", "1e-5", "inf", "-Infinity", "NaN", "007"})
    EXPECT_TRUE(parse_f64(ok).has_value()) << ok;
  for (const char* bad :
       {"", "+", "-", ".", "e5", "1e", "1e+", "0x10", "1_0", " 1", "1 ", "+-1", "nan(1)", "infinit", "1.2.3", "１"})
    EXPECT_FALSE(parse_f64(bad).has_value()) << bad;
  // Out-of-range magnitudes parse to infinity or zero instead of failing.
  EXPECT_EQ(*parse_f64("1e400"), INFINITY);
  EXPECT_EQ(*parse_f64("-1e400"), -INFINITY);
  EXPECT_EQ(*parse_f64("1e-400"), 0.0);
  EXPECT_EQ(*parse_f64("999999999999999"), 999999999999999.0);
  EXPECT_EQ(*parse_f64("9007199254740993"), 9007199254740992.0);  // rounds to even
}

// 0.0078125 is exactly 2^-7, so at six places it is an exact tie and gives 0.007812. Negative
// values that round to zero, and -0.0 itself, print with no minus sign.
TEST(NumberText, FixedPoint) {
  const struct {
    double v;
    int d;
    const char* text;
  } cases[] = {
      {0.0078125, 6, "0.007812"}, {0.0078135, 6, "0.007813"},           {-2.5e-7, 6, "0.000000"}, {-0.0, 3, "0.000"},
      {-1.5, 2, "-1.50"},         {1e20, 1, "100000000000000000000.0"}, {NAN, 6, "NaN"},          {INFINITY, 4, "inf"},
      {-INFINITY, 4, "-inf"}};
  for (const auto& c : cases) {
    std::string out;
    append_fixed(out, c.v, c.d);
    EXPECT_EQ(out, c.text) << c.v;
  }
}

TEST(NumberText, ShortestText) {
  const struct {
    double v;
    const char* text;
  } cases[] = {{0.0, "0"},
               {-0.0, "0"},
               {1e-300, "1e-300"},
               {-1e-300, "-1e-300"},
               {0.1, "0.1"},
               {1.0 / 3.0, "0.3333333333333333"},
               {123456789.0, "123456789"},
               {5e-324, "5e-324"},
               {NAN, "NaN"},
               {INFINITY, "inf"},
               {-INFINITY, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(shortest_text(c.v), c.text) << c.v;
  std::mt19937_64 gen(7);
  // Uses random bit patterns and skips infinities and NaNs. The rest must read back through strtod
  // to the same double, subnormals included.
  for (int i = 0; i < 2000; ++i) {  // reads back exactly
    double v;
    const std::uint64_t bits = gen();
    std::memcpy(&v, &bits, sizeof v);
    // Covers NaN and both infinities; the text for those is checked in the table above.
    if (!std::isfinite(v)) continue;
    EXPECT_EQ(std::strtod(shortest_text(v).c_str(), nullptr), v) << shortest_text(v);
  }
}

TEST(NumberText, Float32ExtremesAndRefusals) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<std::string, float>> ok = {
      {"1e99999999999999999999999", inf},
      {"-1e99999999999999999999999", -inf},
      {"1e-99999999999999999999999", 0.0f},
      {"0e99999", 0.0f},
      {"0.000000000000000000001e60", inf},  // overflow decided by the first non-zero digit
      {"100000000000000000000e-66", 0.0f},  // and underflow
      {"3.4028235e38", 3.4028235e38f},
      {"1.401298464324817e-45", 1.4e-45f},
      {"16777217", 16777216.0f},
      {"0.1", 0.1f},
      {"1234567", 1234567.0f},
      {"0.0000001", 1e-7f},
  };
  for (const auto& [text, want] : ok) {
    const auto v = veskar::parse_f32(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(std::memcmp(&*v, &want, 4), 0) << text << " gave " << *v;
  }
  // The negative sign survives on a zero even with an exponent far out of range.
  const auto z = veskar::parse_f32("-0e-999");
  EXPECT_TRUE(z && std::signbit(*z) && *z == 0.0f);
  for (const char* bad : {"", "+", "-", ".", "e1", "1e", "1e+", "1.2.3", "0x1", "nan(2)", "inf ", " 1"})
    EXPECT_FALSE(veskar::parse_f32(bad).has_value()) << bad;
  // An embedded NUL is refused rather than ending the number at "1".
  EXPECT_FALSE(veskar::parse_f32(std::string_view("1\0", 2)).has_value());
  // At most 7 digits without an exponent take the one-division form; one more digit, or an
  // exponent, goes through the general reader: both round the same.
  EXPECT_EQ(*veskar::parse_f32("0.3000001"), 0.3000001f);
  EXPECT_EQ(*veskar::parse_f32("0.30000001"), 0.30000001f);
  EXPECT_EQ(*veskar::parse_f32("3000001e-7"), 0.3000001f);
}
