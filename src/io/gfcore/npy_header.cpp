/*
 * Reads and writes NPY headers for float32 matrices. parse_preamble checks the fixed leading bytes
 * and derives where the header text starts and where the data begins. parse_npy_header then checks
 * that text for the float32 dtype, C order and a one- or two-dimensional shape (via
 * parse_npy_shape), and checks that the values fit in the file. read_npy_header reads the preamble
 * first, bounds the header length, then reads just enough bytes for parse_npy_header.
 * npy_header_bytes builds the matching version 1.0 header for writing.
 */
#include "io/gfcore/npy_header.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/utf8.hpp"

namespace veskar::gfcore {

namespace {

constexpr char kMagic[] = "\x93NUMPY";
// Keeps the byte count of the values from wrapping: at the bound, 4 * (2^62 - 1) = 2^64 - 4 still
// fits in 64 bits.
constexpr std::uint64_t kMaxCells = (std::uint64_t{1} << 62) - 1;
// A float32 matrix header is a few dozen bytes; numpy itself refuses headers of more than
// 10000 bytes unless told otherwise. Far beyond that is a damaged length, not a header.
constexpr std::uint64_t kMaxHeaderText = std::uint64_t{1} << 20;

// text_begin is where the header text starts (10 or 12); data_offset is where the values start.
struct Preamble {
  std::uint64_t text_begin = 0, data_offset = 0;
};

// Checks 1 to 4: magic, version, header length, all within the first 12 bytes.
Preamble parse_preamble(std::span<const std::uint8_t> head, std::uint64_t file_len) {
  // The file length is checked before the buffer size, so a short file is a user-facing error
  // while too few bytes passed in by a caller is an internal abort.
  if (file_len <= 9) runtime_error("NPY file too small");
  if (head.size() < 10) throw InternalAbort("NPY preamble read short");
  if (std::memcmp(head.data(), kMagic, 6) != 0) runtime_error("invalid NPY magic");
  const unsigned major = head[6], minor = head[7];
  Preamble p;
  if (major == 2 || major == 3) {
    if (file_len <= 11) runtime_error("NPY file too small for v2/v3 header");
    if (head.size() < 12) throw InternalAbort("NPY preamble read short");
    // Bytes 8 to 11, little-endian: for example 118, 0, 0, 0 gives HL 118 and a data offset of
    // 130. The sum cannot wrap, since HL is below 2^32.
    const std::uint64_t hl = std::uint64_t{head[8]} | std::uint64_t{head[9]} << 8 | std::uint64_t{head[10]} << 16 |
                             std::uint64_t{head[11]} << 24;
    p.text_begin = 12;
    p.data_offset = 12 + hl;
  } else if (major == 1) {
    p.text_begin = 10;
    // Bytes 8 and 9 only: for example 118, 0 gives a data offset of 128.
    p.data_offset = 10 + (std::uint64_t{head[8]} | std::uint64_t{head[9]} << 8);
  } else {
    // The minor version is never checked for an accepted major; it only appears in this message.
    runtime_error("unsupported NPY version: " + std::to_string(major) + "." + std::to_string(minor));
  }
  // A data offset equal to the file length passes here; whether any values are missing is decided
  // later, from the shape.
  if (file_len < p.data_offset) runtime_error("NPY header exceeds file size");
  return p;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool parse_dimension(std::string_view piece, std::uint64_t& out) {
  // One leading '+' is allowed, so "+07" reads as 7, but "+" alone or "-1" is refused.
  if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  std::uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    // A digit that would push the value past 2^64 - 1 refuses the piece instead of wrapping.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return false;
  }
  out = v;
  return true;
}

}  // namespace

void parse_npy_shape(std::string_view header, std::uint64_t& rows, std::uint64_t& cols) {
  // Single-quoted keys are tried first, then double-quoted. The tuple is the first '(' after the
  // key, closed by the next ')'.
  std::size_t key = header.find("'shape'");
  if (key == std::string_view::npos) key = header.find("\"shape\"");
  if (key == std::string_view::npos) runtime_error("NPY header missing shape field");
  const std::size_t open = header.find('(', key);
  // When no '(' is found, close is npos too, so both cases reach the malformed-tuple error.
  const std::size_t close = open == std::string_view::npos ? open : header.find(')', open + 1);
  if (close == std::string_view::npos) runtime_error("NPY header has malformed shape tuple");
  const std::string_view inner = header.substr(open + 1, close - open - 1);
  std::vector<std::uint64_t> dims;
  std::size_t start = 0;
  for (;;) {
    // A missing comma is clipped to the end of the inner text, so the last piece is handled by the
    // same code. For "3, 4" the pieces are "3" and " 4" (trimmed to "4").
    const std::size_t comma = std::min(inner.find(',', start), inner.size());
    const std::string_view piece = trim_unicode_space(inner.substr(start, comma - start));
    // Empty pieces are skipped, so "(5,)" has one dimension and "()" has none.
    if (!piece.empty()) {
      std::uint64_t d = 0;
      if (!parse_dimension(piece, d)) runtime_error("invalid NPY shape dimension: " + std::string(piece));
      dims.push_back(d);
    }
    if (comma == inner.size()) break;
    start = comma + 1;
  }
  if (dims.size() == 2) {
    rows = dims[0];
    cols = dims[1];
  } else if (dims.size() == 1) {
    rows = dims[0];
    cols = 1;
  } else {
    // For example, "(2, 3, 4)" is reported as "[2, 3, 4]", and "()" as "[]".
    std::string list = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) list += (i ? ", " : "") + std::to_string(dims[i]);
    runtime_error("unsupported NPY shape rank: " + list + "]");
  }
}

