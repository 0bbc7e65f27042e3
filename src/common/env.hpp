// Tuning variables read from the process environment: the env_* readers fetch the variable
// when called; an EnvSnapshot holds the VESKAR_* variables as they were when a call started.
//
// Every reader (of either kind) trims the value of Unicode white space first. An unset variable, or one whose
// value is not valid UTF-8, gives the fallback; so does a number that does not parse.
//  - env_uint / env_opt_uint: decimal digits with one optional leading '+', 64-bit, no overflow.
//  - env_f64: decimal floating point (optional sign, digits with optional point, optional
//    exponent) or inf / infinity / nan in any case, optionally signed; correctly rounded.
//  - env_bool: true only for 1, y, on, yes, true (ASCII case-insensitive); any other set value
//    is false, not the default.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskar {

double env_f64(const char* name, double fallback);
bool env_bool(const char* name, bool fallback);
std::uint64_t env_uint(const char* name, std::uint64_t fallback);
std::optional<std::uint64_t> env_opt_uint(const char* name);

// A word setting: the value as set and its trimmed form; nothing when the variable is unset
// or not valid UTF-8.
struct EnvWord {
  std::string raw;
  std::string trimmed;
};
std::optional<EnvWord> env_word(const char* name);

// The parsers behind the readers, on an already fetched value; nullopt = use the fallback.
// The text is trimmed here; invalid UTF-8 gives nullopt.
std::optional<std::uint64_t> parse_env_uint(std::string_view value);
std::optional<double> parse_env_f64(std::string_view value);
std::optional<bool> parse_env_bool(std::string_view value);
// The value trimmed of Unicode white space, or nullopt when it is not valid UTF-8.
std::optional<std::string_view> trim_env_value(std::string_view value);

// The VESKAR_* variables of the environment as one call found them, read with the rules of
// the env_* readers above. An entry point captures it once before its work starts, so a
// setting keeps one value for the whole call however often the core reads it.
//  - capture(): one pass over the environment; of a name set twice the first entry counts,
//    as it does for getenv.
//  - of(values): a snapshot of exactly these values (for tests; the first of a repeated name
//    counts).
// Reading a name that does not start with VESKAR_, or reading a default-constructed
// snapshot (one that was never captured), is an InternalAbort: either would quietly give the
// fallback.
class EnvSnapshot {
 public:
  EnvSnapshot() = default;
  static EnvSnapshot capture();
  static EnvSnapshot of(const std::vector<std::pair<std::string, std::string>>& values);

  bool captured() const noexcept { return captured_; }
  // The value as set; nothing when unset.
  std::optional<std::string_view> raw(std::string_view name) const;
  double f64(std::string_view name, double fallback) const;
  bool boolean(std::string_view name, bool fallback) const;
  std::uint64_t uint(std::string_view name, std::uint64_t fallback) const;
  std::optional<std::uint64_t> opt_uint(std::string_view name) const;
  std::optional<EnvWord> word(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  bool captured_ = false;
};

}  // namespace veskar
