/*
 * Sets one variable through a scoped guard and checks, row by row, that the direct readers and an
 * EnvSnapshot give the same answer: unsigned integers, booleans, reals and words, each with its
 * own grammar for whitespace, signs and invalid UTF-8. A snapshot from capture() keeps the values
 * of its moment, one from of() reads given pairs by the same rules, and reads that could only
 * yield the fallback (a snapshot never captured, a name outside the VESKAR_ prefix) throw
 * InternalAbort instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/env.hpp"
#include "common/error.hpp"

using namespace veskar;

namespace {

// Every case in the file writes this one name, and EnvValue unsets it when it goes out of scope,
// so each case sees only the text it sets itself.
constexpr const char* kVar = "VESKAR_TEST_ENV_READER";

// Scoped setting: a null text unsets the variable so the unset case is tested too, and the
// destructor unsets it even when an assertion ends the case early.
struct EnvValue {
  explicit EnvValue(const char* v) {
    if (v) setenv(kVar, v, 1);
    else unsetenv(kVar);
  }
  ~EnvValue() { unsetenv(kVar); }
};

struct UintCase {
  // A null text means the variable is unset; a value of nullopt means the reader must refuse the
  // text.
  const char* text;  // nullptr = unset
  std::optional<std::uint64_t> value;
};

}  // namespace

TEST(EnvReaders, UnsignedGrammar) {
  // Accepted are surrounding ASCII or Unicode spaces, one leading plus and leading zeros; refused
  // are any minus (even "-0"), fractions, exponents, hex, inner spaces, values past
  // 18446744073709551615 and bytes that are not valid UTF-8, overlong forms and surrogates
  // included.
  const UintCase cases[] = {
      {nullptr, std::nullopt},
      {"42", 42},
      {"  42\t\n", 42},
      {"+42", 42},
      {"+007", 7},
      {"0", 0},
      {"\xC2\xA0"
       "5\xE3\x80\x80",
       5},  // U+00A0 and U+3000 around
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"4.0", std::nullopt},
      {"1e3", std::nullopt},
      {"++4", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"4 2", std::nullopt},
      {"0x10", std::nullopt},
      {"\xFF"
       "7",
       std::nullopt},  // not UTF-8
      {"\xE2\x80\xA8"
       "6\xE1\x9A\x80",
       6},  // U+2028 and U+1680 around
      {"\xC0\xA0"
       "6",
       std::nullopt},  // overlong space
      {"\xED\xA0\x80"
       "6",
       std::nullopt},  // surrogate
  };
  for (const auto& c : cases) {
    EnvValue env(c.text);
    const std::string label = c.text ? c.text : "<unset>";
    EXPECT_EQ(env_opt_uint(kVar), c.value) << label;
    // With fallback 17 a refused text gives the fallback, e.g. "-1" gives 17 and "+007" gives 7.
    EXPECT_EQ(env_uint(kVar, 17), c.value.value_or(17)) << label;
    // Captured after EnvValue has set this case's text, so the snapshot must see exactly what the
    // direct readers saw.
    const auto snap = EnvSnapshot::capture();
    EXPECT_EQ(snap.opt_uint(kVar), c.value) << label;
    EXPECT_EQ(snap.uint(kVar, 17), c.value.value_or(17)) << label;
  }
}

TEST(EnvReaders, BooleanGrammar) {
  struct Case {
    const char* text;
    bool with_true_default, with_false_default;
  };
  // Any text that is read but not a true word (empty, "2", "truee") gives false whatever the
  // default; only an unset variable or invalid UTF-8 falls back, which is why the two columns
  // differ only on those rows.
  const Case cases[] = {
      {nullptr, true, false}, {"1", true, true},       {"YES", true, true}, {" On \n", true, true},
      {"y", true, true},      {"TRUE", true, true},    {"0", false, false}, {"no", false, false},
      {"2", false, false},    {"truee", false, false}, {"", false, false},  {"  ", false, false},
      {"\xFF", true, false},  // not UTF-8: the default
  };
  for (const auto& c : cases) {
    EnvValue env(c.text);
    const std::string label = c.text ? c.text : "<unset>";
    EXPECT_EQ(env_bool(kVar, true), c.with_true_default) << label;
    EXPECT_EQ(env_bool(kVar, false), c.with_false_default) << label;
    const auto snap = EnvSnapshot::capture();
    EXPECT_EQ(snap.boolean(kVar, true), c.with_true_default) << label;
    EXPECT_EQ(snap.boolean(kVar, false), c.with_false_default) << label;
  }
}

TEST(EnvReaders, RealGrammar) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    // -7.5 is never the parse of an accepted text here, so getting it back shows the fallback was
    // taken.
    double value;  // -7.5 marks "the default"
  };
  // Overflow and underflow do not fall back: "1e400" gives infinity and "1e-400" gives zero, while
  // malformed texts such as "1e+" or "nan(1)" do.
  const Case cases[] = {
      {nullptr, -7.5},  {"1e-3\n", 0.001},   {"1e-5", 1e-5}, {".5", 0.5},      {"5.", 5.0},
      {"+2", 2.0},      {"-Infinity", -inf}, {"inf", inf},   {"INF", inf},     {"0.1", 0.1},
      {"1E+2", 100.0},  {"abc", -7.5},       {"0x10", -7.5}, {"1,5", -7.5},    {"", -7.5},
      {".", -7.5},      {"e5", -7.5},        {"1e", -7.5},   {"1e+", -7.5},    {"--1", -7.5},
      {"nan(1)", -7.5}, {"1 2", -7.5},       {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    EnvValue env(c.text);
    const std::string label = c.text ? c.text : "<unset>";
    EXPECT_EQ(env_f64(kVar, -7.5), c.value) << label;
    EXPECT_EQ(EnvSnapshot::capture().f64(kVar, -7.5), c.value) << label;
  }
  // NaN is checked apart because EXPECT_EQ never holds between two NaNs.
  for (const char* t : {"nan", "NaN", "-nan", " +NAN "}) {
    EnvValue env(t);
    EXPECT_TRUE(std::isnan(env_f64(kVar, 1.0))) << t;
    EXPECT_TRUE(std::isnan(EnvSnapshot::capture().f64(kVar, 1.0))) << t;
  }
  // Correct rounding: the nearest double to the decimal text.
  EnvValue env("0.30000000000000004441");
  // The expected value is computed as 0.1 + 0.2, so the parse must land on that very double.
  EXPECT_EQ(env_f64(kVar, 0.0), 0.1 + 0.2);
  EXPECT_EQ(EnvSnapshot::capture().f64(kVar, 0.0), 0.1 + 0.2);
}

TEST(EnvReaders, RealsOutOfRangeRoundTowardTheirMagnitude) {
  const double inf = std::numeric_limits<double>::infinity();
  // With 400 zeros the magnitude comes from the digit count as much as the exponent: "1" + zeros +
  // "e-5" is 10^395, infinity; "0.0001" + zeros + "e400" is 10^396, infinity; "1" + zeros +
  // "e-800" is 10^-400, zero.
  const std::string zeros(400, '0');
  const std::pair<std::string, double> cases[] = {
      {"0." + zeros + "1", 0.0},                                       // tiny without an exponent
      {"-0." + zeros + "1", -0.0},  {"1" + zeros + "e-5", inf},        // huge despite a negative exponent
      {"1" + zeros, inf},           {"0.0001" + zeros + "e400", inf},  // leading fraction zeros, then a large exponent
      {"1" + zeros + "e-800", 0.0}, {"1e-99999999999999999999", 0.0}, {"1e99999999999999999999", inf}, {"0e99999", 0.0},
  };
  for (const auto& [text, value] : cases) {
    EnvValue env(text.c_str());
    const double got = env_f64(kVar, -7.5);
    // Only the first 12 characters and the length are printed, to keep failure messages short.
    EXPECT_EQ(got, value) << text.substr(0, 12) << "... (" << text.size() << " chars)";
    // EXPECT_EQ counts -0.0 equal to 0.0, so the sign is checked apart; "-0." + zeros + "1" must
    // give negative zero.
    EXPECT_EQ(std::signbit(got), std::signbit(value)) << text.substr(0, 12);
    const double snapped = EnvSnapshot::capture().f64(kVar, -7.5);
    EXPECT_EQ(snapped, value) << text.substr(0, 12);
    EXPECT_EQ(std::signbit(snapped), std::signbit(value)) << text.substr(0, 12);
  }
}

TEST(EnvReaders, WordKeepsTheValueAsSetBesideItsTrimmedForm) {
  struct Case {
    const char* text;
    // Unlike the number readers, an empty or all-space text is read, giving an empty trimmed form,
    // and inner spaces stay, as in "jc 69".
    const char* trimmed;  // nullptr = nothing read
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {"", ""},
      {" \t\n", ""},
      {" Dist\t", "Dist"},
      {"jc 69", "jc 69"},
      {"\xE3\x80\x80"
       "auto\xC2\xA0",
       "auto"},              // U+3000 and U+00A0 around
      {"bin\xFF", nullptr},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    EnvValue env(c.text);
    const std::string label = c.text ? c.text : "<unset>";
    const auto w = env_word(kVar);
    const auto snapped = EnvSnapshot::capture().word(kVar);
    ASSERT_EQ(w.has_value(), c.trimmed != nullptr) << label;
    ASSERT_EQ(snapped.has_value(), c.trimmed != nullptr) << label;
    // Both readers agreed on having no value above, so neither is dereferenced when nothing was
    // read.
    if (!w) continue;
    EXPECT_EQ(w->raw, c.text) << label;
    EXPECT_EQ(w->trimmed, c.trimmed) << label;
    EXPECT_EQ(snapped->raw, c.text) << label;
    EXPECT_EQ(snapped->trimmed, c.trimmed) << label;
  }
}

TEST(EnvSnapshots, HoldTheValuesOfTheMomentOfCapture) {
  constexpr const char* kOther = "VESKAR_TEST_ENV_SNAPSHOT_OTHER";
  // EnvValue sets the shared name; kOther is unset by hand and again at the end.
  EnvValue env(" 12 ");
  unsetenv(kOther);
  const auto snap = EnvSnapshot::capture();
  ASSERT_TRUE(snap.captured());
  // Later changes to the environment do not reach a snapshot taken before them.
  setenv(kVar, "99", 1);
  setenv(kOther, "yes", 1);
  EXPECT_EQ(snap.uint(kVar, 0), 12u);
  // raw gives the text untrimmed, as set at capture.
  EXPECT_EQ(snap.raw(kVar), std::optional<std::string_view>(" 12 "));
  // kOther was unset at capture, so its later setting is not seen.
  EXPECT_EQ(snap.raw(kOther), std::nullopt);
  EXPECT_FALSE(snap.boolean(kOther, false));
  // Fresh captures do see the changed values.
  EXPECT_EQ(EnvSnapshot::capture().uint(kVar, 0), 99u);
  EXPECT_TRUE(EnvSnapshot::capture().boolean(kOther, false));
  unsetenv(kOther);
}

TEST(EnvSnapshots, OfGivenValuesReadsThemWithTheSameRules) {
  // of() reads the given pairs, not the process environment; a repeated name keeps its first
  // value, so VESKAR_A reads 7, not 8.
  const auto snap = EnvSnapshot::of({{"VESKAR_A", "+7"},
                                     {"VESKAR_B", " ON "},
                                     {"VESKAR_C", "1e-3"},
                                     {"VESKAR_D", "\xC2\xA0jc\t"},
                                     {"VESKAR_A", "8"},  // the first of a repeated name counts
                                     {"VESKAR_E", "-1"}});
  EXPECT_EQ(snap.opt_uint("VESKAR_A"), 7u);
  EXPECT_TRUE(snap.boolean("VESKAR_B", false));
  EXPECT_EQ(snap.f64("VESKAR_C", 0.0), 0.001);
  ASSERT_TRUE(snap.word("VESKAR_D").has_value());
  EXPECT_EQ(snap.word("VESKAR_D")->trimmed, "jc");
  // "-1" fails the unsigned grammar, so uint gives the fallback, as for an unset name.
  EXPECT_EQ(snap.uint("VESKAR_E", 5), 5u);      // does not parse: the fallback
  EXPECT_EQ(snap.uint("VESKAR_UNSET", 6), 6u);  // unset: the fallback
  EXPECT_EQ(snap.raw("VESKAR_UNSET"), std::nullopt);
}

TEST(EnvSnapshots, RefuseReadsThatWouldQuietlyGiveTheFallback) {
  // A default-constructed snapshot reports captured() false, and any read of it throws instead of
  // returning the fallback 1.
  const EnvSnapshot never;
  EXPECT_FALSE(never.captured());
  EXPECT_THROW(never.uint("VESKAR_A", 1), InternalAbort);
  const auto snap = EnvSnapshot::of({{"TMPDIR", "/tmp"}});
  // A name outside the prefix throws even when it was among the given pairs.
  EXPECT_THROW(snap.raw("TMPDIR"), InternalAbort);  // only VESKAR_* settings are kept
  EXPECT_THROW(snap.f64("OMP_NUM_THREADS", 1.0), InternalAbort);
  // An absent VESKAR_ name gives nullopt, so the throws above come from the name, not from its
  // absence.
  EXPECT_EQ(snap.raw("VESKAR_A"), std::nullopt);
}
