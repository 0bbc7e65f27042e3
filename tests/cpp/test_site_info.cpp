/*
 * Checks parse_position against a table: an optional sign and decimal digits within the int32
 * range parse, leading zeros included, and every other text, overflow included, yields 0, the same
 * result as the text "0".
 */
#include <gtest/gtest.h>

#include "io/gfcore/site_info.hpp"

using veskar::gfcore::parse_position;

TEST(ParsePosition, Grammar) {
  struct Case {
    const char* text;
    std::int32_t want;
  } cases[] = {
      {"0", 0},
      {"12345", 12345},
      {"+42", 42},
      {"-5", -5},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", 0},
      {"-2147483649", 0},
      {"99999999999999999999", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"12a", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1e3", 0},
      {"1.5", 0},
      {"0x10", 0},
      {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_position(c.text), c.want) << "text='" << c.text << "'";
}
