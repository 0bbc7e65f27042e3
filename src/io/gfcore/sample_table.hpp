// Tables of values by sample (phenotypes, covariates, kinship matrices) in plink's habits: one
// row a line, fields separated by runs of white space, the sample IDs first, then numbers.
//
// The file is opened once, so pipes, FIFOs and /dev/fd/N read as files do; it is gzip when its
// first bytes say so. A UTF-8 byte-order mark at its start is dropped; lines that hold only
// white space are skipped; every other line has as many fields as the first one.
//
// The first line is a header when asked, or (undecided) when its first field is exactly FID,
// #FID, IID or #IID; a leading '#' of a header's first field is dropped. The ID columns are the
// first id_columns fields, or, undecided, 2 for a header starting FID (its second field must be
// IID), 1 for one starting IID, 2 without a header. The other fields are value columns, parsed
// by parse_f64 (common/number_text.hpp): NA and nan in any letter case, optionally signed, and
// a value equal to missing_value read as NaN; inf, infinity and magnitudes beyond float64 are
// refused, as is any other text.
//
// Errors, all naming the file ("{path}:{line}: ..." where a line is at fault):
//  - ValueError: what the reader finds wrong in the file (its fields, header, numbers, a
//    damaged gzip stream, invalid UTF-8, a line too long) and refused options;
//  - OSError: what the system refuses (open, read); FileNotFoundError for a missing file;
//  - whatever the interrupt hook throws, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_context.hpp"
#include "common/growing_array.hpp"

namespace veskar::gfcore {

struct SampleTableOptions {
  std::optional<bool> header;                       // undecided: by the first field
  std::optional<std::size_t> id_columns;            // undecided: from the header
  std::optional<std::vector<std::string>> columns;  // value columns to parse, by header name
  std::optional<double> missing_value;              // a number that stands for a missing value
};

// The IDs of one ID column, row by row, in one block of text.
class IdColumn {
 public:
  void push(std::string_view id) {
    text_.append(id);
    ends_.push_back(text_.size());
  }
  std::size_t size() const noexcept { return ends_.size(); }
  std::string_view operator[](std::size_t row) const noexcept {
    const std::size_t begin = row == 0 ? 0 : ends_[row - 1];
    return std::string_view(text_).substr(begin, ends_[row] - begin);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

struct SampleTable {
  // The names of the parsed columns, in the order of `values` (the selected ones when columns
  // were named); none without a header.
  std::optional<std::vector<std::string>> names;
  std::vector<IdColumn> ids;  // one per ID column
  std::size_t rows = 0;
  std::size_t n_values = 0;          // parsed columns
  GrowingArray<double> values;       // rows x n_values, row by row; NaN where missing
  GrowingArray<std::int64_t> lines;  // each row's line number in the file, from 1
};

// Reads the table at path (see above). A file without any field gives no rows: no names, the
// ID columns asked for (2 when undecided) and no value column; with header true or columns
// named it is refused, as there is no header. A table whose every field is an ID is refused
// unless id_columns or columns were given. Runs with the caller's lock released
// (hooks.without_lock); hooks.interrupt runs when a signal interrupts the open or a read, and
// every so often (at most every 50 ms) while the table is parsed.
SampleTable read_sample_table(const std::string& path, const SampleTableOptions& options, const CallHooks& hooks);

}  // namespace veskar::gfcore