NpyMatrixHeader parse_npy_header(std::span<const std::uint8_t> head, std::uint64_t file_len) {
  const Preamble p = parse_preamble(head, file_len);
  // The text view below must lie inside head, so every byte up to the data offset must have been
  // passed in.
  if (head.size() < p.data_offset) throw InternalAbort("NPY header read short");
  const std::string_view text(reinterpret_cast<const char*>(head.data()) + p.text_begin,
                              static_cast<std::size_t>(p.data_offset - p.text_begin));
  if (std::string fault = utf8_error_text(text); !fault.empty()) runtime_error(std::move(fault));
  // These are exact substring matches, so the spacing must be one space after the colon, as numpy
  // writes it.
  if (!contains(text, "descr': '<f4'") && !contains(text, "descr': '|f4'") && !contains(text, "descr\": \"<f4\"") &&
      !contains(text, "descr\": \"|f4\""))
    runtime_error("NPY dtype is not float32");
  if (contains(text, "fortran_order': True") || contains(text, "fortran_order\": true"))
    runtime_error("fortran_order=True NPY is not supported");
  NpyMatrixHeader h;
  parse_npy_shape(text, h.rows, h.cols);
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(h.rows, h.cols, &cells) || cells > kMaxCells) runtime_error("NPY data size overflow");
  std::uint64_t end = 0;
  // The values take 4 bytes each; the end of the data must lie within the file.
  if (__builtin_add_overflow(p.data_offset, 4 * cells, &end)) runtime_error("NPY file size overflow");
  if (file_len < end) runtime_error("NPY data truncated");
  h.data_offset = p.data_offset;
  return h;
}

NpyMatrixHeader read_npy_header(const InputFile& file) {
  std::uint64_t len = file.length();
  // The first read covers only the preamble; short files are read as far as they go.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(len, 12)));
  const std::size_t first = file.read_at(head.data(), head.size(), 0);
  // A file that shrank since its length was taken is judged by what is there now.
  if (first < head.size()) head.resize(static_cast<std::size_t>(len = first));
  const Preamble p = parse_preamble(head, len);
  // This is HL, bounded before head grows to the data offset, so a damaged 32-bit length cannot
  // make the reader allocate gigabytes.
  if (p.data_offset - p.text_begin > kMaxHeaderText)
    runtime_error("NPY header too large: " + std::to_string(p.data_offset - p.text_begin) + " bytes");
  head.resize(static_cast<std::size_t>(p.data_offset));
  const std::size_t got = file.read_at(head.data(), head.size(), 0);
  if (got < head.size()) {
    head.resize(got);
    // A short second read passes the bytes actually read as the file length, so the refusal
    // reflects the file as it is now.
    return parse_npy_header(head, got);
  }
  return parse_npy_header(head, len);
}

std::string npy_header_bytes(std::uint64_t rows, std::uint64_t cols, std::size_t min_size) {
  const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                           std::to_string(cols) + "), }";
  // 11 counts the 10-byte preamble plus the trailing newline. For a 60-byte dictionary: (60 + 11)
  // % 16 = 7, so pad = 9 and the header is 80 bytes.
  std::size_t pad = (16 - (dict.size() + 11) % 16) % 16;  // (5 - n) mod 16
  // With room reserved, the padding grows so that the whole header is exactly min_size bytes.
  if (dict.size() + pad + 11 < min_size) pad = min_size - dict.size() - 11;
  // hl is dict + pad + 1, so this keeps hl at or below 65535, the most that two length bytes hold.
  if (dict.size() + pad >= 65535) runtime_error("NPY header too large for v1.0");
  const std::size_t hl = dict.size() + pad + 1;
  std::string out(kMagic, 6);
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(hl & 0xFF);
  out += static_cast<char>(hl >> 8);
  out += dict;
  out.append(pad, ' ');
  out += '\n';
  return out;
}

}  // namespace veskar::gfcore
