// Numbers as text: the decimal syntax against the C library's reading, and fixed-point output.
#include <gtest/gtest.h>

#include <cmath>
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
        s.append("e").append(std::to_string(static_cast<int>(rng() % 61) - 30));
        break;
      }
      case 0: s = std::to_string(rng() % 100000000000000000ull); break;  // integers up to 17 digits
      case 1: s = std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000000000); break;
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

TEST(NumberText, Syntax) {
  for (const char* ok : {"0", "+1", "-0", "1.", ".5", "1e5", "1E+5", "1e-5", "inf", "-Infinity", "NaN", "007"})
    EXPECT_TRUE(parse_f64(ok).has_value()) << ok;
  for (const char* bad :
       {"", "+", "-", ".", "e5", "1e", "1e+", "0x10", "1_0", " 1", "1 ", "+-1", "nan(1)", "infinit", "1.2.3", "１"})
    EXPECT_FALSE(parse_f64(bad).has_value()) << bad;
  EXPECT_EQ(*parse_f64("1e400"), INFINITY);
  EXPECT_EQ(*parse_f64("-1e400"), -INFINITY);
  EXPECT_EQ(*parse_f64("1e-400"), 0.0);
  EXPECT_EQ(*parse_f64("999999999999999"), 999999999999999.0);
  EXPECT_EQ(*parse_f64("9007199254740993"), 9007199254740992.0);  // rounds to even
}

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
  const auto z = veskar::parse_f32("-0e-999");
  EXPECT_TRUE(z && std::signbit(*z) && *z == 0.0f);
  for (const char* bad : {"", "+", "-", ".", "e1", "1e", "1e+", "1.2.3", "0x1", "nan(2)", "inf ", " 1"})
    EXPECT_FALSE(veskar::parse_f32(bad).has_value()) << bad;
  EXPECT_FALSE(veskar::parse_f32(std::string_view("1\0", 2)).has_value());
  // At most 7 digits without an exponent take the one-division form; one more digit, or an
  // exponent, goes through the general reader: both round the same.
  EXPECT_EQ(*veskar::parse_f32("0.3000001"), 0.3000001f);
  EXPECT_EQ(*veskar::parse_f32("0.30000001"), 0.30000001f);
  EXPECT_EQ(*veskar::parse_f32("3000001e-7"), 0.3000001f);
}
