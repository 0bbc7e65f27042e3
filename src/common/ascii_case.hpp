// ASCII case mapping: only the letters A-Z and a-z change; every other byte, UTF-8 included,
// stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace veskar {

inline char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_ascii_upper(std::string_view s);
std::string to_ascii_lower(std::string_view s);
// The key of an option word: lower case, without '-' and '_', so that "sh-like", "SH_like" and
// "shlike" name the same choice. Every argument that picks among words compares these keys.
std::string option_key(std::string_view s);

}  // namespace veskar
