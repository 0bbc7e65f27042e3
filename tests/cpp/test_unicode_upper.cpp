#include <gtest/gtest.h>

#include <string>

#include "common/unicode_upper_table.hpp"
#include "common/utf8.hpp"

using namespace veskar;

// Each character written out by its code points, so the expectation does not come from the table.
TEST(UnicodeUpper, OneToThreeCodePointsAndEveryEncodedWidth) {
  EXPECT_EQ(to_unicode_upper("chr1_random"), "CHR1_RANDOM");
  EXPECT_EQ(to_unicode_upper("stra\xC3\x9F"
                             "e"),
            "STRASSE");                                                 // ß -> SS
  EXPECT_EQ(to_unicode_upper("\xCE\x90"), "\xCE\x99\xCC\x88\xCC\x81");  // ΐ -> Ι + diaeresis + acute
  EXPECT_EQ(to_unicode_upper("\xC4\xB1"), "I");                         // dotless ı -> I
  EXPECT_EQ(to_unicode_upper("\xC3\xBF"), "\xC5\xB8");                  // ÿ -> Ÿ (two bytes to two)
  EXPECT_EQ(to_unicode_upper("\xEA\xAD\xB0"), "\xE1\x8E\xA0");          // Cherokee ꭰ -> Ꭰ (three bytes)
  EXPECT_EQ(to_unicode_upper("\xF0\x90\x90\xA8"), "\xF0\x90\x90\x80");  // Deseret, four bytes
  EXPECT_EQ(to_unicode_upper("\xE2\x84\xAA"), "\xE2\x84\xAA");          // Kelvin sign: already upper
  EXPECT_EQ(to_unicode_upper("\xE4\xB8\xAD"
                             "x"),
            "\xE4\xB8\xAD"
            "X");  // uncased, kept as is
}

TEST(UnicodeUpper, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(to_unicode_upper("a\xFF"
                             "b"),
            "A\xEF\xBF\xBD"
            "B");
  EXPECT_EQ(to_unicode_upper("\xC3"), "\xEF\xBF\xBD");  // cut inside a character
}

TEST(UnicodeUpper, TableIsSortedWithoutIdentities) {
  ASSERT_GT(kUnicodeUpperSize, 1400u);
  for (std::size_t i = 0; i < kUnicodeUpperSize; ++i) {
    if (i > 0) {
      EXPECT_LT(kUnicodeUpper[i - 1].code, kUnicodeUpper[i].code);
    }
    EXPECT_FALSE(kUnicodeUpper[i].upper[0] == kUnicodeUpper[i].code && kUnicodeUpper[i].upper[1] == 0);
  }
}
