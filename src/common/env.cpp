#include "common/env.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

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
  if (!t) return std::nullopt;
  return parse_f64(*t);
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
