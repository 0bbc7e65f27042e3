#include "io/gfcore/matrix_text.hpp"

#include "common/error.hpp"
#include "common/float32_text.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/genotype_row.hpp"

namespace veskar::io {

MatrixDelimiter::MatrixDelimiter() {
  for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) ascii_[c] = 1;
  ascii_[','] = ascii_[';'] = 1;
}

void MatrixDelimiter::set_char(std::string_view utf8_char) {
  ascii_[','] = ascii_[';'] = 0;
  const auto c = static_cast<unsigned char>(utf8_char[0]);
  if (c < 0x80)
    ascii_[c] = 1;
  else
    multibyte_.assign(utf8_char);
}

MatrixDelimiter MatrixDelimiter::parse(const std::optional<std::string>& option) {
  MatrixDelimiter d;
  if (!option) return d;
  const std::string_view t = trim_unicode_space(*option);
  if (t.empty()) return d;
  if (t == "\\t") {
    d.set_char("\t");
    return d;
  }
  std::size_t chars = 0;
  for (char c : t) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars != 1) runtime_error("delimiter must be a single character or \"\\\\t\", got: " + std::string(t));
  d.set_char(t);
  return d;
}

std::size_t MatrixDelimiter::separator_at(std::string_view s, std::size_t i) const noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return ascii_[c];
  if (const std::size_t w = unicode_space_at(s, i)) return w;
  if (!multibyte_.empty() && s.compare(i, multibyte_.size(), multibyte_) == 0) return multibyte_.size();
  return 0;
}

void split_matrix_fields(std::string_view line, const MatrixDelimiter& delimiter, std::vector<std::string_view>& out) {
  out.clear();
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t w;
    while (i < n && (w = delimiter.separator_at(line, i)) != 0) i += w;
    if (i >= n) break;
    const std::size_t start = i;
    // Continuation bytes never begin a separator, so stepping one byte at a time is safe.
    while (i < n && delimiter.separator_at(line, i) == 0) ++i;
    out.push_back(line.substr(start, i - start));
  }
}

bool parse_matrix_cell(std::string_view field, float& out) noexcept {
  if (field.size() <= 4) {
    char up[4];
    for (std::size_t i = 0; i < field.size(); ++i) {
      const char c = field[i];
      up[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view u(up, field.size());
    if (u == "-" || u == "." || u == "NA" || u == "NAN" || u == "NULL") {
      out = kMissingValue;
      return true;
    }
  }
  return parse_f32(field, out);
}

}  // namespace veskar::io
