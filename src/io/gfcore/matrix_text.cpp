/*
 * Parses delimited numeric matrix lines into floats. MatrixDelimiter, built from the option by
 * parse, holds a table of ASCII separator bytes and an optional multibyte delimiter that every
 * splitter here consults. parse_matrix_cells reads a line straight into a float buffer, converting
 * short decimals while it splits and sending every other field to parse_matrix_cell, which knows
 * the missing codes and otherwise calls parse_f32.
 */
#include "io/gfcore/matrix_text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/error.hpp"
#include "common/number_text.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/genotype_row.hpp"

namespace veskar::gfcore {

MatrixDelimiter::MatrixDelimiter() {
  for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) ascii_[c] = 1;
  ascii_[','] = ascii_[';'] = 1;
}

void MatrixDelimiter::set_char(std::string_view utf8_char) {
  // A chosen delimiter replaces ',' and ';', but white space stays a separator.
  ascii_[','] = ascii_[';'] = 0;
  const auto c = static_cast<unsigned char>(utf8_char[0]);
  if (c < 0x80) ascii_[c] = 1;
  else multibyte_.assign(utf8_char);
  // A digit, '.' or '-' as delimiter could fall inside a number, so parse_matrix_cells then uses
  // only the general per-field path.
  numbers_unsplit_ = !((c >= '0' && c <= '9') || c == '.' || c == '-');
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
  // Counts UTF-8 characters as bytes that are not continuation bytes (10xxxxxx): "é" is two bytes
  // but one character.
  for (char c : t) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars != 1) runtime_error("delimiter must be a single character or \"\\\\t\", got: " + std::string(t));
  d.set_char(t);
  return d;
}

std::size_t MatrixDelimiter::multibyte_separator_at(std::string_view s, std::size_t i) const noexcept {
  // Unicode white space is checked before the multibyte delimiter.
  if (const std::size_t w = unicode_space_at(s, i)) return w;
  if (!multibyte_.empty() && s.compare(i, multibyte_.size(), multibyte_) == 0) return multibyte_.size();
  return 0;
}

void split_matrix_fields(std::string_view line, const MatrixDelimiter& delimiter, std::vector<std::string_view>& out) {
  out.clear();
  for_each_matrix_field(line, delimiter, [&](std::string_view f) { out.push_back(f); });
}

MatrixCells parse_matrix_cells(std::string_view line, const MatrixDelimiter& delimiter, float* out,
                               std::size_t capacity) noexcept {
  MatrixCells r;
  auto take = [&](std::string_view f, bool parsed, float v) {
    // Past capacity or after the first bad field, fields are only counted.
    if (r.fields < capacity && !r.has_bad) {
      if (parsed) out[r.fields] = v;
      else if (!parse_matrix_cell(f, out[r.fields])) r.bad = f, r.has_bad = true;
    }
    ++r.fields;
  };
  if (!delimiter.numbers_unsplit()) {
    for_each_matrix_field(line, delimiter, [&](std::string_view f) { take(f, false, 0.0f); });
    return r;
  }
  // One pass that splits and reads the common short decimals ([-]digits[.digits], at most 7
  // digits) together; any other field goes to the general parser.
  const std::size_t n = line.size();
  std::size_t i = 0;
  for (;;) {
    std::size_t w;
    while (i < n && (w = delimiter.separator_at(line, i)) != 0) i += w;
    if (i >= n) break;
    // Dosage matrices are mostly single digits between single separators: four such fields
    // ("0 1 2 1 ") are read from one 8-byte word.
    if constexpr (std::endian::native == std::endian::little) {
      // The word path needs room for four cells and no bad field yet.
      while (i + 8 <= n && r.fields + 4 <= capacity && !r.has_bad) {
        std::uint64_t word;
        std::memcpy(&word, line.data() + i, 8);
        const auto sep = static_cast<unsigned char>(word >> 8);
        const std::uint64_t lanes = word & 0x00FF00FF00FF00FFull;
        // Per 16-bit lane: a byte below '0' borrows into the lane's high byte; one above '9'
        // reaches bit 7 or 8 once 0x76 is added (0xFF - '0' + 0x76 < 0x200).
        const std::uint64_t d = lanes - 0x0030003000300030ull;
        // Bytes 1, 3, 5 and 7 must all equal byte 1, an ASCII separator, and bytes 0, 2, 4 and 6
        // digits. For "0 1 2 1 " the lanes hold 0x30, 0x31, 0x32, 0x31 and d gives 0, 1, 2, 1; '9'
        // gives 9 + 0x76 = 0x7F and passes, ':' gives 0x80 and fails.
        if (sep >= 0x80 || !delimiter.ascii_separator(sep) ||
            (word & 0xFF00FF00FF00FF00ull) != sep * 0x0100010001000100ull || (d & 0xFF00FF00FF00FF00ull) != 0 ||
            ((d + 0x0076007600760076ull) & 0x0180018001800180ull) != 0)
          break;
        for (int k = 0; k < 4; ++k) out[r.fields + k] = static_cast<float>((d >> (16 * k)) & 0xFF);
        r.fields += 4;
        i += 8;
      }
      if (i >= n) break;
      // After eight bytes ending in a separator another separator may follow, as in a double
      // space; the outer loop skips it.
      if (delimiter.separator_at(line, i) != 0) continue;
    }
    const std::size_t start = i;
    const bool negative = line[i] == '-';
    i += negative;
    // mantissa collects the digits and frac counts those after the '.', -1 when there is none:
    // "-1.25" gives mantissa 125, frac 2, negative.
    std::uint32_t mantissa = 0;
    int digits = 0, frac = -1;
    bool simple = true;
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      const unsigned d = c - unsigned{'0'};
      if (d < 10) {
        mantissa = mantissa * 10 + d;  // wraps past 9 digits: such fields are not taken here
        ++digits;
        frac += frac >= 0;
      } else if (c < 0x80 && delimiter.ascii_separator(c)) {
        break;
      } else if (c == '.' && frac < 0) {
        frac = 0;
      } else {
        // Any other byte, including the first byte of a multibyte separator, sends the field to
        // the general parser; the scan stops at the next separator.
        simple = false;
        while (i < n && delimiter.separator_at(line, i) == 0) ++i;
        break;
      }
    }
    const std::string_view f = line.substr(start, i - start);
    // With at most 7 digits the mantissa stays below 2^24 and is exact in float32; "-", "." and
    // longer numbers go to the general parser.
    if (simple && digits > 0 && digits <= 7) {
      take(f, true, f32_from_short_decimal(mantissa, frac, negative));
    } else {
      take(f, false, 0.0f);
    }
  }
  return r;
}

bool parse_matrix_cell(std::string_view field, float& out) noexcept {
  // Every missing code is at most 4 bytes, so only such fields are upper-cased, into a 4-byte
  // buffer.
  if (field.size() <= 4) {
    char up[4];
    for (std::size_t i = 0; i < field.size(); ++i) {
      const char c = field[i];
      up[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view u(up, field.size());
    // The match follows upper-casing, so "nan" is missing rather than a NaN from parse_f32.
    if (u == "-" || u == "." || u == "NA" || u == "NAN" || u == "NULL") {
      out = kMissingValue;
      return true;
    }
  }
  const std::optional<float> v = parse_f32(field);
  if (v) out = *v;
  return v.has_value();
}

}  // namespace veskar::gfcore
