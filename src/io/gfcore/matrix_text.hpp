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

namespace veskar::gfcore {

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
  std::size_t separator_at(std::string_view s, std::size_t i) const noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    return c < 0x80 ? ascii_[c] : multibyte_separator_at(s, i);
  }
  // Whether an ASCII byte (c < 0x80) is a separator.
  bool ascii_separator(unsigned char c) const noexcept { return ascii_[c] != 0; }
  // Whether digits, '.' and '-' are all field characters (not so for a delimiter such as '.').
  bool numbers_unsplit() const noexcept { return numbers_unsplit_; }

 private:
  std::size_t multibyte_separator_at(std::string_view s, std::size_t i) const noexcept;
  void set_char(std::string_view utf8_char);
  std::array<std::uint8_t, 128> ascii_{};  // 1 for an ASCII separator byte
  std::string multibyte_;                  // a non-ASCII delimiter character, or empty
  bool numbers_unsplit_ = true;
};

// Calls f(field) for each field of a line, in order, as views into it.
template <class F>
void for_each_matrix_field(std::string_view line, const MatrixDelimiter& delimiter, F&& f) {
  const std::size_t n = line.size();
  std::size_t i = 0;
  for (;;) {
    std::size_t w;
    while (i < n && (w = delimiter.separator_at(line, i)) != 0) i += w;
    if (i >= n) return;
    const std::size_t start = i;
    // Continuation bytes never begin a separator, so stepping one byte at a time is safe.
    while (i < n && delimiter.separator_at(line, i) == 0) ++i;
    f(line.substr(start, i - start));
  }
}

// The fields of a line, as views into it, into a reused vector (cleared first).
void split_matrix_fields(std::string_view line, const MatrixDelimiter& delimiter, std::vector<std::string_view>& out);

// One matrix cell: the missing codes "-", ".", "NA", "NAN" and "NULL" (in any ASCII case)
// give -9.0; otherwise a float32 in decimal syntax (parse_f32). False when it is neither.
bool parse_matrix_cell(std::string_view field, float& out) noexcept;

// The cells of one line: every field is counted; the first `capacity` are parsed into out
// until one fails to parse, which is kept as `bad` (later fields are only counted).
struct MatrixCells {
  std::size_t fields = 0;
  std::string_view bad;
  bool has_bad = false;
};
MatrixCells parse_matrix_cells(std::string_view line, const MatrixDelimiter& delimiter, float* out,
                               std::size_t capacity) noexcept;

}  // namespace veskar::gfcore
