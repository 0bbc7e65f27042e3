// The packed 2-bit genotype arguments (packed, n_samples, row_flip, row_maf) and the index
// arrays that select rows and samples, read and checked at the boundary for every entry on
// packed rows. Each entry calls the checks in its own order. Where entries word a refusal
// differently, a text parameter keeps each one's wording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/binding.hpp"

namespace veskar::py {

// The four packed arguments, converted in this order (the first conversion failure is the one
// raised), as the signatures that hold all four list them.
struct PackedArgs {
  Array<const std::uint8_t, 2> packed;
  std::uint64_t n_samples;
  Array<const bool, 1> row_flip;
  Array<const float, 1> row_maf;

  explicit PackedArgs(Args& args);
};

// RuntimeError "n_samples must be > 0".
void check_n_samples(std::uint64_t n_samples);

// A row holds (n_samples + 3) / 4 bytes. Refused with RuntimeError
// "packed second dimension mismatch: got {width}, expected {bytes}", followed by
// " for n_samples={n_samples}" under WidthText::NamesSamples.
enum class WidthText { Plain, NamesSamples };
void check_packed_width(const Array<const std::uint8_t, 2>& packed, std::uint64_t n_samples, WidthText text);

// row_flip and row_maf: contiguous (row_flip first, TypeError "The given array is not
// contiguous"), then one entry per packed row. A length is refused with RuntimeError
// "row_flip length mismatch: got {len}, expected {rows}" (then the same for row_maf) under
// RowLengthText::Each, or "row_flip/row_maf length mismatch with packed rows" under Joint.
enum class RowLengthText { Each, Joint };
struct RowArrays {
  const bool* flip;
  const float* maf;
};
RowArrays check_row_arrays(const Array<const bool, 1>& row_flip, const Array<const float, 1>& row_maf, std::size_t rows,
                           RowLengthText text);

// An index array, named by its argument: contiguous, then every value in [0, bound) (the
// messages of validate_indices). Returns the indices in input order.
std::vector<std::uint64_t> checked_indices(const Array<const std::int64_t, 1>& a, std::uint64_t bound);

// The number of selected samples against the samples the entry expects: RuntimeError
// "sample_indices length mismatch: got {got}, expected len(y)={expected}" under
// CountText::LenY, "..., expected {expected}" under Plain.
enum class CountText { LenY, Plain };
void check_selected_count(std::uint64_t got, std::uint64_t expected, CountText text);

}  // namespace veskar::py
