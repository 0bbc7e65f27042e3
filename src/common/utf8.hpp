// UTF-8 text helpers shared by the file readers and the setting readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veskar {

// Length in bytes of the Unicode white-space character at s[i], or 0 when there is none.
std::size_t unicode_space_at(std::string_view s, std::size_t i) noexcept;
// s with white space removed at both ends (Unicode white space).
std::string_view trim_unicode_space(std::string_view s) noexcept;
std::string_view trim_unicode_space_end(std::string_view s) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;
// Why s is not valid UTF-8, as a decoder states it: "invalid utf-8 sequence of {n} bytes from
// index {i}" (n the length of the bad sequence, 1 to 3) or "incomplete utf-8 byte sequence
// from index {i}" (the text ends inside a character); empty when s is valid.
std::string utf8_error_text(std::string_view s);
// Equal after mapping ASCII A-Z of `a` to lower case; `b` is given in lower case.
bool ascii_iequal(std::string_view a, std::string_view lower) noexcept;
// Full Unicode upper case (the root locale's mappings, so "ß" becomes "SS"); invalid UTF-8
// sequences become U+FFFD first.
std::string to_unicode_upper(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace veskar
