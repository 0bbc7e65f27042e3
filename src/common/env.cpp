/*
 * Parses tuning values from text and reads them either from the live environment at each call or
 * from an EnvSnapshot taken once. Both paths go through the same helpers, f64_of, bool_of,
 * opt_uint_of and word_of, which take an already fetched value or nothing for unset. So the same
 * text gives the same result whether it came from getenv or from a snapshot. The parsers and
 * word_of trim through trim_env_value, which yields nothing for text that is not valid UTF-8.
 */
#include "common/env.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <unistd.h>

#include "common/error.hpp"
#include "common/number_text.hpp"
#include "common/utf8.hpp"

namespace veskar {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string_view> trim_env_value(std::string_view value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  return trim_unicode_space(value);
}

std::optional<std::uint64_t> parse_env_uint(std::string_view value) {
  auto t = trim_env_value(value);
  // A value of only white space counts as unparsable, so the reader gives the fallback.
  if (!t || t->empty()) return std::nullopt;
  std::string_view s = *t;
  // A lone "+" leaves nothing and fails below; a '-' is not a digit, so "-5" fails too.
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d fits exactly when v <= (max - d) / 10. So 18446744073709551615 parses, while
    // 18446744073709551616 fails at its last digit: 1844674407370955161 is above
    // 1844674407370955160.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<double> parse_env_f64(std::string_view value) {
  auto t = trim_env_value(value);
  if (!t) return std::nullopt;
  return parse_f64(*t);
}

std::optional<bool> parse_env_bool(std::string_view value) {
  auto t = trim_env_value(value);
  if (!t) return std::nullopt;
  // Any other valid text, even a blank one, gives false rather than nullopt. Only invalid UTF-8
  // falls back.
  for (std::string_view w : {"1", "y", "on", "yes", "true"})
    if (ascii_iequal(*t, w)) return true;
  return false;
}

namespace {

// The readers' rules on a value already fetched (nothing: unset), shared by the env_*
// readers and EnvSnapshot.
using RawValue = std::optional<std::string_view>;

// Unset gives the fallback, and so does a set value that does not parse.
double f64_of(RawValue v, double fallback) { return v ? parse_env_f64(*v).value_or(fallback) : fallback; }
bool bool_of(RawValue v, bool fallback) { return v ? parse_env_bool(*v).value_or(fallback) : fallback; }
std::optional<std::uint64_t> opt_uint_of(RawValue v) { return v ? parse_env_uint(*v) : std::nullopt; }

std::optional<EnvWord> word_of(RawValue v) {
  if (!v) return std::nullopt;
  const auto t = trim_env_value(*v);
  if (!t) return std::nullopt;
  // raw keeps the text untrimmed as it was set; trimmed is a copy of the trimmed view.
  return EnvWord{std::string(*v), std::string(*t)};
}

RawValue process_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? RawValue(v) : std::nullopt;
}

constexpr std::string_view kPrefix = "VESKAR_";

}  // namespace

double env_f64(const char* name, double fallback) { return f64_of(process_value(name), fallback); }

bool env_bool(const char* name, bool fallback) { return bool_of(process_value(name), fallback); }

std::uint64_t env_uint(const char* name, std::uint64_t fallback) { return env_opt_uint(name).value_or(fallback); }

std::optional<std::uint64_t> env_opt_uint(const char* name) { return opt_uint_of(process_value(name)); }

std::optional<EnvWord> env_word(const char* name) { return word_of(process_value(name)); }

EnvSnapshot EnvSnapshot::capture() {
  EnvSnapshot s;
  s.captured_ = true;
  // Stops at the null entry that ends environ, and also copes with a null environ.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Only VESKAR_ names are kept, matching the prefix that raw requires before it looks anything
    // up.
    if (!entry.starts_with(kPrefix)) continue;
    const std::size_t eq = entry.find('=');
    // An entry without '=' has no value and is skipped.
    if (eq == std::string_view::npos) continue;
    s.values_.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // the first entry of a name stays
  }
  return s;
}

EnvSnapshot EnvSnapshot::of(const std::vector<std::pair<std::string, std::string>>& values) {
  EnvSnapshot s;
  // Marking the snapshot captured lets an empty list still be read, giving each setting as unset.
  s.captured_ = true;
  for (const auto& [name, value] : values) s.values_.emplace(name, value);
  return s;
}

std::optional<std::string_view> EnvSnapshot::raw(std::string_view name) const {
  if (!captured_) throw InternalAbort("setting " + std::string(name) + " read from a snapshot never captured");
  if (!name.starts_with(kPrefix)) throw InternalAbort("setting " + std::string(name) + " is not kept in a snapshot");
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  // The view points into the snapshot's own map, so it stays valid only while the snapshot lives.
  return std::string_view(it->second);
}

double EnvSnapshot::f64(std::string_view name, double fallback) const { return f64_of(raw(name), fallback); }

bool EnvSnapshot::boolean(std::string_view name, bool fallback) const { return bool_of(raw(name), fallback); }

std::uint64_t EnvSnapshot::uint(std::string_view name, std::uint64_t fallback) const {
  // Unset and unparsable both give the fallback here, while opt_uint returns both as nullopt.
  return opt_uint(name).value_or(fallback);
}

std::optional<std::uint64_t> EnvSnapshot::opt_uint(std::string_view name) const { return opt_uint_of(raw(name)); }

std::optional<EnvWord> EnvSnapshot::word(std::string_view name) const { return word_of(raw(name)); }

}  // namespace veskar
