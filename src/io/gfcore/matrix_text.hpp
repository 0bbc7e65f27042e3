// Delimited text of numeric genotype matrices: the delimiter option, the field splitter and
// the cell parser, shared by the text matrix, its sample-ID file and its site table.
//
// Fields never hold a separator and are never empty: runs of separators count as one, and
// separators at either end of a line are dropped. The separators of each mode:
//   none (the default): any white space, ',' and ';'
//   white space (TAB given as the two characters backslash and t): any white space
//   another character d: d and any white space
// White space is Unicode white space (as split_whitespace_fields).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskar::io {

class MatrixDelimiter {
 public:
  // No delimiter: white space, ',' and ';'.
  MatrixDelimiter();
  // From the option as given: absent or blank after trimming white space means none; the
  // two characters backslash and t mean TAB; any other single character is the delimiter.
  // Anything longer throws RuntimeError with the message
  //   delimiter must be a single character or "\\t", got: {the trimmed text}
  static MatrixDelimiter parse(const std::optional<std::string>& option);

  // Length in bytes of the separator at s[i], 0 when s[i] begins none.
  std::size_t separator_at(std::string_view s, std::size_t i) const noexcept;

 private:
  void set_char(std::string_view utf8_char);
  std::array<std::uint8_t, 128> ascii_{};  // 1 for an ASCII separator byte
  std::string multibyte_;                  // a non-ASCII delimiter character, or empty
};

// The fields of a line, as views into it, into a reused vector (cleared first).
void split_matrix_fields(std::string_view line, const MatrixDelimiter& delimiter, std::vector<std::string_view>& out);

// One matrix cell: the missing codes "-", ".", "NA", "NAN" and "NULL" (in any ASCII case)
// give -9.0; otherwise a float32 in decimal syntax (parse_f32). False when it is neither.
bool parse_matrix_cell(std::string_view field, float& out) noexcept;

}  // namespace veskar::io
