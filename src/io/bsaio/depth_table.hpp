// Reading the two-bulk depth table of bulk-segregant analysis: tab-separated text whose first
// line names the columns (CHROM, POS and, for each bulk B, B.DP, B.AD and B.GQ; others
// ignored, order free), then one variant per line.
//
// Every failure is RuntimeError. Opening: "failed to open input {path}: {error}". The header:
// "input file is empty", "failed to read header: {path}:{line}: {error}". Columns: "missing
// column: {name}". Rows: "failed to read input line: {path}:{line}: {error}". A read failure is
// never taken for the end of the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io/gfcore/line_reader.hpp"

namespace veskar::bsaio {

// Field indices of the columns a run reads, for bulk 1 and bulk 2.
struct DepthColumns {
  std::size_t chrom, pos, dp1, ad1, gq1, dp2, ad2, gq2;
  // The largest of them: a row needs last() + 1 fields.
  std::size_t last() const;
};

class DepthTableReader {
 public:
  // Opens the file and reads its header line; a name that appears twice is the later column.
  explicit DepthTableReader(const std::string& path);
  // Looks the columns up in the order CHROM, POS, bulk1's DP, AD, GQ, then bulk2's; the first
  // one absent fails.
  DepthColumns columns(const std::string& bulk1, const std::string& bulk2) const;
  // The next line that is not blank (Unicode white space only), its line end removed and split
  // at TABs into at most max_fields fields: views into the reader, valid until the next call.
  // False at the end of the table.
  bool next_row(std::vector<std::string_view>& fields, std::size_t max_fields);
  // Lines read so far, the header included: the current row's line number.
  std::uint64_t line_number() const { return reader_->line_number(); }
  const std::string& path() const { return path_; }

 private:
  bool next_line(const char* failure);
  std::string path_;
  std::unique_ptr<gfcore::LineReader> reader_;
  std::string line_;
  std::unordered_map<std::string, std::size_t> header_;
};

// A count field: trimmed, an optional sign, then decimal digits. Anything else, and a value
// beyond the 64-bit range, is 0.
std::int64_t parse_count(std::string_view field);
// The alternative allele's count in an AD field: its last comma-separated piece as a count;
// 0 for an empty field.
std::int64_t alt_count(std::string_view ad);

}  // namespace veskar::bsaio
