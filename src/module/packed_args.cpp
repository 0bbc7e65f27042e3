// Checks of the packed 2-bit genotype arguments, shared by the entries on packed rows.
#include "module/packed_args.hpp"

#include <string>

#include "common/bed_codes.hpp"
#include "common/index_checks.hpp"

namespace veskar::py {

// Members are initialised in declaration order, which matches the order listed here, so the order
// in which arguments are converted comes from the order of the struct's fields. Reordering those
// fields would change which failure is reported first.
PackedArgs::PackedArgs(Args& args)
    : packed(args.array<const std::uint8_t, 2>("packed")),
      n_samples(args.u64("n_samples")),
      row_flip(args.array<const bool, 1>("row_flip")),
      row_maf(args.array<const float, 1>("row_maf")) {}

void check_n_samples(std::uint64_t n_samples) {
  if (n_samples == 0) runtime_error("n_samples must be > 0");
}

void check_packed_width(const Array<const std::uint8_t, 2>& packed, std::uint64_t n_samples, WidthText text) {
  // n_samples is narrowed to size_t to compute the width a row must have.
  const std::uint64_t expected = bed_bytes_per_snp(static_cast<std::size_t>(n_samples));
  if (packed.shape(1) == expected) return;
  std::string message = "packed second dimension mismatch: got " + std::to_string(packed.shape(1)) + ", expected " +
                        std::to_string(expected);
  // Under Plain the message ends at the expected width.
  if (text == WidthText::NamesSamples) message += " for n_samples=" + std::to_string(n_samples);
  runtime_error(message);
}

namespace {

void check_length(const char* name, std::size_t got, std::size_t expected) {
  if (got != expected)
    runtime_error(std::string(name) + " length mismatch: got " + std::to_string(got) + ", expected " +
                  std::to_string(expected));
}

}  // namespace

RowArrays check_row_arrays(const Array<const bool, 1>& row_flip, const Array<const float, 1>& row_maf, std::size_t rows,
                           RowLengthText text) {
  // A braced initialiser evaluates left to right, so row_flip's contiguity is checked before
  // row_maf's, and both are checked before any length.
  const RowArrays out{contiguous_data(row_flip), contiguous_data(row_maf)};
  // Joint gives one message whichever array is wrong. Each checks row_flip before row_maf and
  // names only the first mismatch.
  if (text == RowLengthText::Joint) {
    if (row_flip.shape(0) != rows || row_maf.shape(0) != rows)
      runtime_error("row_flip/row_maf length mismatch with packed rows");
  } else {
    check_length("row_flip", row_flip.shape(0), rows);
    check_length("row_maf", row_maf.shape(0), rows);
  }
  return out;
}

std::vector<std::uint64_t> checked_indices(const Array<const std::int64_t, 1>& a, std::uint64_t bound) {
  // Contiguity is checked before any index value is read.
  const std::int64_t* d = contiguous_data(a);
  return validate_indices(d, a.shape(0), bound, a.name());
}

void check_selected_count(std::uint64_t got, std::uint64_t expected, CountText text) {
  // For example, got 3 and expected 5 under LenY gives "sample_indices length mismatch: got 3,
  // expected len(y)=5".
  if (got != expected)
    runtime_error("sample_indices length mismatch: got " + std::to_string(got) + ", expected " +
                  (text == CountText::LenY ? "len(y)=" : "") + std::to_string(expected));
}

}  // namespace veskar::py
