// Fields of a line of text, as views into the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veskar {

// The fields of a line separated by runs of Unicode white space, as views into the line.
std::vector<std::string_view> split_whitespace_fields(std::string_view line);
// The same into a reused vector (cleared first).
void split_whitespace_fields(std::string_view line, std::vector<std::string_view>& out);
std::vector<std::string> to_owned_fields(const std::vector<std::string_view>& fields);
// The fields of a line separated by `sep` (empty fields kept) into a reused vector (cleared
// first), stopping once `limit` fields are found.
void split_char_fields(std::string_view line, char sep, std::vector<std::string_view>& out,
                       std::size_t limit = static_cast<std::size_t>(-1));
inline void split_tab_fields(std::string_view line, std::vector<std::string_view>& out,
                             std::size_t limit = static_cast<std::size_t>(-1)) {
  split_char_fields(line, '\t', out, limit);
}

}  // namespace veskar
