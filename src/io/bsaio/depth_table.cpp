/*
 * Reads the two-bulk depth table. The constructor opens the file through a line reader, reads the
 * first line and maps each column name to its field index. columns() then resolves the fixed names
 * for both bulks, and next_row() hands out each later non-blank line split at TABs. Failures from
 * the line reader come back as RuntimeError, prefixed with the stage they hit. parse_count and
 * alt_count turn count fields into 64-bit integers, giving 0 for anything they cannot read.
 */
#include "io/bsaio/depth_table.hpp"

#include <algorithm>
#include <limits>

#include "common/error.hpp"
#include "common/field_split.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/text_input.hpp"

namespace veskar::bsaio {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Removes every trailing CR and LF, so "a\tb\r\n" gives "a\tb" and the last field carries no stray
// '\r'.
std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::size_t DepthColumns::last() const { return std::max({chrom, pos, dp1, ad1, gq1, dp2, ad2, gq2}); }

DepthTableReader::DepthTableReader(const std::string& path) : path_(path) {
  try {
    reader_ = std::make_unique<gfcore::LineReader>(gfcore::open_text_bytes(path_), 8192);
  } catch (const gfcore::TextReadError& e) {
    reword(e, ErrorKind::RuntimeError, "failed to open input " + path_ + ": " + e.what());
  }
  // A false result here means the file has no line at all; a read failure is instead reworded with
  // the header prefix.
  if (!next_line("failed to read header: ")) runtime_error("input file is empty");
  std::vector<std::string_view> fields;
  // The largest size_t as the limit splits the header into all of its fields.
  split_tab_fields(strip_line_end(line_), fields, std::numeric_limits<std::size_t>::max());
  // A repeated name: the later one.
  for (std::size_t i = 0; i < fields.size(); ++i) header_[std::string(fields[i])] = i;
}

// A read failure keeps its own text behind the file and line it happened at.
bool DepthTableReader::next_line(const char* failure) {
  try {
    // False only at the end of the data; a BoundaryError from the read has the stage's prefix put
    // in front of its message.
    return gfcore::read_line_or_fail(*reader_, path_, line_);
  } catch (const BoundaryError& e) {
    reword(e, ErrorKind::RuntimeError, failure + e.message());
  }
}

DepthColumns DepthTableReader::columns(const std::string& bulk1, const std::string& bulk2) const {
  auto index = [&](const std::string& name) {
    const auto it = header_.find(name);
    if (it == header_.end()) runtime_error("missing column: " + name);
    return it->second;
  };
  // One at a time, so that a missing column is the first absent in this order.
  DepthColumns c{};
  c.chrom = index("CHROM");
  c.pos = index("POS");
  c.dp1 = index(bulk1 + ".DP");
  c.ad1 = index(bulk1 + ".AD");
  c.gq1 = index(bulk1 + ".GQ");
  c.dp2 = index(bulk2 + ".DP");
  c.ad2 = index(bulk2 + ".AD");
  c.gq2 = index(bulk2 + ".GQ");
  return c;
}

bool DepthTableReader::next_row(std::vector<std::string_view>& fields, std::size_t max_fields) {
  while (next_line("failed to read input line: ")) {
    // A skipped blank line still advances line_number(), so a reported number stays the file's own
    // line.
    if (trim_unicode_space(line_).empty()) continue;
    split_tab_fields(strip_line_end(line_), fields, max_fields);
    return true;
  }
  return false;
}

std::int64_t parse_count(std::string_view field) {
  std::string_view s = trim_unicode_space(field);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // A 128-bit accumulator lets v * 10 + digit run past the 64-bit range before the check below.
  // The bound of kI64Max + 1 admits "-9223372036854775808", while "9223372036854775808" with no
  // sign passes the loop and then fails the range test.
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    // Stopping at the first digit beyond the bound keeps even a very long digit run from
    // overflowing the accumulator.
    if (v > static_cast<__int128>(kI64Max) + 1) return 0;  // not a 64-bit value
  }
  if (negative) v = -v;
  if (v > kI64Max || v < kI64Min) return 0;
  return static_cast<std::int64_t>(v);
}

std::int64_t alt_count(std::string_view ad) {
  ad = trim_unicode_space(ad);
  if (ad.empty()) return 0;
  // Takes the last piece: "12,7" gives 7, "5" gives 5, and "12," leaves an empty piece that
  // parse_count reads as 0.
  const std::size_t comma = ad.rfind(',');
  return parse_count(comma == std::string_view::npos ? ad : ad.substr(comma + 1));
}

}  // namespace veskar::bsaio
